// The mark the simulated firmware puts into every video frame it sends, so that a frame can be
// traced to the DSP, channel and stream that made it after any number of hops: an H.264 SEI
// unit of the user-data-unregistered kind, with a UUID of our own, placed ahead of the access
// unit's first slice (after SPS and PPS on a key frame). Decoders ignore it.
//
// Unit: 00 00 00 01, NAL header 0x06, payload type 5, payload size 32, the 16 UUID bytes, 16
// bytes of text, the stop bit 0x80. The text is "N" node (2 digits), "C" DSP channel (1 digit),
// "M" or "S" (main or sub stream), the frame number (10 digits): "N02C5M0000001234". Neither
// UUID nor text holds a zero byte, so the unit needs no emulation-prevention bytes and its
// bytes stand as they are in any stream that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ketrasim {

struct FrameMark {
  uint32_t node;     // N of /dev/ketraN, below 100
  uint32_t channel;  // DSP channel, 0..7
  bool sub;          // the sub stream
  uint32_t number;   // the stream's video frames made since the DSP's program started, from 0
  bool operator==(const FrameMark& o) const {
    return node == o.node && channel == o.channel && sub == o.sub && number == o.number;
  }
};

// Bytes of the mark's unit: start code, NAL and SEI heads, UUID, text, stop bit. A marked
// access unit is this much longer than the unit it was made from.
constexpr size_t kMarkUnitLength = 4 + 3 + 16 + 16 + 1;

// The access unit of n bytes (Annex B) with the mark's unit put ahead of its first slice; at
// the end when it has none. Appended to *out, so that it can follow a frame head already there.
void MarkAccessUnit(const uint8_t* unit, size_t n, const FrameMark& mark, std::vector<uint8_t>* out);

// Every mark found in the bytes, in the order they come: any bytes that carry marked access
// units as they are, whatever frame heads or framing surround them. A unit with our UUID but a
// text that does not read is skipped.
std::vector<FrameMark> FindMarks(const uint8_t* bytes, size_t n);

}  // namespace ketrasim
