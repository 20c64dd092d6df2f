// Start-code record files. The index scan reads one head per step through a buffered window and
// jumps over payloads by their lengths; damage is stepped over by searching the window for the
// next start code.
#include "newstreamfileopr.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeadProbe = 16;  // bytes classified at each position
// This is 20 bytes more than the step, so a head starting at offset 4095, the last one searched,
// still has its time and size fields inside the buffer.
constexpr uint32_t kInfoWindow = 4116;
constexpr uint32_t kInfoStep = 4096;
constexpr int64_t kInfoFront = 0x3FFFFF;  // first 4 MiB
constexpr int64_t kInfoBack = 0x1FFFFF;   // last 2 MiB
const uint8_t kStartCode[3] = {0, 0, 1};

// The copy permits unaligned addresses, which is needed because heads can start at any byte.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }
bool IsKeyHead(const uint8_t* p) { return IsStartCode(p) && (p[3] == I_Frame || p[3] == B_Frame); }
}  // namespace

// Only the type byte is tested here, so the caller must already have matched 00 00 01.
StartCodeItem ClassifyStartCode(const uint8_t* h) {
  switch (h[3]) {
    case I_Frame:
    case B_Frame:
    case MD_Frame: {
      // The sum is 64-bit so that a damaged length near 0xFFFFFFFF stays huge and is rejected
      // instead of wrapping to a small valid value.
      const uint64_t len = uint64_t{Le32(h + offsetof(NEW_FRAME_HEAD, dwFrameLen))} + sizeof(NEW_FRAME_HEAD);
      if (!FrameLenValid(len)) return {StartCodeItem::kNone, 1};
      return {h[3] == MD_Frame ? StartCodeItem::kMotion : StartCodeItem::kKey, len};
    }
    case P_Frame:
    case A_Frame: {
      const uint64_t len = uint64_t{Le32(h + offsetof(NEW_SHORT_HEAD, dwFrameLen))} + sizeof(NEW_SHORT_HEAD);
      if (!FrameLenValid(len)) return {StartCodeItem::kNone, 1};
      return {StartCodeItem::kPicture, len};
    }
    case Audio_Frame: {
      // The payload length is little-endian: bytes 40 01 give 0x0140, or 320, to which the head
      // size is added.
      const uint16_t payload = static_cast<uint16_t>(h[6] | h[7] << 8);
      return {StartCodeItem::kAudio, uint64_t{payload} + sizeof(NEW_SHORT_HEAD)};
    }
    default:
      return {StartCodeItem::kNone, 1};
  }
}

int NewStreamFileOpr::CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries,
                                  uint32_t& totalFrames, _VXTIME& startTime, _VXTIME& endTime,
                                  int64_t& dataEnd) {
  uint32_t counter = 0;
  // Working on a copy leaves the caller's dataEnd unchanged when the build fails.
  int64_t end = dataEnd;
  const int r =
      ScanHeads(path, dataStart, end, kHeadProbe, kStartCode, sizeof kStartCode,
                [&](int64_t pos, const uint8_t* h, int64_t scanEnd) {
                  const StartCodeItem item = ClassifyStartCode(h);
                  const int64_t frameEnd = pos + static_cast<int64_t>(item.length);
                  switch (item.kind) {
                    case StartCodeItem::kKey:
                      // A frame cut off by the end of the data gets neither an entry nor a number.
                      if (frameEnd <= scanEnd) {
                        AppendEntry(entries, static_cast<uint32_t>(pos), static_cast<uint32_t>(item.length),
                                    counter++, h[offsetof(NEW_FRAME_HEAD, byFrameRate)],
                                    Le32(h + offsetof(NEW_FRAME_HEAD, stFrameTime)));
                      }
                      break;
                    case StartCodeItem::kPicture:
                      // Pictures before the first key frame are not counted, so that key frame is
                      // number 0.
                      if (!entries.empty() && frameEnd <= scanEnd) ++counter;
                      break;
                    default:
                      break;
                  }
                  return frameEnd;
                });
  if (r != 0) return 1;

  // The frame rate is a divisor below, so zero fails the build; entries may already be filled by
  // then.
  if (entries.empty() || entries.back()->dwFrameRate == 0) return 1;
  const _INDEX_INFO& last = *entries.back();
  struct tm cal = VxTimeToTm(last.stFrameTime);
  // The counter is one past the last frame number: with the last key at 100, a counter of 150 and
  // rate 25, the end is 2 seconds after that key.
  time_t seconds = LocalMkTime(&cal) + static_cast<time_t>((counter - last.dwFrameNum) / last.dwFrameRate);
  localtime_s(&cal, &seconds);
  endTime = TmToVxTime(cal);
  startTime = entries.front()->stFrameTime;
  // A closing entry of length 0 and rate 0 marks the end of the data; it must come after the last
  // key frame has been used above.
  AppendEntry(entries, static_cast<uint32_t>(end), 0, counter, 0, endTime);
  totalFrames = counter;
  dataEnd = end;
  return 0;
}

