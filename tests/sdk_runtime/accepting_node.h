// A device node for suites that run a DSP device without the simulation: the suite's own ioctl()
// accepts every request on it (replies stay zero) and records the request numbers; every other
// descriptor goes to the kernel.
#pragma once

#include <cstdint>
#include <vector>

namespace rt {

int OpenAcceptingNode();
void CloseAcceptingNode();
// Request numbers seen on the node since the last call.
std::vector<uint32_t> TakeAccepted();

}  // namespace rt
