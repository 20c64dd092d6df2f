// The registration thread of one preview start: admits the client, sets up its media socket and
// registers the sink under the stream's lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "AppCallback.h"
#include "DataConnect.h"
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

// Readies an accepted data connection for the sender.
void SetDataOptions(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTcpSendBuffer, sizeof kTcpSendBuffer);
  // The sender marks the end of each record itself (WriteFrameData); left to Nagle, the rest
  // of a record would wait for the client's delayed ACK, up to 40 ms on every record.
  const int noDelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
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

bool Admitted(int stream, int mode) {
  if (mode < NET_MODE_UDP || mode > NET_MODE_DIAL) return false;
  CPreview& registry = CPreview::Instance();
  const PREVSTREAM& ps = registry.Stream(stream);
  const int sharers = ps.sharerCount;
  if (mode == NET_MODE_MULTICAST && sharers >= kMaxSharers) return false;
  const int users = ps.regCount - sharers + (sharers > 0 ? 1 : 0) + registry.DataWaits(stream);
  return users < ps.maxUsers || (mode == NET_MODE_MULTICAST && sharers >= 1);
}

// Gives a new sink its start: an I-frame asked for, the stream started for its first client, then
// the sink made active. A socket made for the sink alone is closed again when it found no slot
// (slot 0). The caller holds the stream lock.
void Finish(int stream, int slot, int socket, bool fresh) {
  CPreview& registry = CPreview::Instance();
  if (!slot) {
    if (fresh) CloseSocket(socket);
    return;
  }
  if (CapIFrameCallBack makeI = registry.MakeIFrameCallback()) CallApp(makeI, stream);
  if (registry.GetChannelPreviewNum(stream) == 0 && g_nChannelOpen[stream] == CHANOPEN_IDLE) {
    g_nChannelOpen[stream] = CHANOPEN_REQUESTED;
    if (ServerStartCallBack start = registry.StartCallback()) CallApp(start, stream);
  }
  registry.ToggleSendAvFormat(stream, slot);
}

// What a preview start asks for.
struct Request {
  uint32_t session;
  int stream;
  int mode;
  uint32_t address;
  uint16_t port;
};

// Registers the sink on the data connection the session already has for another stream of the
// mode: the slot + 1 (0 when no slot was free), or -1 when it has none. The caller holds the
// stream lock.
int ShareConnection(const Request& q, Verdict& verdict, int* socket) {
  CPreview& registry = CPreview::Instance();
  SinkChange change(registry, q.stream);  // the shared socket stays open until the sink holds it
  if (!registry.HasExistClient(q.session, q.stream, q.mode, q.address, q.port, *socket)) return -1;
  verdict.Post(1);
  return registry.RegisterClient(q.session, q.stream, *socket, q.mode, q.address, q.port);
}

// An admitted start waiting for its data connection, counted as a user of its stream from Begin
// (under the stream lock, with its admission) until it registers its sink or gives up.
class DataWait {
 public:
  explicit DataWait(int stream) : stream_(stream) {}
  ~DataWait() { End(); }
  DataWait(const DataWait&) = delete;
  DataWait& operator=(const DataWait&) = delete;
  void Begin() {
    CPreview::Instance().BeginDataWait(stream_);
    counted_ = true;
  }
  void End() {
    if (counted_) CPreview::Instance().EndDataWait(stream_);
    counted_ = false;
  }

 private:
  int stream_;
  bool counted_ = false;
};

// Holds a client address among the data-connection waits until the scope ends.
class AddressTurn {
 public:
  explicit AddressTurn(DataWaiter& waiter) : waiter_(waiter), held_(CDataConnect::Instance().Enter(waiter)) {}
  ~AddressTurn() {
    if (held_) CDataConnect::Instance().Leave(waiter_);
  }
  AddressTurn(const AddressTurn&) = delete;
  AddressTurn& operator=(const AddressTurn&) = delete;
  bool held() const { return held_; }

 private:
  DataWaiter& waiter_;
  bool held_;
};

