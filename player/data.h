// The media source of a port: a record file read from a movable position, with the key-frame
// index built on a thread of its own; or, in stream mode, a ring of raw stream bytes that the
// application's threads fill and the play thread drains.
#pragma once

#include "fileopr.h"
#include "strell.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

enum FILE_FORMAT {
  FILE_FORMAT_NONE = 0,
  FILE_FORMAT_NEW = 1,
  FILE_FORMAT_OLD = 2,
  FILE_FORMAT_SH = 3,
  FILE_FORMAT_STANDARD = 4,
  FILE_FORMAT_VXSTD = 5,
  FILE_FORMAT_AVSISTD = 6
};

enum OPEN_MODE { OPEN_MODE_NONE = -1, OPEN_MODE_FILE = 0, OPEN_MODE_STREAM = 1 };

constexpr size_t kMaxPathLen = 320;  // paths of 320 characters or more are refused
constexpr uint32_t kRingMinSize = 51200;
constexpr uint32_t kRingMaxSize = 102400000;

class VXSTDStreamFileOpr;

class CVXAVData {
 public:
  CVXAVData();
  ~CVXAVData();
  CVXAVData(const CVXAVData&) = delete;
  CVXAVData& operator=(const CVXAVData&) = delete;

  // Opens a record file: detects the format, reads the file information and starts the index
  // build (or takes an imported index). *fileRef is set when the port's file-reference callback
  // is due now (imported index); the caller makes it once it holds no lock. Non-zero on success;
  // 0 also on a source that holds a file or a stream already.
  int Open(long port, const char* path, bool* fileRef);
  // Stops the index build, joins its thread and closes the file. 0; -1 when not a file source.
  int Close();

  int CreateIndex();
  void Correct();
  int IsIndexCreated() const { return m_bIndexReady.load(std::memory_order_acquire); }
  // An index that numbers frames: what frame positioning and index times need. A packet
  // file's index has times only.
  bool HasFrameIndex() const { return IsIndexCreated() && GetTotalFrames() > 0; }
  int GetDataOpenMode() const { return m_nOpenMode; }
  int GetFileFormat() const { return m_nFileFormat; }
  uint64_t GetDataStart() const { return Head().dwHeadLen; }
  uint32_t GetTotalFrames() const { return m_dwTotalFrames.load(std::memory_order_relaxed); }
  uint32_t GetFileTotalTime() const { return m_dwFileTotalTime.load(std::memory_order_relaxed); }
  // Frame rate of the file's first key frame (start-code files), 0 when unknown.
  uint32_t GetFrameRate() const;
  _VXTIME GetBaseTime() const { return Head().stStartTime; }

  // Up to len bytes from the read position: the count, 0 for len 0, -1 at the end of the file
  // or on a file error, -3 when nothing is open. In stream mode: the bytes taken out of the
  // ring, 0 when nothing waits.
  int Read(uint8_t* dst, uint32_t len);

  // Stream mode. The ring never fills completely: a block is taken only when it is shorter
  // than the free space, whole or not at all. One writer at a time (the write mutex), one
  // reader (the read mutex); each side publishes its own index after copying.
  // 0 ring ready; 1 when a ring exists already (it is emptied), the source holds a file (it
  // stays as it is), the size is out of range or the bytes cannot be had. head and headLen are
  // accepted and not used.
  int OpenStream(const uint8_t* head, unsigned long headLen, unsigned long size);
  // 0 ring freed; 1 when not in stream mode.
  int CloseStream();
  // 0 accepted, 1 refused.
  int InputData(const uint8_t* src, unsigned long len);
  uint32_t GetBufferRemain();
  int ResetBuff();
  int ResetRemainData();
  uint32_t GetBuffSize() const { return m_nOpenMode == OPEN_MODE_STREAM ? m_dwRingSize : 0; }
  void SetPort(long port) { m_nPort = port; }
  // The source's record for the diagnostic dump (kDataDumpLen bytes). Takes no lock but the
  // head record's: the ring indices may be a moment old.
  void Dump(uint8_t* out) const;
  // The bytes up to the end position, at most 65536 per call; 0 at the end or on an error.
  int ReadOneFrame(uint8_t* dst);
  int SetEndPos(uint32_t end);
  int64_t GetFrameEndPos(uint32_t frame);
  uint32_t SetCurrentFrameNum(uint32_t frame);
  int ReOpen();
  float GetPos() const;
  int SetPos(float fraction);

