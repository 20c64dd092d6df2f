#include "UDPGaps.h"

#include <cstddef>
#include <cstring>

#include "NetWire.h"

namespace queltan {
namespace {

using netwire::AVFRAMEHEAD;

// The length of the record whose head the chunk begins with, or -1 when it begins none.
int64_t RecordAt(const uint8_t* chunk, uint32_t n) {
  if (n < sizeof(AVFRAMEHEAD)) return -1;
  uint32_t code, mark, length;
  memcpy(&code, chunk + offsetof(AVFRAMEHEAD, startCode), 4);
  memcpy(&mark, chunk + offsetof(AVFRAMEHEAD, recordMark), 4);
  memcpy(&length, chunk + offsetof(AVFRAMEHEAD, length), 4);
  if (code != netwire::kFrameStartCode || mark != netwire::kFrameRecordMark || length > netwire::kMaxFramePayload)
    return -1;
  return static_cast<int64_t>(length) + netwire::kFrameOverhead;
}

}  // namespace

void CUDPGaps::Take(uint32_t seq, const uint8_t* chunk, uint32_t n) {
  constexpr uint32_t kChunk = netwire::kMaxUdpChunk;
  const uint32_t missing = seq - m_nextSeq;
  // A step back (a late datagram the window starts again behind) loses nothing by itself.
  if (m_started && missing != 0 && missing < 0x80000000u) {
    // Without its head, a record goes on after a whole chunk only.
    const bool goesOn = m_known ? m_left > 0 : m_lastChunk == kChunk;
    ++m_lost;
    // The rest of a record of known length fills a known number of datagrams; datagrams
    // missing beyond those began another record.
    if (goesOn && m_known && missing > (m_left + kChunk - 1) / kChunk) ++m_lost;
    m_known = false;
  }
  m_started = true;
  m_nextSeq = seq + 1;
  m_lastChunk = n;
  const int64_t record = RecordAt(chunk, n);
  if (record >= 0) {
    m_known = true;
    m_left = record > n ? static_cast<uint32_t>(record - n) : 0;
  } else if (m_known) {
    m_left = m_left > n ? m_left - n : 0;
  }
}

uint32_t CUDPGaps::TakeLost() {
  const uint32_t n = m_lost;
  m_lost = 0;
  return n;
}

}  // namespace queltan
