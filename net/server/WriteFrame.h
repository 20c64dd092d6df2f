// Fan-out of one frame record of a stream to every active sink of that stream.
#pragma once

#include <cstdint>

namespace hoxen {

// record: one complete frame record of len bytes whose 6 leading bytes of headroom are
// writable. The caller holds the stream lock. Returns len when every sink was served, 0 when a
// send to a sink failed, -1 for a bad stream or a stream without active sinks.
int WriteFrameData(int stream, char* record, unsigned len, uint16_t type);

}  // namespace hoxen
