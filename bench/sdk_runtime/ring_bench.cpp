// sdk_runtime_bench: what reading the stream ring costs.
//   BM_ParseRing       one parser pass over a prepared 4 MiB ring of video and audio records
//                      (the sink does nothing), in records/s and ns per record
//   BM_WalkHeads       a bare walk of the same ring's heads, from each head to the next by its
//                      length up to the zero head: the least any parser does, and what a pass
//                      is compared against (the parser reads heads and frame tags, never the
//                      payload, so a copy of the ring's bytes is no measure of it)
//   BM_DispatchFrame   one frame through the device's dispatch and the device manager to an
//                      empty stream callback, in ns per record
// The last line gives the three per record side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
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

// Records per pass, as records/s and as time per record (the counter "per_record").
void CountRecords(benchmark::State& state, uint32_t records) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
  state.counters["per_record"] = benchmark::Counter(
      records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseRing(benchmark::State& state) {
  PreparedRing& ring = Ring();
  NullSink sink;
  for (auto _ : state) {
    CStreamRingParser parser;
    benchmark::DoNotOptimize(parser.Parse(ring.builder.ring.data(), kRingSize, 0, sink));
  }
  CountRecords(state, ring.records);
}
BENCHMARK(BM_ParseRing);

// Each head read, the next record's place taken from its length (4-byte aligned), up to the zero
// head behind the last record; the records found.
uint32_t WalkHeads(const uint8_t* ring, uint32_t size) {
  const uint32_t limit = size - kRingHeadSize;
  uint32_t records = 0;
  for (uint32_t pos = 0; pos < limit;) {
    StreamRingRecord head;
    std::memcpy(&head, ring + pos, sizeof head);
    if (head.length == 0) break;
    ++records;
    pos = (pos + head.length + 3) & ~3u;
  }
  return records;
}

void BM_WalkHeads(benchmark::State& state) {
  PreparedRing& ring = Ring();
  if (WalkHeads(ring.builder.ring.data(), kRingSize) != ring.records) {
    state.SkipWithError("the walk does not find the ring's records");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(WalkHeads(ring.builder.ring.data(), kRingSize));
  CountRecords(state, ring.records);
}
BENCHMARK(BM_WalkHeads);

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
  CountRecords(state, 1);
  g_pDeviceManager = nullptr;
}
BENCHMARK(BM_DispatchFrame);

// The console's table, and the time per record of each benchmark that ran kept for the last line.
class PerRecordReporter : public benchmark::ConsoleReporter {
 public:
  PerRecordReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto counter = run.counters.find("per_record");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && counter != run.counters.end())
        ns_[run.run_name.function_name] = counter->second.value * 1e9;
    }
  }
  void PrintLine() const {
    const double parse = Ns("BM_ParseRing"), walk = Ns("BM_WalkHeads"), dispatch = Ns("BM_DispatchFrame");
    if (parse > 0 && walk > 0 && dispatch > 0)
      std::printf(
          "per record: parse %.2f ns, bare walk of the heads %.2f ns (parse %.2fx the walk), "
          "dispatch %.2f ns\n",
          parse, walk, parse / walk, dispatch);
  }

 private:
  double Ns(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PerRecordReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintLine();
  benchmark::Shutdown();
  return 0;
}
