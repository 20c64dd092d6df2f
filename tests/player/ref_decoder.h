// Decodes H.264 access units with libavcodec directly, as the reference the player's output is
// compared against.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vxtest {

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> luma;  // width x height, no padding
  std::vector<uint8_t> u, v;  // width/2 x height/2 each
};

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