// TCP and dial-up: the sink shares the session's data connection, or waits up to 4 s for a new
// one. The wait holds no stream lock, so the stream's sender, its other clients and the
// registrations of every other client address go on meanwhile.
void RegisterDataConnection(Request q, Verdict& verdict, uint16_t* portOut) {
  CPreview& registry = CPreview::Instance();
  q.port = CSessionManager::Instance().DataPort();
  int socket = 0;
  DataWait waiting(q.stream);
  {
    StreamGuard guard(registry.StreamLock(q.stream));
    if (!Admitted(q.stream, q.mode)) return;
    *portOut = q.port;
    const int slot = ShareConnection(q, verdict, &socket);
    if (slot >= 0) return Finish(q.stream, slot, socket, false);
    waiting.Begin();
  }
  // A start of this session on another stream may still be waiting for the connection that its
  // client makes once for all its streams. The waits of one address follow one another, each
  // held until its sink is registered, so this one looks again once it is its turn and shares
  // that connection instead of waiting for another one that never comes.
  DataWaiter waiter(q.address, q.session, q.stream, q.mode);
  AddressTurn turn(waiter);
  if (!turn.held()) return;
  {
    StreamGuard guard(registry.StreamLock(q.stream));
    const int slot = ShareConnection(q, verdict, &socket);
    if (slot >= 0) {
      waiting.End();
      return Finish(q.stream, slot, socket, false);
    }
  }
  CDataConnect& connections = CDataConnect::Instance();
  connections.Open(waiter);
  verdict.Post(1);  // the reply with the data port must reach the client before it can connect
  socket = connections.Accept(waiter, kDataConnectWaitMs);
  if (socket < 0) return;  // the client was told the preview was admitted; no sink exists
  SetDataOptions(socket);
  StreamGuard guard(registry.StreamLock(q.stream));
  waiting.End();
  int slot = 0;
  {
    SinkChange change(registry, q.stream);
    if (!connections.Ended(waiter))
      slot = registry.RegisterClient(q.session, q.stream, socket, q.mode, q.address, q.port);
  }
  Finish(q.stream, slot, socket, true);
}

}  // namespace

void* PreviewFunc(void* p) {
  auto* arg = static_cast<PREVIEW_START_ARG*>(p);
  Request q{arg->session, arg->stream, arg->mode, *arg->address, *arg->port};
  uint32_t* addressOut = arg->address;
  uint16_t* portOut = arg->port;
  Verdict verdict(arg);
  if (q.mode == NET_MODE_TCP || q.mode == NET_MODE_DIAL) {
    RegisterDataConnection(q, verdict, portOut);
    return nullptr;
  }

  CPreview& registry = CPreview::Instance();
  StreamGuard guard(registry.StreamLock(q.stream));
  if (!Admitted(q.stream, q.mode)) return nullptr;
  int socket = 0;
  bool fresh = false;  // a socket made for this sink alone
  int slot = 0;
  if (q.mode == NET_MODE_UDP) {
    verdict.Post(1);
    SinkChange change(registry, q.stream);
    if (!registry.HasExistClient(q.session, q.stream, q.mode, q.address, q.port, socket)) {
      socket = NewUdpSocket();
      if (socket < 0) return nullptr;
      fresh = true;
    }
    slot = registry.RegisterClient(q.session, q.stream, socket, q.mode, q.address, q.port);
  } else {
    SINKSTAT group{};
    if (GetChannelMCastClientNum(q.stream) == 0) {
      socket = NewMulticastSocket(registry.Ttl());
      if (socket < 0) return nullptr;
      fresh = true;
      q.address = registry.GroupAddress(q.stream);
      q.port = registry.GroupPort(q.stream);
    } else {
      if (!GetChannelMCastDesc(q.stream, &group)) return nullptr;
      socket = group.socket;
      q.address = group.address;
      q.port = group.port;
    }
    *addressOut = q.address;
    *portOut = q.port;
    verdict.Post(1);
    slot = registry.RegisterClient(q.session, q.stream, socket, q.mode, q.address, q.port);
  }
  Finish(q.stream, slot, socket, fresh);
  return nullptr;
}

}  // namespace hoxen
