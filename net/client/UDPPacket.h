// One slot of the reorder window: a copy of one received datagram (prefix and chunk).
#pragma once

#include <cstdint>

#include "NetWire.h"

namespace queltan {

class CUDPPacket {
 public:
  CUDPPacket() = default;
  virtual ~CUDPPacket() = default;

  // Copies a datagram of at most 4096 bytes: 0, or -1 (nothing stored) when it is longer.
  int SetAPack(const uint8_t* datagram, uint32_t len) { return SetAPack(datagram, datagram + kHead, len); }
  // The same for a datagram received in two places: its prefix at head, the rest at chunk.
  int SetAPack(const uint8_t* head, const uint8_t* chunk, uint32_t len);
  // As SetAPack, but only refers to the chunk where it lies; it must stay there until the slot
  // is emptied or Keep copies it in.
  int Lend(const uint8_t* head, const uint8_t* chunk, uint32_t len);
  void Keep();
  int IsValidate() const { return m_valid; }
  void SetValidate(int valid) {
    m_valid = valid;
    if (!valid) m_lent = nullptr;
  }
  uint32_t Sequence() const;
  uint16_t ChunkLength() const;
  const uint8_t* Chunk() const { return m_lent ? m_lent : m_data + kHead; }

  // Readers of a datagram in place.
  static void GetSequence(const uint8_t* datagram, uint32_t* seq);
  static void GetLength(const uint8_t* datagram, uint16_t* len);
  static void GetBufHeader(uint32_t* n) { *n = kHead; }

 private:
  static constexpr uint32_t kHead = sizeof(netwire::UDPPACKHEAD);

  int m_valid = 0;
  const uint8_t* m_lent = nullptr;
  uint32_t m_lentLen = 0;
  uint8_t m_data[netwire::kMaxDatagram];
};

}  // namespace queltan
