// Loopback limit against the client's receivers: plain readers beside a client receiver that cuts
// records and writes them into a preview ring, which the main thread drains. UDP in 4096-byte
// datagrams, TCP as one byte stream. Prints Gbit/s of frame payload by the clock and per core
// (payload over the CPU time of the receiving thread), and the frames lost on the way, per
// reader. A client's payload is what its ring took: a frame the ring refused for want of room
// cost the receiver its cutting but no copy, so it is not counted as received; the refusals are
// printed beside it, for each round. The plain readers have a ring of their own beside them,
// which stays empty and is drained the same way: their senders run the same code as the
// client's, though a drain of an empty ring costs less, which counts only where the sender limits
// the reader (TCP).
// UDP (see UdpSender): a backlog run, in which the reader works alone through every datagram of
// the round, already in its socket, gives the receivers' cost; a live run against a sender
// faster than the receivers, into the client's receive buffer, gives the frames each loses.
// Beside the plain reader (one receive per datagram) a batched one takes the client's batches
// with recvmmsg and nothing else, the bound of a receiver that receives in batches.
// TCP: two more plain readers bound what a receiver can reach: one takes one record per
// receive, as a receiver that put each payload straight into its ring would have to, and one
// copies each payload once, as the client does, with nothing else around it; the client
// receiver's figure per core is also given as a share of that one's.
// Arguments: the rounds (5), and "udp" or "tcp" to run only those.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// UDP: with two cores or more to run on (taskset), the reading thread keeps to the first and the
// sending or draining one to the second: left to the scheduler, the two at times shared a core,
// and a reader then waited a slice behind the drain, while the ring filled. TCP runs as the
// scheduler places it (kAny), as it was measured before.
enum Role { kReader, kSender, kAny };
void Pin(Role role) {
  static const std::vector<int> cpus = [] {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) v.push_back(c);
    return v;
  }();
  if (cpus.size() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (role == kAny)
    for (int c : cpus) CPU_SET(c, &set);
  else
    CPU_SET(cpus[role == kReader ? 0 : 1], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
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
  // Takes every byte the ring holds. With spin, the drain spins for the ring's lock rather than
  // sleep on it. A backlog run's receiver holds the lock for every frame it copies in, back to
  // back: a drain that slept until an unlock woke it (a core of this machine that waits is
  // halted, and slow to wake) found the lock taken again, slept again and fell so far behind that
  // the ring refused up to 63 % of the run's frames, and the figure was then the drain's. Where
  // the drain comes between the sender's batches (a live run, TCP), the receiver keeps up with
  // it, and with a drain spinning beside it there the live client lost up to nine times as many
  // frames as with one that sleeps on the lock, as the preview thread does: it sleeps there.
  void Drain(bool spin = false) {
    queltan::PreviewRing& ring = p.m_ring;
    Take(ring.lock, spin);
    for (uint32_t pos; ring.GetReadBufPos(ring.W, &pos) == 0;) {
      const uint32_t end = ring.E;
      ring.SetBusy(pos, end);
      ring.lock.unlock();
      Take(ring.lock, spin);
      ring.SetBusy(0, 0);
      ring.R = end;
    }
    ring.lock.unlock();
  }
  // A spin tries again at once: with a pause between its tries the receiver, which takes the
  // lock again within microseconds, held it at most of them, and the ring refused frames again.
  static void Take(std::mutex& lock, bool spin) {
    if (!spin) return lock.lock();
    while (!lock.try_lock()) {
    }
  }
  uint64_t Accepted() const { return queltan::g_DataFluency[0][1]; }
  uint64_t Dropped() const { return queltan::g_DataFluency[0][0]; }
  queltan::CPreview p;
};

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
void ClientCounts(const Sink& sink, int frames, Figure* f) {
  f->payload = sink.Accepted();
  f->ringFull = static_cast<long>(sink.Dropped() / kPayload);
  f->lost = static_cast<long>(frames - (sink.Accepted() + sink.Dropped()) / kPayload);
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

// The median rounds' figures per core; the losses of each reader and the ring's refusals over
// all rounds, which swing too much from round to round for one to tell, and the refusals of each
// round: a round whose ring refused frames measured the drain as well as the receiver.
void Ratio(const char* what, const std::vector<Figure>& client, const char* anchor,
           const std::vector<Figure>& plain) {
  std::string rounds;
  for (const Figure& f : client) rounds += (rounds.empty() ? "" : " ") + std::to_string(f.ringFull);
  std::printf(
      "%-22s %7.2fx per core of the %s; frames lost in %zu rounds: %ld, the %s %ld;"
      " %ld refused by the ring (per round: %s)\n",
      what, PerCore(Median(client)) / PerCore(Median(plain)), anchor, client.size(),
      Sum(client, &Figure::lost), anchor, Sum(plain, &Figure::lost), Sum(client, &Figure::ringFull),
      rounds.c_str());
}

// A client receiver in a thread of its own, its CPU time taken around its loop.
struct ReceiverThread {
  ReceiverThread(queltan::CReceive* r, Role role)
      : t([this, r, role] {
          pthread_setname_np(pthread_self(), "client-rx");
          Pin(role);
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

// UDP. The sender builds the datagrams of kBatchFrames frames once and sends them with one
// sendmmsg per batch, only their sequence numbers written anew: it costs little per datagram,
// and the same for every reader. Two runs per reader:
// - backlog: every datagram of the round is sent before the reader starts, into a receive
//   buffer that holds them all (set with privilege beyond the system's limit); the reader then
//   works alone on a socket that is never empty, so its figures are its own cost per datagram,
//   with no sender beside it and no wake-up after it emptied its socket;
// - live: the reader runs while the sender sends as fast as it can into the client's receive
//   buffer (64 KiB); the frames lost are those a reader of that speed loses to its buffer, and
//   the figures per core count the reader's wake-ups.
// In both the main thread drains the ring whenever an eighth of it was written since the last
// drain, for every reader alike (a plain reader's ring stays empty).
constexpr int kUdpFrames = 10000;
constexpr uint32_t kUdpDatagrams = kUdpFrames * kDatagramsPerFrame;
constexpr int kBatchFrames = 8;
constexpr int kBatchDatagrams = kBatchFrames * static_cast<int>(kDatagramsPerFrame);
static_assert(kUdpFrames % kBatchFrames == 0, "whole batches");

struct UdpSender {
  explicit UdpSender(const Bytes& rec) : d(kBatchDatagrams * 4096) {
    for (int k = 0; k < kBatchDatagrams; ++k) {
      const size_t at = (k % kDatagramsPerFrame) * kChunk;
      const uint16_t n = static_cast<uint16_t>(std::min(kChunk, rec.size() - at));
      uint8_t* p = d.data() + k * 4096;
      memcpy(p + 4, &n, 2), memcpy(p + 6, rec.data() + at, n);
      iov[k] = {p, 6u + n};
    }
  }
  // Sends every frame of the round to port, calling between() after each batch.
  template <class Between>
  void Send(uint16_t port, Between& between) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    mmsghdr m[kBatchDatagrams]{};
    for (int k = 0; k < kBatchDatagrams; ++k) {
      m[k].msg_hdr.msg_name = &a;
      m[k].msg_hdr.msg_namelen = sizeof a;
      m[k].msg_hdr.msg_iov = &iov[k];
      m[k].msg_hdr.msg_iovlen = 1;
    }
    uint32_t seq = 0;
    for (int f = 0; f < kUdpFrames; f += kBatchFrames) {
      for (int k = 0; k < kBatchDatagrams; ++k, ++seq) memcpy(iov[k].iov_base, &seq, 4);
      for (int sent = 0; sent < kBatchDatagrams;) {
        const int n = sendmmsg(fd, m + sent, static_cast<unsigned>(kBatchDatagrams - sent), 0);
        if (n > 0) sent += n;
      }
      between();
    }
    close(fd);
  }
  Bytes d;
  iovec iov[kBatchDatagrams];
};

// Drains the ring once an eighth of it was written since the last drain. The cores of this
// machine are virtual, and a thread on one of its own was at times held for milliseconds, in
// which a receiver fills the ring several times: the more room a drain leaves, the fewer of those
// holds the ring's refusals show.
struct Drainer {
  explicit Drainer(Sink& s) : sink(s) {}
  void operator()() {
    const uint64_t seen = sink.Accepted();
    if (seen - drainedAt < queltan::PreviewRing::kBytes / 8) return;
    sink.Drain(spin);
    drainedAt = seen;
  }
  Sink& sink;
  uint64_t drainedAt = 0;
  bool spin = false;  // see Sink::Drain
};

// The reader's socket, non-blocking as the client gets it: the client's buffer when live, one
// that holds the whole round when not.
int UdpSocket(bool live) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int buf = live ? queltan::CReceive::kUdpRecvBuf : 1 << 30;
  setsockopt(fd, SOL_SOCKET, live ? SO_RCVBUF : SO_RCVBUFFORCE, &buf, sizeof buf);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Starts the reader on a thread of its own: live, before the sender sends; otherwise once it
// sent everything. The main thread drains between batches and, once the sender is done, keeps
// looking until done() says the reader has finished: a sleep of its would be a slice of the
// scheduler's, in which a receiver fills the ring. In a backlog run that is where every drain
// comes, and the drain spins for the ring's lock.
template <class Start, class Done>
void RunUdp(UdpSender& tx, int rx, bool live, Drainer& drain, Start start, Done done) {
  if (live) start();
  tx.Send(PortOf(rx), drain);
  if (!live) start();
  drain.spin = !live;
  while (!done()) {
    drain();
    std::this_thread::yield();
  }
}

// A plain reader: one receive per datagram (batch 1), or recvmmsg batches of the client's size,
// each waiting up to 200 ms for its first datagram; it ends when every datagram came or a wait
// found nothing. A frame counts as delivered only when every one of its datagrams came.
Figure PlainUdp(UdpSender& tx, bool live, int batch) {
  Sink company;
  Drainer drain(company);
  const int rx = UdpSocket(live);
  fcntl(rx, F_SETFL, fcntl(rx, F_GETFL) & ~O_NONBLOCK);
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Figure f;
  std::vector<uint8_t> perFrame(kUdpFrames, 0);
  std::atomic<bool> finished{false};
  Clock::time_point t0 = Clock::now(), last = t0;
  auto read = [&] {
    pthread_setname_np(pthread_self(), batch > 1 ? "batch-rx" : "plain-rx");
    Pin(kReader);
    if (!live) t0 = Clock::now();
    const double c0 = ThreadCpuSeconds();
    std::vector<uint8_t> b(static_cast<size_t>(batch) * 4096);
    std::vector<mmsghdr> m(static_cast<size_t>(batch));
    std::vector<iovec> iov(static_cast<size_t>(batch));
    for (int k = 0; k < batch; ++k) {
      iov[k] = {b.data() + k * 4096, 4096};
      m[k].msg_hdr.msg_iov = &iov[k];
      m[k].msg_hdr.msg_iovlen = 1;
    }
    uint32_t datagrams = 0;
    auto take = [&](const uint8_t* d, ssize_t n) {
      ++datagrams;
      if (n <= 6) return;
      uint32_t seq;
      memcpy(&seq, d, 4);
      if (seq / kDatagramsPerFrame < kUdpFrames) ++perFrame[seq / kDatagramsPerFrame];
    };
    while (datagrams < kUdpDatagrams) {
      if (batch == 1) {
        const ssize_t n = recv(rx, b.data(), 4096, 0);
        if (n < 0) break;
        take(b.data(), n);
      } else {
        const int n = recvmmsg(rx, m.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
        if (n < 0) break;
        for (int k = 0; k < n; ++k) take(b.data() + k * 4096, m[k].msg_len);
      }
      last = Clock::now();
    }
    f.cpuSeconds = ThreadCpuSeconds() - c0;
    finished = true;
  };
  std::thread t;
  RunUdp(
      tx, rx, live, drain, [&] { t = std::thread(read); }, [&] { return finished.load(); });
  t.join();
  f.seconds = std::chrono::duration<double>(last - t0).count();
  for (uint8_t n : perFrame) n == kDatagramsPerFrame ? f.payload += kPayload : ++f.lost;
  close(rx);
  return f;
}

// The client's UDP receiver on the same sender; done once every frame went into the ring or was
// refused by it, or nothing came for 300 ms.
Figure ClientUdp(UdpSender& tx, bool live) {
  Sink sink;
  Drainer drain(sink);
  auto* r = new queltan::CReceive();
  r->InitReceive();
  r->m_mode = 0;
  r->m_slot = 0;
  r->m_serverIP = htonl(INADDR_LOOPBACK);
  r->m_socket = UdpSocket(live);
  std::unique_ptr<ReceiverThread> t;
  Clock::time_point t0 = Clock::now(), last = t0;
  uint64_t seen = 0;
  auto start = [&] {
    if (!live) t0 = last = Clock::now();
    t = std::make_unique<ReceiverThread>(r, kReader);
  };
  auto done = [&] {
    const uint64_t now = sink.Accepted() + sink.Dropped();
    if (now != seen) seen = now, last = Clock::now();
    return now >= static_cast<uint64_t>(kUdpFrames) * kPayload ||
           Clock::now() - last > std::chrono::milliseconds(300);
  };
  RunUdp(tx, r->m_socket, live, drain, start, done);
  Figure f;
  f.seconds = std::chrono::duration<double>(last - t0).count();
  r->m_stop = 1;
  f.cpuSeconds = t->Join();
  ClientCounts(sink, kUdpFrames, &f);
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
  ReceiverThread t(r, kAny);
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
  ClientCounts(sink, kFrames, &f);
  delete r;
  return f;
}

}  // namespace

// Rounds (5, or the first argument) of each run, the readers in turn, so that a loaded machine's
// swings fall on all alike; the median round of each is reported.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  const bool udp = only != "tcp", tcp = only != "udp";
  // The main thread sends, but for the plain TCP readers, which it runs itself.
  pthread_setname_np(pthread_self(), "sender");
  const Bytes rec = Record();
  UdpSender udpTx(rec);
  const int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lst, 2);
  const int batch = queltan::CReceive::kBatch;
  std::vector<Figure> plainUdp, batchUdp, clientUdp, plainLive, batchLive, clientLive;
  std::vector<Figure> plainTcp, recordTcp, copyTcp, clientTcp;
  for (int r = 0; r < rounds; ++r) {
    if (udp) {
      Pin(kSender);
      plainUdp.push_back(PlainUdp(udpTx, false, 1));
      batchUdp.push_back(PlainUdp(udpTx, false, batch));
      clientUdp.push_back(ClientUdp(udpTx, false));
      plainLive.push_back(PlainUdp(udpTx, true, 1));
      batchLive.push_back(PlainUdp(udpTx, true, batch));
      clientLive.push_back(ClientUdp(udpTx, true));
      Pin(kAny);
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
    Report("UDP plain, batched", Median(batchUdp));
    Report("UDP client receiver", Median(clientUdp));
    Report("UDP live plain", Median(plainLive));
    Report("UDP live batched", Median(batchLive));
    Report("UDP live client", Median(clientLive));
  }
  if (tcp) {
    Report("TCP plain reader", Median(plainTcp));
    Report("TCP plain, per record", Median(recordTcp));
    Report("TCP plain, one copy", Median(copyTcp));
    Report("TCP client receiver", Median(clientTcp));
  }
  if (udp) {
    Ratio("UDP client receiver", clientUdp, "plain reader", plainUdp);
    Ratio("UDP client receiver", clientUdp, "batched reader", batchUdp);
    Ratio("UDP live client", clientLive, "live plain", plainLive);
    Ratio("UDP live client", clientLive, "live batched", batchLive);
  }
  if (tcp) {
    Ratio("TCP plain, per record", recordTcp, "plain reader", plainTcp);
    Ratio("TCP plain, one copy", copyTcp, "plain reader", plainTcp);
    Ratio("TCP client receiver", clientTcp, "plain reader", plainTcp);
    // The bound a receiver that copies each payload once can reach.
    Ratio("TCP client receiver", clientTcp, "one-copy reader", copyTcp);
  }
  return 0;
}
