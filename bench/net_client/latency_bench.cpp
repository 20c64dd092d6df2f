// Push to data callback through the server library on loopback: a second process runs the
// server and pushes 16 channels at 25 frames a second (a 30000-byte key frame every 25th, else
// 3000-byte frames), each frame stamped with the monotonic clock and its number; this process
// previews all 16 with the client library and takes the time each frame reaches the data
// callback. Prints p50 and p99 per mode (TCP, UDP), the frames of the measured stretch that never
// came and those that came more than once (by their numbers on each stream), and the resident
// memory each preview adds; then the same latency
// and the highest resident memory while a flood of data comes on 16 more streams that the client
// previews too: the server is handed 100000-byte key frames on them as fast as it takes them
// (its send thread sends one record per stream every 5 ms, about 2.5 Gbit/s in all), and the
// flood's bytes that reached the client's data callbacks are printed beside. (A flood of user
// commands would not do: the client hands the application at most 20 of them a second.)
//
// The client's decoder is off: the frames are not pictures, and the data callback runs before
// the player is fed.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreePortServer.h"
#include "VXClientNet.h"
#include "VX_ZORNSERVER.h"
#include "WireClient.h"
#include "marvane.h"

namespace {

constexpr int kStreams = 16;
// The flood's channels follow the measured ones.
constexpr int kFloodStreams = 16;
constexpr uint32_t kFloodBytes = 100000;
constexpr int kFrameMs = 40;
constexpr uint32_t kKeyBytes = 30000, kFrameBytes = 3000;
constexpr uint8_t kMagic[9] = {0x00, 0x00, 0x00, 0x01, 0x0C, 'L', 'A', 'T', 'B'};  // a filler NAL
constexpr size_t kLenAt = sizeof kMagic, kStampAt = kLenAt + 4, kNumberAt = kStampAt + 8,
                 kFrameHead = kNumberAt + 4;

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

long RssKB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- the server process ----

// Commands from the client process, one byte each.
enum : char { CMD_PUSH = 'P', CMD_PAUSE = 'p', CMD_FLOOD = 'F', CMD_CALM = 'f', CMD_QUIT = 'Q' };

// Tells the client process its control port once started.
int ServerMain(int in, int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  SERVER_START_PARAM p{};
  p.channelCount = kStreams + kFloodStreams;
  p.idleTimeoutMinutes = 1;
  uint16_t control, data;
  std::string why;
  if (!wire::StartOnFreePorts(p, control, data, &why)) {
    std::printf("server: %s\n", why.c_str());
    return 4;
  }
  if (write(out, &control, sizeof control) != sizeof control) return 5;
  std::atomic<bool> flood{false}, quit{false};
  // Key frames on the flood's channels as fast as the server takes them: what its queues
  // cannot hold they refuse. A short sleep per round leaves the pushing thread's core to the
  // others now and then.
  std::thread flooder([&] {
    std::vector<char> big(kFloodBytes, 0x66);
    while (!quit) {
      if (!flood) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (int c = kStreams; c < kStreams + kFloodStreams; ++c)
        Net_ServerWriteDataEx(c, big.data(), kFloodBytes, STREAMDATA_I, 0, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::vector<char> frame(kKeyBytes, 0x55);
  memcpy(frame.data(), kMagic, sizeof kMagic);
  bool pushing = false;
  auto next = std::chrono::steady_clock::now();
  for (uint32_t n = 0; !quit;) {
    pollfd pf{in, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0) {
      char c;
      if (read(in, &c, 1) != 1) c = CMD_QUIT;
      pushing = c == CMD_PUSH || (pushing && c != CMD_PAUSE);
      if (c == CMD_FLOOD || c == CMD_CALM) flood = c == CMD_FLOOD;
      quit = c == CMD_QUIT;
      continue;
    }
    next += std::chrono::milliseconds(kFrameMs);
    std::this_thread::sleep_until(next);
    if (!pushing) continue;
    const bool key = n % 25 == 0;
    const uint32_t len = key ? kKeyBytes : kFrameBytes;
    memcpy(frame.data() + kLenAt, &len, 4);
    memcpy(frame.data() + kNumberAt, &n, 4);
    for (int c = 0; c < kStreams; ++c) {
      const uint64_t stamp = NowNs();
      memcpy(frame.data() + kStampAt, &stamp, 8);
      Net_ServerWriteDataEx(c, frame.data(), len, key ? STREAMDATA_I : STREAMDATA_P, 0, 0);
    }
    ++n;
  }
  flooder.join();
  Net_ServerStop();
  return 0;
}

// ---- the client process ----

struct Seen {
  std::mutex lock;
  std::vector<uint32_t> latencyUs;
  uint64_t frames = 0, unparsed = 0;
  bool collect = false;
  // Per measured stream (by its preview's handle), how often each frame number came, and the
  // highest number that came on any.
  std::vector<int> handles;
  std::vector<std::vector<uint8_t>> arrivals = std::vector<std::vector<uint8_t>>(kStreams);
  int64_t highest = -1;
};
Seen g_seen;
// Handles of the flood's previews, whose bytes are only counted.
std::atomic<int> g_firstFlood{1 << 30};
std::atomic<uint64_t> g_floodBytes{0};

void OnData(int handle, char* data, int len) {
  if (handle >= g_firstFlood) {
    g_floodBytes += static_cast<uint64_t>(len);
    return;
  }
  const uint64_t now = NowNs();
  std::lock_guard<std::mutex> l(g_seen.lock);
  // The callback hands whole frames back to back.
  for (int at = 0; at < len;) {
    uint32_t flen;
    uint64_t stamp;
    if (len - at < static_cast<int>(kFrameHead) || memcmp(data + at, kMagic, sizeof kMagic) != 0) {
      ++g_seen.unparsed;
      return;
    }
    uint32_t number;
    memcpy(&flen, data + at + kLenAt, 4);
    memcpy(&stamp, data + at + kStampAt, 8);
    memcpy(&number, data + at + kNumberAt, 4);
    if (flen < kFrameHead || flen > static_cast<uint32_t>(len - at)) {
      ++g_seen.unparsed;
      return;
    }
    ++g_seen.frames;
    const auto stream = std::find(g_seen.handles.begin(), g_seen.handles.end(), handle);
    if (stream != g_seen.handles.end()) {
      std::vector<uint8_t>& came = g_seen.arrivals[static_cast<size_t>(stream - g_seen.handles.begin())];
      if (came.size() <= number) came.resize(number + 1u, 0);
      if (came[number] < UINT8_MAX) ++came[number];
      g_seen.highest = std::max<int64_t>(g_seen.highest, number);
    }
    if (g_seen.collect) g_seen.latencyUs.push_back(static_cast<uint32_t>((now - stamp) / 1000));
    at += static_cast<int>(flen);
  }
}

void Tell(int fd, char c) {
  if (write(fd, &c, 1) != 1) std::perror("server pipe");
}

// Latencies gathered for the given time: p50 and p99 in milliseconds. The frames counted are
// those numbered after the highest that had come on any stream when the stretch began, up to the
// highest that had come when it ended: none of them can have come before the stretch, and every
// one was sent before its end. A second later each is looked up on every measured stream: one
// that never came is lost, one that came twice or more is duplicated.
void Measure(const char* what, int seconds) {
  int64_t first;
  {
    std::lock_guard<std::mutex> l(g_seen.lock);
    g_seen.latencyUs.clear();
    g_seen.collect = true;
    first = g_seen.highest + 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<uint32_t> v;
  int64_t last;
  {
    std::lock_guard<std::mutex> l(g_seen.lock);
    g_seen.collect = false;
    v.swap(g_seen.latencyUs);
    last = g_seen.highest;
  }
  if (v.empty()) {
    std::printf("%-28s no frames arrived\n", what);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the late ones
  uint64_t counted = 0, lost = 0, duplicated = 0;
  {
    std::lock_guard<std::mutex> l(g_seen.lock);
    for (const std::vector<uint8_t>& came : g_seen.arrivals)
      for (int64_t n = first; n <= last; ++n, ++counted) {
        const uint8_t times = static_cast<size_t>(n) < came.size() ? came[static_cast<size_t>(n)] : 0;
        lost += times == 0 ? 1 : 0;
        duplicated += times > 1 ? times - 1u : 0;
      }
  }
  std::sort(v.begin(), v.end());
  std::printf(
      "%-28s p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  of %llu frames numbered %lld..%lld on %d "
      "streams: %llu lost, %llu duplicated\n",
      what, v[v.size() / 2] / 1000.0, v[v.size() * 99 / 100] / 1000.0, v.back() / 1000.0,
      static_cast<unsigned long long>(counted), static_cast<long long>(first), static_cast<long long>(last),
      kStreams, static_cast<unsigned long long>(lost), static_cast<unsigned long long>(duplicated));
}

// Previews of the channels [from, to) into handles.
bool StartPreviews(const char* modeName, int mode, int from, int to, std::vector<int>* handles) {
  for (int c = from; c < to; ++c) {
    CLIENT_START_PARAM p{};
    p.channel = static_cast<int8_t>(c);
    p.mode = static_cast<int8_t>(mode);
    p.serverIp = const_cast<char*>("127.0.0.1");
    p.rect[2] = 352;
    p.rect[3] = 288;
    const int h = Net_ClientStart(&p, OnData);
    if (h < 0 || Net_ClientStartCapture(h) != 0) {
      std::printf("%s: preview of channel %d not started (error %d)\n", modeName, c,
                  Net_ClientGetLastErrorNum());
      return false;
    }
    handles->push_back(h);
  }
  return true;
}

int ClientRun(const char* modeName, int mode, int toServer) {
  const long atStartup = RssKB();
  std::vector<int> handles;
  const auto stopAll = [&] {
    for (int h : handles) Net_ClientStop(h);
  };
  if (!StartPreviews(modeName, mode, 0, 1, &handles)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long afterFirst = RssKB();
  if (!StartPreviews(modeName, mode, 1, kStreams, &handles)) return stopAll(), 1;
  {
    std::lock_guard<std::mutex> l(g_seen.lock);
    g_seen.handles = handles;
  }
  Tell(toServer, CMD_PUSH);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the previews settle
  char line[64];
  std::snprintf(line, sizeof line, "%s, 16 streams", modeName);
  Measure(line, 10);
  const long steady = RssKB();
  std::printf("%-28s %ld KiB at startup, %+ld KiB with the first preview, %+ld KiB per further one\n",
              "  resident memory", atStartup, afterFirst - atStartup, (steady - afterFirst) / (kStreams - 1));
  // The flood: its previews, the highest resident memory over a few seconds, and the latency
  // meanwhile. The flood's previews take the handles after the measured ones (no data comes on
  // them before the flood starts).
  if (!StartPreviews(modeName, mode, kStreams, kStreams + kFloodStreams, &handles)) return stopAll(), 1;
  g_firstFlood = *std::min_element(handles.begin() + kStreams, handles.end());
  if (*std::max_element(handles.begin(), handles.begin() + kStreams) > g_firstFlood) {
    std::printf("%s: the flood's previews got handles among the measured ones\n", modeName);
    return stopAll(), 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long withFlood = RssKB();
  Tell(toServer, CMD_FLOOD);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood settles
  const uint64_t flood0 = g_floodBytes;
  long peak = withFlood;
  std::thread sampler([&] {
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, RssKB());
    }
  });
  std::snprintf(line, sizeof line, "%s, under a data flood", modeName);
  Measure(line, 6);
  const double flooded = static_cast<double>(g_floodBytes - flood0) * 8 / 6 / 1e9;
  sampler.join();
  Tell(toServer, CMD_CALM);
  std::printf("%-28s %.2f Gbit/s reached the data callbacks of the %d flood previews\n", "  flood", flooded,
              kFloodStreams);
  std::printf("%-28s %ld KiB at most, %+ld KiB over the %ld KiB with the flood's previews idle\n",
              "  resident memory", peak, peak - withFlood, withFlood);
  Tell(toServer, CMD_PAUSE);
  stopAll();
  if (g_seen.unparsed)
    std::printf("%llu data callbacks not made of whole frames\n",
                static_cast<unsigned long long>(g_seen.unparsed));
  return 0;
}

// One mode in a client process of its own, so that each starts from the same memory.
int ClientProcess(const char* modeName, int mode, uint16_t control, int toServer) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    Net_ClientSetNetPort(control, wire::FreePort());
    Net_ClientSetDecoder(0);
    if (Net_ClientStartup(352, 288, nullptr) != 0) {
      std::printf("client startup failed (error %d)\n", Net_ClientGetLastErrorNum());
      _exit(1);
    }
    const int rc = ClientRun(modeName, mode, toServer);
    Net_ClientCleanup();
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 2;
  const pid_t server = fork();
  if (server < 0) return 2;
  if (server == 0) {
    close(down[1]), close(up[0]);
    _exit(ServerMain(down[0], up[1]));
  }
  close(down[0]), close(up[1]);
  uint16_t control = 0;
  if (read(up[0], &control, sizeof control) != sizeof control) {
    std::printf("server process did not start\n");
    waitpid(server, nullptr, 0);
    return 1;
  }
  // The modes named on the command line, in their order; both by default.
  int rc = 0;
  const char* const all[] = {"tcp", "udp"};
  const char* const* modes = argc > 1 ? const_cast<const char* const*>(argv + 1) : all;
  const int count = argc > 1 ? argc - 1 : 2;
  for (int i = 0; i < count; ++i) {
    if (strcmp(modes[i], "tcp") == 0)
      rc |= ClientProcess("TCP", NET_MODE_TCP, control, down[1]);
    else if (strcmp(modes[i], "udp") == 0)
      rc |= ClientProcess("UDP", NET_MODE_UDP, control, down[1]);
    else
      std::printf("unknown mode %s (tcp, udp)\n", modes[i]);
  }
  Tell(down[1], CMD_QUIT);
  waitpid(server, nullptr, 0);
  return rc;
}
