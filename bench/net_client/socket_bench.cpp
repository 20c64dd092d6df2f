// Loopback limit against the client's receivers: a plain sender feeds (a) a plain reader and
// (b) a client receiver that cuts records and writes them into a preview ring that the sending
// thread drains. UDP in 4096-byte datagrams, TCP as one byte stream, both with the client's receive
// buffer sizes. Prints Gbit/s of frame payload by the clock and per core (payload over the CPU
// time of the receiving thread), and the frames lost on the way. A client's payload is what its
// ring took: a frame the ring refused for want of room cost the receiver its cutting but no copy,
// so it is not counted as received; the refusals are printed beside it. The senders keep less in
// flight than the ring holds and drain it between their sends, so that a refusal points at the
// ring's writer and not at the bench. The plain readers have a ring of their own beside them,
// which stays empty and is drained the same way, so that both sides' senders do the same work
// and the two differ only in how they receive.
// Two more plain TCP readers bound what a receiver can reach: one takes one record per receive,
// as a receiver that put each payload straight into its ring would have to, and one copies each
// payload once, as the client does, with nothing else around it; the client receiver's figure
// per core is also given as a share of that one's.
// Arguments: the rounds (5), and "udp" or "tcp" to run only those pairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ClientGlobals.h"
#include "VXPreview.h"
#include "VXReceive.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 20000;
constexpr int kFrames = 20000;
constexpr uint64_t kTotalPayload = static_cast<uint64_t>(kFrames) * kPayload;
constexpr size_t kChunk = 4090;
constexpr uint32_t kRecord = 16 + kPayload + 2;
constexpr uint32_t kDatagramsPerFrame = (kRecord + kChunk - 1) / kChunk;

Bytes Record() {
  Bytes r{0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00, 0, 0, 1, 0};  // channel 0, I-frame
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(kPayload >> (8 * i)));
  r.resize(16 + kPayload, 0x5A);
  r.push_back(0xFF), r.push_back(0xFF);
  return r;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The client side: a preview on slot 0 with the largest ring, drained the way the preview thread
// takes its bytes (the span marked busy, released, consumed), but by the sending thread between
// its sends instead of every 10 ms, so that the ring is not what limits the receiver. A reader
// thread of its own would be a third busy thread on the two cores of a pinned run: it then waits
// behind the receiver and the sender for a slice of the kernel's scheduler (milliseconds; the
// kernel does not preempt inside a send or a receive), while the receiver fills the ring in a
// few hundred microseconds.
struct Sink {
  Sink() {
    p.InitPreview();
    p.SetBufferNum(UINT16_MAX);
    p.m_port = 0;
    p.m_serverIP = htonl(INADDR_LOOPBACK);
    p.m_channel = 0;
    p.m_receiverSlot = 0;
    queltan::g_DataFluency[0][0] = queltan::g_DataFluency[0][1] = 0;
    queltan::g_PreviewArray[0] = &p;
    queltan::g_HandleState[0] = 1;
  }
  ~Sink() {
    queltan::g_HandleState[0] = 0;
    queltan::g_PreviewArray[0] = nullptr;
  }
  // Takes every byte the ring holds.
  void Drain() {
    queltan::PreviewRing& ring = p.m_ring;
    std::unique_lock<std::mutex> l(ring.lock);
    for (uint32_t pos; ring.GetReadBufPos(ring.W, &pos) == 0;) {
      const uint32_t end = ring.E;
      ring.SetBusy(pos, end);
      l.unlock();
      l.lock();
      ring.SetBusy(0, 0);
      ring.R = end;
    }
  }
  uint64_t Accepted() const { return queltan::g_DataFluency[0][1]; }
  uint64_t Dropped() const { return queltan::g_DataFluency[0][0]; }
  queltan::CPreview p;
};

// Sends every record as datagrams of at most 4090 chunk bytes, draining the ring and yielding
// every 8 datagrams so that the receiver's socket buffer is the only limit. Between two drains
// the receiver can write no more than that buffer (64 KiB) and 8 datagrams.
void SendUdp(int fd, uint16_t to, const Bytes& rec, Sink& sink) {
  const sockaddr_in a = Loopback(to);
  uint32_t seq = 0;
  uint8_t d[4096];
  for (int f = 0; f < kFrames; ++f)
    for (size_t at = 0; at < rec.size(); at += kChunk) {
      const uint16_t n = static_cast<uint16_t>(std::min(kChunk, rec.size() - at));
      memcpy(d, &seq, 4), memcpy(d + 4, &n, 2), memcpy(d + 6, rec.data() + at, n);
      ++seq;
      while (sendto(fd, d, 6u + n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
      }
      if (seq % 8 == 0) {
        sink.Drain();
        std::this_thread::yield();
      }
    }
}

struct Figure {
  uint64_t payload = 0;  // frame payload taken by the reader or the ring
  double seconds = 0, cpuSeconds = 0;
  long lost = 0, ringFull = 0;
};

void Report(const char* what, const Figure& f) {
  std::printf("%-22s %7.2f Gbit/s  %7.2f Gbit/s per core  %6ld frames lost  %6ld ring full\n", what,
              f.payload * 8.0 / f.seconds / 1e9, f.payload * 8.0 / f.cpuSeconds / 1e9, f.lost, f.ringFull);
}

// The client's figures out of its preview's counters: the payload its ring took, the frames the
// ring refused, and the frames that reached neither.
void ClientCounts(const Sink& sink, Figure* f) {
  f->payload = sink.Accepted();
  f->ringFull = static_cast<long>(sink.Dropped() / kPayload);
  f->lost = static_cast<long>(kFrames - (sink.Accepted() + sink.Dropped()) / kPayload);
}

double PerCore(const Figure& f) { return f.payload / f.cpuSeconds; }

// The run of the median per-core figure among rounds.
Figure Median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return PerCore(a) < PerCore(b); });
  return runs[runs.size() / 2];
}

