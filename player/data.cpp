/*
 * Feeds one port with bytes, either from a file or from a ring that the user fills. Open
 * recognises the file format, picks a reader and starts a thread that builds the key-frame index,
 * unless SetIndexInfo has already supplied one; Read can deliver data while the index is still
 * being built. Frame and time lookups need the finished index, and SetPos leaves a jump request
 * that the next Read takes up. The index and the head have a lock each, and the ring has one for
 * writing and one for reading.
 */
#include "data.h"

#include "callback.h"
#include "display.h"
#include "newstreamfileopr.h"
#include "objdump.h"
#include "playmanage.h"
#include "plcallback.h"
#include "segvguard.h"
#include "shstreamfileopr.h"
#include "standardstreamfiropr.h"
#include "vxstdstreamfileopr.h"
#include "vxzorplay.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kProbeLen = 132;
constexpr size_t kScanLen = 2 * 1024 * 1024;
constexpr size_t kScanMinLen = 4096;
constexpr uint32_t kBlobHead = 16;
constexpr int64_t kReadBufferLen = 65536;  // largest piece ReadOneFrame delivers

}  // namespace

CVXAVData::CVXAVData() {
  // A reader's slot is its format number minus one. Slots not filled here stay null, and Open then
  // falls back to the start-code reader.
  m_pReaders[FILE_FORMAT_NEW - 1] = std::make_unique<NewStreamFileOpr>();
  m_pReaders[FILE_FORMAT_SH - 1] = std::make_unique<ShStreamFileOpr>();
  m_pReaders[FILE_FORMAT_STANDARD - 1] = std::make_unique<StandardStreamFirOpr>();
  m_pReaders[FILE_FORMAT_VXSTD - 1] = std::make_unique<VXSTDStreamFileOpr>();
  m_pReaders[FILE_FORMAT_AVSISTD - 1] = std::make_unique<AVSISTDStreamFileOpr>();
}

CVXAVData::~CVXAVData() {
  // Unload deletes sources without Close: a running build is stopped and joined first.
  if (m_indexThread.joinable()) {
    // Comes before the join, which would otherwise wait for the build to run to its end.
    if (m_pReader) m_pReader->EndCreateIndex();
    m_indexThread.join();
  }
  ResetIndex();
  if (m_hFile) CloseHandle(m_hFile);
}

