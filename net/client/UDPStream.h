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

  // One datagram (prefix and chunk) into the window and the buffer. A datagram whose chunk
  // length is 0, above 4090 or beyond the received bytes is dropped and counted.
  void RecvUDPPacket(const uint8_t* datagram, uint32_t len);
  // The next complete frame: its payload into out (room for 204782 bytes), its length and
  // type; returns the frame's channel, or -1 when none is complete.
  int GetOneFrame(uint8_t* out, int* len, uint16_t* type);
  // The next complete frame where it lies in the buffer, valid until TakeFrame or the next
  // datagram: its payload, length, type and channel; nullptr when none is complete.
  const uint8_t* PeekFrame(uint32_t* len, uint16_t* type, uint16_t* channel) const;
  // Lets go of the frame PeekFrame showed and looks for the next one.
  void TakeFrame();

  int Parse();
  uint32_t Fill() const { return m_fill; }
  uint16_t BreakPointCount() const { return m_breakCount; }
  uint32_t BreakPoint(int i) const { return m_breakPoints[i]; }
  const CUDPWindow& Window() const { return m_window; }

 private:
  void AddPacket(const uint8_t* datagram);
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
  uint8_t m_buf[kBufSize];
  CUDPWindow m_window;
};

}  // namespace queltan
