// The frame records lost to gaps in the sequence of the datagrams that carry them, found from
// the datagrams as they are taken in order. The server starts every record in a new datagram
// and cuts it into whole 4090-byte chunks but the last, so a gap of one datagram takes exactly
// one record: the one the datagram before it goes on with, or the next. A longer gap may hold
// more records than the datagrams show: the count is the least it could have lost.
#pragma once

#include <cstdint>

namespace queltan {

class CUDPGaps {
 public:
  // The chunk of datagram seq, the next one taken in order.
  void Take(uint32_t seq, const uint8_t* chunk, uint32_t n);
  // The records lost since the last call.
  uint32_t TakeLost();

 private:
  bool m_started = false;
  uint32_t m_nextSeq = 0;
  // The record being taken: whether its head was taken, and then the bytes of it still to come.
  bool m_known = false;
  uint32_t m_left = 0;
  uint32_t m_lastChunk = 0;
  uint32_t m_lost = 0;
};

}  // namespace queltan