long Sum(const std::vector<Figure>& runs, long Figure::*count) {
  long n = 0;
  for (const Figure& f : runs) n += f.*count;
  return n;
}

// The median rounds' figures per core; the losses and the ring's refusals of all rounds, which
// swing too much from round to round for one to tell.
void Ratio(const char* what, const std::vector<Figure>& client, const char* anchor,
           const std::vector<Figure>& plain) {
  std::printf(
      "%-22s %7.2fx per core of the %s, %ld frames lost beyond it, %ld refused by the ring"
      " in %zu rounds\n",
      what, PerCore(Median(client)) / PerCore(Median(plain)), anchor,
      std::max(0L, Sum(client, &Figure::lost) - Sum(plain, &Figure::lost)), Sum(client, &Figure::ringFull),
      client.size());
}

// A client receiver in a thread of its own, its CPU time taken around its loop.
struct ReceiverThread {
  explicit ReceiverThread(queltan::CReceive* r)
      : t([this, r] {
          pthread_setname_np(pthread_self(), "client-rx");
          const double c0 = ThreadCpuSeconds();
          r->Run();
          cpu = ThreadCpuSeconds() - c0;
        }) {}
  double Join() {
    t.join();
    return cpu;
  }
  double cpu = 0;
  std::thread t;
};

Figure PlainUdp(const Bytes& rec) {
  Sink company;
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  const int buf = queltan::CReceive::kUdpRecvBuf;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a = Loopback(0);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::vector<uint8_t> perFrame(kFrames, 0);
  Figure f;
  std::thread r([&] {
    pthread_setname_np(pthread_self(), "plain-rx");
    const double c0 = ThreadCpuSeconds();
    uint8_t d[4096];
    while (!stop) {
      const ssize_t n = recv(rx, d, sizeof d, 0);
      if (n <= 6) continue;
      uint32_t seq;
      memcpy(&seq, d, 4);
      if (seq / kDatagramsPerFrame < kFrames) ++perFrame[seq / kDatagramsPerFrame];
    }
    f.cpuSeconds = ThreadCpuSeconds() - c0;
  });
  const auto t0 = Clock::now();
  SendUdp(tx, PortOf(rx), rec, company);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  r.join();
  // A frame counts as delivered only when every one of its datagrams came.
  for (uint8_t n : perFrame) n == kDatagramsPerFrame ? f.payload += kPayload : ++f.lost;
  close(rx), close(tx);
  return f;
}

