// Saturation benchmark of the preview server's fan-out on loopback, run by hand:
//
//   net_server_saturation_bench [streams S] [sinks per stream K] [seconds]
//
// S × K TCP sinks (128 by default: 16 streams × 8) watch S main streams. Two runs follow:
//   saturated  the recorder pushes every stream as fast as its queue takes frames (it waits
//              while a queue is more than half full, so nothing is refused at the input);
//   half rate  the recorder pushes at half the rate the saturated run delivered.
// The half rate is half the frames per second the sinks received while the saturated run pushed
// (the drain after it is left out). Each run prints Gbit/s delivered while it pushed, the
// CPU-seconds the server used, its own threads' and the pushing thread's inside
// Net_ServerWriteDataEx (the copies into the staging buffer and the queue), and so Gbit/s per
// server core, push-to-receive
// latency p50/p99, and every frame that did not arrive: refused at the server's queue (the
// server dropped it by its rules: full queue, no key frame yet) or lost on the way. Beside them, in
// the same process, a plain loopback TCP socket pair moves the same bytes in records of the same
// sizes: that sender's Gbit/s per core is the limit the kernel sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "NetWire.h"
#include "Queue.h"
#include "ServerState.h"
#include "bench_server.h"
#include "vexlo/MediaFormats.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReceiveThreads = 4;
constexpr size_t kSinkBuffer = 1 << 20;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The frame sizes of one stream: a 100 KB key frame each second of 25 frames, 5-20 KB between.
// A stream begins with a key frame, as an encoder started for its first client does; after it
// the streams keep different phases, as cameras started at different times do.
class FrameSizes {
 public:
  explicit FrameSizes(unsigned phase = 0) : tick_(phase) {}
  size_t Next(bool* key) {
    *key = first_ || tick_ % 25 == 0;
    first_ = false;
    ++tick_;
    return *key ? 100000 : static_cast<size_t>(pSize_(random_));
  }

 private:
  std::mt19937 random_{7};
  std::uniform_int_distribution<int> pSize_{5000, 20000};
  unsigned tick_;
  bool first_ = true;
};

// One TCP sink: its sockets and the bytes received but not yet cut into records.
struct Sink {
  wire::Control control;
  wire::TcpMedia media;
  std::vector<uint8_t> held = std::vector<uint8_t>(kSinkBuffer);
  size_t used = 0;
};

// What the receive threads measured over one run.
struct Tally {
  std::atomic<uint64_t> frames{0}, bytes{0}, cut{0};
  std::mutex latencyLock;
  std::vector<int64_t> latencies;
  double cpu = 0;  // CPU-seconds of the receive threads
};

// Cuts the complete records at the front of the sink's bytes; a record that is not intact (its
// tail is not FF FF) counts as cut and the search goes on at the next start code.
void CutRecords(Sink& s, Tally& tally, std::vector<int64_t>& latencies) {
  size_t at = 0;
  while (s.used - at >= sizeof(hoxen::AVFRAMEHEAD)) {
    hoxen::AVFRAMEHEAD head;
    memcpy(&head, s.held.data() + at, sizeof head);
    if (head.startCode != hoxen::kFrameStartCode || head.length > hoxen::kMaxFramePayload) {
      ++at;
      continue;
    }
    const size_t record = head.length + hoxen::kFrameOverhead;
    if (s.used - at < record) break;
    const uint8_t* tail = s.held.data() + at + record - 2;
    if (tail[0] != 0xFF || tail[1] != 0xFF) {
      ++tally.cut;
      ++at;
      continue;
    }
    int64_t pushed;
    memcpy(&pushed, s.held.data() + at + sizeof head, sizeof pushed);
    latencies.push_back(NowNs() - pushed);
    ++tally.frames;
    tally.bytes += record;
    at += record;
  }
  memmove(s.held.data(), s.held.data() + at, s.used - at);
  s.used -= at;
}

void Receive(std::vector<Sink*> sinks, const std::atomic<bool>& run, Tally& tally) {
  const double cpu0 = ThreadCpuSeconds();
  std::vector<pollfd> fds;
  for (Sink* s : sinks) fds.push_back(pollfd{s->media.fd(), POLLIN, 0});
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 18);
  while (run) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Sink& s = *sinks[i];
      const ssize_t got = recv(fds[i].fd, s.held.data() + s.used, s.held.size() - s.used, 0);
      if (got <= 0) continue;
      s.used += static_cast<size_t>(got);
      CutRecords(s, tally, latencies);
    }
  }
  const double cpu = ThreadCpuSeconds() - cpu0;
  std::lock_guard<std::mutex> l(tally.latencyLock);
  tally.latencies.insert(tally.latencies.end(), latencies.begin(), latencies.end());
  tally.cpu += cpu;
}

