// The 128-byte STREAM_FILE_HEAD a channel's stream starts with after a capture start.
#include <cstring>
#include <ctime>

#include "marvane/DspDevice.h"

namespace {
constexpr uint16_t kHeadFrameRate = 25;
}  // namespace

// Returns 0 for a null `out`, otherwise 1; `out->data` must already point to room for a whole
// STREAM_FILE_HEAD.
int CDspDevice::BuildStreamHeader(StreamFrame* out, uint32_t channel, int subStream) {
  if (out == nullptr) return 0;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Local time, not UTC. tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124
  // and 2.
  const _VXTIME stamp =
      VxTimePack(static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                 static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                 static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  STREAM_FILE_HEAD head;
  StreamFileHeadInit(&head, kHeadFrameRate, stamp, stamp);
  memcpy(out->data, &head, sizeof head);
  out->channel = channel;
  out->length = sizeof head;
  out->type = subStream != 0 ? STREAMDATA_SUB_HEADER : STREAMDATA_HEADER;
  return 1;
}