// Returns 1 when the file is open. fileRef becomes true only when an imported index makes the
// callback due at once; otherwise the index thread makes that callback itself when its build
// succeeds.
int CVXAVData::Open(long port, const char* path, bool* fileRef) {
  *fileRef = false;
  if (!path || std::strlen(path) >= kMaxPathLen) return 0;
  // A source holds one file for its life, and a stream source never holds a file; a second
  // open (a call-order violation let through) is refused rather than losing the first file's
  // index build or the stream's ring.
  if (m_nOpenMode == OPEN_MODE_STREAM || (m_nOpenMode == OPEN_MODE_FILE && m_hFile)) return 0;
  std::strcpy(m_szPath, path);
  m_hFile = CreateFile(path, "rb");
  if (!m_hFile) return 0;
  const int64_t size = GetFileSize(m_hFile, nullptr);
  if (size <= 0 || size >= kMaxFileSize) {
    m_llFileSize = 0;
    CloseHandle(m_hFile);
    m_hFile = nullptr;
    return 0;
  }
  m_llFileSize = size;
  m_nOpenMode = OPEN_MODE_FILE;
  m_nPort = port;

  // A record file: the stream file head, then start-code frames.
  uint8_t probe[kProbeLen] = {};
  uint32_t got = 0;
  ReadFile(m_hFile, probe, kProbeLen, &got, nullptr);
  const uint8_t* at128 = probe + STREAM_FILE_HEAD_LEN;
  uint32_t dataStart = Head().dwHeadLen;  // an imported one stands unless detection finds one
  bool detected = false;
  if (at128[0] == 0 && at128[1] == 0 && at128[2] == 1) {
    for (uint8_t type :
         {uint8_t{I_Frame}, uint8_t{Audio_Frame}, uint8_t{B_Frame}, uint8_t{A_Frame}, uint8_t{P_Frame}})
      if (at128[3] == type) detected = true;
  }
  if (detected) {
    m_nFileFormat = FILE_FORMAT_NEW;
    dataStart = STREAM_FILE_HEAD_LEN;
  } else {
    // Magic scan over the first 2 MiB.
    std::unique_ptr<uint8_t[]> buf;
    size_t len = kScanLen;
    for (;;) {
      buf.reset(new (std::nothrow) uint8_t[len]);
      if (buf) break;
      if (len < kScanMinLen) return 0;
      len /= 2;
    }
    myFileSeek(m_hFile, 0, SEEK_SET);
    ReadFile(m_hFile, buf.get(), static_cast<uint32_t>(len), &got, nullptr);
    // All ones, so no code can match before four bytes have been shifted in.
    uint32_t window = 0xFFFFFFFFu;
    int64_t audioAt = -1;
    bool vop = false;
    int format = FILE_FORMAT_NONE;
    int64_t formatAt = 0;
    for (uint32_t i = 0; i < got && format == FILE_FORMAT_NONE; ++i) {
      window = window << 8 | buf[i];
      const int64_t start = static_cast<int64_t>(i) - 3;
      switch (window) {
        case 0x3026B275u:
          format = FILE_FORMAT_STANDARD;
          break;
        case 0x56584156u:
          format = FILE_FORMAT_VXSTD;
          break;  // "VXAV"
        case 0x41564530u:
          format = FILE_FORMAT_AVSISTD;
          break;  // "AVE0"
        case 0x000001FDu:
        case 0x000001FBu:
        case 0x000001FCu:
        case 0x000001FAu:
          format = FILE_FORMAT_NEW;
          break;
        case 0x000001F2u:
          format = FILE_FORMAT_SH;
          break;
        case 0x000001F0u:
          if (audioAt < 0) audioAt = start;
          break;
        case 0x000001B6u:
          vop = true;
          break;
        default:
          break;
      }
      if (format != FILE_FORMAT_NONE) formatAt = start;
    }
    if (format != FILE_FORMAT_NONE) dataStart = static_cast<uint32_t>(formatAt);
    // The scan stops at the first format code, so a remembered audio frame lies before any such
    // code and the data starts there: audio at 40 and a format code at 900 give 40.
    if (audioAt >= 0) dataStart = static_cast<uint32_t>(audioAt);
    // Decided after the scan, so a format code found later wins over a 0x1B6 code; without one,
    // the data starts at byte 0 even if audio was seen.
    if (format == FILE_FORMAT_NONE && vop) {
      format = FILE_FORMAT_STANDARD;
      dataStart = 0;
    }
    m_nFileFormat = format;
  }
  {
    std::lock_guard<std::mutex> g(m_headLock);
    m_head.dwHeadLen = dataStart;
  }

  // Format 2 has no reader of its own: it is read as a start-code file.
  m_pReader = m_nFileFormat >= 1 && m_pReaders[m_nFileFormat - 1] ? m_pReaders[m_nFileFormat - 1].get()
                                                                  : m_pReaders[FILE_FORMAT_NEW - 1].get();
  if (m_nFileFormat == FILE_FORMAT_VXSTD)
    static_cast<VXSTDStreamFileOpr*>(m_pReader)->SetChannel(GetChannel());

  if (IsIndexCreated()) {
    // Imported index: no build; the file-reference callback is due now.
    const STREAM_FILE_HEAD head = Head();
    m_dwFileTotalTime = GetTimeInterVal(head.stEndTime, head.stStartTime);
    CCallback* cb = g_cVXPlayManage.Callback(port);
    *fileRef = cb && cb->GetCBStatus(CB_FILEREF);
    return 1;
  }

  // The reader writes only the times it finds.
  STREAM_FILE_HEAD head = Head();
  uint32_t width = 0, height = 0;
  m_pReader->GetFileInfo(m_hFile, nullptr, &head.stStartTime, &head.stEndTime, width, height);
  {
    std::lock_guard<std::mutex> g(m_headLock);
    m_head.stStartTime = head.stStartTime;
    m_head.stEndTime = head.stEndTime;
  }
  if (width && height)
    if (CDisplay* display = g_cVXPlayManage.Display(port))
      display->SetWidthHeight(static_cast<int>(width), static_cast<int>(height));
  m_dwFileTotalTime = GetTimeInterVal(head.stEndTime, head.stStartTime);

  // Set before the thread starts: set afterwards, it could overwrite the thread's own false, and
  // SetIndexInfo would keep refusing.
  m_bBuilding = true;
  try {
    m_indexThread = std::thread(&CVXAVData::IndexThread, this);
  } catch (const std::system_error&) {
    m_bBuilding = false;
    m_llFileSize = 0;
    CloseHandle(m_hFile);
    m_hFile = nullptr;
    return 0;
  }
  m_llReadPos = dataStart;
  myFileSeek(m_hFile, dataStart, SEEK_SET);
  return 1;
}

