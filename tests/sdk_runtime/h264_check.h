// Decodes the H.264 the SDK delivers (libavcodec) and reads the frame counters the clip pattern
// draws into every picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime_fixture.h"

namespace rt {

// The access unit inside a delivered video frame: behind its start-code head, or between a
// "VXAV" head and its trailer. Empty for anything else.
std::vector<uint8_t> AccessUnitOf(const Frame& frame);

// The luma plane of a decoded picture, rows without padding.
struct LumaPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y;
};

class CounterDecoder {
 public:
  CounterDecoder();
  ~CounterDecoder();
  // Decodes one access unit; appends the counter of each picture it yields (-1: unreadable).
  bool Decode(const std::vector<uint8_t>& au, std::vector<int32_t>* counters);
  // Decodes one access unit; appends the luma plane of each picture it yields.
  bool Decode(const std::vector<uint8_t>& au, std::vector<LumaPicture>* pictures);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

struct DecodedPicture {
  int32_t counter;  // -1 unreadable, -2 the access unit did not decode
  bool key;         // decoded from a key frame (STREAMDATA_I or STREAMDATA_SUB_I)
};
// The pictures of the video frames of `types` in `frames`, decoded in order.
std::vector<DecodedPicture> DecodeCounters(const std::vector<Frame>& frames, uint32_t types);

}  // namespace rt
