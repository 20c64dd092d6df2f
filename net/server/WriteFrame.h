// Fan-out of one frame record of a stream to every active sink of that stream.
#pragma once

#include <cstdint>

#include "VX_ZORNSERVER.h"

namespace hoxen {

// record: one complete frame record of len bytes whose 6 leading bytes of headroom are
// writable. Runs on the preview-send thread, which holds no lock of the stream; the sinks are
// read and served under the stream's sink lock. Returns len when every sink was served, 0 when
// a send to a sink failed, -1 for a bad stream or a stream without active sinks.
int WriteFrameData(int stream, char* record, unsigned len, uint16_t type);

// Called by the send thread at the start of each pass over the streams: the dial-up links of
// the pass share the time of ten retry pauses of 10 ms.
void BeginSendPass();

// Rate control of a dial-up main stream by its queue fill: above 50 % the application is asked
// for lower modes (5, 4, 2, 1 as the fill climbs past 60, 70, 80, 90 %), below 30 % it is told
// to return to the full rate (8, then 7).
void DialRateCheck(int stream, IBPModeCallBack ibp);

}  // namespace hoxen