// Counts forward from keyPos, which must be where frame keyNum starts. With keyNum 50 and target
// 52, the end of the third counted frame is returned.
int64_t NewStreamFileOpr::GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target) {
  const int64_t size = GetFileSize(file, nullptr);
  if (size < 0) return -1;
  CFileWindow w(file);
  uint32_t num = keyNum;
  int64_t pos = keyPos;
  for (;;) {
    if (pos >= size) return -1;
    const uint8_t* h = w.At(pos, kHeadProbe);
    if (!h) return -1;
    if (!IsStartCode(h)) {
      pos = w.Find(pos + 1, size, kStartCode, sizeof kStartCode);
      if (pos < 0) return -1;
      continue;
    }
    // The same frames as the index build count, so frame numbers agree with the index.
    const StartCodeItem item = ClassifyStartCode(h);
    const int64_t frameEnd = pos + static_cast<int64_t>(item.length);
    if (item.kind == StartCodeItem::kKey || item.kind == StartCodeItem::kPicture) {
      if (num == target) return frameEnd;
      ++num;
    }
    // Audio and motion frames are passed uncounted; an unrecognised head advances one byte, so the
    // loop always progresses.
    pos = frameEnd;
  }
}

// Without a key head in the front range, all outputs stay untouched.
void NewStreamFileOpr::GetFileInfo(FILE_HANDLE file, uint32_t*, _VXTIME* startTime, _VXTIME* endTime,
                                   uint32_t& width, uint32_t& height) {
  const int64_t size = GetFileSize(file, nullptr);
  if (size < 0) return;
  uint8_t buf[kInfoWindow];
  auto readWindow = [&](int64_t at) {
    uint32_t got = 0;
    if (myFileSeek(file, at, SEEK_SET) != 0) return false;
    ReadFile(file, buf, kInfoWindow, &got, nullptr);
    return got == kInfoWindow;
  };

  bool found = false;
  for (int64_t at = 0; !found; at += kInfoStep) {
    if (size - kInfoWindow < at || at > kInfoFront || !readWindow(at)) return;
    for (uint32_t i = 0; i < kInfoStep && !found; ++i) {
      if (buf[i] != 0 || !IsKeyHead(buf + i)) continue;
      *startTime = Le32(buf + i + offsetof(NEW_FRAME_HEAD, stFrameTime));
      // Sizes are stored in units of 8 pixels: 44 gives 352.
      width = buf[i + offsetof(NEW_FRAME_HEAD, byWidth8)] * 8u;
      height = buf[i + offsetof(NEW_FRAME_HEAD, byHeight8)] * 8u;
      found = true;
    }
  }

  // Windows step backwards from the end, but each is searched forwards. If none yields a key head,
  // the start time is cleared while width and height remain set.
  for (int64_t at = size - kInfoWindow - 1;; at -= kInfoStep) {
    if (at < kInfoWindow || size - at > kInfoBack || !readWindow(at)) {
      *startTime = 0;
      return;
    }
    for (uint32_t i = 0; i < kInfoStep; ++i) {
      if (buf[i] != 0 || !IsKeyHead(buf + i)) continue;
      // The end is one second after the last key frame's stamp.
      const _VXTIME t = Le32(buf + i + offsetof(NEW_FRAME_HEAD, stFrameTime));
      // The seconds occupy the low six bits; capping at 60 keeps the minute unchanged, so 59
      // becomes 60.
      const unsigned second = std::min(VxTimeSecond(t) + 1, 60u);
      *endTime = (t & ~_VXTIME{0x3F}) | second;
      return;
    }
  }
}
