// 24-byte-head record files ("VXAV" and "AVE0").
#include "vxstdstreamfileopr.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHead = sizeof(VXSTD_FRAME_HEAD);
constexpr uint32_t kInfoWindow = 4116;
// Less than kInfoWindow by 30, so neighbouring windows overlap. A 24-byte head starting at the
// last searched offset, 4085, ends at 4109 and is still whole in the buffer.
constexpr uint32_t kInfoStep = 4086;
constexpr int64_t kInfoFront = 0x3FFFFF;
constexpr int64_t kInfoBack = 0x1FFFFF;

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t HeadLen(const uint8_t* h) { return Le32(h + offsetof(VXSTD_FRAME_HEAD, dwFrameLen)); }
_VXTIME HeadTime(const uint8_t* h) { return Le32(h + offsetof(VXSTD_FRAME_HEAD, stFrameTime)); }
uint8_t HeadType(const uint8_t* h) { return h[offsetof(VXSTD_FRAME_HEAD, byFrameType)]; }

bool IsPicture(uint8_t type) {
  return type == VXSTD_KEY_FRAME || type == VXSTD_P_FRAME || type == VXSTD_B_FRAME;
}

// Picture size from the extension tags after a key-frame head (tags = head + 24, 12 bytes).
bool TagSize(const uint8_t* t, uint32_t* width, uint32_t* height) {
  // The order of the tags decides where the size lies. The 8-bit form counts in units of 8, so a
  // byte of 44 means 352 pixels; the 16-bit form holds pixels. The outputs are written only when a
  // known order matches.
  if (t[0] == VXSTD_TAG_SIZE8 && t[4] == VXSTD_TAG_INFO) {
    *width = t[2] * 8u, *height = t[3] * 8u;
  } else if (t[0] == VXSTD_TAG_INFO && t[4] == VXSTD_TAG_SIZE8) {
    *width = t[6] * 8u, *height = t[7] * 8u;
  } else if (t[0] == VXSTD_TAG_SIZE && t[8] == VXSTD_TAG_INFO) {
    *width = Le16(t + 4), *height = Le16(t + 6);
  } else if (t[0] == VXSTD_TAG_INFO && t[4] == VXSTD_TAG_SIZE) {
    *width = Le16(t + 8), *height = Le16(t + 10);
  } else {
    return false;
  }
  return true;
}
constexpr size_t kTagBytes = 12;

}  // namespace

bool C24ByteHeadReader::MagicAt(const uint8_t* h) const { return std::memcmp(h, m_magic, 4) == 0; }

// The cheap tests come first, and the checksum then rejects payload bytes that happen to look like
// a head.
bool C24ByteHeadReader::HeadValid(const uint8_t* h) const {
  if (!MagicAt(h) || !FrameLenValid(HeadLen(h))) return false;
  return VxStdHeadChecksum(reinterpret_cast<const VXSTD_FRAME_HEAD*>(h)) ==
         h[offsetof(VXSTD_FRAME_HEAD, byChecksum)];
}

template <class Visit>
int C24ByteHeadReader::Scan(const char* path, uint64_t dataStart, int64_t& dataEnd, Visit visit) {
  return ScanHeads(path, dataStart, dataEnd, kHead, reinterpret_cast<const uint8_t*>(m_magic), 4,
                   [&](int64_t pos, const uint8_t* h, int64_t end) -> int64_t {
                     // The returned value is where the search goes on. After a false head that is
                     // the next byte, so a real head just behind it is not skipped; after a valid
                     // one it is the frame's end, as the length counts from the head's first byte.
                     if (!HeadValid(h)) return pos + 1;
                     const int64_t frameEnd = pos + HeadLen(h);
                     visit(pos, h, frameEnd <= end);
                     return frameEnd;
                   });
}

