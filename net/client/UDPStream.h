// Reassembly of frame records from the chunks of in-order datagrams: a 204800-byte buffer, the
// break points where lost datagrams left a gap, and the search for heads and tails.
#pragma once

#include <cstdint>

#include "UDPWindow.h"

namespace queltan {

class CUDPStream {
 public:
  static constexpr uint32_t kBufSize = netwire::kMaxFrameRecord;  // 204800
  static constexpr uint32_t kMaxBreakPoints = 8;
  // Beyond this payload start an incomplete frame is moved to the front of the buffer.
  static constexpr uint32_t kCompactFrom = 51200;
  // Results of Parse.
  enum ParseResult : int { PARSE_COMPLETE = 0, PARSE_NO_HEAD = 1, PARSE_TAIL = 2, PARSE_MORE = 3 };

  CUDPStream() = default;
  virtual ~CUDPStream() = default;
  CUDPStream(const CUDPStream&) = delete;
  CUDPStream& operator=(const CUDPStream&) = delete;

  // One datagram (prefix and chunk) into the window and the buffer. A datagram whose chunk
  // length is 0, above 4090 or beyond the received bytes is dropped and counted.
  void RecvUDPPacket(const uint8_t* datagram, uint32_t len);
  // Where the next datagram (up to 4096 bytes) may be received so that its chunk lies straight
  // behind the held bytes, where an expected one is taken without a copy; nullptr when less than
  // a whole chunk's room is left there. Its prefix lands on the last bytes held (or the spare
  // ones in front of the buffer): they are kept aside, and RecvPlacedPacket or ReturnSpace must
  // put them back before anything else is asked of the stream.
  uint8_t* DatagramSpace();
  // The datagram of len bytes received at DatagramSpace(), taken as RecvUDPPacket takes it.
  void RecvPlacedPacket(uint32_t len);
  // Nothing was received at DatagramSpace() that is to be taken: puts the held bytes back.
  void ReturnSpace();
  // The next complete frame: its payload into out (room for 204782 bytes), its length and
  // type; returns the frame's channel, or -1 when none is complete.
  int GetOneFrame(uint8_t* out, int* len, uint16_t* type);
  // The next complete frame where it lies in the buffer, valid until TakeFrame or the next
  // datagram: its payload, length, type and channel; nullptr when none is complete.
  const uint8_t* PeekFrame(uint32_t* len, uint16_t* type, uint16_t* channel) const;
  // Lets go of the frame PeekFrame showed and looks for the next one.
  void TakeFrame();

  // The frame records lost to missing datagrams since the last call (CUDPGaps).
  uint32_t TakeFramesGivenUp() { return m_window.Gaps().TakeLost(); }

  int Parse();
  uint32_t Fill() const { return m_fill; }
  uint16_t BreakPointCount() const { return m_breakCount; }
  uint32_t BreakPoint(int i) const { return m_breakPoints[i]; }
  const CUDPWindow& Window() const { return m_window; }

 private:
  // A datagram of len bytes with its prefix at head and its chunk at chunk; a chunk that lies
  // where the next one goes (received in place) is not copied.
  void Take(const uint8_t* head, const uint8_t* chunk, uint32_t len);
  void AddPacket(const uint8_t* chunk, uint16_t n);
  void GetMoveWindow();
  void GetClearWindow();
  // Parse after a window move found no room: false when the caller must stop moving.
  bool MakeRoom();
  void ClearFrame();
  void Discard();
  // Removes the n bytes at the front, lowering every position; false when n is 0.
  bool RemoveFront(uint32_t n);
  bool Compact() { return RemoveFront(m_scanPos); }
  void AddBreakPoint(uint32_t at);
  void RemoveBreakPoint(int i);
  bool FindFrameHeader();
  bool ClearBreakPoint();
  int FindFrameTailer();

  uint16_t m_breakCount = 0;
  uint32_t m_breakPoints[kMaxBreakPoints] = {};
  uint32_t m_headFound = 0;
  uint32_t m_tailFound = 0;
  uint32_t m_length = 0;
  uint16_t m_frameType = 0xFFFF;
  uint32_t m_scanPos = 0;
  uint32_t m_payloadStart = 0;
  uint32_t m_tailPos = 0;
  uint32_t m_fill = 0;
  static constexpr uint32_t kHead = sizeof(netwire::UDPPACKHEAD);
  // The buffer behind room for one datagram prefix, so a datagram can be received with its
  // chunk at offset 0 as well.
  uint8_t m_store[kHead + kBufSize];
  uint8_t* const m_buf = m_store + kHead;
  // The held bytes a datagram received in place covers with its prefix, and where they lie.
  uint8_t m_covered[kHead];
  uint8_t* m_lentAt = nullptr;
  // A chunk received in place, kept here while the flush of the window writes over its place.
  uint8_t m_aside[netwire::kMaxUdpChunk];
  CUDPWindow m_window;
};

}  // namespace queltan
