/*
 * Puts datagrams that arrive out of order back into sequence before their chunks reach the
 * destination buffer. Add sorts each datagram by its distance from the expected number and holds
 * early ones in slots. MoveWindow then copies out the unbroken run from the start slot, while
 * GetBlocks first gives up on the missing numbers before that run.
 */
#include "UDPWindow.h"

#include <cstring>

#include "ClientGlobals.h"

namespace queltan {

int CUDPWindow::Add(const uint8_t* head, const uint8_t* chunk, uint32_t len, bool lendHeld) {
  uint32_t seq;
  CUDPPacket::GetSequence(head, &seq);
  const uint32_t d = seq - m_needSeq;  // modulo 2^32
  if (d == UINT32_MAX && ++m_behindRun < kRestartRepeats) {
    // The datagram just taken, sent again: appending it would double its chunk in the frame.
    g_Drops.repeatedDatagrams++;
    return ADD_BEHIND;
  }
  const bool repeatsEnded = d == UINT32_MAX;
  m_behindRun = 0;
  // A stream may be joined midway: with the expected number 0 and an empty window, 5000 is taken
  // as the first and 5001 is expected next.
  if (!repeatsEnded && (d == 0 || (m_needSeq == 0 && d >= kSlots && IsEmpty()))) {
    if (IsEmpty()) {
      m_needSeq = seq + 1;
      return ADD_IN_ORDER;
    }
    if (lendHeld)
      m_slots[m_start].Lend(head, chunk, len);
    else
      m_slots[m_start].SetAPack(head, chunk, len);
    return ADD_IN_ORDER_HELD;
  }
  if (repeatsEnded || d >= kSlots) {
    if (IsEmpty()) {
      m_start = 0;
      m_mark = kSlots - 1;
    }
    return ADD_OUT_OF_WINDOW;
  }
  // 1..15 ahead, also across the wrap of the counter.
  CUDPPacket& slot = m_slots[(m_start + d) % kSlots];
  if (slot.IsValidate()) return ADD_DUPLICATE;
  slot.SetAPack(head, chunk, len);
  // A non-zero mark keeps IsEmpty false until EmptyWindow runs, so the expected datagram now goes
  // through its slot instead of being appended directly.
  m_mark = kSlots - 1;
  return ADD_AHEAD;
}

int CUDPWindow::MoveWindow(uint8_t* dst, uint32_t* room) {
  const uint32_t available = *room;
  uint32_t used = 0;
  uint32_t taken = 0;
  int result = MOVE_DONE;
  while (taken < kSlots && m_slots[m_start].IsValidate()) {
    CUDPPacket& slot = m_slots[m_start];
    const uint32_t n = slot.ChunkLength();
    if (n > available - used) {
      result = MOVE_NO_ROOM;
      break;
    }
    if (slot.Chunk() != dst + used) memcpy(dst + used, slot.Chunk(), n);
    m_gaps.Take(m_needSeq, dst + used, n);
    slot.SetValidate(0);
    used += n;
    m_start = (m_start + 1) % kSlots;
    ++m_needSeq;
    ++taken;
  }
  MarkInUse();
  *room = used;
  return result;
}

int CUDPWindow::GetBlocks(uint8_t* dst, uint32_t* room) {
  uint32_t skipped = 0;
  while (skipped < kSlots && !m_slots[m_start].IsValidate()) {
    m_start = (m_start + 1) % kSlots;
    ++m_needSeq;
    ++skipped;
  }
  // Sixteen skips bring the start back to where it was, yet the expected number has moved on by
  // 16.
  if (skipped == kSlots) {
    *room = 0;
    return MOVE_EMPTY;
  }
  return MoveWindow(dst, room);
}

void CUDPWindow::KeepLent() {
  for (CUDPPacket& slot : m_slots) slot.Keep();
}

void CUDPWindow::EmptyWindow() {
  for (CUDPPacket& slot : m_slots) slot.SetValidate(0);
  m_start = 0;
  m_mark = 0;
}

}  // namespace queltan
