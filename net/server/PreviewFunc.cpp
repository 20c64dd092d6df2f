// The registration thread of one preview start: admits the client, sets up its media socket and
// registers the sink, all under the stream's lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

#include "NetUtil.h"
#include "NetWire.h"
#include "PreviewCtrl.h"
#include "PreviewStartArg.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

constexpr int kDataConnectWaitMs = 4000;
constexpr int kTcpSendBuffer = 0x40000;
constexpr int kUdpSendBuffer = 65536;
constexpr int kPreviewPorts = 450;  // the allocator's cycle

// Posts the verdict to the waiting session exactly once.
class Verdict {
 public:
  explicit Verdict(PREVIEW_START_ARG* arg) : arg_(arg) {}
  ~Verdict() { Post(0); }
  Verdict(const Verdict&) = delete;
  Verdict& operator=(const Verdict&) = delete;
  void Post(int result) {
    if (!arg_) return;
    arg_->result = result;
    sem_t* s = arg_->verdict;
    arg_ = nullptr;  // the block belongs to the waiter from here on
    sem_post(s);
  }

 private:
  PREVIEW_START_ARG* arg_;
};

// Waits for the data connection of the client at clientAddress; the caller holds the
// data-accept mutex. Connections already waiting when the registration begins belong to no one
// still waiting (the client learns the port only from the verdict) and are closed, as is any
// connection from another address; so a late connection never reaches the next registration.
int AcceptDataConnection(uint32_t clientAddress, Verdict& verdict) {
  const int listener = CSessionManager::Instance().DataListenSocket();
  while (WaitReadable(listener, 0)) {
    const int stale = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (stale < 0) break;
    CloseSocket(stale);
  }
  verdict.Post(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDataConnectWaitMs);
  while (!g_stopping && std::chrono::steady_clock::now() < deadline) {
    if (!WaitReadable(listener, 10)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        AboveZero(accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd < 0) continue;
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != clientAddress) {
      CloseSocket(fd);
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTcpSendBuffer, sizeof kTcpSendBuffer);
    // The sender marks the end of each record itself (WriteFrameData); left to Nagle, the rest
    // of a record would wait for the client's delayed ACK, up to 40 ms on every record.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return fd;
  }
  return -1;
}

int NewUdpSocket() {
  const int fd = OpenSocket(SOCK_DGRAM);
  if (fd < 0) return -1;
  CPreview& registry = CPreview::Instance();
  for (int attempt = 0; attempt < kPreviewPorts; ++attempt) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(registry.GetPreviewPort()));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUdpSendBuffer, sizeof kUdpSendBuffer);
      return fd;
    }
  }
  CloseSocket(fd);
  return -1;
}

int NewMulticastSocket(uint8_t ttl) {
  const int fd = OpenSocket(SOCK_DGRAM);
  if (fd < 0) return -1;
  const int loop = 0;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUdpSendBuffer, sizeof kUdpSendBuffer) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

bool Admitted(const PREVSTREAM& ps, int mode) {
  if (mode < NET_MODE_UDP || mode > NET_MODE_DIAL) return false;
  const int sharers = ps.sharerCount;
  if (mode == NET_MODE_MULTICAST && sharers >= kMaxSharers) return false;
  const int users = ps.regCount - sharers + (sharers > 0 ? 1 : 0);
  return users < ps.maxUsers || (mode == NET_MODE_MULTICAST && sharers >= 1);
}

}  // namespace

void* PreviewFunc(void* p) {
  auto* arg = static_cast<PREVIEW_START_ARG*>(p);
  const uint32_t session = arg->session;
  const int stream = arg->stream;
  const int mode = arg->mode;
  uint32_t address = *arg->address;
  uint16_t port = *arg->port;
  uint32_t* addressOut = arg->address;
  uint16_t* portOut = arg->port;
  Verdict verdict(arg);

  CPreview& registry = CPreview::Instance();
  StreamGuard guard(registry.StreamLock(stream));
  if (!Admitted(registry.Stream(stream), mode)) return nullptr;

  int socket = 0;
  bool fresh = false;  // a socket made for this sink alone, closed again if it finds no slot
  int slot = 0;
  if (mode == NET_MODE_TCP || mode == NET_MODE_DIAL) {
    port = CSessionManager::Instance().DataPort();
    *portOut = port;
    std::unique_lock<std::recursive_mutex> reg(registry.RegistryLock());
    if (registry.HasExistClient(session, stream, mode, address, port, socket)) {
      verdict.Post(1);
      slot = registry.RegisterClient(session, stream, socket, mode, address, port);
    } else {
      reg.unlock();
      // A start of this session on another stream may still be waiting for the connection
      // that its client makes once for all its streams. The data-accept mutex is held until
      // such a start has registered its sink, so this one looks again after taking it and
      // shares that connection instead of waiting for another one that never comes.
      std::lock_guard<std::mutex> accepting(CSessionManager::Instance().DataAcceptMutex());
      reg.lock();
      if (registry.HasExistClient(session, stream, mode, address, port, socket)) {
        verdict.Post(1);
      } else {
        reg.unlock();  // not held through the wait for the connection
        socket = AcceptDataConnection(address, verdict);
        if (socket < 0) return nullptr;
        fresh = true;
        reg.lock();
      }
      slot = registry.RegisterClient(session, stream, socket, mode, address, port);
    }
  } else if (mode == NET_MODE_UDP) {
    verdict.Post(1);
    std::lock_guard<std::recursive_mutex> reg(registry.RegistryLock());
    if (!registry.HasExistClient(session, stream, mode, address, port, socket)) {
      socket = NewUdpSocket();
      if (socket < 0) return nullptr;
      fresh = true;
    }
    slot = registry.RegisterClient(session, stream, socket, mode, address, port);
  } else {
    SINKSTAT group{};
    if (GetChannelMCastClientNum(stream) == 0) {
      socket = NewMulticastSocket(registry.Ttl());
      if (socket < 0) return nullptr;
      fresh = true;
      address = registry.GroupAddress(stream);
      port = registry.GroupPort(stream);
    } else {
      if (!GetChannelMCastDesc(stream, &group)) return nullptr;
      socket = group.socket;
      address = group.address;
      port = group.port;
    }
    *addressOut = address;
    *portOut = port;
    verdict.Post(1);
    slot = registry.RegisterClient(session, stream, socket, mode, address, port);
  }
  if (!slot) {
    if (fresh) CloseSocket(socket);
    return nullptr;
  }
  if (CapIFrameCallBack makeI = registry.MakeIFrameCallback()) makeI(stream);
  if (registry.GetChannelPreviewNum(stream) == 0 && g_nChannelOpen[stream] == CHANOPEN_IDLE) {
    g_nChannelOpen[stream] = CHANOPEN_REQUESTED;
    if (ServerStartCallBack start = registry.StartCallback()) start(stream);
  }
  registry.ToggleSendAvFormat(stream, slot);
  return nullptr;
}

}  // namespace hoxen
