/*
 * Wraps C file and time functions for the record readers. The file wrappers share the FILE
 * position, so CFileWindow seeks before each refill and relies on nothing about where other calls
 * left it. Local-time conversions go through one mutex, and GetTimeInterVal builds on them to
 * subtract packed times.
 */
#include "stdafx.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_localTimeLock;

}  // namespace

FILE_HANDLE CreateFile(const char* path, const char* mode) { return std::fopen(path, mode); }

// A short read at the end of the file or on an error shows only in *read, so a caller passing null
// cannot notice it.
int ReadFile(FILE_HANDLE file, void* buffer, uint32_t len, uint32_t* read, void*) {
  const size_t n = std::fread(buffer, 1, len, file);
  if (read) *read = static_cast<uint32_t>(n);
  return 1;
}

int myFileSeek(FILE_HANDLE file, int64_t offset, int origin) {
  return fseeko(file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t GetFileSize(FILE_HANDLE file, void*) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

int CloseHandle(FILE_HANDLE file) { return std::fclose(file); }

int gmtime_s(struct tm* out, const time_t* seconds) {
  gmtime_r(seconds, out);
  return 0;
}

int localtime_s(struct tm* out, const time_t* seconds) {
  std::lock_guard<std::mutex> g(g_localTimeLock);
  localtime_r(seconds, out);
  return 0;
}

time_t LocalMkTime(struct tm* cal) {
  std::lock_guard<std::mutex> g(g_localTimeLock);
  return mktime(cal);
}

struct tm VxTimeToTm(_VXTIME t) {
  struct tm cal {};
  cal.tm_sec = static_cast<int>(VxTimeSecond(t));
  cal.tm_min = static_cast<int>(VxTimeMinute(t));
  cal.tm_hour = static_cast<int>(VxTimeHour(t));
  cal.tm_mday = static_cast<int>(VxTimeDay(t));
  cal.tm_mon = static_cast<int>(VxTimeMonth(t)) - 1;
  cal.tm_year = static_cast<int>(VxTimeYear(t)) - 1900;
  // With tm_isdst at 0, mktime takes the fields as standard time and does not guess about daylight
  // saving.
  cal.tm_isdst = 0;
  return cal;
}

_VXTIME TmToVxTime(const struct tm& cal) {
  return VxTimePack(static_cast<unsigned>(cal.tm_year + 1900), static_cast<unsigned>(cal.tm_mon + 1),
                    static_cast<unsigned>(cal.tm_mday), static_cast<unsigned>(cal.tm_hour),
                    static_cast<unsigned>(cal.tm_min), static_cast<unsigned>(cal.tm_sec));
}

uint32_t GetTimeInterVal(_VXTIME later, _VXTIME earlier) {
  struct tm a = VxTimeToTm(later), b = VxTimeToTm(earlier);
  const time_t ta = LocalMkTime(&a), tb = LocalMkTime(&b);
  return ta > tb ? static_cast<uint32_t>(ta - tb) : 0;
}

// The returned pointer goes straight into the buffer, so it holds only until a later call refills
// the window.
const uint8_t* CFileWindow::At(int64_t pos, size_t need) {
  if (pos < 0 || need > m_buf.size()) return nullptr;
  if (m_bufPos >= 0 && pos >= m_bufPos &&
      pos - m_bufPos + static_cast<int64_t>(need) <= static_cast<int64_t>(m_bufLen))
    return m_buf.data() + (pos - m_bufPos);
  // The window is marked empty before the seek, so a failed one cannot leave old bytes passing for
  // the new position.
  m_bufPos = -1;
  m_bufLen = 0;
  if (myFileSeek(m_file, pos, SEEK_SET) != 0) return nullptr;
  uint32_t got = 0;
  ReadFile(m_file, m_buf.data(), static_cast<uint32_t>(m_buf.size()), &got, nullptr);
  m_bufPos = pos;
  m_bufLen = got;
  return got >= need ? m_buf.data() : nullptr;
}

int64_t CFileWindow::Find(int64_t from, int64_t to, const uint8_t* pattern, size_t len) {
  // Consecutive requests overlap by len - 1 bytes, so a match across the border is still found:
  // with 65536 bytes and a pattern of 4, the step is 65533. Needs len from 1 to the window size.
  const size_t step = m_buf.size() - len + 1;
  for (int64_t pos = from; pos < to;) {
    const int64_t span = std::min<int64_t>(static_cast<int64_t>(step), to - pos);
    const uint8_t* p = At(pos, static_cast<size_t>(span) + len - 1);
    if (!p) {
      // Near the end of the file: search what is there.
      p = At(pos, len);
      if (!p) return -1;
      // Limits the tail search to bytes really read and to matches that start before to.
      const size_t have = static_cast<size_t>(std::min<int64_t>(
          static_cast<int64_t>(m_bufLen) - (pos - m_bufPos), span + static_cast<int64_t>(len) - 1));
      for (size_t i = 0; i + len <= have; ++i)
        if (std::memcmp(p + i, pattern, len) == 0) return pos + static_cast<int64_t>(i);
      return -1;
    }
    // memchr looks for the first byte within the span only; the full compare may run len - 1 bytes
    // past it, which the request already covered.
    for (const uint8_t* q = p; q < p + span;) {
      q = static_cast<const uint8_t*>(std::memchr(q, pattern[0], static_cast<size_t>(p + span - q)));
      if (!q) break;
      if (std::memcmp(q, pattern, len) == 0) return pos + (q - p);
      ++q;
    }
    pos += span;
  }
  return -1;
}