void CVXAVData::IndexThread() {
  if (CreateIndex() != 0) {
    // The port may be playing already: its read position stays where it is.
    FreeIndex();
    m_bBuilding = false;
    return;
  }
  const STREAM_FILE_HEAD head = Head();
  m_dwFileTotalTime = GetTimeInterVal(head.stEndTime, head.stStartTime);
  Correct();
  // Set only after the entries, total frames and total time are in place, so code that sees a
  // ready index can use them. The building flag falls after it, which keeps SetIndexInfo out until
  // then.
  m_bIndexReady.store(1, std::memory_order_release);
  m_bBuilding = false;
  if (CCallback* cb = g_cVXPlayManage.Callback(m_nPort))
    if (cb->GetCBStatus(CB_FILEREF)) cb->ProcessFileRef();
}

// The reader fills a private list that joins m_index in one step under the writer lock, so lookups
// see none of it or all of it and are not blocked during the build. On failure its entries are
// deleted and the index, times and size stay as they were.
int CVXAVData::CreateIndex() {
  uint32_t total = 0;
  int64_t end = m_llFileSize;
  const STREAM_FILE_HEAD head = Head();
  _VXTIME start = head.stStartTime, stop = head.stEndTime;
  IndexVector built;
  const int r = m_pReader->CreateIndex(m_szPath, head.dwHeadLen, built, total, start, stop, end);
  if (r != 0) {
    for (_INDEX_INFO* e : built) delete e;
    return r;
  }
  {
    std::unique_lock<std::shared_mutex> g(m_indexLock);
    m_index.insert(m_index.end(), built.begin(), built.end());
  }
  {
    std::lock_guard<std::mutex> g(m_headLock);
    m_head.stStartTime = start;
    m_head.stEndTime = stop;
  }
  m_dwTotalFrames = total;
  m_llFileSize = end;
  return 0;
}

// Covers a jump made before the index existed, when its frame number was unknown. The display gets
// the number of the next key frame: with key frames at bytes 1000 and 5000 and the second numbered
// 25, a jump to 3000 sets 25. A jump at or before the first entry or past the last changes
// nothing.
void CVXAVData::Correct() {
  const int64_t jump = m_llJumpPos;
  if (jump == 0 || m_nOpenMode != OPEN_MODE_FILE) return;
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  for (size_t i = 0; i + 1 < m_index.size(); ++i) {
    if (m_index[i]->dwFilePos < jump && jump <= m_index[i + 1]->dwFilePos) {
      if (CDisplay* display = g_cVXPlayManage.Display(m_nPort))
        display->SetCurInc(static_cast<int>(m_index[i + 1]->dwFrameNum));
      return;
    }
  }
}

int CVXAVData::Close() {
  if (m_nOpenMode != OPEN_MODE_FILE) return -1;
  if (m_nPort >= 0 && m_nPort < kDebugPorts) g_dwThreadIndex[m_nPort][0] = 0;
  if (m_pReader) m_pReader->EndCreateIndex();
  m_nOpen = 0;
  // Joined before ResetIndex, or the build could still add entries to an index that was just
  // emptied.
  if (m_indexThread.joinable()) m_indexThread.join();
  if (m_hFile) {
    CloseHandle(m_hFile);
    m_hFile = nullptr;
  }
  ResetIndex();
  return 0;
}

uint32_t CVXAVData::GetFrameRate() const {
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  return IsIndexCreated() && !m_index.empty() ? m_index.front()->dwFrameRate : 0;
}

