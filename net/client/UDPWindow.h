// The 16-slot reorder window in front of the reassembly buffer: slot (start + k) mod 16 holds
// the datagram with sequence need_seq + k until the run from need_seq is complete.
#pragma once

#include <cstdint>

#include "UDPGaps.h"
#include "UDPPacket.h"

namespace queltan {

class CUDPWindow {
 public:
  static constexpr uint32_t kSlots = 16;
  // Classification results of Add.
  enum AddResult : int {
    ADD_AHEAD = 0,     // stored in its slot, waiting for the ones before it
    ADD_IN_ORDER = 1,  // the expected datagram, window empty: append it directly
    ADD_OUT_OF_WINDOW = 2,
    ADD_IN_ORDER_HELD = 3,  // the expected datagram, stored in the start slot
    ADD_WRAP_OTHER = 4,
    ADD_BEHIND = 5,      // a repeat of the datagram just taken: dropped, counted
    ADD_DUPLICATE = -1,  // its slot already holds one
  };
  // Results of MoveWindow and GetBlocks.
  enum MoveResult : int { MOVE_DONE = 0, MOVE_NO_ROOM = 5, MOVE_EMPTY = 6 };
  // One-behind repeats in a row after which the sender is taken to have restarted.
  static constexpr uint32_t kRestartRepeats = 16;

  CUDPWindow() = default;
  virtual ~CUDPWindow() = default;

  // lendHeld: the expected datagram, when it goes to the start slot, is referred to there, not
  // copied; the caller moves the window on or calls KeepLent before its buffer is reused.
  int Add(const uint8_t* datagram, uint32_t len, bool lendHeld = false) {
    return Add(datagram, datagram + sizeof(netwire::UDPPACKHEAD), len, lendHeld);
  }
  // The same for a datagram received in two places: its prefix at head, its chunk at chunk.
  int Add(const uint8_t* head, const uint8_t* chunk, uint32_t len, bool lendHeld);
  void KeepLent();
  // Copies the run of valid slots from start into dst (room bytes); room returns bytes copied.
  // A chunk lent where it is to go is left there.
  int MoveWindow(uint8_t* dst, uint32_t* room);
  // Skips invalid slots from start, then moves the run that follows.
  int GetBlocks(uint8_t* dst, uint32_t* room);
  void EmptyWindow();
  bool IsEmpty() const { return m_start == 0 && m_mark == 0; }
  void SetNeedSeq(uint32_t seq) { m_needSeq = seq; }
  uint32_t GetNeedSeq() const { return m_needSeq; }
  // Every datagram taken in order passes here: those the window moves, and those the stream
  // takes past it.
  CUDPGaps& Gaps() { return m_gaps; }

 private:
  void MarkInUse() { m_mark = m_start == 0 ? kSlots - 1 : m_start - 1; }

  uint32_t m_needSeq = 0;
  uint16_t m_start = 0;
  uint16_t m_mark = 0;
  uint32_t m_behindRun = 0;
  CUDPPacket m_slots[kSlots];
  CUDPGaps m_gaps;
};

}  // namespace queltan
