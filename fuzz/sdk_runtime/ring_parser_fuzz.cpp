// The bytes are a ring as the DSP left it: two passes over it (the second from where the first
// ended, as the stream thread does), with frame-channel rewriting on; every frame delivered is
// also merged as a motion map.
#include <cstdint>
#include <cstring>
#include <vector>

#include "marvane/DspDevice.h"
#include "marvane/StreamRing.h"

namespace {

class FuzzSink : public IStreamRingSink {
 public:
  explicit FuzzSink(CDspDevice* device) : m_device(device) {}
  int GlobalChannel(uint32_t dspChannel) override { return static_cast<int>(dspChannel) * 3; }
  void BeforeRecord(uint32_t) override {}
  void Deliver(StreamFrame* frame) override {
    // Touch every byte the parser handed out: it must lie inside the ring.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < frame->length; ++i) sum += frame->data[i];
    m_sum += sum;
    m_device->MergeMotionMap(frame->channel, *frame);
  }
  void Pause() override {}
  void Log(const char*) override {}

 private:
  CDspDevice* m_device;
  uint32_t m_sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CDspDevice* device = [] {
    DspRecord record{};
    record.fd = -1;
    return new CDspDevice(0, record);
  }();
  if (size < 4) return 0;
  uint32_t start;
  std::memcpy(&start, data, sizeof start);
  // An exact-size copy, so that a read beyond the ring is caught.
  std::vector<uint8_t> ring(data + 4, data + size);
  g_bFrameChannelRewrite = (start & 1) != 0;
  FuzzSink sink(device);
  CStreamRingParser parser;
  parser.Parse(ring.data(), static_cast<uint32_t>(ring.size()), start % (ring.size() + 16), sink);
  parser.Parse(ring.data(), static_cast<uint32_t>(ring.size()), CStreamRingParser::kSavedPosition, sink);
  return 0;
}
