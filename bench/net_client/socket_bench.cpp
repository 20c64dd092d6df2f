// Loopback limit against the client's receivers, one core each side: a plain sender feeds (a) a
// plain reader and (b) a client receiver that cuts records and writes them into a preview ring
// that a reader drains. UDP in 4096-byte datagrams, TCP as one byte stream. Prints Gbit/s of
// frame payload and frames lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

Bytes Record(uint32_t n) {
  Bytes r{0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00, 0, 0};
  const uint16_t type = n % 25 == 0 ? 1 : 2;
  r.push_back(type & 0xFF), r.push_back(type >> 8);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(kPayload >> (8 * i)));
  r.resize(16 + kPayload, static_cast<uint8_t>(n));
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

// Sends every record as datagrams of at most 4090 chunk bytes, pacing so that the socket
// buffer is the only limit.
void SendUdp(int fd, uint16_t to, const Bytes& rec) {
  const sockaddr_in a = Loopback(to);
  uint32_t seq = 0;
  uint8_t d[4096];
  for (int f = 0; f < kFrames; ++f)
    for (size_t at = 0; at < rec.size(); at += 4090) {
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(4090, rec.size() - at));
      memcpy(d, &seq, 4), memcpy(d + 4, &n, 2), memcpy(d + 6, rec.data() + at, n);
      ++seq;
      while (sendto(fd, d, 6u + n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
      }
      if (seq % 8 == 0) std::this_thread::yield();
    }
}

// The client side: a preview on slot 0 whose ring a reader thread drains.
struct Sink {
  Sink() {
    p.InitPreview();
    p.m_port = 0;
    p.m_serverIP = htonl(INADDR_LOOPBACK);
    p.m_channel = 0;
    p.m_receiverSlot = 0;
    queltan::g_PreviewArray[0] = &p;
    queltan::g_HandleState[0] = 1;
    queltan::g_DataFluency[0][0] = queltan::g_DataFluency[0][1] = 0;
    reader = std::thread([this] {
      while (!done) {
        {
          std::lock_guard<std::mutex> l(p.m_ring.lock);
          uint32_t pos;
          if (p.m_ring.GetReadBufPos(p.m_ring.W, &pos) == 0) p.m_ring.R = p.m_ring.E;
        }
        std::this_thread::yield();
      }
    });
  }
  ~Sink() {
    done = true;
    reader.join();
    queltan::g_HandleState[0] = 0;
    queltan::g_PreviewArray[0] = nullptr;
  }
  uint64_t Accepted() const { return queltan::g_DataFluency[0][1]; }
  queltan::CPreview p;
  std::atomic<bool> done{false};
  std::thread reader;
};

void Report(const char* what, uint64_t bytes, double seconds, long lost) {
  std::printf("%-34s %8.2f Gbit/s  %6ld frames lost\n", what, bytes * 8.0 / seconds / 1e9, lost);
}

void Udp(const Bytes& rec) {
  // Plain reader.
  {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    const int buf = 65536;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a = Loopback(0);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    timeval tv{0, 200000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::thread r([&] {
      uint8_t d[4096];
      while (!stop) {
        const ssize_t n = recv(rx, d, sizeof d, 0);
        if (n > 6) bytes += static_cast<uint64_t>(n - 6);
      }
    });
    const auto t0 = Clock::now();
    SendUdp(tx, PortOf(rx), rec);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    r.join();
    const uint64_t want = static_cast<uint64_t>(kFrames) * rec.size();
    Report("UDP plain reader", bytes * kPayload / rec.size(), s,
           static_cast<long>((want - bytes) / rec.size()));
    close(rx), close(tx);
  }
  // Client receiver.
  {
    Sink sink;
    auto* r = new queltan::CReceive();
    r->InitReceive();
    r->m_mode = 0;
    r->m_slot = 0;
    r->m_serverIP = htonl(INADDR_LOOPBACK);
    r->m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int buf = 65536;
    setsockopt(r->m_socket, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a = Loopback(0);
    bind(r->m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::thread t([r] { r->Run(); });
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const auto t0 = Clock::now();
    SendUdp(tx, PortOf(r->m_socket), rec);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r->m_stop = 1;
    t.join();
    Report("UDP client receiver", sink.Accepted(), s,
           static_cast<long>(kFrames - sink.Accepted() / kPayload));
    close(tx);
    delete r;
  }
}

void Tcp(const Bytes& rec) {
  Bytes all;
  for (int i = 0; i < 100; ++i) all.insert(all.end(), rec.begin(), rec.end());
  auto sendAll = [&](int fd) {
    for (int f = 0; f < kFrames; f += 100)
      for (size_t at = 0; at < all.size();) {
        const ssize_t n = send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
  };
  const int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lst, 2);
  const uint16_t port = PortOf(lst);
  {  // plain reader
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Loopback(port);
    connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int s = accept(lst, nullptr, nullptr);
    std::thread w([&] {
      sendAll(s);
      shutdown(s, SHUT_WR);
    });
    const auto t0 = Clock::now();
    uint64_t bytes = 0;
    std::vector<uint8_t> b(262144);
    for (ssize_t n; (n = recv(c, b.data(), b.size(), 0)) > 0;) bytes += static_cast<uint64_t>(n);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    w.join();
    Report("TCP plain reader", bytes * kPayload / rec.size(), secs, 0);
    close(c), close(s);
  }
  {  // client receiver
    Sink sink;
    auto* r = new queltan::CReceive();
    r->InitReceive();
    r->m_mode = 1;
    r->m_slot = 0;
    r->m_serverIP = htonl(INADDR_LOOPBACK);
    r->m_port = port;
    std::thread t([r] { r->Run(); });
    const int s = accept(lst, nullptr, nullptr);
    const auto t0 = Clock::now();
    sendAll(s);
    while (sink.Accepted() < static_cast<uint64_t>(kFrames) * kPayload &&
           Clock::now() - t0 < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    r->m_stop = 1;
    close(s);
    t.join();
    Report("TCP client receiver", sink.Accepted(), secs,
           static_cast<long>(kFrames - sink.Accepted() / kPayload));
    delete r;
  }
  close(lst);
}

}  // namespace

int main() {
  const Bytes rec = Record(0);
  Udp(rec);
  Tcp(rec);
  return 0;
}
