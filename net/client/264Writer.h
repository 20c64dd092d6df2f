// The recorder: a record file of a 128-byte STREAM_FILE_HEAD and the raw frame payloads behind
// it. The head's end time holds a placeholder until Close writes the time of closing.
#pragma once

#include <cstdint>

namespace queltan {

class C264Writer {
 public:
  static constexpr uint32_t kHeadLen = 128;
  static constexpr uint32_t kEndTimePlaceholder = 0x1870A780;

  C264Writer() = default;
  virtual ~C264Writer();

  // 1 opened, 0 when a file is open already or path cannot be created.
  int Open(int channel, const char* path, int width, int height, int frameRate, int a6, int a7, int a8,
           int a9);
  // 0 without a file, else 1; the outcome of the write is not reported.
  int WriteVideoData(const uint8_t* data, int len, long type, int count);
  void Close();
  bool IsOpen() const { return m_open != 0; }

  // Packs a broken-down local time as seconds, minutes, hours, day, month, year - 2000.
  static uint32_t PackTime(int year, int month, int day, int hour, int minute, int second);

 private:
  int m_fd = -1;
  int m_open = 0;
  int m_channel = -1;
  uint8_t m_head[kHeadLen] = {};
};

}  // namespace queltan
