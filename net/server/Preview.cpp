/*
 * Keeps the registry of preview sinks, the places each stream's frames are sent to. A registration
 * claims a slot, ToggleSendAvFormat makes it active, and removal clears it again, for one client,
 * a whole stream or a whole session. Multicast receivers of a stream share one sink and are
 * counted as sharers, so that sink lives until the last of them leaves. Locks go in the order
 * stream, sinks, registry, and the disconnect events of a teardown are sent after the last two are
 * released. Helper threads that finish registrations are started and joined at the end.
 */
#include "Preview.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <vector>

#include "AppCallback.h"
#include "DataConnect.h"
#include "Monitor.h"
#include "NetUtil.h"
#include "NetWire.h"
#include "PreviewCtrl.h"
#include "Queue.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

// Socket 0 marks a free slot, so clearing a sink with memset also frees it.
bool InUse(const PREVSINK& s) { return s.socket != 0; }
// A registered sink is not active until ToggleSendAvFormat sets its flag; the preview counts and
// GetChannelStat leave it out until then.
bool Active(const PREVSINK& s) { return s.socket != 0 && s.address != 0 && s.active != 0; }

}  // namespace

// Held by the code here that fills, alters or clears a sink. It covers both locks, so the counting
// functions can read under the registry lock alone.
SinkChange::SinkChange(CPreview& registry, int stream)
    : sinks_(registry.SinkLock(stream)), registry_(registry.RegistryLock()) {}

// Channel -1 stands for the end of a whole session. The address text is a temporary that lives
// only for the duration of the call.
void ReportDisconnect(int channel, uint32_t address) {
  DisconnectEventCallBack cb = CSessionManager::Instance().DisconnectCallback();
  if (cb) CallApp(cb, channel, IpText(address).c_str());
}

CPreview& CPreview::Instance() {
  static CPreview* instance = new CPreview();  // lives until the process ends
  return *instance;
}

// The streams start with the same group address and differ by port: stream 3 gets
// kMulticastBasePort + 3.
CPreview::CPreview() {
  const uint32_t group = inet_addr("234.0.0.0");
  for (int s = 0; s < kStreams; ++s) {
    pthread_mutex_init(&m_streamLock[s], nullptr);
    m_groupAddress[s] = group;
    m_groupPort[s] = kMulticastBasePort + s;
    memset(&m_streams[s], 0, sizeof m_streams[s]);
    m_streams[s].stream = static_cast<uint8_t>(s);
    m_streams[s].maxUsers = kDefaultMaxUsers;
  }
  memset(m_sequence, 0, sizeof m_sequence);
}

int CPreview::SetServerStart(ServerStartCallBack cb) {
  m_start = cb;
  return 1;
}
int CPreview::SetServerStop(ServerStopCallBack cb) {
  m_stop = cb;
  return 1;
}
int CPreview::SetMakeIFrame(CapIFrameCallBack cb) {
  m_makeIFrame = cb;
  return 1;
}

void CPreview::SetGroup(int stream, uint32_t address, uint16_t port) {
  m_groupAddress[stream] = address;
  m_groupPort[stream] = port;
}

// Changing the base does not restart the cycle: with the step at 4, a new base of 7000 gives 7014
// next.
int CPreview::SetPreviewPort(int base) {
  std::lock_guard<std::mutex> lock(m_portLock);
  m_portBase = base;
  return 1;
}

// Successive calls give base + 10, base + 12, ... base + 908 and then start again.
int CPreview::GetPreviewPort() {
  std::lock_guard<std::mutex> lock(m_portLock);
  const int k = m_portStep;
  // The step runs over the even numbers 0 to 898; 898 + 2 is above 899 and wraps to 0.
  m_portStep = k + 2 > 899 ? 0 : k + 2;
  // The limit of 65525 leaves room for the added 10 below the highest port, 65535. With base
  // 65000, step 524 gives 65534, while step 526 would pass the limit and gives 526 + 5060 = 5586
  // instead.
  return m_portBase + k <= 65525 ? m_portBase + k + 10 : k + 5060;
}

