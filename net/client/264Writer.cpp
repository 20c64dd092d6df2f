/*
 * Writes a recording file: a fixed-length head, then the caller's bytes exactly as given, with
 * nothing added between them. Open builds the head in m_head and writes it with a placeholder end
 * time, WriteVideoData appends, and Close puts in the real end time and writes the same head over
 * the first one. m_head must therefore stay untouched between Open and Close.
 */
#include "264Writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace queltan {

namespace {

// The head's fields: offset and width of each value Open writes.
enum HeadField : uint32_t {
  HEAD_MAGIC = 0,
  HEAD_VERSION = 12,     // u32 0x6000
  HEAD_ARG6 = 20,        // u32
  HEAD_ARG7 = 24,        // u16
  HEAD_ARG9 = 26,        // u16
  HEAD_ARG8 = 28,        // u32
  HEAD_STREAMS = 32,     // u32 2
  HEAD_WIDTH = 36,       // u16
  HEAD_HEIGHT = 38,      // u16
  HEAD_RESERVED = 40,    // u16 0
  HEAD_FRAME_RATE = 42,  // u16
  HEAD_START_TIME = 44,  // u32
  HEAD_END_TIME = 48,    // u32
  HEAD_LENGTH = 52,      // u32 128
};

// Keeps the low 16 bits only, so 65537 is stored as 1.
void Put16(uint8_t* head, uint32_t at, uint32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  memcpy(head + at, &w, 2);
}
void Put32(uint8_t* head, uint32_t at, uint32_t v) { memcpy(head + at, &v, 4); }

uint32_t NowPacked() {
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return C264Writer::PackTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// One write may take only part of the bytes, so the loop goes on with the rest.
void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// Larger units sit in higher bits, so packed times compare in time order for years 2000 to 2063.
// For example, 2024-03-05 06:07:08 gives 0x60CA61C8, with 24 in the top six bits.
uint32_t C264Writer::PackTime(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(second) & 0x3F) | (static_cast<uint32_t>(minute) & 0x3F) << 6 |
         (static_cast<uint32_t>(hour) & 0x1F) << 12 | (static_cast<uint32_t>(day) & 0x1F) << 17 |
         (static_cast<uint32_t>(month) & 0x0F) << 22 | (static_cast<uint32_t>(year - 2000) & 0x3F) << 26;
}

C264Writer::~C264Writer() { Close(); }

int C264Writer::Open(int channel, const char* path, int width, int height, int frameRate, int a6, int a7,
                     int a8, int a9) {
  if (m_open || !path) return 0;
  memset(m_head, 0, sizeof m_head);
  memcpy(m_head + HEAD_MAGIC, "VEXLO", 5);
  Put32(m_head, HEAD_VERSION, 0x6000);
  Put32(m_head, HEAD_ARG6, static_cast<uint32_t>(a6));
  Put16(m_head, HEAD_ARG7, static_cast<uint32_t>(a7));
  Put16(m_head, HEAD_ARG9, static_cast<uint32_t>(a9));
  Put32(m_head, HEAD_ARG8, static_cast<uint32_t>(a8));
  Put32(m_head, HEAD_STREAMS, 2);
  Put16(m_head, HEAD_WIDTH, static_cast<uint32_t>(width));
  Put16(m_head, HEAD_HEIGHT, static_cast<uint32_t>(height));
  Put16(m_head, HEAD_RESERVED, 0);
  Put16(m_head, HEAD_FRAME_RATE, static_cast<uint32_t>(frameRate));
  Put32(m_head, HEAD_START_TIME, NowPacked());
  Put32(m_head, HEAD_END_TIME, kEndTimePlaceholder);
  Put32(m_head, HEAD_LENGTH, kHeadLen);
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  WriteAll(fd, m_head, kHeadLen);
  m_fd = fd;
  m_channel = channel;
  m_open = 1;
  return 1;
}

// Appends the same len bytes count times; a zero or negative len or count writes nothing and still
// returns 1.
int C264Writer::WriteVideoData(const uint8_t* data, int len, long /*type*/, int count) {
  if (m_fd < 0) return 0;
  for (int i = 0; i < count && len > 0; ++i) WriteAll(m_fd, data, static_cast<size_t>(len));
  return 1;
}

void C264Writer::Close() {
  if (m_fd < 0) return;
  Put32(m_head, HEAD_END_TIME, NowPacked());
  // Without the seek to the start, the head would land after the data.
  if (lseek(m_fd, 0, SEEK_SET) == 0) WriteAll(m_fd, m_head, kHeadLen);
  close(m_fd);
  m_fd = -1;
  m_open = 0;
}

}  // namespace queltan
