// What the simulated firmware recorded of the display outputs, for a program that knows the SDK
// only through marvane.h: libketrasim.so's firmware API behind a header of plain types, so that
// none of the simulator's or the SDK's headers reach the application's source.
#pragma once

#include <cstdint>
#include <vector>

namespace simdisplay {

struct Region {
  uint32_t x, y, width, height;
  bool enabled;
};
struct Route {
  bool present;  // a route block came for this input and mode
  uint32_t enable, output, region;
};
struct Output {
  int node;  // -1: no DSP of the bus has a display output
  uint32_t standard;
  std::vector<Region> regions;
};

// The k-th DSP (in node order) that has a display output, as its firmware last set it up.
Output NthOutput(int k);
// The route of DSP input `dspChannel` in `mode` on the DSP of device node `node`.
Route RouteOf(int node, uint32_t dspChannel, uint32_t mode);

}  // namespace simdisplay
