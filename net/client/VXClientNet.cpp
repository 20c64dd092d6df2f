// The exported functions of libqueltan, its monitor registration and its debug callback.
#include "VXClientNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "NetDebug.h"
#include "VXClientNetCommon.h"
#include "VXPreview.h"
#include "VXReceive.h"
#include "pelmor.h"
#include "strell.h"

using namespace queltan;

namespace {

constexpr int kSdkVersion = 0x02090519;
constexpr size_t kCredentialMax = netwire::kCredentialLen;
constexpr uint32_t kUdpRecvBuf = 65536;
// Binding a UDP receive port tries this many ports before it gives up.
constexpr int kUdpBindTries = 32768;
constexpr int kRecordWidth = 352, kRecordHeight = 288, kRecordFrameRate = 25;

// Each value must equal the index under which kFuncNames registers the name of the same export,
// because Call reports by this number alone. Indexes 25 to 28 are named in the table but belong to
// internal steps, not to exports, so they are left free here.
enum MonIndex : uint32_t {
  MON_START = 0,
  MON_STOP = 1,
  MON_GET_STATE = 2,
  MON_STOP_CAPTURE = 3,
  MON_START_CAPTURE = 4,
  MON_START_CAPTURE_FILE = 5,
  MON_GET_SERVER_CHAN_NUM = 6,
  MON_COMMAND_TO_SERVER = 7,
  MON_COMMAND_TO_SERVER_HANDLE = 8,
  MON_MIX_AUDIO_START = 9,
  MON_MIX_AUDIO_STOP = 10,
  MON_SHUT = 11,
  MON_SET_BUFFER_SIZE = 12,
  MON_SET_NET_PORT = 13,
  MON_SET_TIMEOUT = 14,
  MON_GET_SDK_VERSION = 15,
  MON_SET_DELAY_BUFFER_SIZE = 16,
  MON_AUDIO_START = 17,
  MON_AUDIO_STOP = 18,
  MON_AUDIO_VOLUME = 19,
  MON_BEGIN_MIX = 20,
  MON_STOP_MIX = 21,
  MON_SET_MULTICAST = 22,
  MON_CLEAN_BUFFER = 23,
  MON_SET_TTL = 24,
  MON_CONNECT_SERVER = 29,
  MON_DISCONNECT_SERVER = 30,
};

struct FuncName {
  uint32_t index;
  const char* name;
};
constexpr FuncName kFuncNames[] = {
    {0, "Net_ClientStart"},
    {1, "Net_ClientStop"},
    {2, "Net_ClientGetState"},
    {3, "Net_ClientStopCapture"},
    {4, "Net_ClientStartCapture"},
    {5, "Net_ClientStartCaptureFile"},
    {6, "Net_ClientGetServerChanNum"},
    {7, "Net_ClientCommandtoServer"},
    {8, "Net_ClientCommandtoServer_Handle"},
    {9, "Net_ClientMixAudioStart"},
    {10, "Net_ClientMixAudioStop"},
    {11, "Net_ClientShut"},
    {12, "Net_ClientSetBufferSize"},
    {13, "Net_ClientSetNetPort"},
    {14, "Net_ClientSetTimeout"},
    {15, "Net_ClientGetSdkVersion"},
    {16, "Net_ClientSetDelayBufferSize"},
    {17, "Net_ClientAudioStart"},
    {18, "Net_ClientAudioStop"},
    {19, "Net_ClientAudioVolume"},
    {20, "Net_ClientBeginMix"},
    {21, "Net_ClientStopMix"},
    {22, "Net_ClientSetMulticast"},
    {23, "Net_ClientCleanBuffer"},
    {24, "Net_ClientSetTTL"},
    {25, "WriteToReceiveBuf"},
    {26, "pthread_join"},
    {27, "MemoryAllocate"},
    {28, "CreateThread"},
    {29, "Net_ClientConnectServer"},
    {30, "Net_ClientDisconnectServer"},
};

// Created by Net_ClientStartup and joined by Net_ClientCleanup; the handle is meaningful only
// between those two calls.
pthread_t g_hClearThread;
std::mutex g_startLock;  // choosing preview and receiver slots

// The call report of one export: entry on construction, outcome through the result helpers.
class Call {
 public:
  // Reports code 0 on entry. One of the helpers below must then report the outcome exactly once: 1
  // for success, 2 for a refusal, 3 for a failure.
  explicit Call(uint32_t index) : index_(index) { MonitorReport(index_, 0); }
  int Ok(int value = 0) {
    MonitorReport(index_, 1);
    return value;
  }
  // An err of 0 leaves the last error number as it is, for callers that have no code of their own
  // to set.
  int Refused(int err) {
    if (err) SetError(err);
    MonitorReport(index_, 2);
    return -1;
  }
  int Failed(int err) {
    if (err) SetError(err);
    MonitorReport(index_, 3);
    return -1;
  }
  // The player's result passed through: 0 success.
  int Result(int r) {
    MonitorReport(index_, r == 0 ? 1 : 3);
    return r;
  }

 private:
  uint32_t index_;
};

// Only tag 1 counts as started. Net_ClientCleanup moves the tag to 2 before it tears anything
// down, so exports that test this are turned away during the whole teardown.
bool Started() { return g_nClearTag == 1; }
bool ValidHandle(int handle) { return handle >= 0 && handle < kSlots; }

// The preview of a slot, as the exports see it (slot lock held): gone once its removal began.
CPreview* PreviewOf(int handle) {
  CPreview* p = g_PreviewArray[handle];
  return p && !p->m_removing ? p : nullptr;
}

// Tells whether a preview other than the one in slot except is fed by this receiver. It takes the
// slot locks one after another, so the caller must not hold any of them: these mutexes are not
// recursive. A preview whose removal has begun no longer counts as a user.
bool ReceiverShared(int receiver, int except) {
  for (int i = 0; i < kSlots; ++i) {
    if (i == except) continue;
    std::lock_guard<std::mutex> l(g_Critchannel[i]);
    CPreview* q = PreviewOf(i);
    if (q && q->m_receiverSlot == receiver) return true;
  }
  return false;
}

// Tells the receiver of a slot to stop, if the slot holds one.
void StopReceiver(int slot) {
  // The lock spans both the read of the pointer and the write to m_stop, so the slot cannot be
  // changed in between by code that takes the same lock.
  std::lock_guard<std::mutex> l(g_ReceiveLock);
  if (CReceive* r = g_ReceiveArray[slot]) r->m_stop = 1;
}

// Waits until the housekeeping thread emptied the slot of the preview that was there when
// removals was noted. A thread inside a callback does not wait: the removal may need it to
// return first.
void WaitRemoved(int handle, uint32_t removals) {
  if (InCallback()) return;
  WaitSlotEmptied(handle, removals);
}

// Compares the removal count and not the slot pointer, since a new receiver could fill the slot
// between two polls and look like the old one. The wait also ends when the tag leaves 1 to 3, so
// it cannot outlast the library's running and closing phases.
void WaitReceiverRemoved(int slot, uint32_t removals) {
  if (InCallback()) return;
  while (g_ReceiverRemovals[slot] == removals && g_nClearTag >= 1 && g_nClearTag <= 3) SleepMs(100);
}

void SetFunction() {
  for (const FuncName& f : kFuncNames) pelmor_SetFuncName(g_TestHandle, f.index, f.name);
}

// Answers a monitor query. The first four input bytes are required: byte 2 is a slot index and
// byte 3 the command. The returned length is set to 0 first, so a request dropped by one of the
// checks reads as having no answer.
void db_callback(DebugInfo* info) {
  using namespace netwire;
  if (!info) return;
  info->dwRetNum = 0;
  if (info->dwInLen <= 3) return;
  const auto* word = reinterpret_cast<const uint8_t*>(info->pcInBuf);
  const int index = word[2];
  const uint8_t command = word[3];
  if (index >= kSlots) return;
  // Commands below 128 need room for an answer and are dropped without it; those from 128 up go on
  // even when the output length is 0.
  if (command < 128 && info->dwOutLen == 0) return;
  uint32_t fluency[kSlots][2];
  uint32_t passes[kSlots];
  uint32_t losses[kSlots][3];  // skipped, refused by the ring, refused by the player
  // The counters are copied into plain arrays so that each answer is one contiguous block of
  // 32-bit values. No lock is held, so values of different slots may come from slightly different
  // moments.
  for (int i = 0; i < kSlots; ++i) {
    fluency[i][0] = g_DataFluency[i][0];
    fluency[i][1] = g_DataFluency[i][1];
    passes[i] = g_dwThreadIndex[i];
    losses[i][0] = g_PreviewLosses[i].skipped;
    losses[i][1] = g_PreviewLosses[i].ring;
    losses[i][2] = g_PreviewLosses[i].player;
  }
  // For the commands that answer for several slots, index names the last slot wanted. Index 3
  // gives 4 slots: 32 bytes of fluency, 16 bytes of passes or 48 bytes of losses.
  const uint32_t upTo = static_cast<uint32_t>(index) + 1;
  switch (command) {
    case DBG_GET_FLUENCY:
      AnswerDebug(info, fluency[index], sizeof fluency[index]);
      break;
    case DBG_GET_FLUENCY_ALL:
      AnswerDebug(info, fluency, sizeof fluency[0] * upTo);
      break;
    case DBG_GET_THREADINDEX:
      AnswerDebug(info, &passes[index], sizeof passes[index]);
      break;
    case DBG_GET_THREADINDEX_ALL:
      AnswerDebug(info, passes, sizeof passes[0] * upTo);
      break;
    case DBG_GET_DROPS:
      AnswerDebug(info, losses[index], sizeof losses[index]);
      break;
    case DBG_GET_DROPS_ALL:
      AnswerDebug(info, losses, sizeof losses[0] * upTo);
      break;
    case DBG_RESET_FLUENCY:
      g_DataFluency[index][0] = 0;
      g_DataFluency[index][1] = 0;
      break;
    case DBG_RESET_FLUENCY_ALL:
      for (auto& f : g_DataFluency) f[0] = f[1] = 0;
      break;
    default:
      break;
  }
}

// Runs fn on the preview of handle under its slot lock, with the common checks.
template <typename Fn>
int WithPreview(uint32_t index, int handle, Fn fn) {
  // The call is created before the checks so that refusals are reported too. fn must finish the
  // report through it, and since fn runs with the slot lock held, it must neither take that lock
  // again nor wait for the slot to be emptied.
  Call call(index);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ValidHandle(handle)) return call.Refused(NET_ERR_PARAM);
  std::lock_guard<std::mutex> l(g_Critchannel[handle]);
  CPreview* p = PreviewOf(handle);
  if (!p) return call.Refused(NET_ERR_STATE);
  return fn(call, p);
}

// Binds the UDP receive socket of receiver slot r: its port, or -1.
int BindUdp(CReceive* r, int slot) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  // The receiver gets the descriptor before anything else can fail, so the error returns below
  // leave it there and do not close it here.
  r->m_socket = fd;
  for (int attempt = 0; attempt < kUdpBindTries; ++attempt) {
    // The first try is the slot's own port, later ones start far above it and go up in steps of 2.
    // With base port 6000 and slot 2 the tries are 6014, then 6270, 6272 and so on. As 32768 steps
    // of 2 span 65536, the search can reach every port of the same parity.
    const int k = attempt == 0 ? 0 : 127 + attempt;
    const uint16_t port = static_cast<uint16_t>(g_wClientPort + 10 + 2 * (slot + k));
    // The search wraps past 65535; port 0 would bind some free port, not the one named.
    if (port == 0) continue;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) continue;
    int on = 1;
    // A port counts as found only when the socket also has its receive buffer size and is
    // non-blocking; a failure here ends the search at once, because another port would not help.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpRecvBuf, sizeof kUdpRecvBuf) != 0 ||
        ioctl(fd, FIONBIO, &on) != 0)
      return -1;
    return port;
  }
  return -1;
}

}  // namespace

extern "C" {

// Brings the library from tag 0 to tag 1. The connection table and the cleared slots come before
// the housekeeping thread, so that thread never meets leftovers of an earlier run. A second call
// without a cleanup between is refused.
QUELTAN_API int Net_ClientStartup(int width, int height, ClientMessageCallBack callback) {
  if (g_nClearTag != 0) {
    SetError(NET_ERR_STATE);
    return -1;
  }
  if (!AllocateConnections()) {
    SetError(NET_ERR_MEMORY);
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    g_PreviewArray[i] = nullptr;
    g_ReceiveArray[i] = nullptr;
    g_HandleState[i] = 0;
    g_SlotWriters[i] = 0;
  }
  if (pthread_create(&g_hClearThread, nullptr, ClearThread, nullptr) != 0) {
    // Only the connection table has to be undone at this point: the player and the monitor are not
    // set up yet, and the tag is still 0, so startup can be tried again.
    FreeConnections();
    SetError(NET_ERR_THREAD);
    return -1;
  }
  g_pMessageCallBack = callback;
  Strell_Init(width, height, g_usingsdl);
  for (auto& f : g_DataFluency) f[0] = f[1] = 0;
  for (PreviewLosses& l : g_PreviewLosses) l.Clear();
  // Net_ClientCleanup puts the handle back to PELMOR_FAIL, so each new startup registers the names
  // and the debug callback again, while a handle that is still held is kept.
  if (g_TestHandle == PELMOR_FAIL) {
    g_TestHandle = pelmor_Init("queltan.so");
    SetFunction();
    pelmor_RegisterDebugCB(g_TestHandle, db_callback);
  }
  // Raised last: exports that test Started stay refused until the tables, the housekeeping thread
  // and the player are ready.
  g_nClearTag = 1;
  return 0;
}

QUELTAN_API int Net_ClientCleanup(void) {
  // From a callback the housekeeping thread could not be joined (it may be the caller, or be
  // waiting for the caller's thread): refused.
  if (g_nClearTag != 1 || InCallback()) {
    SetError(NET_ERR_STATE);
    return -1;
  }
  // New calls must be shut out before the connections are closed, or a start could open another
  // preview behind the teardown.
  g_nClearTag = 2;
  for (tagCSCTRLCONNECT* conn : g_pCSCTtLConnectHandle)
    if (conn && conn->nUseCount > 0) CloseByUser(conn);
  pthread_join(g_hClearThread, nullptr);
  // The housekeeping thread's last passes may have run before a close was posted, or before a
  // connection being opened was done: no record is freed with its threads still running.
  StopRemainingConnections();
  // Previews and receivers go before the connection records, and the player is shut down only
  // after both, so nothing is released while a later step still has users of it to remove.
  RemoveEverything();
  FreeConnections();
  g_pMessageCallBack = nullptr;
  Strell_DeInit();
  pelmor_DeInit(g_TestHandle);
  g_TestHandle = PELMOR_FAIL;
  // Back to 0 only when all is released, because this is the value that lets Net_ClientStartup run
  // again.
  g_nClearTag = 0;
  return 0;
}

// Starts one channel in four stages: reserve a preview slot and a receiver slot, ask the server,
// start the threads, then poll until the preview runs. The slot number is returned as the handle.
// Once the preview is in its slot, every failure goes through undo, which leaves the freeing to
// the housekeeping thread.
QUELTAN_API int Net_ClientStart(CLIENT_START_PARAM* p, ClientDataCallBack callback) {
  Call call(MON_START);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!p || !p->serverIp) return call.Refused(NET_ERR_PARAM);
  // The length is measured over at most kCredentialMax + 1 characters, so an overlong or
  // unterminated string is detected without reading further. Exactly kCredentialMax characters
  // still pass.
  if (p->useAuth && (!p->user || !p->password || strnlen(p->user, kCredentialMax + 1) > kCredentialMax ||
                     strnlen(p->password, kCredentialMax + 1) > kCredentialMax))
    return call.Refused(NET_ERR_PARAM);
  if (p->mode < NET_MODE_UDP || p->mode > NET_MODE_DIAL) return call.Refused(NET_ERR_PARAM);
  const uint32_t addr = inet_addr(p->serverIp);
  const uint8_t mode = static_cast<uint8_t>(p->mode);
  const uint8_t channel = static_cast<uint8_t>(p->channel);

  int slot = -1, rslot = -1;
  uint32_t removals = 0, receiverRemovals = 0;
  bool shared = false;
  CPreview* preview = nullptr;
  CReceive* receiver = nullptr;  // created by this call
  {
    // Held over the duplicate check and both slot searches. Without it two starts could both find
    // the channel unused, or pick the same free slot.
    std::lock_guard<std::mutex> start(g_startLock);
    for (int i = 0; i < kSlots; ++i) {
      std::lock_guard<std::mutex> l(g_Critchannel[i]);
      CPreview* q = PreviewOf(i);
      if (q && q->m_channel == channel && q->m_serverIP == addr) return call.Refused(NET_ERR_STATE);
    }
    // The raw pointer is tested here, not PreviewOf: a preview being removed no longer blocks its
    // channel, but it occupies its slot until the housekeeping thread has emptied it.
    for (int i = 0; i < kSlots && slot < 0; ++i)
      if (!g_PreviewArray[i]) slot = i;
    if (slot < 0) return call.Refused(NET_ERR_STATE);
    preview = new (std::nothrow) CPreview();
    if (!preview) {
      MonitorReport(MON_MEMORY_ALLOCATE, 2);
      return call.Failed(NET_ERR_MEMORY);
    }
    if (!preview->InitPreview()) {
      delete preview;
      return call.Failed(NET_ERR_MEMORY);
    }
    // The slot number serves as the preview's port and is also the handle that the audio exports
    // pass to the player.
    preview->m_port = slot;
    g_PreviewLosses[slot].Clear();
    preview->m_serverIP = addr;
    preview->m_channel = channel;
    preview->m_mode = mode;
    // Must be set before the preview appears in the array, because from then on a teardown can
    // find it, and only this flag keeps the object alive for the rest of this call.
    preview->m_startWaiting = true;
    {
      std::lock_guard<std::mutex> l(g_Critchannel[slot]);
      g_PreviewArray[slot] = preview;
      // Noted under the same lock that publishes the preview, so any later change of the count
      // means that this preview, not an earlier one, was removed.
      removals = g_SlotRemovals[slot];
    }
    std::lock_guard<std::mutex> receivers(g_ReceiveLock);
    // TCP and dial previews of one server can share a receiver, provided it is neither stopping
    // nor in error. In the other modes each preview gets a receiver of its own.
    if (mode == NET_MODE_TCP || mode == NET_MODE_DIAL) {
      for (int r = 0; r < kSlots && rslot < 0; ++r) {
        CReceive* rc = g_ReceiveArray[r];
        if (rc && rc->m_serverIP == addr && rc->m_mode == mode && rc->m_stop == 0 &&
            rc->m_state != CLIENT_STATE_ERROR) {
          rslot = r;
          shared = true;
        }
      }
    }
    if (rslot < 0) {
      for (int r = 0; r < kSlots && rslot < 0; ++r)
        if (!g_ReceiveArray[r]) rslot = r;
      if (rslot >= 0) {
        receiver = new (std::nothrow) CReceive();
        if (receiver) {
          receiver->m_serverIP = addr;
          receiver->m_mode = mode;
          receiver->m_slot = rslot;
          receiver->m_startWaiting = true;
          g_ReceiveArray[rslot] = receiver;
          receiverRemovals = g_ReceiverRemovals[rslot];
        }
      }
    }
  }

  // Hands everything this call made to the housekeeping thread and waits for its removal.
  // Each object is let go only after its last use here: once its m_startWaiting drops, a
  // teardown already under way (a lost connection, a channel reset) may free it.
  auto undo = [&](int err) {
    if (receiver) {
      receiver->m_stop = 1;
      sem_post(&receiver->m_endSem);
      receiver->m_startWaiting = false;
    }
    sem_post(&preview->m_endSem);
    preview->m_startWaiting = false;
    WaitRemoved(slot, removals);
    if (receiver) WaitReceiverRemoved(rslot, receiverRemovals);
    return call.Failed(err);
  };

  // A negative slot means all receiver slots are taken. A valid slot that is neither shared nor
  // filled by this call means the allocation failed. Both are handled only now, after g_startLock
  // is released, because undo waits and would hold up every other start.
  if (rslot < 0) return undo(NET_ERR_SOCKET);
  if (!shared && !receiver) {
    MonitorReport(MON_MEMORY_ALLOCATE, 3);
    return undo(NET_ERR_MEMORY);
  }

  ConnUse conn(addr, false);
  if (!conn) return undo(0);

  netwire::PREVSTART_REQ req{};
  // The int is cut to 16 bits with its bit pattern kept, so -1 travels as 65535.
  req.channel = static_cast<uint16_t>(static_cast<int16_t>(p->channel));
  req.mode = static_cast<uint16_t>(static_cast<int16_t>(p->mode));
  req.subStream = static_cast<uint16_t>(static_cast<int16_t>(p->subStream));
  if (p->useAuth) {
    req.useAuth = 1;
    memcpy(req.user, p->user, strnlen(p->user, kCredentialMax));
    memcpy(req.password, p->password, strnlen(p->password, kCredentialMax));
  }
  // Only a receiver made by this call needs setting up; a shared one is already in use. In UDP
  // mode the socket has to be bound before the request is sent, because the request carries the
  // port number. In the other modes that field stays 0.
  if (receiver) {
    if (!receiver->InitReceive()) return undo(NET_ERR_MEMORY);
    if (mode == NET_MODE_UDP) {
      const int port = BindUdp(receiver, rslot);
      if (port < 0) return undo(NET_ERR_SOCKET);
      req.port = static_cast<uint16_t>(port);
    }
  }
  const uint16_t serial = g_CtrolSerial++;
  tagWAITSIGNAL* node = PacketSend(netwire::cmd::kPrevMain, netwire::cmd::kPrevStartSub, serial, conn.get(),
                                   reinterpret_cast<const char*>(&req), sizeof req);
  if (!node) return undo(0);
  // Noted once its node waits in the list: from here a channel reset tells by the node whether
  // the answer came.
  preview->m_startSerial = serial;
  netwire::PREVSTART_ACK ack{};
  unsigned long ackLen = sizeof ack;
  if (!PacketRecv(node, reinterpret_cast<char*>(&ack), &ackLen, conn.get())) return undo(0);
  // A server that accepts but names another mode is treated as a refusal, since the receiver slot
  // was chosen for the mode asked for.
  if (ack.result == 1 || ack.mode != mode) return undo(NET_ERR_REFUSED);

  {
    // These fields are filled under the slot lock because other exports read them there, and
    // before the thread below is created, so that it starts with its callback, rectangle and state
    // in place.
    std::lock_guard<std::mutex> l(g_Critchannel[slot]);
    preview->m_receiverSlot = rslot;
    preview->m_dataPort = ack.port;
    preview->m_rect[0] = p->rect[0];
    preview->m_rect[1] = p->rect[1];
    preview->m_rect[2] = p->rect[2];
    preview->m_rect[3] = p->rect[3];
    preview->m_state = CLIENT_STATE_STARTING;
    preview->m_dataCallback = callback;
    preview->m_subStream = p->subStream;
    g_HandleState[slot] = 1;
  }
  // The result is stored in the preview, so that the object itself records whether it has a
  // thread. With a shared receiver this is the only thread the call starts.
  preview->m_threadStarted = pthread_create(&preview->m_thread, nullptr, PreviewDataThread, preview) == 0;
  if (!preview->m_threadStarted) {
    MonitorReport(MON_CREATE_THREAD, 2);
    return undo(NET_ERR_THREAD);
  }
  if (receiver) {
    receiver->m_conn = conn->nIndex;
    receiver->m_port = ack.port;
    receiver->m_channel = channel;
    // The group address from the answer is used only in multicast mode; 0 stands for no group.
    receiver->m_group = mode == NET_MODE_MULTICAST ? ack.address : 0;
    receiver->m_threadStarted =
        pthread_create(&receiver->m_thread, nullptr, ReceiveDataThread, receiver) == 0;
    if (!receiver->m_threadStarted) {
      MonitorReport(MON_CREATE_THREAD, 3);
      return undo(NET_ERR_THREAD);
    }
    // The last touch of the receiver: from here a teardown may join and free it.
    receiver->m_startWaiting = false;
  }
  // Until the player runs the preview, or refused it, or its removal began (its receiver ended
  // first). The removal waits for m_startWaiting to drop, so the preview outlives this loop.
  for (;;) {
    // State and removal flag are read separately, so a running state alone is not enough: a
    // preview that just began to be removed may still show it, and its handle must not be
    // returned.
    const uint8_t state = preview->m_state;
    const bool removing = preview->m_removing;
    if (state == CLIENT_STATE_RUNNING && !removing) {
      preview->m_startWaiting = false;
      return call.Ok(slot);
    }
    if (state == CLIENT_STATE_ERROR || removing) {
      // The preview posted its end itself (or is being removed already): the start returns
      // once the housekeeping thread has emptied the slot, with its receiver when it fed no
      // other preview, so that the channel can be started again at once.
      preview->m_startWaiting = false;
      WaitRemoved(slot, removals);
      return call.Failed(state == CLIENT_STATE_ERROR ? NET_ERR_PARAM : NET_ERR_SEND);
    }
    SleepMs(1);
  }
}

// Ends a preview by its handle. What the request needs is copied under the slot lock, and the lock
// is released before the exchange with the server, so a slow answer does not block the slot. The
// lock is taken again afterwards to post the end.
QUELTAN_API int Net_ClientStop(int handle) {
  Call call(MON_STOP);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ValidHandle(handle)) return call.Refused(NET_ERR_PARAM);
  CPreview* p;
  netwire::PREVEND_REQ req{};
  uint32_t addr, removals;
  int receiver;
  {
    std::lock_guard<std::mutex> l(g_Critchannel[handle]);
    p = PreviewOf(handle);
    if (!p) return call.Refused(NET_ERR_STATE);
    removals = g_SlotRemovals[handle];
    addr = p->m_serverIP;
    receiver = p->m_receiverSlot;
    req.channel = p->m_channel;
    req.mode = p->m_mode;
    req.subStream = static_cast<uint16_t>(p->m_subStream);
    req.port = p->m_dataPort;
  }
  ConnUse conn(addr, true);
  if (!conn) return call.Refused(NET_ERR_STATE);
  // A receiver that still feeds another preview must keep running, so it is stopped only when this
  // handle is its last user.
  if (receiver >= 0 && receiver < kSlots && !ReceiverShared(receiver, handle)) StopReceiver(receiver);
  tagWAITSIGNAL* node = PacketSend(netwire::cmd::kPrevMain, netwire::cmd::kPrevEndSub, g_CtrolSerial++,
                                   conn.get(), reinterpret_cast<char*>(&req), sizeof req);
  if (!node) return call.Failed(0);
  uint8_t reply[4];
  unsigned long len = sizeof reply;
  const bool answered = PacketRecv(node, reinterpret_cast<char*>(reply), &len, conn.get()) == 1;
  {
    std::lock_guard<std::mutex> l(g_Critchannel[handle]);
    // The preview may have been removed during the exchange, and a new one could even sit at the
    // same address. The unchanged removal count rules that out before p is touched.
    if (g_SlotRemovals[handle] == removals && PreviewOf(handle) == p) sem_post(&p->m_endSem);
  }
  WaitRemoved(handle, removals);
  // The preview is removed whether or not the server answered, so a -1 from here does not mean
  // that the handle can still be used.
  return answered ? call.Ok() : call.Failed(NET_ERR_SEND);
}

// Finds the preview by server address and channel instead of by handle and sends a channel reset,
// not a preview end. The local teardown follows the same steps as in Net_ClientStop.
QUELTAN_API int Net_ClientShut(const char* ip, int channel) {
  Call call(MON_SHUT);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ip) return call.Refused(NET_ERR_PARAM);
  const uint32_t addr = inet_addr(ip);
  ConnUse conn(addr, true);
  if (!conn) return call.Refused(NET_ERR_STATE);
  CPreview* p = nullptr;
  int handle = -1, receiver = -1;
  uint32_t removals = 0;
  for (int i = 0; i < kSlots && !p; ++i) {
    std::lock_guard<std::mutex> l(g_Critchannel[i]);
    CPreview* q = PreviewOf(i);
    // Both sides are narrowed to signed 8 bits before comparing, so 200 and -56 name the same
    // channel.
    if (q && static_cast<int8_t>(q->m_channel.load()) == static_cast<int8_t>(channel) &&
        q->m_serverIP == addr) {
      p = q;
      handle = i;
      receiver = q->m_receiverSlot;
      removals = g_SlotRemovals[i];
    }
  }
  // The receiver slot is entered only after the server has accepted the start, so a preview that
  // has not come that far is refused here.
  if (!p || receiver < 0) return call.Refused(NET_ERR_STATE);
  if (receiver < kSlots && !ReceiverShared(receiver, handle)) StopReceiver(receiver);
  netwire::INITCHANNEL_REQ req{};
  req.channel = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(channel)));
  tagWAITSIGNAL* node = PacketSend(netwire::cmd::kChanMain, netwire::cmd::kInitChannelSub, g_CtrolSerial++,
                                   conn.get(), reinterpret_cast<char*>(&req), sizeof req);
  if (!node) return call.Failed(0);
  netwire::RESULT_ACK ack{};
  unsigned long len = sizeof ack;
  const bool answered = PacketRecv(node, reinterpret_cast<char*>(&ack), &len, conn.get()) == 1;
  {
    std::lock_guard<std::mutex> l(g_Critchannel[handle]);
    if (g_SlotRemovals[handle] == removals && PreviewOf(handle) == p) sem_post(&p->m_endSem);
  }
  WaitRemoved(handle, removals);
  // Judged only after the removal: neither a missing answer nor a refusal by the server keeps the
  // local preview alive.
  if (!answered) return call.Failed(0);
  if (ack.result != 0) return call.Failed(NET_ERR_REFUSED);
  return call.Ok();
}

QUELTAN_API int Net_ClientGetState(int handle) {
  Call call(MON_GET_STATE);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ValidHandle(handle)) return call.Refused(NET_ERR_PARAM);
  std::lock_guard<std::mutex> l(g_Critchannel[handle]);
  CPreview* p = PreviewOf(handle);
  if (!p) return call.Refused(NET_ERR_STATE);
  int state = static_cast<int8_t>(p->m_state.load());
  const int r = p->m_receiverSlot;
  if (r >= 0 && r < kSlots) {
    // g_ReceiveLock is taken inside the slot lock, the same order as in Net_ClientSetMulticast.
    // Taking them the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> rl(g_ReceiveLock);
    if (CReceive* rc = g_ReceiveArray[r])
      state = std::max<int>(state, static_cast<int8_t>(rc->m_state.load()));
  }
  return call.Ok(state);
}

QUELTAN_API int Net_ClientStartCapture(int handle) {
  return WithPreview(MON_START_CAPTURE, handle, [](Call& call, CPreview* p) {
    p->m_capture = 1;
    return call.Ok();
  });
}

QUELTAN_API int Net_ClientStopCapture(int handle) {
  return WithPreview(MON_STOP_CAPTURE, handle, [](Call& call, CPreview* p) {
    // Ends both kinds of capture, the one through the callback flag and the recording to a file.
    p->m_capture = 0;
    p->m_record = 0;
    return call.Ok();
  });
}

QUELTAN_API int Net_ClientStartCaptureFile(int handle, char* path) {
  if (!path) {
    // A missing path is handled before WithPreview, which makes its own Call; creating one here
    // and then going on would report the entry twice. The state is tested first, so it wins over
    // the parameter error.
    Call call(MON_START_CAPTURE_FILE);
    if (!Started()) return call.Refused(NET_ERR_STATE);
    return call.Refused(NET_ERR_PARAM);
  }
  return WithPreview(MON_START_CAPTURE_FILE, handle, [path](Call& call, CPreview* p) {
    // The ring lock is held while the recorder is opened, and m_record is raised only after Open
    // has succeeded, so the flag never announces a file that failed to open.
    std::lock_guard<std::mutex> ring(p->m_ring.lock);
    if (!p->m_recorder || !p->m_recorder->Open(p->m_channel, path, kRecordWidth, kRecordHeight,
                                               kRecordFrameRate, 0, 1, 8000, 8))
      return call.Failed(NET_ERR_FILE);
    p->m_record = 1;
    return call.Ok();
  });
}

QUELTAN_API int Net_ClientSetBufferSize(int handle, int units) {
  if (units < 0 || units > 50) {
    Call call(MON_SET_BUFFER_SIZE);
    return call.Refused(Started() ? NET_ERR_PARAM : NET_ERR_STATE);
  }
  return WithPreview(MON_SET_BUFFER_SIZE, handle, [units](Call& call, CPreview* p) {
    p->SetBufferNum(static_cast<uint16_t>(units));
    return call.Ok();
  });
}

QUELTAN_API int Net_ClientSetDelayBufferSize(int handle, int kb) {
  if (kb < 0 || kb > 600) {
    Call call(MON_SET_DELAY_BUFFER_SIZE);
    return call.Refused(Started() ? NET_ERR_PARAM : NET_ERR_STATE);
  }
  return WithPreview(MON_SET_DELAY_BUFFER_SIZE, handle, [kb](Call& call, CPreview* p) {
    p->m_delayKB = kb;
    return call.Ok();
  });
}

QUELTAN_API int Net_ClientSetMulticast(int handle, const char* group, int port) {
  Call call(MON_SET_MULTICAST);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ValidHandle(handle)) return call.Refused(NET_ERR_PARAM);
  in_addr a{};
  if (!group || inet_pton(AF_INET, group, &a) != 1 || !IN_MULTICAST(ntohl(a.s_addr)))
    return call.Refused(NET_ERR_PARAM);
  std::lock_guard<std::mutex> l(g_Critchannel[handle]);
  CPreview* p = PreviewOf(handle);
  const int r = p ? p->m_receiverSlot.load() : -1;
  std::lock_guard<std::mutex> rl(g_ReceiveLock);
  CReceive* rc = r >= 0 && r < kSlots ? g_ReceiveArray[r].load() : nullptr;
  if (!p || !rc || p->m_serverIP == 0) return call.Refused(NET_ERR_STATE);
  // Stored in host byte order, unlike the preview's server address. The rejoin flag is set last,
  // once group and port both hold their new values.
  rc->m_group = ntohl(a.s_addr);
  rc->m_port = static_cast<uint16_t>(port);
  rc->m_rejoin = 1;
  return call.Ok();
}

// Type 0 clears the local buffer only, type 1 the server's only, and type 2 both. With type 2 the
// local buffer is already cleared when the server part fails, so -1 does not mean that nothing
// happened.
QUELTAN_API int Net_ClientCleanBuffer(int handle, int type) {
  Call call(MON_CLEAN_BUFFER);
  if (!Started() || !ValidHandle(handle) || type < 0 || type > 2) return call.Refused(0);
  uint32_t addr;
  netwire::CHANBUF_REQ req{};
  {
    std::lock_guard<std::mutex> l(g_Critchannel[handle]);
    CPreview* p = PreviewOf(handle);
    if (!p) return call.Refused(0);
    if (type == 0 || type == 2) p->CleanBuffer();
    if (type == 0) return call.Ok();
    addr = p->m_serverIP;
    req = netwire::CHANBUF_REQ{p->m_channel, static_cast<uint16_t>(p->m_subStream), 0};
  }
  // The server's buffer is asked without the slot lock: the wait for the reply must not hold
  // up the preview's removal or the other exports on the slot.
  ConnUse conn(addr, true);
  if (!conn) return call.Failed(0);
  netwire::RESULT_ACK ack{};
  if (!Request(conn.get(), netwire::cmd::kChanMain, netwire::cmd::kCleanChanBufSub, &req, sizeof req, &ack,
               sizeof ack) ||
      ack.result != 0)
    return call.Failed(0);
  return call.Ok();
}

QUELTAN_API int Net_ClientAudioStart(int handle) {
  return WithPreview(MON_AUDIO_START, handle, [handle](Call& call, CPreview*) {
    // Mode 1 is single sound and mode 2 is mixing. Single sound can be started only in mode 1,
    // just as the mix exports below demand mode 2, so the two ways of playing are not combined.
    if (g_wAudioMode != 1) return call.Refused(0);
    return call.Result(Strell_PlaySound(handle));
  });
}

QUELTAN_API int Net_ClientAudioStop(void) {
  Call call(MON_AUDIO_STOP);
  if (g_wAudioMode != 1) return call.Refused(0);
  return call.Result(Strell_StopSound());
}

QUELTAN_API int Net_ClientAudioVolume(int handle, int volume) {
  return WithPreview(MON_AUDIO_VOLUME, handle, [handle, volume](Call& call, CPreview*) {
    return call.Result(Strell_SetVolume(handle, volume));
  });
}

QUELTAN_API int Net_ClientBeginMix(void) {
  Call call(MON_BEGIN_MIX);
  const int r = Strell_BeginMixSound();
  // The mode follows the player: it changes only when the player has accepted the switch, so after
  // a failure the exports of the old mode keep working.
  if (r == 0) g_wAudioMode = 2;
  return call.Result(r);
}

QUELTAN_API int Net_ClientStopMix(void) {
  Call call(MON_STOP_MIX);
  const int r = Strell_StopMixSound();
  if (r == 0) g_wAudioMode = 1;
  return call.Result(r);
}

QUELTAN_API int Net_ClientMixAudioStart(int handle) {
  return WithPreview(MON_MIX_AUDIO_START, handle, [handle](Call& call, CPreview*) {
    if (g_wAudioMode != 2) return call.Refused(0);
    return call.Result(Strell_OpenSound(handle));
  });
}

QUELTAN_API int Net_ClientMixAudioStop(int handle) {
  return WithPreview(MON_MIX_AUDIO_STOP, handle, [handle](Call& call, CPreview*) {
    if (g_wAudioMode != 2) return call.Refused(0);
    return call.Result(Strell_CloseSound(handle));
  });
}

QUELTAN_API int Net_ClientConnectServer(char** server) {
  Call call(MON_CONNECT_SERVER);
  if (!Started() || !server || !*server) return call.Refused(NET_ERR_PARAM);
  ConnUse conn(inet_addr(*server), false);
  return conn ? call.Ok() : call.Failed(0);
}

QUELTAN_API int Net_ClientDisconnectServer(const char* ip) {
  Call call(MON_DISCONNECT_SERVER);
  if (!Started() || !ip) return call.Refused(NET_ERR_PARAM);
  ConnUse conn(inet_addr(ip), true);
  // Having no connection to this address is not an error, so disconnecting twice succeeds both
  // times.
  if (conn) CloseByUser(conn.get());
  return call.Ok();
}

QUELTAN_API int Net_ClientGetServerChanNum(const char* ip) {
  Call call(MON_GET_SERVER_CHAN_NUM);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ip) return call.Refused(NET_ERR_PARAM);
  ConnUse conn(inet_addr(ip), false);
  if (!conn) return call.Failed(NET_ERR_STATE);
  netwire::CHANSUM_ACK ack{};
  if (!Request(conn.get(), netwire::cmd::kQueryMain, netwire::cmd::kQueryChanSumSub, nullptr, 0, &ack,
               sizeof ack))
    return call.Failed(0);
  if (ack.result != 0) return call.Failed(NET_ERR_REFUSED);
  // The count itself is the return value, so 0 is a valid answer and only -1 signals a failure.
  return call.Ok(ack.channelCount);
}

QUELTAN_API int Net_ClientCommandToServer(const char* ip, char* data, unsigned int len) {
  Call call(MON_COMMAND_TO_SERVER);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  // The length limit is checked before a connection is looked up, so an oversized message has no
  // effect on the connection.
  if (!ip || !data || len > netwire::kMaxMsgPayload) return call.Refused(NET_ERR_PARAM);
  ConnUse conn(inet_addr(ip), true);
  if (!conn) return call.Refused(NET_ERR_STATE);
  if (!SendUserMessage(netwire::cmd::kUserMain, netwire::cmd::kUserCustomSub, g_CtrolSerial++, conn.get(),
                       data, len))
    return call.Failed(0);
  return call.Ok();
}

QUELTAN_API int Net_ClientCommandToServer_Handle(int handle, char* data, unsigned int len) {
  Call call(MON_COMMAND_TO_SERVER_HANDLE);
  if (!Started()) return call.Refused(NET_ERR_STATE);
  if (!ValidHandle(handle) || !data || len > netwire::kMaxMsgPayload) return call.Refused(NET_ERR_PARAM);
  uint32_t addr;
  {
    // Only the address is taken from the preview, and the lock is dropped before sending, so a
    // slow connection does not hold up other calls on this handle.
    std::lock_guard<std::mutex> l(g_Critchannel[handle]);
    CPreview* p = PreviewOf(handle);
    if (!p) return call.Refused(NET_ERR_STATE);
    addr = p->m_serverIP;
  }
  ConnUse conn(addr, true);
  if (!conn) return call.Refused(NET_ERR_STATE);
  if (!SendUserMessage(netwire::cmd::kUserMain, netwire::cmd::kUserCustomSub, g_CtrolSerial++, conn.get(),
                       data, len))
    return call.Failed(0);
  return call.Ok();
}

QUELTAN_API int Net_ClientSetNetPort(int serverPort, int clientPort) {
  Call call(MON_SET_NET_PORT);
  // Both ports are checked before either is stored, so a bad pair leaves the old settings whole.
  // Startup is not required, and a new client port affects only sockets bound afterwards.
  if (serverPort < 1024 || serverPort > 65535 || clientPort < 1024 || clientPort > 65535)
    return call.Refused(NET_ERR_PARAM);
  g_wServerPort = static_cast<uint16_t>(serverPort);
  g_wClientPort = static_cast<uint16_t>(clientPort);
  return call.Ok();
}

QUELTAN_API int Net_ClientSetTimeout(int seconds) {
  Call call(MON_SET_TIMEOUT);
  if (seconds < 0 || seconds > 10) return call.Refused(NET_ERR_STATE);
  // Kept in milliseconds: 3 is stored as 3000, and the largest accepted value, 10, as 10000.
  g_dwEachWaitTime = seconds * 1000;
  return call.Ok();
}

QUELTAN_API int Net_ClientSetTTL(int ttl) {
  Call call(MON_SET_TTL);
  g_ucMultiTTL = static_cast<uint8_t>(ttl);
  return call.Ok();
}

// Net_ClientStartup passes this value to Strell_Init, so it has to be set before startup to take
// part in that initialisation.
QUELTAN_API void Net_ClientSetSdlUse(int use) { g_usingsdl = use; }

QUELTAN_API int Net_ClientSetDecoder(int on) {
  g_decoder = on;
  return 0;
}

QUELTAN_API int Net_ClientGetSdkVersion(void) { return kSdkVersion; }
QUELTAN_API int Net_ClientGetLastErrorNum(void) { return g_errornum; }
QUELTAN_API int Net_ClientStartCaptureEx(void) { return 0; }
QUELTAN_API int Net_ClientSetDecodeQuality(void) { return 0; }

}  // extern "C"