template <class Counts>
int64_t C24ByteHeadReader::FrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target,
                                       Counts counts) {
  // Returns the position just behind frame target, 0 when the file ends before that frame is
  // reached, and -1 when the file cannot be read or the last bytes are too few for a head.
  const int64_t size = GetFileSize(file, nullptr);
  if (size < 0) return -1;
  CFileWindow w(file);
  const auto* magic = reinterpret_cast<const uint8_t*>(m_magic);
  uint32_t num = keyNum;
  for (int64_t pos = keyPos;;) {
    if (pos >= size) return 0;
    const uint8_t* h = w.At(pos, kHead);
    if (!h) return -1;
    if (!MagicAt(h)) {
      // Lost between frames, the walk jumps to the next magic instead of testing every byte.
      pos = w.Find(pos + 1, size, magic, 4);
      if (pos < 0) return 0;
      continue;
    }
    if (!HeadValid(h)) {
      ++pos;
      continue;
    }
    pos += HeadLen(h);
    if (counts(h)) {
      // The test comes before the increment because the key frame itself carries keyNum. With
      // keyNum 100 and target 102, the end of the third counted frame is returned.
      if (num == target) return pos;
      ++num;
    }
  }
}

void C24ByteHeadReader::FileInfo(FILE_HANDLE file, _VXTIME* startTime, _VXTIME* endTime, uint32_t* width,
                                 uint32_t* height) {
  // Works in two passes, forward for the start time and backward for the end time, over windows
  // that must be read in full. A file shorter than one window leaves all outputs untouched.
  const int64_t size = GetFileSize(file, nullptr);
  if (size < 0) return;
  uint8_t buf[kInfoWindow];
  auto readWindow = [&](int64_t at) {
    uint32_t got = 0;
    if (myFileSeek(file, at, SEEK_SET) != 0) return false;
    ReadFile(file, buf, kInfoWindow, &got, nullptr);
    return got == kInfoWindow;
  };
  auto headAt = [&](uint32_t i) { return MagicAt(buf + i); };

  bool found = false;
  for (int64_t at = 0; !found; at += kInfoStep) {
    if (size - kInfoWindow < at || at > kInfoFront || !readWindow(at)) return;
    for (uint32_t i = 0; i < kInfoStep && !found; ++i) {
      // Only the magic and the type are tested here, not the length or the checksum.
      if (!headAt(i) || HeadType(buf + i) != VXSTD_KEY_FRAME) continue;
      *startTime = HeadTime(buf + i);
      // Tags that lie past what was read give no picture size.
      uint32_t w = 0, h = 0;
      if (width && i + kHead + kTagBytes <= kInfoWindow && TagSize(buf + i + kHead, &w, &h)) {
        *width = w;
        *height = h;
      }
      found = true;
    }
  }

  for (int64_t at = size - kInfoWindow - 1;; at -= kInfoStep) {
    // Giving up on the end time also clears the start time, so a caller does not get a start
    // without an end. A picture size already found stays.
    if (at < kInfoWindow || size - at > kInfoBack || !readWindow(at)) {
      *startTime = 0;
      return;
    }
    bool any = false;
    for (uint32_t i = 0; i < kInfoStep; ++i) {
      // The loop does not stop at the first match: each later picture overwrites the end time, so
      // the last one in the window wins.
      if (!headAt(i) || !IsPicture(HeadType(buf + i))) continue;
      *endTime = HeadTime(buf + i);
      any = true;
    }
    if (any) return;
  }
}

bool VXSTDStreamFileOpr::Counts(const uint8_t* h) const {
  // Loaded once, so that both tests below see the same channel even if SetChannel runs meanwhile.
  // CreateIndex and GetFrameEndPos both count through here, so their frame numbers agree only
  // while the channel stays the same.
  const int channel = m_nChannel.load(std::memory_order_relaxed);
  if (channel != -1 && h[offsetof(VXSTD_FRAME_HEAD, byChannel)] != channel) return false;
  return IsPicture(HeadType(h));
}