// Returns the bytes read, -3 when nothing is open, -1 at the end of a file or on failure, and 0
// for a zero length or an empty ring. A ring read may deliver less than len.
int CVXAVData::Read(uint8_t* dst, uint32_t len) {
  if (m_nOpenMode == OPEN_MODE_NONE) return -3;
  if (len == 0) return 0;
  if (m_nOpenMode == OPEN_MODE_STREAM) return ReadStream(dst, len);
  if (m_nOpenMode != OPEN_MODE_FILE) return 0;
  // Several SetPos calls before one Read collapse into the last. The acquire pairs with the
  // release in SetPos, so the position read belongs to this flag or to a later jump.
  if (m_bJump.exchange(0, std::memory_order_acquire)) m_llReadPos = m_llJumpPos.load();
  int64_t pos = m_llReadPos;
  if (pos >= m_llFileSize) {
    // The file may still be growing.
    const int64_t size = GetFileSize(m_hFile, nullptr);
    if (size > 0 && size < kMaxFileSize) m_llFileSize = size;
    if (pos >= m_llFileSize) return -1;
  }
  if (myFileSeek(m_hFile, pos, SEEK_SET) != 0) return -1;
  uint32_t got = 0;
  ReadFile(m_hFile, dst, len, &got, nullptr);
  if (got == 0) return -1;
  m_llReadPos = pos + got;
  return static_cast<int>(got);
}

// Delivers the bytes up to m_llEndPos in pieces, then 0: from 100000 to 180000 it returns 65536
// and 14464. dst must hold kReadBufferLen bytes. A pending jump is left for Read.
int CVXAVData::ReadOneFrame(uint8_t* dst) {
  const int64_t pos = m_llReadPos;
  if (pos >= m_llEndPos) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(m_llEndPos - pos, kReadBufferLen));
  if (myFileSeek(m_hFile, pos, SEEK_SET) != 0) return 0;
  uint32_t got = 0;
  ReadFile(m_hFile, dst, n, &got, nullptr);
  m_llReadPos = pos + got;
  return static_cast<int>(got);
}

int CVXAVData::SetEndPos(uint32_t end) {
  m_llEndPos = end;
  return 1;
}

int64_t CVXAVData::GetFrameEndPos(uint32_t frame) {
  FRAME_POS key{};
  if (!GetKeyFramePos(frame, KEYFRAME_BY_FRAME, &key)) return 0;
  return m_pReader->GetFrameEndPos(m_hFile, key.dwFrameNum, key.dwFilePos, frame);
}

uint32_t CVXAVData::SetCurrentFrameNum(uint32_t f) {
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  if (m_nOpenMode != OPEN_MODE_FILE || !IsIndexCreated() || m_index.empty() || f >= GetTotalFrames())
    return 0;
  const _INDEX_INFO& first = *m_index.front();
  const _INDEX_INFO& last = *m_index.back();
  if (f < first.dwFrameNum) {
    m_llReadPos = first.dwFilePos;
    return first.dwFrameNum;
  }
  if (f >= last.dwFrameNum) {
    m_llReadPos = last.dwFilePos;
    return last.dwFrameNum;
  }
  const int i = FindSpan(f, KEYFRAME_BY_FRAME);
  if (i >= 0) m_llReadPos = m_index[static_cast<size_t>(i)]->dwFilePos;
  return 0;
}

int CVXAVData::ReOpen() {
  // A jump still pending would undo the rewind at the next Read.
  m_bJump = 0;
  m_llJumpPos = 0;
  m_llReadPos = Head().dwHeadLen;
  return 1;
}

float CVXAVData::GetPos() const {
  const int64_t size = m_llFileSize;
  if (size == 0) return -1.0f;
  const double start = Head().dwHeadLen;
  return static_cast<float>((static_cast<double>(m_llReadPos.load()) - start) /
                            (static_cast<double>(size) - start));
}

// Only notes the target; Read moves there. The target is stored before the flag, so a Read that
// sees the flag sees the target too. It also outlives the flag, which Correct relies on.
int CVXAVData::SetPos(float fraction) {
  const double start = Head().dwHeadLen;
  m_llJumpPos = static_cast<int64_t>(start + (static_cast<double>(m_llFileSize.load()) - start) *
                                                 static_cast<double>(fraction));
  m_bJump.store(1, std::memory_order_release);
  return 1;
}

STREAM_FILE_HEAD CVXAVData::Head() const {
  std::lock_guard<std::mutex> g(m_headLock);
  return m_head;
}

// Time keys are the distance from start times 1000, in 64 bits until the final cast. Entries with
// the same distance get equal keys.
uint32_t CVXAVData::Key(const _INDEX_INFO& e, uint32_t type, _VXTIME start) {
  if (type == KEYFRAME_BY_FRAME) return e.dwFrameNum;
  return static_cast<uint32_t>(uint64_t{GetTimeInterVal(e.stFrameTime, start)} * 1000);
}

