// A device node for the preview suites that run a DSP device without the simulation: a memory
// file stands in for the node, so that the device maps its regions; the suite's own ioctl()
// lists the regions, answers the preview DMA block with a reply the suite can spoil, records
// every request with its input and refuses the requests the suite names. Other descriptors go
// to the kernel.
#pragma once

#include <cstdint>
#include <vector>

namespace pv {

// Region lengths the node reports, in type order 1..5.
constexpr uint32_t kRingLength = 64 * 1024;
constexpr uint32_t kOvLength = 8 * 202752;
constexpr uint32_t kCifLength = 8 * 202752;
constexpr uint32_t kFullLength = 20 * 311072;
constexpr uint32_t kCaptureLength = 4096;

struct Request {
  uint32_t nr;
  std::vector<uint8_t> input;
};

// The reply to IOCTL_SET_DMA_PADDR: by default the area the block names, in the region the
// driver would pick (index 3 for full pictures, else 2).
struct DmaReply {
  bool useDefault = true;
  uint32_t offset = 0;
  uint32_t pageSize = 0;
  uint32_t regionIndex = 0;
};

int OpenPreviewNode();
void ClosePreviewNode();
std::vector<Request> TakeRequests();
void FailRequest(uint32_t nr);
void ClearFailures();
void SetDmaReply(const DmaReply& reply);

}  // namespace pv
