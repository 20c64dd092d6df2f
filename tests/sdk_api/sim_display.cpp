/*
 * Reads the display state recorded by each node's simulated firmware and copies it into the
 * header's plain structs. Both functions look the node up again and take one snapshot of its
 * state, so nothing is cached between calls. A missing node, output or route comes back as a
 * marker value.
 */
#include "sim_display.h"

#include "ketrasim_firmware.h"

namespace simdisplay {

namespace {
constexpr int kMaxNodes = 64;  // more DSPs than any simulated machine has
}

Output NthOutput(int k) {
  for (int node = 0; node < kMaxNodes; ++node) {
    const ketrasim::DspFirmware* firmware = ketrasim::FirmwareOfNode(node);
    if (firmware == nullptr) break;
    const ketrasim::DisplayOutputState state = firmware->DisplayOutput();
    // k drops only at nodes with an output: with outputs on nodes 0 and 4, k = 1 passes node 0 and
    // returns node 4.
    if (!state.present || k-- != 0) continue;
    Output output{node, state.standard, {}};
    for (const ketrasim::DisplayRegionState& r : state.regions)
      output.regions.push_back(Region{r.x, r.y, r.width, r.height, r.enabled});
    return output;
  }
  return Output{-1, 0, {}};
}

Route RouteOf(int node, uint32_t dspChannel, uint32_t mode) {
  const ketrasim::DspFirmware* firmware = ketrasim::FirmwareOfNode(node);
  if (firmware == nullptr) return Route{false, 0, 0, 0};
  const ketrasim::DisplayOutputState state = firmware->DisplayOutput();
  const auto it = state.routes.find({dspChannel, mode});
  if (it == state.routes.end()) return Route{false, 0, 0, 0};
  return Route{true, it->second.enable, it->second.output, it->second.region};
}

}  // namespace simdisplay
