#include "UDPStream.h"

#include <cstring>

#include "ClientGlobals.h"

namespace queltan {

using netwire::AVFRAMEHEAD;
using netwire::UDPPACKHEAD;

void CUDPStream::RecvUDPPacket(const uint8_t* datagram, uint32_t len) {
  Take(datagram, datagram + sizeof(UDPPACKHEAD), len);
}

uint8_t* CUDPStream::DatagramSpace() {
  ReturnSpace();
  if (kBufSize - m_fill < netwire::kMaxUdpChunk) return nullptr;
  m_lentAt = m_buf + m_fill - kHead;
  memcpy(m_covered, m_lentAt, kHead);
  return m_lentAt;
}

void CUDPStream::ReturnSpace() {
  if (!m_lentAt) return;
  memcpy(m_lentAt, m_covered, kHead);
  m_lentAt = nullptr;
}

void CUDPStream::RecvPlacedPacket(uint32_t len) {
  if (!m_lentAt) return;
  uint8_t head[kHead] = {};
  memcpy(head, m_lentAt, len < kHead ? len : kHead);
  ReturnSpace();
  Take(head, m_buf + m_fill, len);
}

void CUDPStream::Take(const uint8_t* head, const uint8_t* chunk, uint32_t len) {
  if (len < sizeof(UDPPACKHEAD)) {
    g_Drops.badChunks++;
    return;
  }
  uint16_t n;
  CUDPPacket::GetLength(head, &n);
  if (n == 0 || n > netwire::kMaxUdpChunk || n > len - sizeof(UDPPACKHEAD)) {
    g_Drops.badChunks++;
    return;
  }
  uint32_t seq;
  CUDPPacket::GetSequence(head, &seq);
  // Once a window was in use, every expected datagram goes through its start slot; lent
  // there, its chunk is copied once, by the move, instead of twice (and not at all when it was
  // received where the move puts it).
  switch (m_window.Add(head, chunk, len, true)) {
    case CUDPWindow::ADD_IN_ORDER:
      m_window.Gaps().Take(seq, chunk, n);
      AddPacket(chunk, n);
      Parse();
      break;
    case CUDPWindow::ADD_IN_ORDER_HELD:
      GetMoveWindow();
      // A move that found no room leaves the datagram held: the caller's buffer is not ours.
      m_window.KeepLent();
      Parse();
      break;
    case CUDPWindow::ADD_OUT_OF_WINDOW: {
      if (chunk == m_buf + m_fill) {
        memcpy(m_aside, chunk, n);
        chunk = m_aside;
      }
      const uint32_t old = m_window.GetNeedSeq();
      GetClearWindow();
      // Exactly one window's worth later with nothing held between: no datagram was lost after
      // all, so the gap recorded by the flush is none.
      if (seq - old == CUDPWindow::kSlots && m_breakCount > 0) RemoveBreakPoint(m_breakCount - 1);
      m_window.Gaps().Take(seq, chunk, n);
      AddPacket(chunk, n);
      Parse();
      m_window.SetNeedSeq(seq + 1);
      break;
    }
    default:
      break;
  }
}

void CUDPStream::AddPacket(const uint8_t* chunk, uint16_t n) {
  if (m_fill + n > kBufSize) Discard();
  // A chunk received in place is already where it belongs.
  if (chunk != m_buf + m_fill) memcpy(m_buf + m_fill, chunk, n);
  m_fill += n;
}

bool CUDPStream::MakeRoom() {
  switch (Parse()) {
    case PARSE_NO_HEAD:
      Discard();
      return false;
    case PARSE_COMPLETE:
      return false;
    case PARSE_MORE:
      // A frame that cannot grow in place: move it to the front; when it is there already the
      // chunk cannot fit beside it and the frame is given up.
      if (!Compact()) {
        Discard();
        g_Drops.oversizeFrames++;
      }
      return true;
    default:
      return true;
  }
}

void CUDPStream::GetMoveWindow() {
  for (;;) {
    uint32_t room = kBufSize - m_fill;
    const int r = m_window.MoveWindow(m_buf + m_fill, &room);
    m_fill += room;
    if (r != CUDPWindow::MOVE_NO_ROOM) return;
    if (!MakeRoom()) return;
  }
}

void CUDPStream::GetClearWindow() {
  for (;;) {
    const uint32_t before = m_fill;
    uint32_t room = kBufSize - m_fill;
    const int r = m_window.GetBlocks(m_buf + m_fill, &room);
    m_fill += room;
    if (r == CUDPWindow::MOVE_NO_ROOM) {
      if (!MakeRoom()) return;
      continue;
    }
    if (before != 0) AddBreakPoint(before);
    if (r == CUDPWindow::MOVE_EMPTY) {
      m_window.EmptyWindow();
      return;
    }
  }
}

void CUDPStream::ClearFrame() {
  m_headFound = m_tailFound = 0;
  m_length = 0;
  m_frameType = 0;
  m_payloadStart = m_tailPos = 0;
}

void CUDPStream::Discard() {
  ClearFrame();
  m_scanPos = 0;
  m_fill = 0;
  m_breakCount = 0;
}

bool CUDPStream::RemoveFront(uint32_t n) {
  if (n == 0) return false;
  if (n > m_fill) n = m_fill;
  memmove(m_buf, m_buf + n, m_fill - n);
  m_fill -= n;
  auto lower = [n](uint32_t& pos) { pos = pos > n ? pos - n : 0; };
  lower(m_scanPos);
  if (m_headFound) lower(m_payloadStart);
  if (m_tailFound) lower(m_tailPos);
  uint16_t kept = 0;
  for (uint16_t i = 0; i < m_breakCount; ++i)
    if (m_breakPoints[i] > n) m_breakPoints[kept++] = m_breakPoints[i] - n;
  m_breakCount = kept;
  return true;
}

void CUDPStream::AddBreakPoint(uint32_t at) {
  if (m_breakCount == kMaxBreakPoints) {
    // More gaps than can be tracked: nothing held can be trusted to be whole.
    Discard();
    g_Drops.abandonedBuffers++;
    return;
  }
  m_breakPoints[m_breakCount++] = at;
}

void CUDPStream::RemoveBreakPoint(int i) {
  for (int k = i; k + 1 < m_breakCount; ++k) m_breakPoints[k] = m_breakPoints[k + 1];
  --m_breakCount;
}

bool CUDPStream::FindFrameHeader() {
  // The start code ends in DD, a byte far rarer in a payload than the zeros it starts with:
  // memchr finds the candidates, only those are compared whole.
  constexpr uint32_t kLastCodeByte = 3;
  while (m_scanPos + sizeof(AVFRAMEHEAD) <= m_fill) {
    const uint32_t lastStart = m_fill - static_cast<uint32_t>(sizeof(AVFRAMEHEAD));
    const void* dd = memchr(m_buf + m_scanPos + kLastCodeByte, 0xDD, lastStart - m_scanPos + 1);
    if (!dd) {
      m_scanPos = lastStart + 1;
      break;
    }
    m_scanPos = static_cast<uint32_t>(static_cast<const uint8_t*>(dd) - m_buf) - kLastCodeByte;
    const uint8_t* p = m_buf + m_scanPos;
    uint32_t code, mark, length;
    memcpy(&code, p + offsetof(AVFRAMEHEAD, startCode), 4);
    if (code != netwire::kFrameStartCode) {
      ++m_scanPos;
      continue;
    }
    memcpy(&mark, p + offsetof(AVFRAMEHEAD, recordMark), 4);
    memcpy(&length, p + offsetof(AVFRAMEHEAD, length), 4);
    if (mark != netwire::kFrameRecordMark || length > netwire::kMaxFramePayload) {
      m_scanPos += 4;
      continue;
    }
    memcpy(&m_frameType, p + offsetof(AVFRAMEHEAD, frameType), 2);
    m_length = length;
    m_payloadStart = m_scanPos + sizeof(AVFRAMEHEAD);
    m_headFound = 1;
    return true;
  }
  // A head may still begin in the last bytes: keep them for the next chunk.
  return false;
}

bool CUDPStream::ClearBreakPoint() {
  if (m_breakCount == 0 || m_breakPoints[0] >= m_payloadStart + m_length) return false;
  const uint32_t cut = m_breakPoints[0];
  RemoveBreakPoint(0);
  ClearFrame();
  m_scanPos = 0;
  RemoveFront(cut);
  return true;
}

int CUDPStream::FindFrameTailer() {
  const uint32_t end = m_payloadStart + m_length;
  if (end + netwire::kFrameTailLen > m_fill) {
    if (m_payloadStart > kCompactFrom) Compact();
    return PARSE_MORE;
  }
  if (m_buf[end] == 0xFF && m_buf[end + 1] == 0xFF) {
    m_tailPos = end;
    m_tailFound = 1;
    return PARSE_TAIL;
  }
  m_scanPos = m_payloadStart + 6;
  ClearFrame();
  return -1;
}

int CUDPStream::Parse() {
  while (m_scanPos < m_fill) {
    if (!m_headFound) {
      if (!FindFrameHeader()) return PARSE_NO_HEAD;
      continue;
    }
    if (m_tailFound) return PARSE_COMPLETE;
    if (ClearBreakPoint()) continue;
    const int r = FindFrameTailer();
    if (r != -1) return r;
  }
  return PARSE_COMPLETE;
}

const uint8_t* CUDPStream::PeekFrame(uint32_t* len, uint16_t* type, uint16_t* channel) const {
  if (!m_headFound || !m_tailFound) return nullptr;
  *len = m_length;
  *type = m_frameType;
  memcpy(channel, m_buf + m_payloadStart - sizeof(AVFRAMEHEAD) + offsetof(AVFRAMEHEAD, channel), 2);
  return m_buf + m_payloadStart;
}

void CUDPStream::TakeFrame() {
  if (!m_headFound || !m_tailFound) return;
  const uint32_t consumed = m_tailPos + netwire::kFrameTailLen;
  ClearFrame();
  m_scanPos = 0;
  RemoveFront(consumed);
  Parse();
}

int CUDPStream::GetOneFrame(uint8_t* out, int* len, uint16_t* type) {
  uint32_t n;
  uint16_t channel;
  const uint8_t* payload = PeekFrame(&n, type, &channel);
  if (!payload) return -1;
  *len = static_cast<int>(n);
  memcpy(out, payload, n);
  TakeFrame();
  return channel;
}

}  // namespace queltan
