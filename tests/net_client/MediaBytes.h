// Builders of the media wire for the client suites, written from the byte layouts: frame records
// (through the server suites' independent wire helpers) and the datagrams that carry them.
#pragma once

#include <cstdint>
#include <vector>

#include "WireClient.h"

namespace media {

using wire::Bytes;

// A datagram: sequence (u32), chunk length (u16), chunk.
inline Bytes Datagram(uint32_t seq, const Bytes& chunk, int lengthField = -1) {
  Bytes d;
  wire::Put32(d, seq);
  wire::Put16(d, static_cast<uint16_t>(lengthField < 0 ? chunk.size() : lengthField));
  d.insert(d.end(), chunk.begin(), chunk.end());
  return d;
}

// Cuts bytes into datagrams of at most chunkSize chunk bytes, numbered from seq on.
inline std::vector<Bytes> Datagrams(const Bytes& bytes, uint32_t seq, size_t chunkSize) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < bytes.size(); at += chunkSize) {
    const size_t n = bytes.size() - at < chunkSize ? bytes.size() - at : chunkSize;
    out.push_back(Datagram(seq++, Bytes(bytes.begin() + at, bytes.begin() + at + n)));
  }
  return out;
}

// A payload of n bytes that tells frames apart: a start code, the frame number, a pattern.
inline Bytes Payload(uint32_t number, size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(number * 31 + i * 7);
  if (n >= 8) {
    p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
    p[4] = static_cast<uint8_t>(number), p[5] = static_cast<uint8_t>(number >> 8);
  }
  return p;
}

}  // namespace media
