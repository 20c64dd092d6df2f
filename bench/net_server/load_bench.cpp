// Load benchmark of the preview server on loopback, run by hand:
//
//   net_server_load_bench [streams S] [sinks per stream K] [seconds]
//
// 128 control sessions connect; S × K of them each watch one of S main streams over TCP. A
// recorder pushes every stream at 25 fps (a ~100 KB key frame each second, 5-20 KB P-frames
// between, a 320-byte audio frame per video frame). Every payload carries its push time, so the
// receivers measure push-to-receive latency. Prints frames/s and Mbit/s delivered, the frames
// that never arrived (refused by a full queue or a full socket), and latency p50/p99.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "vexlo/MediaFormats.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pusher and the receiver both read this clock in one process, so the two readings can be
// subtracted directly.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Receiver {
  wire::Control control;
  wire::TcpMedia media;
  int channel = 0;
};

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args;
  if (!ParseBenchArgs(argc, argv, args)) return 2;
  const int streams = args.streams;
  const int sinks = args.perStream;
  const int seconds = args.seconds;
  uint16_t controlPort, dataPort;
  if (!StartBenchServer(streams, controlPort, dataPort)) return 1;

  // Holding these sessions here keeps them alive until main returns; they count towards the 128
  // but watch nothing.
  std::vector<std::unique_ptr<wire::Control>> idle;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int s = 0; s < streams; ++s) {
    for (int k = 0; k < sinks; ++k) {
      auto r = std::make_unique<Receiver>();
      r->channel = s;
      if (!OpenTcpSink(r->control, r->media, s, controlPort, dataPort)) {
        fprintf(stderr, "preview %d/%d could not start\n", s, k);
        return 1;
      }
      receivers.push_back(std::move(r));
    }
  }
  // Tops the sessions up to 128: 4 streams × 8 sinks leave 96 to add here, 16 × 8 leave none.
  for (int i = streams * sinks; i < 128; ++i) {
    idle.push_back(std::make_unique<wire::Control>());
    idle.back()->Connect(controlPort);
  }
  // Waits at most 5 s (500 × 10 ms) for the server to count every preview and session, then goes
  // on either way; the line printed next shows the session count reached.
  for (int wait = 0; wait < 500; ++wait) {
    int total = 0;
    Net_ServerGetTotalPreviewNum(&total);
    if (total == streams * sinks && Net_ServerGetState() == 128) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  printf("sessions %d, streams %d, TCP sinks %d, %d s\n", Net_ServerGetState(), streams, streams * sinks,
         seconds);

  std::atomic<bool> pushing{true};
  std::atomic<uint64_t> pushedFrames{0}, pushErrors{0};
  std::atomic<uint64_t> receivedFrames{0}, receivedBytes{0};
  // Not locked: only the receive thread appends, and main reads it after joining that thread.
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);

  std::thread receive([&] {
    std::vector<pollfd> fds;
    // Same order as receivers, so index i below names one sink in both vectors.
    for (auto& r : receivers) fds.push_back(pollfd{r->media.fd(), POLLIN, 0});
    // Runs a second past the pushing time so that frames still queued at the end are counted.
    const int64_t end = NowNs() + (seconds + 1) * 1000000000LL;
    while (NowNs() < end) {
      // The 100 ms timeout lets the loop check its deadline even when no data comes.
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        wire::Frame f;
        while (receivers[i]->media.ReadFrame(f, 0)) {
          int64_t pushed;
          memcpy(&pushed, f.payload.data(), sizeof pushed);
          latencies.push_back(NowNs() - pushed);
          ++receivedFrames;
          receivedBytes += f.payload.size() + 18;
        }
      }
    }
  });

  std::thread recorder([&] {
    // A fixed seed gives each run the same sequence of P-frame sizes.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pSize(5000, 20000);
    std::vector<char> frame(110000);
    const auto period = std::chrono::milliseconds(40);
    auto next = Clock::now();
    for (int tick = 0; pushing; ++tick) {
      for (int s = 0; s < streams; ++s) {
        // 25 ticks of 40 ms make one second. Tick 0 counts too, so every stream opens with a key
        // frame, and all streams send theirs in the same tick.
        const bool key = tick % 25 == 0;
        const size_t size = key ? 100000 : static_cast<size_t>(pSize(random));
        const int64_t now = NowNs();
        memcpy(frame.data(), &now, sizeof now);
        if (Net_ServerWriteDataEx(s, frame.data(), static_cast<unsigned>(size),
                                  key ? STREAMDATA_I : STREAMDATA_P, 0, 0) != 0)
          ++pushErrors;
        // The audio frame carries the video frame's stamp, so its latency includes the time the
        // video push took.
        memcpy(frame.data(), &now, sizeof now);
        if (Net_ServerWriteDataEx(s, frame.data(), 320, STREAMDATA_AUDIO, 0, 0) != 0) ++pushErrors;
        // Counts refused pushes too, so they show up later as frames not delivered.
        pushedFrames += 2;
      }
      // Deadlines advance from the previous deadline, not from the present time, so a late tick is
      // caught up and the average stays at 25 fps.
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  pushing = false;
  // Both threads are joined before any total is read, so the counters and latencies are final
  // below.
  recorder.join();
  receive.join();

  // Each pushed frame should reach every sink of its stream: 4000 frames with 8 sinks make 32000.
  const uint64_t expected = pushedFrames * sinks;
  std::sort(latencies.begin(), latencies.end());
  // Picks a sample by rounding the rank down, without interpolation: with 100 samples p99 takes
  // index 98 (0.99 × 99 = 98.01). Dividing by 1e6 turns ns into ms.
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))] / 1e6;
  };
  printf("pushed %llu frames (%llu refused at the input)\n",
         static_cast<unsigned long long>(pushedFrames.load()),
         static_cast<unsigned long long>(pushErrors.load()));
  printf("delivered %.0f frames/s, %.1f Mbit/s\n", receivedFrames / double(seconds),
         receivedBytes * 8 / 1e6 / seconds);
  printf("not delivered %llu of %llu frames\n",
         static_cast<unsigned long long>(expected > receivedFrames ? expected - receivedFrames : 0),
         static_cast<unsigned long long>(expected));
  printf("push-to-receive latency p50 %.2f ms, p99 %.2f ms\n", percentile(0.5), percentile(0.99));
  Net_ServerStop();
  return 0;
}
