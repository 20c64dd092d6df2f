// A started server on free loopback ports for the suites, with recorders for its callbacks.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreePortServer.h"
#include "VX_ZORNSERVER.h"
#include "WireClient.h"

namespace fixture {

// What the application's callbacks saw, in order ("start 4", "stop 4", "disconnect 2 127.0.0.1").
class Events {
 public:
  static Events& Get() {
    static Events e;
    return e;
  }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    list_.push_back(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    out.swap(list_);
    return out;
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    for (const auto& e : list_)
      if (e == s) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> list_;
};

inline void OnStart(int stream) { Events::Get().Add("start " + std::to_string(stream)); }
inline void OnStop(int stream) { Events::Get().Add("stop " + std::to_string(stream)); }
inline void OnIFrame(int stream) { Events::Get().Add("iframe " + std::to_string(stream)); }
inline void OnDisconnect(int channel, const char* ip) {
  Events::Get().Add("disconnect " + std::to_string(channel) + " " + ip);
}

// Polls cond every 10 ms for up to timeoutMs.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 3000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Connections waiting in the accept queue of the local TCP listener on port: for a listening
// socket the kernel reports that count as the receive queue in /proc/net/tcp.
inline int ListenBacklog(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  while (std::getline(tcp, line)) {
    unsigned slot, localPort, state, txQueue, rxQueue;
    char localAddress[9];
    if (sscanf(line.c_str(), " %u: %8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%*x %x %x:%x", &slot, localAddress,
               &localPort, &state, &txQueue, &rxQueue) != 6)
      continue;
    if (localPort == port && state == 0x0A) return static_cast<int>(rxQueue);  // LISTEN
  }
  return -1;
}

// Bytes the local TCP connection from port to peerPort has yet to see acknowledged, as the
// kernel reports them in /proc/net/tcp (the transmit queue); -1 when there is no such connection.
// Once a server's socket has none, its client has taken in all it was sent.
inline int Unacknowledged(uint16_t port, uint16_t peerPort) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  while (std::getline(tcp, line)) {
    unsigned slot, localPort, remotePort, state, txQueue, rxQueue;
    if (sscanf(line.c_str(), " %u: %*8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%x %x %x:%x", &slot, &localPort,
               &remotePort, &state, &txQueue, &rxQueue) != 6)
      continue;
    if (localPort == port && remotePort == peerPort && state == 0x01)
      return static_cast<int>(txQueue);  // ESTABLISHED
  }
  return -1;
}

// The local port of a connected socket.
inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

// Threads of this process: a registration's thread has ended once the count drops back.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits until the peer closes fd (end of file), for up to timeoutMs.
inline bool WaitClosedByPeer(int fd, int timeoutMs = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(int channels = 4, int idleMinutes = 1, const char* dialChannels = "") {
    SERVER_START_PARAM p{};
    for (const char* c = dialChannels; *c; ++c) p.connectionType[*c - '0'] = '3';
    p.channelCount = static_cast<uint8_t>(channels);
    p.idleTimeoutMinutes = idleMinutes;
    // An attempt undone on a port taken meanwhile calls the stop callback of every stream:
    // what the callbacks saw before stays, those calls do not.
    std::vector<std::string> seen = Events::Get().Take();
    std::string why;
    const bool ok = wire::StartOnFreePorts(p, controlPort, dataPort, &why);
    Events::Get().Take();
    for (const std::string& e : seen) Events::Get().Add(e);
    ASSERT_TRUE(ok) << why;
    started = true;
  }

  void SetUp() override {
    Net_ServerSetStart(OnStart);
    Net_ServerSetStop(OnStop);
    Net_ServerSetCapIFrame(OnIFrame);
    Net_ServerDisconnectEvent(OnDisconnect);
    Events::Get().Take();
  }

  void TearDown() override {
    if (started) Net_ServerStop();
    Net_ServerSetStart(nullptr);
    Net_ServerSetStop(nullptr);
    Net_ServerSetCapIFrame(nullptr);
    Net_ServerDisconnectEvent(nullptr);
    Net_ServerCheckIP(nullptr);
    Net_ServerCheckPassword(nullptr);
    Net_ServerCheckIPandPassword(nullptr);
    Net_ServerSetMessage(nullptr);
    Net_ServerSetIBPMode(nullptr);
  }

  // Connects a control client; fails the test when it cannot.
  void Connect(wire::Control& c) { ASSERT_TRUE(c.Connect(controlPort)); }

  // Waits until the server counts n sessions.
  bool WaitSessions(int n, int timeoutMs = 3000) {
    return WaitFor([&] { return Net_ServerGetState() == n; }, timeoutMs);
  }

  // Starts a preview and checks it was admitted.
  wire::PrevStartAck StartPreview(wire::Control& c, uint16_t channel, uint16_t mode, uint16_t sub = 0,
                                  uint16_t udpPort = 0, uint16_t seq = 1) {
    wire::Reply r;
    EXPECT_TRUE(c.Request(5, 0, seq, wire::PrevStart(channel, mode, sub, udpPort), r));
    return wire::ParsePrevStartAck(r);
  }

  // Waits until the stream has n active previews.
  bool WaitPreviews(int channel, int n, unsigned type = 3, int timeoutMs = 5000) {
    return WaitFor(
        [&] {
          int out = -1;
          return Net_ServerGetChannelPreviewNum(channel, type, &out) == 0 && out == n;
        },
        timeoutMs);
  }

  uint16_t controlPort = 0;
  uint16_t dataPort = 0;
  bool started = false;
};

}  // namespace fixture
