#include "UDPPacket.h"

#include <cstring>

namespace queltan {

int CUDPPacket::SetAPack(const uint8_t* datagram, uint32_t len) {
  if (len > sizeof m_data) return -1;
  memcpy(m_data, datagram, len);
  m_lent = nullptr;
  m_valid = 1;
  return 0;
}

int CUDPPacket::Lend(const uint8_t* datagram, uint32_t len) {
  if (len > sizeof m_data) return -1;
  m_lent = datagram;
  m_lentLen = len;
  m_valid = 1;
  return 0;
}

void CUDPPacket::Keep() {
  if (!m_lent) return;
  memcpy(m_data, m_lent, m_lentLen);
  m_lent = nullptr;
}

uint32_t CUDPPacket::Sequence() const {
  uint32_t seq;
  GetSequence(Bytes(), &seq);
  return seq;
}

uint16_t CUDPPacket::ChunkLength() const {
  uint16_t len;
  GetLength(Bytes(), &len);
  return len;
}

void CUDPPacket::GetSequence(const uint8_t* datagram, uint32_t* seq) {
  memcpy(seq, datagram + offsetof(netwire::UDPPACKHEAD, sequence), sizeof *seq);
}

void CUDPPacket::GetLength(const uint8_t* datagram, uint16_t* len) {
  memcpy(len, datagram + offsetof(netwire::UDPPACKHEAD, chunkLength), sizeof *len);
}

}  // namespace queltan