// Sets the limit for both the main and the sub stream of the channel. The value is not cut to
// kSinkSlots here, which is why the loops over sinks test both bounds.
int CPreview::SetMaxUser(uint32_t channel, int max) {
  if (channel >= kStreams || max < 0) return 0;
  for (int sub = 0; sub < 2; ++sub) {
    const int stream = StreamOf(static_cast<int>(channel), sub != 0);
    if (!ValidStream(stream)) continue;
    StreamGuard guard(StreamLock(stream));
    std::lock_guard<std::recursive_mutex> reg(m_registryLock);
    m_streams[stream].maxUsers = static_cast<uint16_t>(max);
  }
  return 1;
}

// Redirects the group sink that is already registered; the stored defaults that SetGroup changes
// are left alone. It returns 1 even if there is no group sink.
int CPreview::SetMultiCastGroup(int stream, uint32_t address, uint16_t port) {
  if (!ValidStream(stream)) return 0;
  StreamGuard guard(StreamLock(stream));
  SinkChange change(*this, stream);
  PREVSTREAM& ps = m_streams[stream];
  for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
    PREVSINK& s = ps.sinks[i];
    if (InUse(s) && s.address != 0 && s.mode == NET_MODE_MULTICAST) {
      s.address = address;
      s.port = port;
      // A stream has one group sink for all its multicast receivers, so the first match is enough.
      break;
    }
  }
  return 1;
}

// Returns the slot number plus one, the form ToggleSendAvFormat expects, so that 0 can mean
// failure: slot 0 is returned as 1.
int CPreview::RegisterClient(uint32_t session, int stream, int socket, int mode, uint32_t address,
                             uint16_t port) {
  if (session == 0 || !ValidStream(stream)) return 0;
  SinkChange change(*this, stream);
  PREVSTREAM& ps = m_streams[stream];
  const int slots = ps.maxUsers < kSinkSlots ? ps.maxUsers : kSinkSlots;
  int slot = -1;
  // With sharers present, a multicast client joins the existing sink. The socket, address and port
  // passed in are then not stored, so that socket remains the caller's concern.
  const bool joinGroup = mode == NET_MODE_MULTICAST && ps.sharerCount > 0;
  for (int i = 0; i < slots && slot < 0; ++i) {
    const PREVSINK& s = ps.sinks[i];
    if (joinGroup ? (InUse(s) && s.mode == NET_MODE_MULTICAST) : !InUse(s)) slot = i;
  }
  if (slot < 0) return 0;
  if (mode == NET_MODE_MULTICAST) {
    int entry = -1;
    for (int k = 0; k < kMaxSharers && entry < 0; ++k)
      if (ps.sharers[k] == 0) entry = k;
    // A full sharer table is found before anything has been changed, so the refusal leaves no
    // half-made registration.
    if (entry < 0) return 0;
    ps.sharers[entry] = session;
    ++ps.sharerCount;
  }
  if (!joinGroup) {
    PREVSINK& s = ps.sinks[slot];
    // Clearing also leaves the active flag at 0, so the sink does not count as active yet.
    // Sequence numbers and losses restart below so that nothing carries over from the slot's
    // former owner.
    memset(&s, 0, sizeof s);
    s.session = session;
    s.socket = socket;
    s.mode = static_cast<uint16_t>(mode);
    s.address = address;
    s.port = port;
    m_sequence[stream][slot] = 0;
    ClearSinkDrops(stream, slot);
  }
  // Counts registrations, not sinks: each multicast sharer adds one.
  ++ps.regCount;
  return slot + 1;
}