  int GetKeyFramePos(uint32_t value, uint32_t type, FRAME_POS* out);
  int GetNextKeyFramePos(uint32_t value, uint32_t type, FRAME_POS* out);
  uint32_t GetPlayedTime(uint32_t frame);
  uint32_t GetPlayedTimeEx(uint32_t frame);

  // Index blob: *len in: the buffer's size when buf is given; out: the blob's size.
  int GetIndexInfo(uint8_t* buf, uint32_t* len);
  // Imports an index blob; -1 while a build of this source's own is running.
  int SetIndexInfo(const uint8_t* buf, uint32_t len);
  int ResetIndex();

  int GetChannel() const { return m_nChannel.load(std::memory_order_relaxed); }
  void SetChannel(int channel) { m_nChannel.store(channel, std::memory_order_relaxed); }

 private:
  // A copy of the head record, taken under its lock.
  STREAM_FILE_HEAD Head() const;
  // The entry's frame number, or its time in ms from start.
  static uint32_t Key(const _INDEX_INFO& e, uint32_t type, _VXTIME start);
  // First i < n-1 with key_i <= value < key_(i+1), -1 when none. With m_indexLock held.
  int FindSpan(uint32_t value, uint32_t type) const;
  void IndexThread();
  void FreeIndex();
  int ReadStream(uint8_t* dst, uint32_t len);
  // Both indices to 0, under the read mutex and then the write mutex.
  void EmptyRing();

  long m_nPort = 0;
  std::atomic<int> m_bIndexReady{0};
  std::atomic<int> m_nChannel{-1};
  int m_nFileFormat = FILE_FORMAT_NONE;
  FILE_HANDLE m_hFile = nullptr;
  std::atomic<uint32_t> m_dwFileTotalTime{0};
  std::atomic<int64_t> m_llReadPos{0};
  std::atomic<int64_t> m_llFileSize{0};
  std::atomic<int64_t> m_llEndPos{0};  // set and read by the play thread, read by the dump
  std::atomic<uint32_t> m_dwTotalFrames{0};
  int m_nOpen = 1;
  IFileOperator* m_pReader = nullptr;
  std::unique_ptr<IFileOperator> m_pReaders[6];  // formats 1..6; 2 stays empty
  std::thread m_indexThread;
  std::atomic<bool> m_bBuilding{false};
  std::atomic<int> m_nOpenMode{OPEN_MODE_NONE};
  // The head record: start time, end time and data start (in dwHeadLen). The index build
  // settles the times on its own thread while the exports, the play thread and the dump read
  // them, so every access takes m_headLock.
  mutable std::mutex m_headLock;
  STREAM_FILE_HEAD m_head{};
  std::atomic<int> m_bJump{0};
  std::atomic<int64_t> m_llJumpPos{0};
  char m_szPath[kMaxPathLen] = {};
  // The key-frame index. The build fills it before it is marked ready; from then on the
  // exports, the play thread and the decoder's callbacks search it while an import
  // (Strell_SetRefValue, allowed in any state) may append to it: searches hold the lock shared,
  // changes hold it alone.
  mutable std::shared_mutex m_indexLock;
  IndexVector m_index;

  std::unique_ptr<uint8_t[]> m_pRing;
  uint32_t m_dwRingSize = 0;
  // The writer's and the reader's words on cache lines of their own, so that the two sides
  // do not slow each other down.
  alignas(64) std::mutex m_ringWrite;
  std::atomic<uint32_t> m_dwWrite{0};
  alignas(64) std::mutex m_ringRead;
  std::atomic<uint32_t> m_dwRead{0};
  alignas(64) char m_ringEnd = 0;
};