// Numbers the counted frames by position in the file and stores only key frames. For key, P, P,
// key, P the entries get 0 and 3 and the total is 5. Start and end time are not set here;
// GetFileInfo finds them.
int VXSTDStreamFileOpr::CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries,
                                    uint32_t& totalFrames, _VXTIME&, _VXTIME&, int64_t& dataEnd) {
  uint32_t counter = 0;
  _VXTIME lastTime = 0;
  bool keySeen = false;
  // The scan moves a copy, so dataEnd keeps its value when the build fails.
  int64_t end = dataEnd;
  const int r = Scan(path, dataStart, end, [&](int64_t pos, const uint8_t* h, bool fits) {
    if (!fits || !Counts(h)) return;
    lastTime = HeadTime(h);
    if (HeadType(h) == VXSTD_KEY_FRAME) {
      if (!keySeen) counter = 0;  // frames before the first key frame are not numbered
      keySeen = true;
      AppendEntry(entries, static_cast<uint32_t>(pos), HeadLen(h), counter, 0, lastTime);
    }
    ++counter;
  });
  if (r != 0 || entries.empty()) return 1;
  // A closing entry of length 0 marks the end of the data and carries the total as its number,
  // which bounds the last key frame's group.
  AppendEntry(entries, static_cast<uint32_t>(end), 0, counter, 0, lastTime);
  totalFrames = counter;
  dataEnd = end;
  return 0;
}

int64_t VXSTDStreamFileOpr::GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos,
                                           uint32_t target) {
  return FrameEndPos(file, keyNum, keyPos, target, [this](const uint8_t* h) { return Counts(h); });
}

void VXSTDStreamFileOpr::GetFileInfo(FILE_HANDLE file, uint32_t*, _VXTIME* startTime, _VXTIME* endTime,
                                     uint32_t& width, uint32_t& height) {
  FileInfo(file, startTime, endTime, &width, &height);
}

int AVSISTDStreamFileOpr::CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries,
                                      uint32_t& totalFrames, _VXTIME& startTime, _VXTIME& endTime,
                                      int64_t& dataEnd) {
  // Frames are numbered by their sequence from the first key frame on, whatever its sequence;
  // pictures before it are not counted.
  bool based = false;
  uint32_t base = 0, last = 0;
  _VXTIME lastTime = 0;
  int64_t end = dataEnd;
  const int r = Scan(path, dataStart, end, [&](int64_t pos, const uint8_t* h, bool fits) {
    const uint8_t type = HeadType(h);
    if (!fits || (type != VXSTD_KEY_FRAME && type != VXSTD_P_FRAME)) return;
    const uint32_t seq = Le32(h + offsetof(VXSTD_FRAME_HEAD, dwSequence));
    if (type == VXSTD_KEY_FRAME) {
      // The subtraction is unsigned, so numbering survives a wrap of the sequence: base 0xFFFFFFFE
      // and sequence 1 give frame 3.
      if (!based) base = seq, based = true;
      AppendEntry(entries, static_cast<uint32_t>(pos), 0, seq - base, 0, HeadTime(h));
    }
    if (based) last = seq - base, lastTime = HeadTime(h);
  });
  if (r != 0 || entries.empty()) return 1;
  // last is a number counted from 0, so sequences 500 to 749 give last = 249 and 250 frames.
  totalFrames = last + 1;
  startTime = entries.front()->stFrameTime;
  endTime = lastTime;
  AppendEntry(entries, static_cast<uint32_t>(end), 0, totalFrames, 0, lastTime);
  dataEnd = end;
  return 0;
}

int64_t AVSISTDStreamFileOpr::GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos,
                                             uint32_t target) {
  // B frames are left out here just as in CreateIndex, which numbers key and P frames only.
  return FrameEndPos(file, keyNum, keyPos, target, [](const uint8_t* h) {
    return HeadType(h) == VXSTD_KEY_FRAME || HeadType(h) == VXSTD_P_FRAME;
  });
}

void AVSISTDStreamFileOpr::GetFileInfo(FILE_HANDLE file, uint32_t*, _VXTIME* startTime, _VXTIME* endTime,
                                       uint32_t&, uint32_t&) {
  // Null sizes make FileInfo skip the tags, so width and height keep the caller's values.
  FileInfo(file, startTime, endTime, nullptr, nullptr);
}
