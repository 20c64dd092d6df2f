// The record-file reader interface and the key-frame index entry the readers produce.
#pragma once

#include "stdafx.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  virtual int CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries,
                          uint32_t& totalFrames, _VXTIME& startTime, _VXTIME& endTime,
                          int64_t& dataEnd) = 0;
  // Offset just after frame target, counting from the key frame keyNum at keyPos.
  virtual int64_t GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos,
                                 uint32_t target) = 0;
  // Stops a running CreateIndex at its next step, and every later one at once.
  virtual void EndCreateIndex() { m_nRun.store(0, std::memory_order_relaxed); }
  // Start and end time and picture size from the front and back of the file; each output is
  // written only when found.
  virtual void GetFileInfo(FILE_HANDLE file, uint32_t* reserved, _VXTIME* startTime,
                           _VXTIME* endTime, uint32_t& width, uint32_t& height) = 0;
  virtual ~IFileOperator() = default;

 protected:
  bool Running() const { return m_nRun.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<int> m_nRun{1};
};

// Appends a zero-filled entry built from the given fields.
void AppendEntry(IndexVector& entries, uint32_t pos, uint32_t len, uint32_t num, uint32_t rate,
                 _VXTIME time);
