// A scripted control server for the client suites: it listens on a port (of loopback unless
// told otherwise), takes the client's connection, reads its messages from their byte layout
// and sends whatever bytes a test wants, including malformed ones.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "WireClient.h"

namespace cfix {

class FakeServer {
 public:
  // address: where it listens, in host byte order.
  explicit FakeServer(uint32_t address = INADDR_LOOPBACK) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FakeServer() {
    Drop();
    close(listen_);
  }
  bool Accept(int timeoutMs = 5000) {
    if (!Readable(listen_, timeoutMs)) return false;
    Drop();
    fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // The next message from the client (its 16-bit length; user messages also use bytes 2..3).
  bool Read(wire::Reply& m, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (buf_.size() >= 8) {
        uint32_t total = wire::Get16(&buf_[4]);
        if (buf_[0] == 11 && buf_[1] == 0) total |= static_cast<uint32_t>(wire::Get16(&buf_[2])) << 16;
        if (total >= 8 && buf_.size() >= total) {
          m.main = buf_[0];
          m.sub = buf_[1];
          m.lengthHigh = wire::Get16(&buf_[2]);
          m.length = wire::Get16(&buf_[4]);
          m.sequence = wire::Get16(&buf_[6]);
          m.payload.assign(buf_.begin() + 8, buf_.begin() + total);
          m.raw.assign(buf_.begin(), buf_.begin() + total);
          buf_.erase(buf_.begin(), buf_.begin() + total);
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 || !Readable(fd_, static_cast<int>(left))) return false;
      uint8_t b[65536];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      buf_.insert(buf_.end(), b, b + n);
    }
  }
  // Reads messages until one with main/sub arrives (keep-alives and others are skipped).
  bool ReadCommand(uint8_t main, uint8_t sub, wire::Reply& m, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count());
      if (!Read(m, left > 0 ? left : 1)) return false;
      if (m.main == main && m.sub == sub) return true;
    }
    return false;
  }
  bool Send(const wire::Bytes& b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Closes the client's connection.
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  // True when the client closed its side within timeoutMs.
  bool ClientClosed(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (!Readable(fd_, 50)) continue;
      uint8_t b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
      buf_.insert(buf_.end(), b, b + n);
    }
    return false;
  }
  uint16_t port = 0;

 private:
  static bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }
  int listen_ = -1;
  int fd_ = -1;
  wire::Bytes buf_;
};

// A listening port on loopback whose accept queue is full: the kernel drops every further
// connection attempt, as a firewall that swallows SYNs would, and the connecting side keeps
// retrying.
class SilentPort {
 public:
  SilentPort() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentPort() {
    close(filler_);
    close(listen_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t port = 0;
  bool ok = false;

 private:
  int listen_ = -1, filler_ = -1;
};

// The 12-byte answer to a preview start: accepted (or refused) in mode, with the data port.
inline wire::Bytes PrevStartAck(uint16_t sequence, uint16_t mode, uint16_t port, uint16_t result = 0) {
  wire::Bytes ack;
  for (uint16_t v : {result, mode, port, uint16_t{0}}) wire::Put16(ack, v);
  wire::Put32(ack, 0);
  return wire::Message(5, 1, sequence, ack);
}

// A reply of 4 payload bytes: two u16.
inline wire::Bytes Reply4(uint8_t main, uint8_t sub, uint16_t seq, uint16_t a, uint16_t b) {
  wire::Bytes p;
  wire::Put16(p, a);
  wire::Put16(p, b);
  return wire::Message(main, sub, seq, p);
}

}  // namespace cfix
