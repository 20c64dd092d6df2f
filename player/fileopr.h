// The record-file reader interface and the key-frame index entry the readers produce.
#pragma once

#include "stdafx.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#pragma pack(push, 1)
// One key-frame index entry; exported byte for byte in the index blob.
struct _INDEX_INFO {
  uint32_t dwFilePos;    // file offset of the frame's head
  uint32_t dwFrameLen;   // whole frame length, head included; 0 in end entries
  uint32_t dwFrameNum;   // frame number; the first key frame of the file is frame 0
  uint32_t dwFrameRate;  // frames per second from a start-code head; 0 otherwise
  _VXTIME stFrameTime;   // time stamp of the frame
};
#pragma pack(pop)
static_assert(offsetof(_INDEX_INFO, dwFilePos) == 0, "_INDEX_INFO.dwFilePos");
static_assert(offsetof(_INDEX_INFO, dwFrameLen) == 4, "_INDEX_INFO.dwFrameLen");
static_assert(offsetof(_INDEX_INFO, dwFrameNum) == 8, "_INDEX_INFO.dwFrameNum");
static_assert(offsetof(_INDEX_INFO, dwFrameRate) == 12, "_INDEX_INFO.dwFrameRate");
static_assert(offsetof(_INDEX_INFO, stFrameTime) == 16, "_INDEX_INFO.stFrameTime");
static_assert(sizeof(_INDEX_INFO) == 20, "_INDEX_INFO size");

using IndexVector = std::vector<_INDEX_INFO*>;

// Frames whose whole length lies outside this range are damage, not frames.
constexpr uint32_t kMinFrameLen = 5;
constexpr uint32_t kMaxFrameLen = 512000;
inline bool FrameLenValid(uint64_t len) { return len >= kMinFrameLen && len <= kMaxFrameLen; }

// The index offsets keep 32 bits, so the readers take files below 4 GiB only.
constexpr int64_t kMaxFileSize = int64_t{1} << 32;

class IFileOperator {
 public:
  IFileOperator() = default;
  IFileOperator(const IFileOperator&) = delete;
  IFileOperator& operator=(const IFileOperator&) = delete;

  // Scans path from dataStart to dataEnd and appends the key-frame entries (owned by the
  // caller, also on failure). dataEnd enters as the file size and leaves as the end of the
  // usable data. 0 success, 1 failure.
  virtual int CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries, uint32_t& totalFrames,
                          _VXTIME& startTime, _VXTIME& endTime, int64_t& dataEnd) = 0;
  // Offset just after frame target, counting from the key frame keyNum at keyPos.
  virtual int64_t GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target) = 0;
  // Stops a running CreateIndex at its next step, and every later one at once.
  virtual void EndCreateIndex() { m_nRun.store(0, std::memory_order_relaxed); }
  // Start and end time and picture size from the front and back of the file; each output is
  // written only when found.
  virtual void GetFileInfo(FILE_HANDLE file, uint32_t* reserved, _VXTIME* startTime, _VXTIME* endTime,
                           uint32_t& width, uint32_t& height) = 0;
  virtual ~IFileOperator() = default;

 protected:
  bool Running() const { return m_nRun.load(std::memory_order_relaxed) != 0; }

  // The index scan of the head formats: from dataStart, while at least headLen bytes remain,
  // a position whose bytes do not begin with sync is damage, stepped over by searching for
  // the next sync (damage within the last 1023 bytes ends the data); at a sync, visit(pos, h,
  // end) classifies the head h and returns the position to go on from. dataEnd enters as the
  // file size and leaves as the end of the usable data. 0 done, 1 stopped or unreadable.
  template <class Visit>
  int ScanHeads(const char* path, uint64_t dataStart, int64_t& dataEnd, size_t headLen, const uint8_t* sync,
                size_t syncLen, Visit visit) {
    constexpr int64_t kTailCut = 1023;
    FILE_HANDLE file = CreateFile(path, "rb");
    if (!file) return 1;
    CFileWindow w(file);
    int64_t pos = static_cast<int64_t>(dataStart);
    int64_t end = dataEnd;
    int r = 0;
    for (;;) {
      if (!Running()) {
        r = 1;
        break;
      }
      if (end - pos < static_cast<int64_t>(headLen)) break;
      const uint8_t* h = w.At(pos, headLen);
      if (!h) {
        r = 1;
        break;
      }
      if (std::memcmp(h, sync, syncLen) != 0) {
        if (end - pos <= kTailCut) {
          end = pos;
          break;
        }
        const int64_t cut = std::max(pos + 1, end - kTailCut);
        const int64_t next = w.Find(pos + 1, cut, sync, syncLen);
        pos = next >= 0 ? next : cut;
        continue;
      }
      pos = visit(pos, h, end);
    }
    CloseHandle(file);
    // A last frame declared past the end of the file does not move the end beyond it.
    if (r == 0) dataEnd = std::min(pos, end);
    return r;
  }

 private:
  std::atomic<int> m_nRun{1};
};

// Appends a zero-filled entry built from the given fields.
void AppendEntry(IndexVector& entries, uint32_t pos, uint32_t len, uint32_t num, uint32_t rate, _VXTIME time);
