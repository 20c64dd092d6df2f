// File and time helpers shared by the record-file readers and the media source: thin shims over
// C buffered files with 64-bit positions, a buffered window for scanning, and the conversions of
// the packed _VXTIME.
#pragma once

#include <vexlo/MediaFormats.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

using FILE_HANDLE = FILE*;

FILE_HANDLE CreateFile(const char* path, const char* mode);
// Reads up to len bytes; *read gets the count. Returns 1 (callers test the count).
int ReadFile(FILE_HANDLE file, void* buffer, uint32_t len, uint32_t* read, void* reserved);
// Absolute or relative positioning (SEEK_SET, SEEK_CUR, SEEK_END); 0, or -1 on failure.
int myFileSeek(FILE_HANDLE file, int64_t offset, int origin);
// Size of the file in bytes (64-bit), the file positioned at 0 afterwards; -1 on failure.
int64_t GetFileSize(FILE_HANDLE file, void* reserved);
int CloseHandle(FILE_HANDLE file);

int gmtime_s(struct tm* out, const time_t* seconds);
// The player's conversions from and to local time. mktime re-reads the time zone on every call,
// under a C-library lock that the process's other locks know nothing of; these two take one
// lock of the player's, so that the index build, the play start and the searches never do it
// at once.
int localtime_s(struct tm* out, const time_t* seconds);
time_t LocalMkTime(struct tm* cal);

// _VXTIME to calendar fields (month 0..11, year since 1900, no daylight saving) and back.
struct tm VxTimeToTm(_VXTIME t);
_VXTIME TmToVxTime(const struct tm& cal);
// Seconds from earlier to later, both taken as local time; 0 when later is before earlier.
uint32_t GetTimeInterVal(_VXTIME later, _VXTIME earlier);

// A read-only window over a file for scans: hands out pointers to bytes at any position,
// refilling its buffer only when a request leaves it. Scans over headers and resynchronisation
// thus cost one read per window instead of one per byte.
class CFileWindow {
 public:
  explicit CFileWindow(FILE_HANDLE file, size_t size = 65536) : m_file(file), m_buf(size) {}
  // Bytes at pos, at least need of them (need <= window size), or null when the file holds
  // fewer than need bytes there.
  const uint8_t* At(int64_t pos, size_t need);
  // First position q in [from, to) where the bytes q..q+len-1 equal pattern, -1 when none.
  int64_t Find(int64_t from, int64_t to, const uint8_t* pattern, size_t len);

 private:
  FILE_HANDLE m_file;
  std::vector<uint8_t> m_buf;
  int64_t m_bufPos = -1;
  size_t m_bufLen = 0;
};
