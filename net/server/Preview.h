// The registry of media sinks: who receives which stream, over which socket.
//
// One record per stream, dumped byte for byte by the monitor, so its layout is fixed. Every
// change to a record holds that stream's lock, its sink lock and the registry lock; readers of
// one stream hold its stream lock, readers that look across streams (socket sharing) hold the
// registry lock. The counters take the registry lock, so the application may read them at any
// time. The media sender holds only a stream's sink lock while it serves one record of the
// stream, so no sink it sends to can be removed (and its socket closed and the number reused)
// meanwhile, and it never waits for a registration or an application callback. Lock order:
// stream lock, then sink lock, then registry lock (a thread that holds a stream's sink lock may
// take it again under the registry lock); application callbacks run after the sink and registry
// locks are released, still under the stream lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "ServerState.h"
#include "VX_ZORNSERVER.h"

namespace hoxen {

constexpr int kSinkSlots = 128;
constexpr int kMaxSharers = 16;
constexpr uint16_t kDefaultMaxUsers = 128;
constexpr uint16_t kMulticastBasePort = 9000;

#pragma pack(push, 1)
struct PREVSINK {
  uint32_t session;  // owning session; for a multicast sink the session of its first sharer
  int32_t socket;    // 0 = slot free
  uint16_t mode;     // NET_MODE_*
  uint8_t pad[2];
  uint32_t address;  // network byte order: the client's, or the group's
  uint16_t port;     // host byte order
  uint8_t active;    // 1 once the registration finished
  uint8_t resync;    // 1 after a failed send: no P-frame until the next I-frame
};
static_assert(offsetof(PREVSINK, session) == 0);
static_assert(offsetof(PREVSINK, socket) == 4);
static_assert(offsetof(PREVSINK, mode) == 8);
static_assert(offsetof(PREVSINK, pad) == 10);
static_assert(offsetof(PREVSINK, address) == 12);
static_assert(offsetof(PREVSINK, port) == 16);
static_assert(offsetof(PREVSINK, active) == 18);
static_assert(offsetof(PREVSINK, resync) == 19);
static_assert(sizeof(PREVSINK) == 20);

struct PREVSTREAM {
  uint8_t stream;
  uint8_t pad;
  int16_t regCount;      // registered sinks, plus one per further sharer of the multicast sink
  uint16_t maxUsers;     // default 128
  uint16_t sharerCount;  // multicast sharers
  uint32_t sharers[kMaxSharers];
  PREVSINK sinks[kSinkSlots];
};
static_assert(offsetof(PREVSTREAM, stream) == 0);
static_assert(offsetof(PREVSTREAM, pad) == 1);
static_assert(offsetof(PREVSTREAM, regCount) == 2);
static_assert(offsetof(PREVSTREAM, maxUsers) == 4);
static_assert(offsetof(PREVSTREAM, sharerCount) == 6);
static_assert(offsetof(PREVSTREAM, sharers) == 8);
static_assert(offsetof(PREVSTREAM, sinks) == 72);
static_assert(sizeof(PREVSTREAM) == 2632);
#pragma pack(pop)

// Holds a stream lock for a scope.
class StreamGuard {
 public:
  explicit StreamGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~StreamGuard() { pthread_mutex_unlock(m_); }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  pthread_mutex_t* m_;
};

class CPreview;

// Holds what a change to a stream's sinks needs besides the stream lock: the stream's sink lock,
// then the registry lock.
class SinkChange {
 public:
  SinkChange(CPreview& registry, int stream);
  SinkChange(const SinkChange&) = delete;
  SinkChange& operator=(const SinkChange&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> sinks_;
  std::lock_guard<std::recursive_mutex> registry_;
};

// One active sink as the media sender sees it.
struct SINKSTAT {
  uint32_t address;  // network order
  uint32_t mode;
  int32_t socket;
  uint16_t port;    // host order
  uint8_t* resync;  // the sink's resync byte in the registry
  int slot;         // the sink's slot in the stream's record
};

class CPreview {
 public:
  static CPreview& Instance();

  int SetServerStart(ServerStartCallBack cb);
  int SetServerStop(ServerStopCallBack cb);
  int SetMakeIFrame(CapIFrameCallBack cb);
  ServerStartCallBack StartCallback() const { return m_start.load(); }
  ServerStopCallBack StopCallback() const { return m_stop.load(); }
  CapIFrameCallBack MakeIFrameCallback() const { return m_makeIFrame.load(); }
  // Video-parameter callback read by the SetVParam request; nothing in the library sets it.
  using VParamCallBack = void (*)(int channel, int v1, int v2, int v3, int v4);
  VParamCallBack VParamCallback() const { return m_vparam.load(); }