Figure ClientUdp(const Bytes& rec) {
  Sink sink;
  auto* r = new queltan::CReceive();
  r->InitReceive();
  r->m_mode = 0;
  r->m_slot = 0;
  r->m_serverIP = htonl(INADDR_LOOPBACK);
  r->m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int buf = queltan::CReceive::kUdpRecvBuf;
  setsockopt(r->m_socket, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a = Loopback(0);
  bind(r->m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ReceiverThread t(r);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  Figure f;
  const auto t0 = Clock::now();
  SendUdp(tx, PortOf(r->m_socket), rec, sink);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r->m_stop = 1;
  f.cpuSeconds = t.Join();
  ClientCounts(sink, &f);
  close(tx);
  delete r;
  return f;
}

// The records back to back in pieces of 8 records, the ring drained before each piece. The
// sending socket's buffer is kept to 64 KiB (the kernel doubles it), so that what the receiver
// can write between two drains, that buffer and the receiver's (256 KiB, doubled), a piece and
// the record a receiver holds, stays well below the ring's 983040 bytes: the ring refuses
// nothing however the kernel schedules the two threads. The drains are no more frequent than
// that needs: each takes the ring's lock, whose cache line then moves to the other core, and in
// paired runs a drain before every send took about a tenth off the receiver's figure per core
// (the preview thread looks every 10 ms). The small buffer also keeps each send short: the
// kernel does not preempt inside one, and a send of 100 records held a core for half a
// millisecond and more.
constexpr int kRecordsPerPiece = 8;
constexpr int kSendBuf = 64 * 1024;
void SendTcp(int fd, const Bytes& rec, Sink& sink) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuf, sizeof kSendBuf);
  Bytes piece;
  for (int i = 0; i < kRecordsPerPiece; ++i) piece.insert(piece.end(), rec.begin(), rec.end());
  for (int f = 0; f < kFrames; f += kRecordsPerPiece) {
    sink.Drain();
    for (size_t at = 0; at < piece.size();) {
      const ssize_t n = send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
}

// A plain reader taking up to `piece` bytes per receive: the client's buffer size, or one record
// per receive, which is what a receiver placing each payload straight into its ring would make.
// With `copy`, it copies each whole record's payload into a ring-sized buffer, and moves what a
// receive left of a record to the front: the least any receiver that copies must do.
Figure PlainTcp(const Bytes& rec, int lst, size_t piece, bool copy) {
  Sink company;
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  const int buf = queltan::CReceive::kTcpRecvBuf;
  setsockopt(c, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in to = Loopback(PortOf(lst));
  connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int s = accept(lst, nullptr, nullptr);
  std::thread sender([&] {
    pthread_setname_np(pthread_self(), "sender");
    SendTcp(s, rec, company);
    shutdown(s, SHUT_WR);
  });
  pthread_setname_np(pthread_self(), copy ? "copy-rx" : "plain-rx");
  Figure f;
  const auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  uint64_t bytes = 0;
  std::vector<uint8_t> b(piece), ring(copy ? queltan::PreviewRing::kBytes : 0);
  size_t fill = 0, w = 0;
  for (ssize_t n; (n = recv(c, b.data() + fill, b.size() - fill, 0)) > 0;) {
    bytes += static_cast<uint64_t>(n);
    if (!copy) continue;
    fill += static_cast<size_t>(n);
    size_t at = 0;
    for (; fill - at >= kRecord; at += kRecord) {
      if (w + kPayload > ring.size()) w = 0;
      memcpy(ring.data() + w, b.data() + at + 16, kPayload);
      w += kPayload;
    }
    memmove(b.data(), b.data() + at, fill - at);
    fill -= at;
  }
  f.cpuSeconds = ThreadCpuSeconds() - c0;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  pthread_setname_np(pthread_self(), "sender");
  f.payload = bytes / kRecord * kPayload;
  f.lost = static_cast<long>(kFrames - bytes / kRecord);
  close(c), close(s);
  return f;
}

Figure ClientTcp(const Bytes& rec, int lst) {
  Sink sink;
  auto* r = new queltan::CReceive();
  r->InitReceive();
  r->m_mode = 1;
  r->m_slot = 0;
  r->m_serverIP = htonl(INADDR_LOOPBACK);
  r->m_port = PortOf(lst);
  ReceiverThread t(r);
  const int s = accept(lst, nullptr, nullptr);
  Figure f;
  const auto t0 = Clock::now();
  SendTcp(s, rec, sink);
  // Done once every frame went into the ring or was refused by it.
  while (sink.Accepted() + sink.Dropped() < kTotalPayload && Clock::now() - t0 < std::chrono::seconds(30)) {
    sink.Drain();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r->m_stop = 1;
  close(s);
  f.cpuSeconds = t.Join();
  ClientCounts(sink, &f);
  delete r;
  return f;
}

}  // namespace

// Rounds (5, or the first argument) of each pair, plain and client in turn, so that a loaded
// machine's swings fall on both; the median round of each is reported.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  const bool udp = only != "tcp", tcp = only != "udp";
  // The main thread sends, but for the plain TCP readers, which it runs itself.
  pthread_setname_np(pthread_self(), "sender");
  const Bytes rec = Record();
  const int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lst, 2);
  std::vector<Figure> plainUdp, clientUdp, plainTcp, recordTcp, copyTcp, clientTcp;
  for (int r = 0; r < rounds; ++r) {
    if (udp) {
      plainUdp.push_back(PlainUdp(rec));
      clientUdp.push_back(ClientUdp(rec));
    }
    if (tcp) {
      plainTcp.push_back(PlainTcp(rec, lst, queltan::CReceive::kBufSize, false));
      recordTcp.push_back(PlainTcp(rec, lst, kRecord, false));
      copyTcp.push_back(PlainTcp(rec, lst, queltan::CReceive::kBufSize, true));
      clientTcp.push_back(ClientTcp(rec, lst));
    }
  }
  close(lst);
  std::printf("median of %d rounds\n", rounds);
  if (udp) {
    Report("UDP plain reader", Median(plainUdp));
    Report("UDP client receiver", Median(clientUdp));
  }
  if (tcp) {
    Report("TCP plain reader", Median(plainTcp));
    Report("TCP plain, per record", Median(recordTcp));
    Report("TCP plain, one copy", Median(copyTcp));
    Report("TCP client receiver", Median(clientTcp));
  }
  if (udp) Ratio("UDP client receiver", clientUdp, "plain reader", plainUdp);
  if (tcp) {
    Ratio("TCP plain, per record", recordTcp, "plain reader", plainTcp);
    Ratio("TCP plain, one copy", copyTcp, "plain reader", plainTcp);
    Ratio("TCP client receiver", clientTcp, "plain reader", plainTcp);
    // The bound a receiver that copies each payload once can reach.
    Ratio("TCP client receiver", clientTcp, "one-copy reader", copyTcp);
  }
  return 0;
}
