/*
 * Builds a time index by hopping from packet head to packet head, since each head tells how far
 * away the next one is. Only data packets give entries; audio packets are stepped over. The times
 * of the first and last entries become the start and end time, totalFrames stays 0, and dataEnd is
 * left as the caller set it.
 */
#include "shstreamfileopr.h"

#include <cstring>

namespace {

constexpr int64_t kTailCut = 1023;  // a damaged head this close to the end ends the data

// The seconds sit at offset 8 of the head and are copied out with memcpy, because the head buffer
// has no alignment guarantee.
_VXTIME PacketTime(const uint8_t* head) {
  uint32_t seconds;
  std::memcpy(&seconds, head + 8, 4);
  const time_t t = seconds;
  struct tm cal {};
  gmtime_s(&cal, &t);
  return TmToVxTime(cal);
}

}  // namespace

int ShStreamFileOpr::CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries,
                                 uint32_t& totalFrames, _VXTIME& startTime, _VXTIME& endTime, int64_t&) {
  FILE_HANDLE file = CreateFile(path, "rb");
  if (!file) return 1;
  // A failed size query gives -1, which ends the loop at once and leaves no entries to report.
  const int64_t size = GetFileSize(file, nullptr);
  int64_t pos = static_cast<int64_t>(dataStart);
  totalFrames = 0;
  auto fail = [&] {
    CloseHandle(file);
    return 1;
  };
  for (;;) {
    if (!Running()) return fail();
    if (size - pos < static_cast<int64_t>(kShHeadLen)) break;
    uint8_t h[kShHeadLen];
    uint32_t got = 0;
    if (myFileSeek(file, pos, SEEK_SET) != 0) return fail();
    ReadFile(file, h, kShHeadLen, &got, nullptr);
    if (got != kShHeadLen) return fail();
    if (!(h[0] == 0 && h[1] == 0 && h[2] == 1)) {
      // The format has no way to find the next packet: damage fails the index, except at the
      // very end.
      if (size - pos <= kTailCut) break;
      return fail();
    }
    if (h[3] == SH_DATA_PACKET) {
      AppendEntry(entries, static_cast<uint32_t>(pos), kShDataLen, 0, 0, PacketTime(h));
      pos += kShDataPacketLen;
    } else if (h[3] == SH_AUDIO_PACKET) {
      // For h[6] = 0x40 and h[7] = 0x01 the body is 320 bytes, so the next head is 336 bytes on.
      pos += kShHeadLen + (h[6] | h[7] << 8);
    } else {
      return fail();
    }
  }
  CloseHandle(file);
  if (entries.empty()) return 1;
  startTime = entries.front()->stFrameTime;
  endTime = entries.back()->stFrameTime;
  return 0;
}