// The caller holds m_indexLock. Returns i where key i <= value < key i + 1: with keys 0, 25 and
// 50, 30 gives 1 and 50 gives -1, since the last entry opens no span. Of entries with equal keys
// the last one is found, as the spans between them are empty.
int CVXAVData::FindSpan(uint32_t value, uint32_t type) const {
  const _VXTIME start = GetBaseTime();
  for (size_t i = 0; i + 1 < m_index.size(); ++i)
    if (Key(*m_index[i], type, start) <= value && value < Key(*m_index[i + 1], type, start))
      return static_cast<int>(i);
  return -1;
}

int CVXAVData::GetKeyFramePos(uint32_t value, uint32_t type, FRAME_POS* out) {
  if (m_nOpenMode != OPEN_MODE_FILE || !IsIndexCreated()) return 0;
  if (type == KEYFRAME_BY_FRAME && value > GetTotalFrames()) return 0;
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  const int i = FindSpan(value, type);
  if (i < 0) return 0;
  const _INDEX_INFO& e = *m_index[static_cast<size_t>(i)];
  out->dwFilePos = e.dwFilePos;
  out->dwFrameNum = e.dwFrameNum;
  out->dwFrameTime = Key(e, KEYFRAME_BY_TIME, GetBaseTime());
  return 1;
}

// With keys 0, 25 and 50, 30 gives the entry at 50; a value from the last key on gives the last
// entry itself rather than a failure.
int CVXAVData::GetNextKeyFramePos(uint32_t value, uint32_t type, FRAME_POS* out) {
  if (m_nOpenMode != OPEN_MODE_FILE || !IsIndexCreated()) return 0;
  if (type == KEYFRAME_BY_FRAME && value > GetTotalFrames()) return 0;
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  const size_t n = m_index.size();
  if (n == 0) return 0;
  const _VXTIME start = GetBaseTime();
  size_t j;
  if (value < Key(*m_index[0], type, start)) {
    j = 1;
  } else if (value >= Key(*m_index[n - 1], type, start)) {
    j = n - 1;
  } else {
    const int i = FindSpan(value, type);
    if (i < 0) return 0;
    j = static_cast<size_t>(i) + 1;
  }
  if (j >= n) return 0;
  const _INDEX_INFO& e = *m_index[j];
  out->dwFilePos = e.dwFilePos;
  out->dwFrameNum = e.dwFrameNum;
  out->dwFrameTime = Key(e, KEYFRAME_BY_TIME, start);
  out->dwFrameLen = e.dwFrameLen;
  return 1;
}

uint32_t CVXAVData::GetPlayedTime(uint32_t frame) {
  return static_cast<uint32_t>(GetPlayedTimeEx(frame) / 1000);
}

// Interpolates between the two key frames around f. With frame 50 at 2 seconds and frame 100 at 4,
// frame 75 gives 2000 + 25 * 2 * 1000 / 50 = 3000. FindSpan ensures a.dwFrameNum <= f <
// b.dwFrameNum, so the divisor is at least 1. Without a span the whole file's duration is
// returned.
uint32_t CVXAVData::GetPlayedTimeEx(uint32_t f) {
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  const int i = IsIndexCreated() ? FindSpan(f, KEYFRAME_BY_FRAME) : -1;
  const STREAM_FILE_HEAD head = Head();
  if (i < 0) return static_cast<uint32_t>(uint64_t{GetTimeInterVal(head.stEndTime, head.stStartTime)} * 1000);
  const _INDEX_INFO& a = *m_index[static_cast<size_t>(i)];
  const _INDEX_INFO& b = *m_index[static_cast<size_t>(i) + 1];
  const uint64_t base = GetTimeInterVal(a.stFrameTime, head.stStartTime);
  const uint64_t span = GetTimeInterVal(b.stFrameTime, a.stFrameTime);
  // 64-bit products: long files and long spans do not wrap.
  return static_cast<uint32_t>(base * 1000 +
                               uint64_t{f - a.dwFrameNum} * span * 1000 / (b.dwFrameNum - a.dwFrameNum));
}

