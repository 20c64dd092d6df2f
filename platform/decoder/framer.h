// Finds the frames in a byte stream: start-code frames (NEW_FRAME_HEAD, NEW_SHORT_HEAD),
// 24-byte-head frames ("VXAV", "AVE0") and packet files (1040-byte data packets 00 00 01 F2 that
// carry a start-code stream in 1024-byte pieces, between audio packets 00 00 01 F0), with any
// split between writes. Damage is skipped by searching the buffered bytes for the next head.
// A data packet's payload passes on to the carried stream as far as it has come, so that the
// frames whole in a file cut inside a packet come out.
#pragma once

#include <vexlo/MediaFormats.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // What the bytes are, when the writer knows it (a file's format scan): frames with heads of
  // their own, or packets. Unknown: the first data packet's head turns the framer to packets.
  enum class Layout { kUnknown, kFrames, kPackets };
  explicit CFramer(int channel, Layout layout = Layout::kUnknown)
      : m_channel(channel), m_carrier(layout != Layout::kFrames), m_packets(layout == Layout::kPackets) {}
  // Appends bytes. Call Next until it returns false.
  void Push(const uint8_t* data, size_t len);
  // Takes the next complete frame out of the buffered bytes.
  bool Next(DecFrame* frame);
  // Drops the buffered bytes. Whether the bytes come in packets stays known: a packet file read
  // on from another position is still one.
  void Clear();

 private:
  struct Carried {};
  // The framer of a stream carried in packets: its bytes are frames, never packets again.
  explicit CFramer(Carried) : m_channel(-1), m_carrier(false) {}
  enum class Step { kFrame, kPacket, kSkip, kMore };
  Step Parse(const uint8_t* p, size_t have, size_t* len, DecFrame* frame) const;
  Step ParsePacket(const uint8_t* p, size_t have, size_t* len, DecFrame* frame) const;
  size_t NextCandidate(size_t from) const;

  int m_channel;
  bool m_carrier = true;  // may its bytes be packets
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;  // first unconsumed byte
  // Set by the layout or the first data packet: from then on 00 00 01 F0 is an audio packet's
  // 16-byte head, and the data packets' payloads are framed on their own, without the packets'
  // heads.
  bool m_packets = false;
  size_t m_payloadLeft = 0;            // bytes of the current data packet's payload still to come
  std::unique_ptr<CFramer> m_carried;  // the start-code stream the data packets carry
};
