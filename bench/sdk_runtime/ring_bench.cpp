// sdk_runtime_bench: what reading the stream ring costs.
//   BM_ParseRing       one parser pass over a prepared 4 MiB ring of video and audio records
//                      (the sink does nothing), in records/s and bytes/s
//   BM_CopyRing        memcpy of the same bytes, the floor a pass is compared against
//   BM_DispatchFrame   one frame through the device's dispatch and the device manager to an
//                      empty stream callback
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"
#include "ring_builder.h"

namespace {

constexpr uint32_t kRingSize = 4 * 1024 * 1024;

class NullSink : public IStreamRingSink {
 public:
  int GlobalChannel(uint32_t dspChannel) override { return static_cast<int>(dspChannel); }
  void BeforeRecord(uint32_t) override {}
  void Deliver(StreamFrame* frame) override { benchmark::DoNotOptimize(frame->data); }
  void Pause() override {}
  void Log(const char*) override {}
};

// A recorder's mix: per channel a key frame of 24 KiB every 25 frames, P frames of 4 KiB and an
// audio frame of 320 bytes per video frame, eight channels interleaved, until the ring is full.
struct PreparedRing {
  RingBuilder builder{kRingSize};
  uint32_t records = 0;
  uint32_t bytes = 0;
  PreparedRing() {
    for (uint32_t frame = 0;; ++frame) {
      for (uint8_t ch = 0; ch < 8; ++ch) {
        const std::vector<uint8_t> video =
            frame % 25 == 0 ? StartCodeFrame(I_Frame, 24 * 1024) : StartCodeFrame(P_Frame, 4 * 1024 - 8);
        const std::vector<uint8_t> audio = StartCodeFrame(Audio_Frame, 320 - 8);
        if (builder.write + video.size() + audio.size() + 64 >= kRingSize - 8) return;
        builder.Append(ch, video);
        builder.Append(ch, audio);
        records += 2;
        bytes += static_cast<uint32_t>(video.size() + audio.size() + 2 * kRingHeadSize);
      }
    }
  }
};

PreparedRing& Ring() {
  static PreparedRing ring;
  return ring;
}

void BM_ParseRing(benchmark::State& state) {
  PreparedRing& ring = Ring();
  NullSink sink;
  for (auto _ : state) {
    CStreamRingParser parser;
    benchmark::DoNotOptimize(parser.Parse(ring.builder.ring.data(), kRingSize, 0, sink));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ring.records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ring.bytes);
}
BENCHMARK(BM_ParseRing);

void BM_CopyRing(benchmark::State& state) {
  PreparedRing& ring = Ring();
  std::vector<uint8_t> destination(ring.bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), ring.builder.ring.data(), ring.bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ring.records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ring.bytes);
}
BENCHMARK(BM_CopyRing);

int EmptyCallback(UINT, BYTE*, UINT, UINT, void*) { return 0; }

void BM_DispatchFrame(benchmark::State& state) {
  CDeviceManager manager(1, 8, 0, 0);
  g_pDeviceManager = &manager;
  const PreviewFormatInfo info{};
  for (int ch = 0; ch < 8; ++ch) manager.BindChannel(0, ch, ch, info);
  manager.RegisterStreamDirectReadCallback(&EmptyCallback, nullptr);
  DspRecord record{};
  record.fd = -1;
  record.channelCount = 8;
  CDspDevice device(0, record);
  device.SetStreamCallback(&CDeviceManager::OnStreamFrame, &manager);
  std::vector<uint8_t> payload = StartCodeFrame(P_Frame, 4 * 1024 - 8);
  uint32_t ch = 0;
  for (auto _ : state) {
    StreamFrame frame{ch, payload.data(), static_cast<uint32_t>(payload.size()), STREAMDATA_P};
    device.DispatchFrame(&frame);
    ch = (ch + 1) & 7;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  g_pDeviceManager = nullptr;
}
BENCHMARK(BM_DispatchFrame);

}  // namespace

BENCHMARK_MAIN();
