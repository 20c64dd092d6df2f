#include "PreviewRing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ClientGlobals.h"
#include "NetWire.h"

namespace queltan {

PreviewRing::PreviewRing() = default;
PreviewRing::~PreviewRing() { Free(); }

bool PreviewRing::Allocate() {
  std::lock_guard<std::mutex> l(lock);
  data = new (std::nothrow) uint8_t[kBytes];
  C = kBaseCapacity;
  W = R = E = 0;
  L = -1;
  wrapAt = -1;
  return data != nullptr;
}

void PreviewRing::Free() {
  std::lock_guard<std::mutex> l(lock);
  W = R = 0;
  delete[] data;
  data = nullptr;
}

void PreviewRing::Reset() {
  W = R = E = 0;
  L = -1;
  wrapAt = -1;
  dropFlag = 1;
  ++generation;
}

void PreviewRing::SetUnits(uint16_t n) {
  C = std::min<uint32_t>(kBaseCapacity + kCapacityUnit * n, kBytes - 4);
  // Bytes held beyond the new end could not be read in order any more.
  if (W > C || R > C || E > C) Reset();
}

int PreviewRing::GetWriteBufPos(uint32_t len, uint32_t* pos) {
  if (W < R) {
    // Behind the reader after a wrap: up to the reader, never onto it, never past C.
    if (W >= C) return -1;
    const uint32_t limit = std::min(R, C);
    if (limit - W <= len || Overlaps(W, len)) return -1;
    *pos = W;
    return 0;
  }
  if (W <= C && C - W >= len && !Overlaps(W, len)) {
    *pos = W;
    return 0;
  }
  // The lap ends at W; the payload goes to 0 when it fits before the reader.
  if (len >= R || Overlaps(0, len)) return -1;
  wrapAt = W;
  *pos = 0;
  return 0;
}

bool PreviewRing::Write(const uint8_t* payload, uint32_t len, int type, int delayKB,
                        std::atomic<uint32_t>* fluency) {
  if (len == 0) return true;
  std::lock_guard<std::mutex> l(lock);
  if (!data) return true;
  if (dropFlag) {
    if (type == netwire::FRAME_I) {
      dropFlag = 0;
    } else if (type == netwire::FRAME_P) {
      fluency[0] += len;
      return true;
    }
  }
  const bool tracking = delayKB == 0;
  uint32_t pos;
  const int64_t lapEnd = W;
  if (len > C || GetWriteBufPos(len, &pos) != 0) {
    fluency[0] += len;
    dropFlag = 1;
    return false;
  }
  // A key frame left in the old lap is gone once the writer starts the new one.
  if (tracking && pos == 0 && lapEnd > 0 && L >= lapEnd) L = -1;
  memcpy(data + pos, payload, len);
  if (tracking && L >= static_cast<int32_t>(pos) && L < static_cast<int32_t>(pos + len)) L = -1;
  if (tracking && type == netwire::FRAME_I) L = static_cast<int32_t>(pos);
  W = pos + len;
  if (W > R) E = W;
  fluency[1] += len;
  return true;
}

int PreviewRing::GetReadBufPos(uint32_t w, uint32_t* pos) {
  if (w == R) return -1;
  if (wrapAt >= 0 && R == wrapAt) {
    R = 0;
    E = w;
    wrapAt = -1;
    if (L > static_cast<int32_t>(w)) L = -1;
    if (w == 0) return -1;
    *pos = 0;
    return 0;
  }
  if (E <= R) return -1;
  *pos = R;
  return 0;
}

}  // namespace queltan
