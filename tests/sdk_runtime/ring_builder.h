// Builds stream rings the way the DSP firmware writes them: 8-byte heads with check byte and
// sequence number, 4-byte aligned records, a zero head behind the last record.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vexlo/MediaFormats.h"
#include "marvane/StreamRing.h"

class RingBuilder {
 public:
  explicit RingBuilder(uint32_t size) : ring(size, 0) {}

  // Writes one record at `at` and returns the start of the next one (0 past the end).
  uint32_t Put(uint32_t at, uint8_t flags, uint16_t sequence, const std::vector<uint8_t>& frame) {
    StreamRingRecord head{};
    head.length = static_cast<uint32_t>(frame.size()) + kRingHeadSize;
    head.flags = flags;
    head.check = RingCheckByte(head.length, flags);
    head.sequence = sequence;
    std::memcpy(&ring[at], &head, sizeof head);
    std::memcpy(&ring[at + kRingHeadSize], frame.data(), frame.size());
    uint32_t next = (at + head.length + 3) & ~3u;
    if (next >= ring.size() - kRingHeadSize) next = 0;
    return next;
  }
  // Appends at the write position with the next sequence number.
  uint32_t Append(uint8_t flags, const std::vector<uint8_t>& frame) {
    const uint32_t at = write;
    write = Put(at, flags, sequence++, frame);
    return at;
  }

  std::vector<uint8_t> ring;
  uint32_t write = 0;
  uint16_t sequence = 0;
};

// Frames of the firmware's two forms; payload bytes count up from `seed`.
inline std::vector<uint8_t> StartCodeFrame(uint8_t type, uint32_t payload, uint8_t seed = 0) {
  std::vector<uint8_t> f(payload + 16);
  f[0] = 0;
  f[1] = 0;
  f[2] = 1;
  f[3] = type;
  for (uint32_t i = 0; i < payload; ++i) f[16 + i] = static_cast<uint8_t>(seed + i);
  const uint32_t len = payload;
  std::memcpy(&f[12], &len, 4);
  return f;
}

inline std::vector<uint8_t> VxStdFrame(uint8_t type, uint8_t channel, uint32_t payload) {
  std::vector<uint8_t> f(sizeof(VXSTD_FRAME_HEAD) + payload + VXSTD_TRAILER_LEN, 0);
  VXSTD_FRAME_HEAD head{};
  std::memcpy(head.byMagic, VXSTD_MAGIC, 4);
  head.byFrameType = type;
  head.byChannel = channel;
  head.dwFrameLen = static_cast<uint32_t>(f.size());
  head.byChecksum = VxStdHeadChecksum(&head);
  std::memcpy(f.data(), &head, sizeof head);
  return f;
}

// A motion frame (NEW_FRAME_HEAD) with a map of `mapLength` bytes all set to `value`, and one
// block at `raised` set to `peak`.
inline std::vector<uint8_t> MotionFrame(uint32_t mapLength, uint8_t value, uint32_t raised, uint8_t peak) {
  std::vector<uint8_t> f = StartCodeFrame(MD_Frame, mapLength);
  std::memset(&f[16], value, mapLength);
  if (raised < mapLength) f[16 + raised] = peak;
  return f;
}
