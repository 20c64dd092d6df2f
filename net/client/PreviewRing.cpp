#include "PreviewRing.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "ClientGlobals.h"
#include "NetWire.h"
#include "vexlo/MediaFormats.h"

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
  recovering = false;
  framesWritten = framesAtE = framesRead = 0;
  lastSequence = -1;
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
  recovering = false;
  dropFlag = 1;
  framesWritten = framesAtE = framesRead = 0;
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

void PreviewRing::NoteSequence(const uint8_t* payload, uint32_t len, int type, PreviewLosses* losses) {
  if ((type != netwire::FRAME_I && type != netwire::FRAME_P) || len < sizeof(VXSTD_FRAME_HEAD)) return;
  VXSTD_FRAME_HEAD head;
  memcpy(&head, payload, sizeof head);
  const bool valid = memcmp(head.byMagic, VXSTD_MAGIC, sizeof head.byMagic) == 0 &&
                     VxStdHeadChecksum(&head) == head.byChecksum;
  if (!valid) return;
  // A step back is the counter starting again (a source looping its clip), not a loss.
  const uint32_t step = head.dwSequence - static_cast<uint32_t>(lastSequence);
  const uint32_t counted = losses->givenUpSinceSequence.exchange(0);
  if (lastSequence >= 0 && step > 1 && step < 0x80000000u && step - 1 > counted)
    losses->skipped += step - 1 - counted;
  lastSequence = head.dwSequence;
}

bool PreviewRing::Write(const uint8_t* payload, uint32_t len, int type, int delayKB,
                        std::atomic<uint32_t>* fluency, PreviewLosses* losses) {
  if (len == 0) return true;
  std::lock_guard<std::mutex> l(lock);
  if (!data) return true;
  if (losses) NoteSequence(payload, len, type, losses);
  if (dropFlag) {
    if (type == netwire::FRAME_I) {
      dropFlag = 0;
      recovering = false;
    } else if (type == netwire::FRAME_P) {
      fluency[0] += len;
      if (losses && recovering) ++losses->ring;
      return true;
    }
  }
  const bool tracking = delayKB == 0;
  uint32_t pos;
  const int64_t lapEnd = W;
  if (len > C || GetWriteBufPos(len, &pos) != 0) {
    fluency[0] += len;
    if (losses) ++losses->ring;
    recovering = true;
    dropFlag = 1;
    return false;
  }
  // A key frame left in the old lap is gone once the writer starts the new one.
  if (tracking && pos == 0 && lapEnd > 0 && L >= lapEnd) L = -1;
  memcpy(data + pos, payload, len);
  if (tracking && L >= static_cast<int32_t>(pos) && L < static_cast<int32_t>(pos + len)) L = -1;
  if (tracking && type == netwire::FRAME_I) L = static_cast<int32_t>(pos);
  W = pos + len;
  ++framesWritten;
  if (W > R) {
    E = W;
    framesAtE = framesWritten;
  }
  fluency[1] += len;
  return true;
}

int PreviewRing::GetReadBufPos(uint32_t w, uint32_t* pos) {
  if (w == R) return -1;
  if (wrapAt >= 0 && R == wrapAt) {
    R = 0;
    E = w;
    framesAtE = framesWritten;  // w is the writer's position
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
