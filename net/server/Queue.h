// Per-stream frame queues between the application's pushes and the preview-send thread.
//
// Each queue is a byte ring of complete frame records laid back to back; a record never wraps.
// When a record does not fit behind the write position the writer leaves the marker 11 11 there
// (only when more than 16 bytes are left) and goes on at offset 0. Equal positions mean empty.
#pragma once

#include <cstdint>

namespace hoxen {

constexpr uint32_t kQueueUnit = 8192;
constexpr uint32_t kQueueMaxUnits = 245760;
constexpr uint32_t kQueueDefaultBytes = 0x3C000;  // size for 0 units
constexpr uint32_t kQueueWrapSlack = 16;          // bytes that are never worth a record

int QueueInit(int stream, int units);
// 1 appended, 0 refused. A record refused for want of room sets the stream's drop flag and, when
// overflow is given, *overflow; a record refused while the flag stands counts as refused.
int QueuePush(int stream, const char* record, int len, bool* overflow = nullptr);
int QueuePop(int stream, char* dst, int* len, uint16_t* type);
int QueueReset(int stream);
int QueueDestroy(int stream);
int QueueGetScale(int stream);

}  // namespace hoxen