// A null buf only asks for the size. len receives the needed size even when the buffer turns out
// too small, so the caller can retry.
int CVXAVData::GetIndexInfo(uint8_t* buf, uint32_t* len) {
  if (m_nOpenMode != OPEN_MODE_FILE || !IsIndexCreated()) return -1;
  std::shared_lock<std::shared_mutex> g(m_indexLock);
  const uint64_t need = kBlobHead + uint64_t{sizeof(_INDEX_INFO)} * m_index.size();
  if (need > UINT32_MAX) return -1;
  const uint32_t room = *len;
  *len = static_cast<uint32_t>(need);
  if (!buf) return 0;
  if (room < need) return -1;  // the caller's buffer is too small: nothing written
  const STREAM_FILE_HEAD record = Head();
  const uint32_t head[4] = {record.stStartTime, record.stEndTime, GetTotalFrames(), record.dwHeadLen};
  std::memcpy(buf, head, kBlobHead);
  uint8_t* out = buf + kBlobHead;
  for (const _INDEX_INFO* e : m_index) {
    std::memcpy(out, e, sizeof *e);
    out += sizeof *e;
  }
  return 0;
}

// Takes the layout GetIndexInfo writes. Each entry is copied into an allocation the index owns, so
// buf is not needed after the return. An Open that follows finds the index ready and starts no
// build.
int CVXAVData::SetIndexInfo(const uint8_t* buf, uint32_t len) {
  if (m_bBuilding) return -1;  // the build of this source is the index's one writer
  const uint32_t n = (len - kBlobHead) / sizeof(_INDEX_INFO);
  uint32_t head[4];
  std::memcpy(head, buf, kBlobHead);
  {
    std::lock_guard<std::mutex> g(m_headLock);
    m_head = STREAM_FILE_HEAD{};
    m_head.stStartTime = head[0];
    m_head.stEndTime = head[1];
    m_head.dwHeadLen = head[3];
  }
  m_dwTotalFrames = head[2];
  IndexVector entries;
  for (uint32_t k = 0; k < n; ++k) {
    auto* e = new _INDEX_INFO;
    std::memcpy(e, buf + kBlobHead + k * sizeof(_INDEX_INFO), sizeof *e);
    entries.push_back(e);
  }
  {
    std::unique_lock<std::shared_mutex> g(m_indexLock);
    m_index.insert(m_index.end(), entries.begin(), entries.end());
  }
  m_bIndexReady.store(1, std::memory_order_release);
  return 0;
}

// Lookups hold the shared lock for as long as they use an entry, so once the swap is done none of
// them can reach the old entries, and these are deleted without blocking readers.
void CVXAVData::FreeIndex() {
  IndexVector gone;
  {
    std::unique_lock<std::shared_mutex> g(m_indexLock);
    gone.swap(m_index);
  }
  for (_INDEX_INFO* e : gone) delete e;
  m_dwTotalFrames = 0;
}

int CVXAVData::ResetIndex() {
  FreeIndex();
  m_llReadPos = Head().dwHeadLen;
  return 1;
}

// ---- Stream ring ----------------------------------------------------------------------------

int CVXAVData::OpenStream(const uint8_t*, unsigned long, unsigned long size) {
  // A file source stays one: its file, index and read position are left as they are.
  if (m_nOpenMode == OPEN_MODE_FILE) return 1;
  if (m_pRing) {
    ResetBuff();
    return 1;
  }
  if (size < kRingMinSize || size > kRingMaxSize) return 1;
  m_nOpenMode = OPEN_MODE_STREAM;
  m_dwRingSize = static_cast<uint32_t>(size);
  m_pRing.reset(new (std::nothrow) uint8_t[size]());
  m_dwWrite = 0;
  m_dwRead = 0;
  if (!m_pRing) {
    // No ring: every later ring operation sees size 0 and a null ring and does nothing.
    m_dwRingSize = 0;
    return 1;
  }
  return 0;
}

int CVXAVData::CloseStream() {
  if (m_nOpenMode != OPEN_MODE_STREAM) return 1;
  m_pRing.reset();
  return 0;
}

