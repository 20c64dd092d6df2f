#include "UDPPacket.h"

#include <cstring>

namespace queltan {

namespace {

// How many of a datagram's len bytes are its prefix.
uint32_t HeadPart(uint32_t len) {
  return len < sizeof(netwire::UDPPACKHEAD) ? len : sizeof(netwire::UDPPACKHEAD);
}

}  // namespace

int CUDPPacket::SetAPack(const uint8_t* head, const uint8_t* chunk, uint32_t len) {
  if (len > sizeof m_data) return -1;
  const uint32_t h = HeadPart(len);
  memcpy(m_data, head, h);
  memcpy(m_data + h, chunk, len - h);
  m_lent = nullptr;
  m_valid = 1;
  return 0;
}

int CUDPPacket::Lend(const uint8_t* head, const uint8_t* chunk, uint32_t len) {
  if (len > sizeof m_data) return -1;
  // The prefix is small and read on its own; only the chunk is left where it lies.
  const uint32_t h = HeadPart(len);
  memcpy(m_data, head, h);
  m_lent = chunk;
  m_lentLen = len - h;
  m_valid = 1;
  return 0;
}

void CUDPPacket::Keep() {
  if (!m_lent) return;
  memcpy(m_data + kHead, m_lent, m_lentLen);
  m_lent = nullptr;
}

uint32_t CUDPPacket::Sequence() const {
  uint32_t seq;
  GetSequence(m_data, &seq);
  return seq;
}

uint16_t CUDPPacket::ChunkLength() const {
  uint16_t len;
  GetLength(m_data, &len);
  return len;
}

void CUDPPacket::GetSequence(const uint8_t* datagram, uint32_t* seq) {
  memcpy(seq, datagram + offsetof(netwire::UDPPACKHEAD, sequence), sizeof *seq);
}

void CUDPPacket::GetLength(const uint8_t* datagram, uint16_t* len) {
  memcpy(len, datagram + offsetof(netwire::UDPPACKHEAD, chunkLength), sizeof *len);
}

}  // namespace queltan
