// Readers of record files with 24-byte heads: "VXAV" (VXSTD_FRAME_HEAD) and its "AVE0" twin.
#pragma once

#include "fileopr.h"

#include <atomic>

// What the two 24-byte-head readers share: head validity and the scan over a file.
class C24ByteHeadReader : public IFileOperator {
 protected:
  explicit C24ByteHeadReader(const char* magic) : m_magic(magic) {}

  bool MagicAt(const uint8_t* h) const;
  // Magic, length in 5..512000 and checksum all match.
  bool HeadValid(const uint8_t* h) const;

  // Walks the valid heads from dataStart to dataEnd and calls visit(pos, head, fits) for each,
  // fits telling whether the frame ends within the data. Moves dataEnd to where the scan
  // stopped. Returns 0, or 1 when the file cannot be read or the build was stopped.
  template <class Visit>
  int Scan(const char* path, uint64_t dataStart, int64_t& dataEnd, Visit visit);

  // Counts the frames that counts(head) accepts from the key frame at keyPos, keyNum.
  template <class Counts>
  int64_t FrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target, Counts counts);

  // Start time (and, with sizes, the picture size from the extension tags) from the first key
  // frame in the first 4 MiB, end time from the last frame in the last 2 MiB.
  void FileInfo(FILE_HANDLE file, _VXTIME* startTime, _VXTIME* endTime, uint32_t* width, uint32_t* height);

 private:
  const char* m_magic;
};

class VXSTDStreamFileOpr : public C24ByteHeadReader {
 public:
  VXSTDStreamFileOpr() : C24ByteHeadReader(VXSTD_MAGIC) {}
  int CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries, uint32_t& totalFrames,
                  _VXTIME& startTime, _VXTIME& endTime, int64_t& dataEnd) override;
  int64_t GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target) override;
  void GetFileInfo(FILE_HANDLE file, uint32_t* reserved, _VXTIME* startTime, _VXTIME* endTime,
                   uint32_t& width, uint32_t& height) override;

  // -1: all channels; 0..127: only that channel's frames count.
  void SetChannel(int channel) { m_nChannel.store(channel, std::memory_order_relaxed); }

 private:
  bool Counts(const uint8_t* h) const;
  std::atomic<int> m_nChannel{-1};
};

class AVSISTDStreamFileOpr : public C24ByteHeadReader {
 public:
  AVSISTDStreamFileOpr() : C24ByteHeadReader(AVSISTD_MAGIC) {}
  int CreateIndex(const char* path, uint64_t dataStart, IndexVector& entries, uint32_t& totalFrames,
                  _VXTIME& startTime, _VXTIME& endTime, int64_t& dataEnd) override;
  int64_t GetFrameEndPos(FILE_HANDLE file, uint32_t keyNum, int64_t keyPos, uint32_t target) override;
  void GetFileInfo(FILE_HANDLE file, uint32_t* reserved, _VXTIME* startTime, _VXTIME* endTime,
                   uint32_t& width, uint32_t& height) override;
};
