// Stream input throughput, run by hand:
//
//   player_input_bench [MB]
//
// Pushes MB megabytes (default 512) through Strell_InputData into a playing, paused stream
// port, for blocks of 64 B to 64 KiB, once with the monitor's default flags on the export and
// once with flags 0, and prints the rate beside memcpy of the same blocks into a buffer of the
// ring's size. The ring is drained as fast as it fills: the same thread empties it whenever it
// is half full, so the figure is the export's own cost and not the traffic between two cores.
// Both loops are timed alike: the clock is read where a stretch of calls begins and ends, never
// around each call, and the input's stretches end only for the drains, which are not timed. A
// paused port's play thread holds one read and takes nothing more. A block refused at the start
// of a stretch, into the drained ring, ends the bench (exit 1) with the export's error.
#include "apimon.h"
#include "data.h"
#include "playmanage.h"
#include "strell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 0;
constexpr unsigned long kRing = 4 << 20;

double MBps(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The rate, or a negative one when the export refused a block into the drained ring.
double InputRate(size_t block, uint64_t total) {
  CVXAVData* data = g_cVXPlayManage.Data(kPort);
  std::vector<uint8_t> src(block, 0x5A), out(65536);
  uint64_t sent = 0;
  Clock::duration spent{};
  while (sent < total) {
    // A stretch of calls until the ring is half full (counted here, so that no call to look at
    // the ring is timed with them) or refuses a block.
    uint64_t held = 0;
    const auto t0 = Clock::now();
    while (sent < total && held <= kRing / 2) {
      if (Strell_InputData(kPort, src.data(), block) != 0) break;
      sent += block;
      held += block;
    }
    spent += Clock::now() - t0;
    // The ring was drained before this stretch: a refusal of its first block is not for want of
    // room, and every further stretch would be refused the same way.
    if (held == 0) {
      std::fprintf(stderr, "Strell_InputData refused a %zu-byte block into the drained ring: error %d\n",
                   block, Strell_GetLastErrorCode());
      return -1;
    }
    while (data->Read(out.data(), static_cast<uint32_t>(out.size())) > 0) {
    }
  }
  return MBps(sent, spent);
}

double MemcpyRate(size_t block, uint64_t total) {
  std::vector<uint8_t> dst(kRing), src(block, 0x5A);
  uint64_t sent = 0;
  size_t at = 0;
  const auto t0 = Clock::now();
  while (sent < total) {
    if (at + block > dst.size()) at = 0;
    std::memcpy(&dst[at], src.data(), block);
    at += block;
    sent += block;
  }
  const auto t1 = Clock::now();
  volatile uint8_t sink = dst[at - 1];
  (void)sink;
  return MBps(sent, t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = uint64_t(argc > 1 ? std::atoll(argv[1]) : 512) << 20;
  if (Strell_Init(352, 288, 0) != 0 || Strell_OpenStream(kPort, nullptr, 0, kRing) != 0 ||
      Strell_Play(kPort, tagRect{0, 0, 352, 288}) != 0 || Strell_Pause(kPort, 1) != 0) {
    std::fprintf(stderr, "cannot open a stream port: error %d\n", Strell_GetLastErrorCode());
    return 1;
  }
  const uint32_t defaults = g_FunDebugCtrl[26].dwFlags;
  std::printf("%8s %14s %14s %14s %10s\n", "block", "input MB/s", "flags 0 MB/s", "memcpy MB/s", "ratio");
  for (size_t block = 64; block <= 65536; block *= 4) {
    g_FunDebugCtrl[26].dwFlags = defaults;
    const double flagged = InputRate(block, total);
    g_FunDebugCtrl[26].dwFlags = 0;
    const double bare = flagged < 0 ? -1 : InputRate(block, total);
    if (bare < 0) {
      Strell_Stop(kPort);
      Strell_CloseStream(kPort);
      Strell_DeInit();
      return 1;
    }
    const double copy = MemcpyRate(block, total);
    std::printf("%8zu %14.0f %14.0f %14.0f %10.2f\n", block, flagged, bare, copy, flagged / copy);
  }
  Strell_Stop(kPort);
  Strell_CloseStream(kPort);
  Strell_DeInit();
  return 0;
}