int CPreview::ToggleSendAvFormat(int stream, int slotPlusOne) {
  if (!ValidStream(stream) || slotPlusOne < 1 || slotPlusOne > kSinkSlots) return 0;
  SinkChange change(*this, stream);
  PREVSINK& s = m_streams[stream].sinks[slotPlusOne - 1];
  if (!InUse(s)) return 0;
  s.active = 1;
  return 1;
}

// Writes up to kSinkSlots entries whatever n says, so out must have room for that many. Each entry
// points at the resync flag inside the registry, and no lock is taken here: the caller must keep
// the sinks from changing while it uses the result.
int CPreview::GetChannelStat(int stream, SINKSTAT* out, int /*n*/) {
  if (!ValidStream(stream)) return -1;
  int count = 0;
  for (int i = 0; i < kSinkSlots; ++i) {
    PREVSINK& s = m_streams[stream].sinks[i];
    if (!Active(s)) continue;
    out[count++] = SINKSTAT{s.address, s.mode, s.socket, s.port, &s.resync, i};
  }
  return count;
}

int CPreview::CountMode(int stream, uint16_t mode) const {
  if (!ValidStream(stream)) return -1;
  std::lock_guard<std::recursive_mutex> reg(m_registryLock);
  const PREVSTREAM& ps = m_streams[stream];
  int n = 0;
  for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i)
    if (Active(ps.sinks[i]) && ps.sinks[i].mode == mode) ++n;
  return n;
}

// Counts receivers rather than sinks: two TCP sinks and a group with three sharers give 5, where
// CountMode would count the group as 1.
int CPreview::GetChannelPreviewNum(int stream) const {
  if (!ValidStream(stream)) return -1;
  std::lock_guard<std::recursive_mutex> reg(m_registryLock);
  const PREVSTREAM& ps = m_streams[stream];
  int n = 0;
  for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
    const PREVSINK& s = ps.sinks[i];
    if (Active(s)) n += s.mode == NET_MODE_MULTICAST ? ps.sharerCount : 1;
  }
  return n;
}

int CPreview::GetChannelUDPPreviewNum(int stream) const { return CountMode(stream, NET_MODE_UDP); }
int CPreview::GetChannelTCPPreviewNum(int stream) const { return CountMode(stream, NET_MODE_TCP); }

int CPreview::GetChannelMCastPreviewNum(int stream) const {
  if (!ValidStream(stream)) return -1;
  std::lock_guard<std::recursive_mutex> reg(m_registryLock);
  // CountMode takes the registry lock again on this thread, which works because that mutex is
  // recursive.
  return CountMode(stream, NET_MODE_MULTICAST) > 0 ? m_streams[stream].sharerCount : 0;
}

// Returns 0 and leaves out untouched when there is no active group sink. The resync pointer is
// null in the copy, so the flag cannot be changed through it.
int CPreview::GetChannelMCastDesc(int stream, SINKSTAT* out) const {
  if (!ValidStream(stream)) return 0;
  std::lock_guard<std::recursive_mutex> reg(m_registryLock);
  const PREVSTREAM& ps = m_streams[stream];
  for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
    const PREVSINK& s = ps.sinks[i];
    if (Active(s) && s.mode == NET_MODE_MULTICAST) {
      *out = SINKSTAT{s.address, s.mode, s.socket, s.port, nullptr, i};
      return 1;
    }
  }
  return 0;
}

// Includes registrations whose sink is not active yet, unlike the preview counts above.
int CPreview::GetChannelPreviewRefCnt(int stream) const {
  if (!ValidStream(stream)) return -1;
  std::lock_guard<std::recursive_mutex> reg(m_registryLock);
  return m_streams[stream].regCount;
}

int CPreview::Users(int stream) const {
  const PREVSTREAM& ps = m_streams[stream];
  // Turns registrations into sinks by replacing all sharers with one group sink: two UDP clients
  // and three sharers give 5 - 3 + 1 = 3.
  return ps.regCount - ps.sharerCount + (ps.sharerCount > 0 ? 1 : 0);
}

// The number is raised after it is read, so a new sink starts with 0. An unknown destination also
// yields 0, without advancing a counter.
uint32_t CPreview::GetSequence(uint16_t stream, uint16_t port, uint32_t address) {
  if (stream >= kStreams) return 0;
  const PREVSTREAM& ps = m_streams[stream];
  for (int i = 0; i < kSinkSlots; ++i)
    if (ps.sinks[i].address == address && ps.sinks[i].port == port) return m_sequence[stream][i]++;
  return 0;
}

// Tells whether a socket may be closed with this sink, since a session can use one socket for
// several streams. The sink being removed is still in the registry and counts itself: one match
// means last user, two means another stream needs the socket. UDP sinks match whatever their port.
// No lock is taken, so the caller must hold the registry lock.
int CPreview::ChooseClose(uint32_t session, int mode, uint32_t address, uint16_t port) const {
  if (session == 0) return 0;
  int count = 0;
  for (const PREVSTREAM& ps : m_streams) {
    for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
      const PREVSINK& s = ps.sinks[i];
      if (s.address == address && s.session == session && s.mode == mode &&
          (mode == NET_MODE_UDP || s.port == port))
        ++count;
    }
  }
  return count <= 1 ? 1 : 0;
}

// Ends the session's earlier preview of this stream, then looks for a socket it already uses in
// the same mode on another stream. Returns 1 with that socket, or 0 with socket set to 0.
int CPreview::HasExistClient(uint32_t session, int stream, int mode, uint32_t address, uint16_t port,
                             int& socket) {
  socket = 0;
  SinkChange change(*this, stream);
  const PREVSTREAM& own = m_streams[stream];
  for (int i = 0; i < own.maxUsers && i < kSinkSlots; ++i) {
    const PREVSINK& s = own.sinks[i];
    if (InUse(s) && s.address == address && s.session == session) {
      // Called with the sinks and registry already locked by this thread. The search stops
      // afterwards because the sink it looked at may have been cleared.
      StopPreview(session, stream, mode, address, port);
      break;
    }
  }
  // The other streams are only read, so the registry lock is enough and their sink locks are not
  // taken.
  for (int other = 0; other < kStreams; ++other) {
    if (other == stream) continue;
    const PREVSTREAM& ps = m_streams[other];
    for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
      const PREVSINK& s = ps.sinks[i];
      if (InUse(s) && s.address == address && s.session == session && s.mode == mode) {
        socket = s.socket;
        return 1;
      }
    }
  }
  return 0;
}

// Removes one registration and sets eventAddress only when it returns 1. The port is not compared.
// For a group, close is ignored, because its socket depends on the remaining sharers.
int CPreview::DeRegisterClient(uint32_t session, int stream, int mode, uint32_t address, uint16_t /*port*/,
                               long close, uint32_t* eventAddress) {
  if (session == 0 || !ValidStream(stream)) return 0;
  SinkChange change(*this, stream);
  PREVSTREAM& ps = m_streams[stream];
  const int slots = ps.maxUsers < kSinkSlots ? ps.maxUsers : kSinkSlots;
  if (mode != NET_MODE_MULTICAST) {
    for (int i = 0; i < slots; ++i) {
      PREVSINK& s = ps.sinks[i];
      if (!InUse(s) || s.address != address || s.session != session || s.mode != mode) continue;
      // Closing and clearing both happen under the locks, so a reader holding one of them never
      // finds the number of a closed descriptor in the sink.
      if (close == 1 && s.socket > 0) CloseSocket(s.socket);
      *eventAddress = s.address;
      memset(&s, 0, sizeof s);
      if (ps.regCount > 0) --ps.regCount;
      return 1;
    }
    return 0;
  }
  for (int i = 0; i < slots; ++i) {
    PREVSINK& s = ps.sinks[i];
    if (!InUse(s) || s.mode != NET_MODE_MULTICAST) continue;
    if (ps.sharerCount == 0) return 0;
    // Only a session that joined the group may leave it: another session's request must not
    // take a receiver's place or close the group's socket under it.
    int entry = -1;
    for (int k = 0; k < kMaxSharers && entry < 0; ++k)
      if (ps.sharers[k] == session) entry = k;
    if (entry < 0) return 0;
    ps.sharers[entry] = 0;
    *eventAddress = s.address;
    --ps.sharerCount;
    if (ps.regCount > 0) --ps.regCount;
    // With three sharers, the first two departures only lower the counts; the third closes the
    // socket and frees the slot.
    if (ps.sharerCount == 0) {
      if (s.socket > 0) CloseSocket(s.socket);
      memset(&s, 0, sizeof s);
    }
    return 1;
  }
  return 0;
}

int CPreview::DisconnectClientbyChan(int stream, uint32_t address) {
  if (!ValidStream(stream)) return 0;
  StreamGuard guard(StreamLock(stream));
  // Works from a copy so that the registry lock can be released before StopPreview, and its
  // arguments stay valid when the sink is cleared. The stream lock is held throughout. The result
  // is 1 even if no sink has the address.
  PREVSINK found{};
  {
    std::lock_guard<std::recursive_mutex> reg(m_registryLock);
    const PREVSTREAM& ps = m_streams[stream];
    for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
      if (InUse(ps.sinks[i]) && ps.sinks[i].address == address) {
        found = ps.sinks[i];
        break;
      }
    }
  }
  if (InUse(found)) StopPreview(found.session, stream, found.mode, found.address, found.port);
  return 1;
}

// Common walk for the teardowns. For each used sink, release adjusts counts and sockets and
// returns true if the sink shall be cleared; after then runs once under the same locks.
template <class Release, class After>
void CPreview::TearDownSinks(int stream, Release release, After after) {
  // Addresses are saved before the sinks are cleared, so the application can be told once
  // SinkChange has released its locks. The caller's stream lock is still held during those calls.
  uint32_t events[kSinkSlots];
  int eventCount = 0;
  {
    SinkChange change(*this, stream);
    PREVSTREAM& ps = m_streams[stream];
    for (int i = 0; i < ps.maxUsers && i < kSinkSlots; ++i) {
      PREVSINK& s = ps.sinks[i];
      if (!InUse(s) || !release(ps, s)) continue;
      events[eventCount++] = s.address;
      memset(&s, 0, sizeof s);
    }
    after(ps);
  }
  // Two streams belong to a channel, so stream 5 is reported as channel 2.
  for (int e = 0; e < eventCount; ++e) ReportDisconnect(stream / 2, events[e]);
}

int CPreview::ResetChannel(int stream) {
  if (!ValidStream(stream)) return 0;
  StreamGuard guard(StreamLock(stream));
  TearDownSinks(
      stream,
      [this](PREVSTREAM&, PREVSINK& s) {
        // ChooseClose has to run before the sink is cleared, as it counts this sink too. A socket
        // the session still uses on another stream stays open.
        if (ChooseClose(s.session, s.mode, s.address, s.port) == 1 && s.socket > 0) CloseSocket(s.socket);
        return true;
      },
      [](PREVSTREAM& ps) {
        // All sinks within the limit are removed, so the totals are zeroed at once instead of
        // being lowered per sink.
        ps.regCount = 0;
        ps.sharerCount = 0;
        memset(ps.sharers, 0, sizeof ps.sharers);
      });
  // The application is told to stop before the queue is destroyed.
  if (ServerStopCallBack stop = StopCallback()) CallApp(stop, stream);
  g_nChannelOpen[stream] = CHANOPEN_IDLE;
  QueueDestroy(stream);
  return 1;
}

int CPreview::DeRegisterSession(uint32_t session, uint32_t peerAddress) {
  // A registration of the session still waiting for its data connection gives up and registers
  // nothing: this walk may already have passed its stream. Its client was told the preview
  // started, so its end is reported as a sink's would be.
  for (int stream : CDataConnect::Instance().EndSession(session)) ReportDisconnect(stream / 2, peerAddress);
  // Sockets are gathered without duplicates and closed after all streams have been walked. A
  // session may use one socket on several streams, and a second close could hit a descriptor that
  // another thread has just been given.
  std::vector<int> toClose;
  auto listSocket = [&toClose](int fd) {
    for (int f : toClose)
      if (f == fd) return;
    toClose.push_back(fd);
  };
  for (int stream = 0; stream < kStreams; ++stream) {
    StreamGuard guard(StreamLock(stream));
    TearDownSinks(
        stream,
        [&](PREVSTREAM& ps, PREVSINK& s) {
          if (s.mode == NET_MODE_MULTICAST && ps.sharerCount > 0) {
            // A group sink is shared: it goes only with its last sharer.
            for (uint32_t& sharer : ps.sharers) {
              // The loop does not stop at a match: a session that joined twice holds two entries
              // and has to leave with both.
              if (sharer != session) continue;
              sharer = 0;
              if (ps.sharerCount > 0) --ps.sharerCount;
              if (ps.regCount > 0) --ps.regCount;
            }
            if (ps.sharerCount != 0) return false;
          } else if (s.session == session) {
            if (ps.regCount > 0) --ps.regCount;
          } else {
            return false;
          }
          if (s.socket > 0) listSocket(s.socket);
          return true;
        },
        [](PREVSTREAM&) {});
  }
  {
    std::lock_guard<std::recursive_mutex> reg(m_registryLock);
    for (int fd : toClose) CloseSocket(fd);
  }
  // Sent once for the session itself, after the events of its previews and even if it had none.
  ReportDisconnect(-1, peerAddress);
  return 1;
}

namespace {
// Start data for one thread, allocated on the heap because it must outlive the call that creates
// the thread. The done pointer leads into the thread's entry in m_regs, so entries must not move
// while their thread runs.
struct RegStart {
  void* (*body)(void*);
  void* arg;
  std::atomic<bool>* done;
};

void* RegTrampoline(void* p) {
  RegStart start = *static_cast<RegStart*>(p);
  delete static_cast<RegStart*>(p);
  start.body(start.arg);
  // Set as the last step, so joining a thread marked done waits for no more than its exit.
  start.done->store(true);
  return nullptr;
}
}  // namespace

// Joins the threads that have finished before it starts another, so ended ones do not pile up. On
// false the body has not run, and arg still belongs to the caller.
bool CPreview::SpawnRegistration(void* (*body)(void*), void* arg) {
  std::lock_guard<std::mutex> lock(m_regLock);
  for (auto it = m_regs.begin(); it != m_regs.end();) {
    if (it->done.load()) {
      pthread_join(it->id, nullptr);
      it = m_regs.erase(it);
    } else {
      ++it;
    }
  }
  // The entry must exist first, since the thread needs the address of its flag and pthread_create
  // stores the id there. A failed start takes it out again.
  m_regs.emplace_back();
  RegThread& t = m_regs.back();
  auto* start = new (std::nothrow) RegStart{body, arg, &t.done};
  if (!start || pthread_create(&t.id, nullptr, RegTrampoline, start) != 0) {
    delete start;
    m_regs.pop_back();
    return false;
  }
  return true;
}

// Waits for running threads as well as finished ones, with m_regLock held. A registration body
// must therefore not call SpawnRegistration, or both sides would wait for each other.
void CPreview::JoinRegistrations() {
  std::lock_guard<std::mutex> lock(m_regLock);
  for (RegThread& t : m_regs) pthread_join(t.id, nullptr);
  m_regs.clear();
}

}  // namespace hoxen
