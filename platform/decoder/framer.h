// Finds the frames in a byte stream: start-code frames (NEW_FRAME_HEAD, NEW_SHORT_HEAD) and
// 24-byte-head frames ("VXAV", "AVE0"), with any split between writes. Damage is skipped by
// searching the buffered bytes for the next head.
#pragma once

#include <vexlo/MediaFormats.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct DecFrame {
  enum Kind { kVideo, kAudio } kind = kVideo;
  bool key = false;
  uint8_t frameRate = 0;  // from a start-code key head, 0 when the head carries none
  _VXTIME time = 0;
  bool hasTime = false;
  std::vector<uint8_t> payload;
};

class CFramer {
 public:
  explicit CFramer(int channel) : m_channel(channel) {}
  // Appends bytes. Call Next until it returns false.
  void Push(const uint8_t* data, size_t len);
  // Takes the next complete frame out of the buffered bytes.
  bool Next(DecFrame* frame);
  void Clear() { m_buf.clear(), m_pos = 0; }

 private:
  enum class Step { kFrame, kSkip, kMore };
  Step Parse(const uint8_t* p, size_t have, size_t* len, DecFrame* frame) const;
  size_t NextCandidate(size_t from) const;

  int m_channel;
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;  // first unconsumed byte
};