  pthread_mutex_t* StreamLock(int stream) { return &m_streamLock[stream]; }
  std::recursive_mutex& SinkLock(int stream) { return m_sinkLock[stream]; }
  std::recursive_mutex& RegistryLock() { return m_registryLock; }

  // Registrations of the stream admitted and waiting for their data connection: they count as
  // users of the stream, and keep it from being stopped for want of sinks.
  void BeginDataWait(int stream) { ++m_dataWaits[stream]; }
  void EndDataWait(int stream) { --m_dataWaits[stream]; }
  int DataWaits(int stream) const { return m_dataWaits[stream].load(); }

  void SetTtl(uint8_t ttl) { m_ttl = ttl; }
  uint8_t Ttl() const { return m_ttl; }
  void SetGroup(int stream, uint32_t address, uint16_t port);
  uint32_t GroupAddress(int stream) const { return m_groupAddress[stream]; }
  uint16_t GroupPort(int stream) const { return static_cast<uint16_t>(m_groupPort[stream]); }

  int SetPreviewPort(int base);
  int GetPreviewPort();
  int SetMaxUser(uint32_t channel, int max);
  int SetMultiCastGroup(int stream, uint32_t address, uint16_t port);

  // Returns the slot index + 1 of the new sink, 0 when it could not be registered.
  int RegisterClient(uint32_t session, int stream, int socket, int mode, uint32_t address, uint16_t port);
  int ToggleSendAvFormat(int stream, int slotPlusOne);

  // The caller holds the stream's sink lock.
  int GetChannelStat(int stream, SINKSTAT* out, int n);
  int GetChannelPreviewNum(int stream) const;
  int GetChannelUDPPreviewNum(int stream) const;
  int GetChannelTCPPreviewNum(int stream) const;
  int GetChannelMCastPreviewNum(int stream) const;
  int GetChannelMCastDesc(int stream, SINKSTAT* out) const;
  int GetChannelPreviewRefCnt(int stream) const;
  uint32_t GetSequence(uint16_t stream, uint16_t port, uint32_t address);

  int ChooseClose(uint32_t session, int mode, uint32_t address, uint16_t port) const;
  int HasExistClient(uint32_t session, int stream, int mode, uint32_t address, uint16_t port, int& socket);
  // Removes the sink; *eventAddress receives the address to report to DisconnectEventCallBack.
  int DeRegisterClient(uint32_t session, int stream, int mode, uint32_t address, uint16_t port, long close,
                       uint32_t* eventAddress);
  int DisconnectClientbyChan(int stream, uint32_t address);
  int ResetChannel(int stream);
  int DeRegisterSession(uint32_t session, uint32_t peerAddress);

  const PREVSTREAM& Stream(int stream) const { return m_streams[stream]; }

  // Registration threads: started per preview start, joined when they end or at server stop.
  bool SpawnRegistration(void* (*body)(void*), void* arg);
  void JoinRegistrations();

 private:
  CPreview();
  int CountMode(int stream, uint16_t mode) const;
  int Users(int stream) const;
  // Clears the sinks of the stream that release(stream, sink) picks and then runs after(stream),
  // both under the registry lock; the cleared sinks' disconnects are reported once that lock is
  // released. The caller holds the stream's lock.
  template <class Release, class After>
  void TearDownSinks(int stream, Release release, After after);

  std::atomic<ServerStartCallBack> m_start{nullptr};
  std::atomic<ServerStopCallBack> m_stop{nullptr};
  std::atomic<CapIFrameCallBack> m_makeIFrame{nullptr};
  std::atomic<VParamCallBack> m_vparam{nullptr};
  pthread_mutex_t m_streamLock[kStreams];
  std::recursive_mutex m_sinkLock[kStreams];
  mutable std::recursive_mutex m_registryLock;
  std::atomic<int> m_dataWaits[kStreams] = {};
  std::atomic<uint8_t> m_ttl{1};
  uint32_t m_groupAddress[kStreams];
  int32_t m_groupPort[kStreams];
  PREVSTREAM m_streams[kStreams];
  uint32_t m_sequence[kStreams][kSinkSlots];
  int m_portBase = 5050;
  int m_portStep = 0;
  std::mutex m_portLock;

  struct RegThread {
    pthread_t id;
    std::atomic<bool> done{false};
  };
  std::mutex m_regLock;
  std::list<RegThread> m_regs;
};

// Reports a dropped preview or an ended session to the application.
void ReportDisconnect(int channel, uint32_t address);

}  // namespace hoxen