// All or nothing: 1 means no byte was taken. One byte always stays unused, because w == r has to
// mean empty. With size 1000, w 900 and r 100, 200 bytes are free and at most 199 are taken: 100
// go to the end, 99 to the start, and w becomes 99.
int CVXAVData::InputData(const uint8_t* src, unsigned long len) {
  const uint32_t size = m_dwRingSize;
  uint8_t* const ring = m_pRing.get();
  if (!ring || size == 0 || len > size) return 1;
  GuardedLock g(m_ringWrite);
  const uint32_t w = m_dwWrite.load(std::memory_order_relaxed);
  const uint32_t r = m_dwRead.load(std::memory_order_acquire);
  const uint32_t free = w == r ? size : (r - w + size) % size;
  if (len >= free) return 1;
  const uint32_t n = static_cast<uint32_t>(len);
  if (w + n > size) {
    const uint32_t first = size - w;
    std::memcpy(ring + w, src, first);
    std::memcpy(ring, src + first, n - first);
  } else if (n) {
    std::memcpy(ring + w, src, n);
  }
  m_dwWrite.store((w + n) % size, std::memory_order_release);
  return 0;
}

int CVXAVData::ReadStream(uint8_t* dst, uint32_t len) {
  const uint32_t size = m_dwRingSize;
  const uint8_t* const ring = m_pRing.get();
  if (!ring || size == 0) return 0;
  GuardedLock g(m_ringRead);
  const uint32_t w = m_dwWrite.load(std::memory_order_acquire);
  const uint32_t r = m_dwRead.load(std::memory_order_relaxed);
  if (w == r) return 0;
  // With w 99 and r 900 in a ring of 1000, 199 bytes wait; asking for all of them takes 100 from
  // the end and 99 from the start.
  const uint32_t waiting = (size + w - r) % size;
  const uint32_t n = std::min(len, waiting);
  if (n > size - r) {
    const uint32_t first = size - r;
    std::memcpy(dst, ring + r, first);
    std::memcpy(dst + first, ring, n - first);
  } else {
    std::memcpy(dst, ring + r, n);
  }
  // Until this store the writer counts these bytes as occupied and cannot overwrite them mid-copy.
  m_dwRead.store((r + n) % size, std::memory_order_release);
  return static_cast<int>(n);
}

uint32_t CVXAVData::GetBufferRemain() {
  if (m_nOpenMode != OPEN_MODE_STREAM || m_dwRingSize == 0) return 0;
  // Read lock first, then write lock, as in EmptyRing; InputData and ReadStream take just one of
  // them, so no order conflict arises.
  std::lock_guard<std::mutex> r(m_ringRead);
  std::lock_guard<std::mutex> w(m_ringWrite);
  return (m_dwRingSize + m_dwWrite - m_dwRead) % m_dwRingSize;
}

// Taking both locks waits for a copy in progress, which would otherwise store its old index after
// the reset.
void CVXAVData::EmptyRing() {
  std::lock_guard<std::mutex> r(m_ringRead);
  std::lock_guard<std::mutex> w(m_ringWrite);
  m_dwWrite = 0;
  m_dwRead = 0;
}

int CVXAVData::ResetBuff() {
  if (m_nOpenMode == OPEN_MODE_STREAM) EmptyRing();
  return 0;
}

int CVXAVData::ResetRemainData() {
  if (m_nOpenMode != OPEN_MODE_STREAM) return 0;
  EmptyRing();
  return 1;
}

void CVXAVData::Dump(uint8_t* out) const {
  DumpWriter w(out, kDataDumpLen);
  w.I32(0, static_cast<int32_t>(m_nPort));
  w.I32(4, m_bIndexReady);
  w.I32(8, m_nChannel);
  w.I32(12, m_nFileFormat);
  w.Ptr(20, m_hFile);
  w.U32(24, m_dwFileTotalTime);
  w.I64(28, m_llReadPos);
  w.I64(36, m_llFileSize);
  w.I64(44, m_llEndPos);
  w.U32(52, m_dwTotalFrames);
  w.I32(56, m_nOpen);
  w.Ptr(60, m_pReader);
  // Six slots four bytes apart from 64, so the last begins at 84, just before the ring pointer at
  // 88.
  for (size_t i = 0; i < 6; ++i) w.Ptr(64 + 4 * i, m_pReaders[i].get());
  w.Ptr(88, m_pRing.get());
  w.U32(92, m_dwRingSize);
  w.U32(96, m_dwWrite);
  w.U32(100, m_dwRead);
  w.U32(116, m_indexThread.joinable() ? 1 : 0);
  w.I32(120, m_nOpenMode);
  const STREAM_FILE_HEAD head = Head();
  w.Bytes(124, &head, sizeof head);
  w.I32(300, m_bJump);
  w.I64(304, m_llJumpPos);
  w.Bytes(312, m_szPath, sizeof m_szPath);
}
