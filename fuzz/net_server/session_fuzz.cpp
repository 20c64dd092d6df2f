// Feeds arbitrary bytes, in arbitrary pieces, to a session of a started server over a loopback
// control connection, and behaves as a client would towards what comes back: every TCP or
// dial-up preview start that waits for it gets its data connection. The session then ends with its
// connection; the server must end it and answer a new session afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Preview.h"
#include "VX_ZORNSERVER.h"

namespace {

constexpr int kChannels = 4;
constexpr int kQuietMs = 5;
constexpr int kEndMs = 8000;      // an input's session has ended by then
constexpr size_t kMaxDataConnections = 24;  // an input's, within the listen backlog of 32
constexpr int kConnectEveryMs = 30;
constexpr int kAnswerMs = 5000;   // a server that answers no new session later than this hangs

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A loopback port nobody listens on now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeoutMs);  // libFuzzer's timer signal interrupts waits
  while (r < 0 && errno == EINTR);
  return r > 0;
}

struct Server {
  uint16_t control = 0, data = 0;
  bool started = false;
};

Server& Started() {
  static Server server = [] {
    Server s;
    for (int attempt = 0; attempt < 20 && !s.started; ++attempt) {
      s.control = FreePort();
      s.data = FreePort();
      if (s.control < 1024 || s.data < 1024 || s.control == s.data) continue;
      Net_ServerSetNetPort(s.control, s.data);
      SERVER_START_PARAM p{};
      p.channelCount = kChannels;
      p.idleTimeoutMinutes = 1;
      p.connectionType[kChannels - 1] = '3';  // one channel with dial-up rate control
      s.started = Net_ServerStart(&p) == 0;
      if (!s.started) Net_ServerStop();
    }
    return s;
  }();
  return server;
}

// Whether a TCP or dial-up preview start of the server waits for its data connection.
bool Waiting() {
  for (int stream = 0; stream < 2 * kChannels; ++stream)
    if (hoxen::CPreview::Instance().DataWaits(stream) > 0) return true;
  return false;
}

// The client's side of the session: takes what the server sends, and while a preview start waits
// for its data connection makes one, as a client does once it has its answer.
class Client {
 public:
  Client(int control, uint16_t dataPort) : control_(control), dataPort_(dataPort) {}
  ~Client() {
    for (int fd : data_) close(fd);
  }
  void Serve(int waitMs) {
    uint8_t buf[65536];
    while (Readable(control_, waitMs) && recv(control_, buf, sizeof buf, MSG_DONTWAIT) > 0) waitMs = 0;
    // One connection now and then: a start waiting for its turn behind another of this address
    // must not use them up.
    const auto now = std::chrono::steady_clock::now();
    if (Waiting() && data_.size() < kMaxDataConnections && now >= next_) {
      const int fd = Connect(dataPort_);
      if (fd >= 0) data_.push_back(fd);
      next_ = now + std::chrono::milliseconds(kConnectEveryMs);
    }
  }

 private:
  std::chrono::steady_clock::time_point next_{};
  int control_;
  uint16_t dataPort_;
  std::vector<int> data_;
};

// Waits a little for the sessions of earlier inputs to end.
void WaitSessionsEnded() {
  for (int waited = 0; waited < 2000 && Net_ServerGetState() != 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A new session is answered: its channel-count request (4/12) gets the reply 4/13. Notices the
// server sends it meanwhile (a channel reset an earlier session asked for) are passed over.
bool NewSessionAnswered(uint16_t controlPort) {
  const int fd = Connect(controlPort);
  if (fd < 0) return false;
  const uint8_t query[8] = {4, 12, 0, 0, 8, 0, 7, 0};
  bool answered = false;
  if (send(fd, query, sizeof query, MSG_NOSIGNAL) == sizeof query) {
    std::vector<uint8_t> held;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    while (!answered && std::chrono::steady_clock::now() < until && Readable(fd, kAnswerMs)) {
      uint8_t buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      held.insert(held.end(), buf, buf + n);
      size_t at = 0;
      while (held.size() - at >= 8 && !answered) {
        const uint8_t* m = held.data() + at;
        uint32_t length = m[4] | m[5] << 8;
        if (m[0] == 11 && m[1] == 1) length |= static_cast<uint32_t>(m[2] | m[3] << 8) << 16;
        if (length < 8 || held.size() - at < length) break;
        answered = m[0] == 4 && m[1] == 13 && m[6] == 7 && m[7] == 0;
        at += length;
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  close(fd);
  return answered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Server& server = Started();
  if (!server.started || size == 0) return 0;
  const int control = Connect(server.control);
  if (control < 0) return 0;
  {
    Client client(control, server.data);
    // The first byte picks the piece size, so split and coalesced messages are both explored.
    const size_t piece = 1 + data[0] % 64 * 97;
    for (size_t at = 1; at < size; at += piece) {
      const size_t n = size - at < piece ? size - at : piece;
      if (send(control, data + at, n, MSG_NOSIGNAL) < 0) break;
      client.Serve(0);
    }
    // The session ends once it has handled every byte, one preview start at a time; until
    // then it is served as a client would.
    shutdown(control, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndMs);
    while (Net_ServerGetState() > 0 && std::chrono::steady_clock::now() < until) client.Serve(kQuietMs);
    close(control);
  }
  // A session left over from an earlier input is no hang; a server that answers no new session is.
  WaitSessionsEnded();
  if (!NewSessionAnswered(server.control)) __builtin_trap();
  WaitSessionsEnded();
  return 0;
}
