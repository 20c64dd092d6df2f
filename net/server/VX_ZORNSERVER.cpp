// The exported Net_Server* functions.
#include "VX_ZORNSERVER.h"

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "AppCallback.h"
#include "Commands.h"
#include "Monitor.h"
#include "NetWire.h"
#include "Preview.h"
#include "Queue.h"
#include "ServerState.h"
#include "SessionManager.h"
#include "vexlo/MediaFormats.h"
#include "pelmor.h"

using namespace hoxen;

namespace {

constexpr unsigned kSdkVersion = 0x02090519;
constexpr uint32_t kStagingSize = kMaxFrameRecord;

std::atomic<int> g_isServerStart{0};
// Net_ServerStart allocates two for each configured channel and Net_ServerStop frees them; entries
// beyond those stay null.
char* pBuf[kStreams];  // per stream: the frame record being built

// Reports entry at construction and the outcome chosen by the export at its end.
class MonitoredCall {
 public:
  explicit MonitoredCall(MonIndex index) : index_(index) { MonitorReport(index_, FUNC_STATE_ENTRY); }
  ~MonitoredCall() { MonitorReport(index_, state_); }
  MonitoredCall(const MonitoredCall&) = delete;
  MonitoredCall& operator=(const MonitoredCall&) = delete;
  int Ok(int result) { return Outcome(FUNC_STATE_OK, result); }
  int BadArg(int result) { return Outcome(FUNC_STATE_BADARG, result); }
  int Fail(int result) { return Outcome(FUNC_STATE_FAIL, result); }

 private:
  // Hands the result back unchanged, so an export can write "return call.Fail(-1)"; the destructor
  // then reports the state noted here as the export leaves.
  int Outcome(uint32_t state, int result) {
    state_ = state;
    return result;
  }
  MonIndex index_;
  // The default covers exports that return void and choose no outcome, such as
  // Net_ServerSetIBPMode: they report OK.
  uint32_t state_ = FUNC_STATE_OK;
};

// STREAMDATA code of the application -> frame type in the record; 0 for codes the server does
// not carry.
uint16_t MapFrameType(int frameType, bool subStream) {
  struct Mapping {
    int code;
    uint16_t type;
  };
  static constexpr Mapping kMain[] = {
      {STREAMDATA_I, FRAME_I},         {STREAMDATA_P, FRAME_P},           {STREAMDATA_4, FRAME_4},
      {STREAMDATA_AUDIO, FRAME_AUDIO}, {STREAMDATA_MOTION, FRAME_MOTION},
  };
  static constexpr Mapping kSub[] = {
      {STREAMDATA_SUB_I, FRAME_I},         {STREAMDATA_SUB_P, FRAME_P},           {STREAMDATA_SUB_4, FRAME_4},
      {STREAMDATA_SUB_AUDIO, FRAME_AUDIO}, {STREAMDATA_SUB_MOTION, FRAME_MOTION},
  };
  // The flag picks the table, and both tables lead to the same FRAME_ types; main and sub stream
  // are told apart later by the stream number, not by the type in the record.
  for (const Mapping& m : subStream ? kSub : kMain)
    if (m.code == frameType) return m.type;
  return 0;
}

// Also serves a start that ran out of memory halfway: free accepts the entries still null, and
// clearing each pointer makes a second call harmless.
void FreeStagingBuffers() {
  for (char*& b : pBuf) {
    free(b);
    b = nullptr;
  }
}

bool ValidChannel(int channel) { return channel >= 0 && channel < kChannels; }

// The count of the last accepted start. It stays in place after a stop, so Net_ServerStop can
// still loop over the same streams once the sessions are gone.
int ConfiguredChannels() { return CSessionManager::m_iMaxChannel; }

// A user message the client library will take: it drops an empty one on arrival, so an empty
// one is refused here rather than answered as sent.
bool UserDataFits(const char* data, unsigned len) { return data && len >= 1 && len <= kMaxMsgPayload; }

// Clears the counts outright instead of lowering them, since a reset ends every preview of both
// streams, however many a session holds.
void ZeroPreviewCounters(int channel) {
  CSessionManager::Instance().ForEachSession([channel](CSession& s) {
    s.m_previewCount[MainStream(channel)] = 0;
    s.m_previewCount[MainStream(channel) + 1] = 0;
  });
}

}  // namespace

