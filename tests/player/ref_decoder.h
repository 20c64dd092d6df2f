// Decodes H.264 access units with libavcodec directly, as the reference the player's output is
// compared against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vxtest {

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> luma;  // width x height, no padding
  std::vector<uint8_t> u, v;  // width/2 x height/2 each
};

// FNV-1a hashes of a picture's Y, U and V planes (U and V of width/2 x height/2 each): a shown
// picture is compared with the reference in all three planes without keeping copies of them.
using PlaneHashes = std::array<uint64_t, 3>;
PlaneHashes HashPlanes(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width, uint32_t height);
PlaneHashes HashPlanes(const Picture& p);
// The picture of planes whose rows are strides apart, as a decoder or the renderer holds them.
Picture FromPlanes(const uint8_t* const planes[3], const int strides[3], uint32_t width, uint32_t height);

class RefDecoder {
 public:
  RefDecoder();
  ~RefDecoder();
  // Decodes one access unit; appends the pictures it yields (none, one).
  bool Decode(const uint8_t* au, size_t len, std::vector<Picture>* out);
  // Returns what the decoder still holds.
  bool Flush(std::vector<Picture>* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxtest
