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

int PreviewRing::FindPlace(uint32_t len, uint32_t* pos) const {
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
  *pos = 0;
  return 1;
}

int PreviewRing::GetWriteBufPos(uint32_t len, uint32_t* pos) {
  const int place = FindPlace(len, pos);
  if (place < 0) return -1;
  if (place == 1) wrapAt = W;
  return 0;
}

void PreviewRing::Publish(uint32_t pos, uint32_t len, int type, int delayKB, std::atomic<uint32_t>* fluency) {
  const bool tracking = delayKB == 0;
  // A key frame left in the old lap is gone once the writer starts the new one.
  if (tracking && pos == 0 && W > 0 && L >= static_cast<int64_t>(W)) L = -1;
  if (tracking && L >= static_cast<int32_t>(pos) && L < static_cast<int32_t>(pos + len)) L = -1;
  if (tracking && type == netwire::FRAME_I) L = static_cast<int32_t>(pos);
  W = pos + len;
  if (W > R) E = W;
  fluency[1] += len;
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
  uint32_t pos;
  if (len > C || GetWriteBufPos(len, &pos) != 0) {
    fluency[0] += len;
    dropFlag = 1;
    return false;
  }
  memcpy(data + pos, payload, len);
  Publish(pos, len, type, delayKB, fluency);
  return true;
}

bool PreviewRing::Reserve(uint32_t len, int type, uint32_t* pos) const {
  if (len == 0 || !data || len > C) return false;
  if (dropFlag && type == netwire::FRAME_P) return false;
  return FindPlace(len, pos) >= 0;
}

void PreviewRing::Commit(uint32_t pos, uint32_t len, int type, int delayKB, uint32_t reservedIn,
                         std::atomic<uint32_t>* fluency) {
  // Emptied meanwhile, or made smaller than the place (Net_ClientSetBufferSize): dropped.
  if (generation != reservedIn || pos + len > C) {
    fluency[0] += len;
    return;
  }
  // Nothing but the reader moved since the reservation, and it only makes room: the place
  // holds, and the frame is taken as Write would have taken it.
  if (type == netwire::FRAME_I) dropFlag = 0;
  if (pos != W) wrapAt = W;
  Publish(pos, len, type, delayKB, fluency);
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