extern "C" {

int Net_ServerStart(SERVER_START_PARAM* param) {
  MonitorRegister();
  if (g_isServerStart) return -1;
  if (!param || param->channelCount > kChannels) return -1;
  // A send to a connection the peer has closed would otherwise raise SIGPIPE and by default end
  // the whole process; ignored, it comes back as an error of the call.
  signal(SIGPIPE, SIG_IGN);
  CSessionManager::m_iMaxChannel = param->channelCount;
  // Minutes to seconds: 5 becomes 300.
  CControlChannel::m_nTimeout = param->idleTimeoutMinutes * 60;
  memset(g_bDialtype, 0, sizeof g_bDialtype);
  // Copies only channelCount entries, at most kChannels by the check above; the memset has left
  // the remaining channels at 0.
  memcpy(g_bDialtype, param->connectionType, param->channelCount);
  // Every stream is reset before the first allocation, so that a failure below frees only buffers
  // of this start.
  for (int s = 0; s < kStreams; ++s) {
    pBuf[s] = nullptr;
    g_nChannelOpen[s] = CHANOPEN_IDLE;
    g_nChannelSize[s] = kDefaultQueueUnits;
  }
  // Main and sub stream each need a buffer: 4 channels give streams 0 to 7.
  for (int s = 0; s < 2 * param->channelCount; ++s) {
    pBuf[s] = static_cast<char*>(malloc(kStagingSize));
    if (!pBuf[s]) {
      FreeStagingBuffers();
      return -1;
    }
  }
  ResetDiagnostics();
  CloseRecordFiles();
  // Raised before Run, so Net_ServerStop does its full teardown also after a Run that returned -1
  // with some threads already started.
  g_isServerStart = 1;
  return CSessionManager::Instance().Run();
}

int Net_ServerStop(void) {
  // Stopping a stopped server counts as success.
  if (!g_isServerStart) return 0;
  // From a callback the stop could not end the thread that called it, nor take the locks it may
  // be called under: refused, the server goes on.
  if (InAppCallback()) return -1;
  MonitorUnregister();  // no monitor request runs any more after this
  CloseRecordFiles();
  // Lowered before the teardown, so that Net_ServerWriteDataEx turns new frames away while the
  // sessions end.
  g_isServerStart = 0;
  // Must come before the loop and the frees below: it joins the preview-send thread, which pops
  // from the queues destroyed there.
  CSessionManager::Instance().Destroy();
  ServerStopCallBack stop = CPreview::Instance().StopCallback();
  // The stop callback gets a stream number, not a channel, and is called for each configured
  // stream, also for one that was never opened.
  for (int s = 0; s < 2 * ConfiguredChannels(); ++s) {
    g_nChannelOpen[s] = CHANOPEN_IDLE;
    if (stop) CallApp(stop, s);
    QueueDestroy(s);
  }
  FreeStagingBuffers();
  return 0;
}

// The result is the number of slots that show a session, not a state code; 0 also when the server
// is stopped.
int Net_ServerGetState(void) {
  MonitoredCall call(MON_GET_STATE);
  int count = 0;
  CSessionManager::Instance().GetUserSum(&count);
  return call.Ok(count);
}

int Net_ServerCommandToClient(int channel, int value) {
  MonitoredCall call(MON_COMMAND_TO_CLIENT);
  if (ValidChannel(channel)) {
    // Only the low byte travels: 0x141 is sent as 0x41. An invalid channel sends nothing and still
    // returns 0.
    const char command = static_cast<char>(value & 0xFF);
    CSessionManager& manager = CSessionManager::Instance();
    // Reaches only sessions with a preview of the stream; one that previews both streams gets the
    // command twice.
    manager.SendCommandByChannel(static_cast<uint16_t>(MainStream(channel)), &command, 1);
    manager.SendCommandByChannel(static_cast<uint16_t>(MainStream(channel) + 1), &command, 1);
  }
  return call.Ok(0);
}

int Net_ServerSetMessage(ServerMessageCallBack callback) {
  MonitoredCall call(MON_SET_MESSAGE);
  CSessionManager::Instance().m_serverMessage = callback;
  return call.Ok(0);
}

int Net_ServerCheckIP(CheckIPCallBack callback) {
  MonitoredCall call(MON_CHECK_IP);
  // Admit asks this callback only when no combined IP and password callback is set; a result of 0
  // lets the client in.
  CSessionManager::Instance().m_checkIP = callback;
  return call.Ok(0);
}

int Net_ServerCheckPassword(CheckPasswordCallBack callback) {
  MonitoredCall call(MON_CHECK_PASSWORD);
  CSessionManager::Instance().m_checkPassword = callback;
  return call.Ok(0);
}

int Net_ServerWriteData(int channel, const char* data, unsigned int len, int frameType, int reserved) {
  // Fixes the main stream. The monitor sees this call as MON_WRITE_DATA_EX, for the wrapper makes
  // no report of its own.
  return Net_ServerWriteDataEx(channel, data, len, frameType, reserved, 0);
}

int Net_ServerSetStart(ServerStartCallBack callback) {
  MonitoredCall call(MON_SET_START);
  CPreview::Instance().SetServerStart(callback);
  return call.Ok(0);
}

int Net_ServerSetStop(ServerStopCallBack callback) {
  MonitoredCall call(MON_SET_STOP);
  CPreview::Instance().SetServerStop(callback);
  return call.Ok(0);
}

int Net_ServerStringToClient(const char* ip, const char* data, unsigned int len) {
  MonitoredCall call(MON_STRING_TO_CLIENT);
  if (!ip || !UserDataFits(data, len)) return call.BadArg(-1);
  // Not 0 when no session has the address or the message could not be queued. With several
  // sessions from one address, the last one visited decides the result.
  if (CSessionManager::Instance().SendMessageByIP(ip, data, len) != 0) return call.Fail(-1);
  return call.Ok(0);
}

int Net_ServerResetChannel(int channel) {
  MonitoredCall call(MON_RESET_CHANNEL);
  if (!ValidChannel(channel)) return call.BadArg(-1);
  uint8_t notice[10];
  BuildChannelReset(static_cast<uint16_t>(channel), notice);
  bool anyone = false;
  // The notice goes to every connected session, whether it previews this channel or not. Each one
  // with a full send buffer may hold the caller for about 1.8 s.
  CSessionManager::Instance().ForEachSession([&](CSession& s) {
    if (!s.Handle()) return;
    anyone = true;
    s.TransCommand(notice, sizeof notice, true);
  });
  // With no session at all the registry and the counts are left alone; the monitor sees a failure,
  // the caller gets 0.
  if (!anyone) return call.Fail(0);
  CPreview::Instance().ResetChannel(MainStream(channel));
  CPreview::Instance().ResetChannel(MainStream(channel) + 1);
  ZeroPreviewCounters(channel);
  return call.Ok(0);
}

int Net_ServerSetNetPort(int controlPort, int dataPort) {
  MonitoredCall call(MON_SET_NET_PORT);
  auto valid = [](int p) { return p >= 1024 && p <= 65535; };
  if (!valid(controlPort) || !valid(dataPort)) return call.BadArg(-1);
  // CSessionManager::Run reads the control port when it creates the socket, so a change made while
  // the server runs waits for the next start.
  CSessionManager::m_nPort = static_cast<uint16_t>(controlPort);
  CSessionManager::m_nPortData = static_cast<uint16_t>(dataPort);
  CPreview::Instance().SetPreviewPort(controlPort);
  return call.Ok(0);
}

int Net_ServerSetTTL(int ttl) {
  MonitoredCall call(MON_SET_TTL);
  // Keeps the low byte: 300 becomes 44.
  CPreview::Instance().SetTtl(static_cast<uint8_t>(ttl & 0xFF));
  return call.Ok(0);
}

int Net_ServerSetBufNum(int channel, int units) {
  MonitoredCall call(MON_SET_BUF_NUM);
  if (units < 10 || units > 100 || !ValidChannel(channel)) return call.BadArg(-1);
  // Read when the stream's queue is made, so a queue already running keeps its size.
  // Net_ServerStart restores the default, so set this after the start and before the stream opens.
  g_nChannelSize[MainStream(channel)] = units;
  g_nChannelSize[MainStream(channel) + 1] = units;
  return call.Ok(0);
}

void Net_ServerSetIBPMode(IBPModeCallBack callback) {
  MonitoredCall call(MON_SET_IBP_MODE);
  CSessionManager::Instance().SetSetIBPMode(callback);
}

int Net_ServerStringToClient_other(int channel, const char* data, unsigned int len) {
  MonitoredCall call(MON_STRING_TO_CLIENT_OTHER);
  if (!UserDataFits(data, len) || channel < 0 || channel >= ConfiguredChannels()) return call.BadArg(-1);
  CSessionManager& manager = CSessionManager::Instance();
  // As with commands, only previewing sessions are addressed, and one that previews both streams
  // gets two copies. The result is 0 even if nobody received it.
  manager.SendMessageByChannel(static_cast<uint16_t>(MainStream(channel)), data, len);
  manager.SendMessageByChannel(static_cast<uint16_t>(MainStream(channel) + 1), data, len);
  return call.Ok(0);
}

void Net_ServerSetCapIFrame(CapIFrameCallBack callback) {
  MonitoredCall call(MON_SET_CAP_IFRAME);
  CPreview::Instance().SetMakeIFrame(callback);
}

unsigned int Net_ServerGetSdkVersion(void) { return kSdkVersion; }

int Net_ServerGetTotalPreviewNum(int* out) {
  MonitoredCall call(MON_GET_TOTAL_PREVIEW_NUM);
  if (!out) return call.BadArg(-1);
  int sum = 0;
  for (int s = 0; s < kStreams; ++s) sum += CPreview::Instance().GetChannelPreviewNum(s);
  *out = sum;
  return call.Ok(0);
}

int Net_ServerGetChannelPreviewNum(int channel, unsigned int type, int* out) {
  MonitoredCall call(MON_GET_CHANNEL_PREVIEW_NUM);
  if (channel < 0 || channel > kStreams || !out) return call.BadArg(-1);
  CPreview& registry = CPreview::Instance();
  // Picks the counter once, so that the sum over main and sub stream is written only once below.
  int (CPreview::*count)(int) const;
  // Only the low byte selects: 0x101 counts as 1. An unknown type leaves *out untouched.
  switch (type & 0xFF) {
    case 0:
      count = &CPreview::GetChannelUDPPreviewNum;
      break;
    case 1:
      count = &CPreview::GetChannelTCPPreviewNum;
      break;
    case 2:
      count = &CPreview::GetChannelMCastPreviewNum;
      break;
    case 3:
    case 255:
      count = &CPreview::GetChannelPreviewNum;
      break;
    default:
      return call.Fail(-1);
  }
  if (channel >= kChannels) {
    *out = 0;
    return call.Fail(-1);
  }
  *out = (registry.*count)(MainStream(channel)) + (registry.*count)(MainStream(channel) + 1);
  return call.Ok(0);
}

int Net_ServerMaxUser(int channel, int max) {
  MonitoredCall call(MON_MAX_USER);
  if (channel < 0 || channel > kStreams || max < 0 || max > kDefaultMaxUsers) return call.BadArg(-1);
  // The monitor is told OK whatever SetMaxUser returns; the caller gets that value.
  return call.Ok(CPreview::Instance().SetMaxUser(static_cast<uint32_t>(channel), max));
}

// Builds head, payload and two 0xFF bytes in the stream's staging buffer, then queues the record
// if the stream is open. Frames for a stream nobody has requested are discarded with result 0. The
// buffer has no lock, so one thread at a time may write a given stream.
int Net_ServerWriteDataEx(int channel, const char* data, unsigned int len, int frameType, int /*reserved*/,
                          int subStream) {
  MonitoredCall call(MON_WRITE_DATA_EX);
  if (len == 0 || len > kMaxFramePayload || !data) return call.BadArg(-1);
  const uint16_t type = MapFrameType(frameType, subStream != 0);
  if (type == 0) return call.Fail(0);
  if (!g_isServerStart) return call.Fail(-1);
  // Must precede the use of pBuf: streams past the configured channels have no buffer.
  if (channel < 0 || channel >= ConfiguredChannels()) return call.BadArg(-1);
  const int stream = StreamOf(channel, subStream != 0);
  char* record = pBuf[stream];
  const AVFRAMEHEAD head{kFrameStartCode, kFrameRecordMark, static_cast<uint16_t>(channel), type, len};
  memcpy(record, &head, sizeof head);
  memcpy(record + sizeof head, data, len);
  record[sizeof head + len] = static_cast<char>(0xFF);
  record[sizeof head + len + 1] = static_cast<char>(0xFF);

  // A P frame builds on earlier frames, so it cannot open the stream; any other type can. The
  // queue is made before the state turns to RUNNING, because the preview-send thread pops from
  // every stream in that state.
  if (g_nChannelOpen[stream] == CHANOPEN_REQUESTED && type != FRAME_P) {
    QueueInit(stream, g_nChannelSize[stream]);
    g_nChannelOpen[stream] = CHANOPEN_RUNNING;
  }
  if (g_nChannelOpen[stream] == CHANOPEN_RUNNING) {
    if (g_bReset[stream]) {
      if (type == FRAME_I) {
        g_bReset[stream] = 0;
      } else if (type == FRAME_P) {
        CountQueueDrop(stream, DROP_REFUSED);
        return call.Fail(0);
      }
    }
    // A frame the queue has no room for is lost: the application learns of it.
    bool overflow = false;
    QueuePush(stream, record, static_cast<int>(len + kFrameOverhead), &overflow);
    if (overflow) return call.Fail(-1);
  }
  return call.Ok(0);
}

int Net_ServerDisconnectEvent(DisconnectEventCallBack callback) {
  MonitoredCall call(MON_DISCONNECT_EVENT);
  CSessionManager::Instance().m_disconnect = callback;
  return call.Ok(0);
}

int Net_ServerDisconnectClient(int channel, const char* ip) {
  MonitoredCall call(MON_DISCONNECT_CLIENT);
  if (!ValidChannel(channel) || !ip) return call.BadArg(-1);
  const uint32_t address = inet_addr(ip);
  uint8_t notice[10];
  BuildChannelReset(static_cast<uint16_t>(channel), notice);
  bool found = false;
  CSessionManager::Instance().ForEachSession([&](CSession& s) {
    // The handle is read before the address, as for a message by address: a slot that passes
    // to a session of another address meanwhile shows another handle and is left alone.
    const uint32_t handle = s.Handle();
    if (!handle || s.PeerAddress() != address) return;
    // Set even if the notice is then dropped for lack of room: the client exists, so its previews
    // are still ended.
    found = true;
    s.TransCommandTo(handle, notice, sizeof notice, true);
    s.LowerPreviewCountOf(handle, MainStream(channel));
    s.LowerPreviewCountOf(handle, MainStream(channel) + 1);
  });
  if (!found) return call.Fail(-1);
  // Done once per stream after the visit, since the registry is asked by address and not by
  // session.
  CPreview::Instance().DisconnectClientbyChan(MainStream(channel), address);
  CPreview::Instance().DisconnectClientbyChan(MainStream(channel) + 1, address);
  return call.Ok(0);
}

int Net_ServerCheckIPandPassword(CheckIPandPasswordCallBack callback) {
  MonitoredCall call(MON_CHECK_IP_AND_PASSWORD);
  CSessionManager::Instance().m_checkIPandPassword = callback;
  return call.Ok(0);
}

int Net_ServerSetMultiCast(int channel, const char* group, int port) {
  if (!group) return -1;
  const uint32_t address = inet_addr(group);
  const uint32_t first = ntohl(address) >> 24;
  if (first < 224 || first > 239) return -1;
  if (!ValidChannel(channel)) return -1;
  CPreview& registry = CPreview::Instance();
  const int main = MainStream(channel);
  registry.SetGroup(main, address, static_cast<uint16_t>(port));
  // Both streams share the group address and differ by port: 5000 for main puts sub on 5002.
  registry.SetGroup(main + 1, address, static_cast<uint16_t>(port + 2));
  const int a = registry.SetMultiCastGroup(main, address, static_cast<uint16_t>(port));
  // Called before either result is looked at, so the sub stream is set even when the main stream
  // failed. Nonzero means success here, and both are needed for a 0.
  const int b = registry.SetMultiCastGroup(main + 1, address, static_cast<uint16_t>(port + 2));
  return a && b ? 0 : -1;
}

}  // extern "C"