struct Result {
  double seconds;                              // the pushing time
  double gbits;                                // delivered while pushing
  double sinkRate;                             // frames per second one sink received while pushing
  double deliveredBytes, serverCpu, p50, p99;  // bytes and CPU include the drain after pushing
  double pushCpu;                              // of serverCpu: the pushing thread inside the server
  uint64_t expected, delivered, cut, refused, bytesPerSink;
};

// Pushes every stream for the given time, as fast as the queues take frames (framesPerSecond 0)
// or paced to framesPerSecond per stream, and measures what the sinks received.
Result Run(std::vector<std::unique_ptr<Sink>>& sinks, int streams, int perStream, int seconds,
           double framesPerSecond) {
  Tally tally;
  std::atomic<bool> receiving{true};
  std::vector<std::thread> receivers;
  for (int t = 0; t < kReceiveThreads; ++t) {
    std::vector<Sink*> mine;
    for (size_t i = t; i < sinks.size(); i += kReceiveThreads) mine.push_back(sinks[i].get());
    receivers.emplace_back(Receive, mine, std::cref(receiving), std::ref(tally));
  }

  uint64_t pushed = 0, pushedBytes = 0, refused = 0;
  double recorderCpu = 0, pushCpu = 0;
  const double cpu0 = ProcessCpuSeconds();
  const int64_t start = NowNs();
  std::thread recorder([&] {
    const double c0 = ThreadCpuSeconds();
    std::vector<FrameSizes> sizes;
    for (int s = 0; s < streams; ++s) sizes.emplace_back(static_cast<unsigned>(s * 25 / streams));
    std::vector<char> frame(110000);
    const int64_t end = start + seconds * 1000000000LL;
    const int64_t period = framesPerSecond > 0 ? static_cast<int64_t>(1e9 / framesPerSecond) : 0;
    int64_t next = start;
    while (NowNs() < end) {
      bool any = false;
      for (int s = 0; s < streams; ++s) {
        if (period == 0 && hoxen::QueueGetScale(2 * s) > 50) continue;
        bool key;
        const size_t size = sizes[s].Next(&key);
        const int64_t now = NowNs();
        memcpy(frame.data(), &now, sizeof now);
        const double inside0 = ThreadCpuSeconds();
        Net_ServerWriteDataEx(s, frame.data(), static_cast<unsigned>(size), key ? STREAMDATA_I : STREAMDATA_P,
                              0, 0);
        pushCpu += ThreadCpuSeconds() - inside0;
        any = true;
        // The push reports success also for a frame the server drops by its rules; the stream's
        // state after it tells: queued only while running and not dropping until a key frame.
        if (hoxen::g_nChannelOpen[2 * s] != hoxen::CHANOPEN_RUNNING || hoxen::g_bReset[2 * s]) {
          ++refused;
          continue;
        }
        ++pushed;
        pushedBytes += size + hoxen::kFrameOverhead;
      }
      if (period) {
        next += period;
        while (NowNs() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else if (!any) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    recorderCpu = ThreadCpuSeconds() - c0;
  });
  recorder.join();
  const double pushing = (NowNs() - start) / 1e9;
  const uint64_t windowFrames = tally.frames, windowBytes = tally.bytes;
  // Let the queues drain: at most 2 s more for frames still on their way.
  for (int wait = 0; wait < 200; ++wait) {
    bool empty = true;
    for (int s = 0; s < streams; ++s) empty = empty && hoxen::QueueGetScale(2 * s) == 0;
    if (empty && tally.frames >= pushed * perStream) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  receiving = false;
  for (auto& t : receivers) t.join();
  const double total = ProcessCpuSeconds() - cpu0;

  std::sort(tally.latencies.begin(), tally.latencies.end());
  auto percentile = [&](double p) {
    return tally.latencies.empty()
               ? 0.0
               : tally.latencies[static_cast<size_t>(p * (tally.latencies.size() - 1))] / 1e6;
  };
  Result r{};
  r.seconds = pushing;
  r.gbits = windowBytes * 8 / 1e9 / pushing;
  r.sinkRate = windowFrames / pushing / sinks.size();
  r.deliveredBytes = static_cast<double>(tally.bytes);
  // The recorder's own work (pacing, stamping, the clock reads) is not the server's; its time
  // inside the push is.
  r.serverCpu = total - tally.cpu - (recorderCpu - pushCpu);
  r.pushCpu = pushCpu;
  r.p50 = percentile(0.5);
  r.p99 = percentile(0.99);
  r.expected = pushed * perStream;
  r.delivered = tally.frames;
  r.cut = tally.cut;
  r.refused = refused * perStream;
  r.bytesPerSink = pushedBytes / streams;
  return r;
}

// Moves bytes through one plain loopback TCP pair in records of the bench's sizes and returns
// Gbit/s per CPU-second of the sending thread (the kernel does both ends' work there).
double SocketPairLimit(uint64_t bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0: the kernel's choice, read back, so that no other process can take it meanwhile.
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  const int in = accept(listener, nullptr, nullptr);
  close(listener);
  std::thread drain([in] {
    std::vector<char> buf(1 << 20);
    while (recv(in, buf.data(), buf.size(), 0) > 0) {
    }
  });
  FrameSizes sizes;
  std::vector<char> record(110000);
  const double c0 = ThreadCpuSeconds();
  uint64_t sent = 0;
  while (sent < bytes) {
    bool key;
    const size_t n = sizes.Next(&key) + hoxen::kFrameOverhead;
    for (size_t done = 0; done < n;) {
      const size_t piece = std::min<size_t>(n - done, hoxen::kTcpPiece);
      const ssize_t k = send(out, record.data() + done, piece, MSG_NOSIGNAL);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
    sent += n;
  }
  const double cpu = ThreadCpuSeconds() - c0;
  shutdown(out, SHUT_WR);
  drain.join();
  close(out);
  close(in);
  return cpu > 0 ? sent * 8 / 1e9 / cpu : 0;
}

void Print(const char* name, const Result& r) {
  printf(
      "%-10s delivered %.2f Gbit/s over %.1f s (%.0f frames/s a sink), server %.2f CPU-s (%.2f of them "
      "pushing): %.2f Gbit/s per server core; latency p50 %.1f ms, p99 %.1f ms; refused at the queue %llu, "
      "lost on the way %llu of %llu queued frames (%llu cut)\n",
      name, r.gbits, r.seconds, r.sinkRate, r.serverCpu, r.pushCpu,
      r.serverCpu > 0 ? r.deliveredBytes * 8 / 1e9 / r.serverCpu : 0.0, r.p50, r.p99,
      static_cast<unsigned long long>(r.refused),
      static_cast<unsigned long long>(r.expected > r.delivered ? r.expected - r.delivered : 0),
      static_cast<unsigned long long>(r.expected), static_cast<unsigned long long>(r.cut));
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args;
  if (!ParseBenchArgs(argc, argv, args)) return 2;
  const int streams = args.streams;
  const int perStream = args.perStream;
  const int seconds = args.seconds;
  uint16_t controlPort, dataPort;
  if (!StartBenchServer(streams, controlPort, dataPort)) return 1;
  for (int s = 0; s < streams; ++s) Net_ServerSetBufNum(s, 100);  // 800 KiB a queue, the largest

  std::vector<std::unique_ptr<Sink>> sinks;
  for (int s = 0; s < streams; ++s) {
    for (int k = 0; k < perStream; ++k) {
      auto sink = std::make_unique<Sink>();
      if (!OpenTcpSink(sink->control, sink->media, s, controlPort, dataPort)) {
        fprintf(stderr, "preview %d/%d could not start\n", s, k);
        return 1;
      }
      sinks.push_back(std::move(sink));
    }
  }
  for (int wait = 0; wait < 500; ++wait) {
    int total = 0;
    Net_ServerGetTotalPreviewNum(&total);
    if (total == streams * perStream) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  printf("streams %d, TCP sinks %d, %d s a run\n", streams, streams * perStream, seconds);

  const Result saturated = Run(sinks, streams, perStream, seconds, 0);
  Print("saturated", saturated);
  const double rate = saturated.sinkRate / 2;
  printf("half rate: %.0f frames/s per stream\n", rate);
  const Result half = Run(sinks, streams, perStream, seconds, rate);
  Print("half rate", half);
  const uint64_t pairBytes = saturated.bytesPerSink * streams * perStream;
  printf("socket pair: %.2f Gbit/s per sending core (same bytes, same record sizes)\n",
         SocketPairLimit(std::min<uint64_t>(pairBytes, 8ull << 30)));
  Net_ServerStop();
  return 0;
}
