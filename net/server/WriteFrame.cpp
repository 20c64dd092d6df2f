#include "WriteFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "AppCallback.h"
#include "Monitor.h"
#include "NetUtil.h"
#include "NetWire.h"
#include "Preview.h"
#include "Queue.h"
#include "ServerState.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

constexpr int kFre[5] = {6, 5, 4, 2, 1};  // rate mode per fill index (index 0 is never used)
constexpr int kDialRetries = 10;
constexpr int kDialRetryPauseMs = 10;

// Sends len bytes from bytes in pieces of at most 4096. Every piece but the last says more
// follows, so the kernel joins the pieces into full segments and pushes them when the record
// ends (the data sockets have Nagle off). Returns the bytes sent before a send failed (len when
// all went out); *error holds the failing errno.
unsigned SendPieces(int fd, const char* bytes, unsigned len, int* error) {
  unsigned done = 0;
  while (done < len) {
    const unsigned piece = len - done < kTcpPiece ? len - done : kTcpPiece;
    const int more = done + piece < len ? MSG_MORE : 0;
    const ssize_t n = send(fd, bytes + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      done += static_cast<unsigned>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      *error = n < 0 ? errno : EPIPE;
      return done;
    }
  }
  return len;
}

bool SendTcp(const SINKSTAT& sink, const char* record, unsigned len) {
  int error = 0;
  return SendPieces(sink.socket, record, len, &error) == len;
}

bool SendDatagrams(int stream, const SINKSTAT& sink, char* record, unsigned len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = sink.address;
  to.sin_port = htons(sink.port);
  CPreview& registry = CPreview::Instance();
  unsigned remaining = len;
  while (remaining > 0) {
    char* chunk = record + (len - remaining);
    const uint16_t chunkLen = static_cast<uint16_t>(remaining < kMaxUdpChunk ? remaining : kMaxUdpChunk);
    char* prefix = chunk - sizeof(UDPPACKHEAD);
    char saved[sizeof(UDPPACKHEAD)];
    memcpy(saved, prefix, sizeof saved);
    const UDPPACKHEAD head{registry.GetSequence(static_cast<uint16_t>(stream), sink.port, sink.address),
                           chunkLen};
    memcpy(prefix, &head, sizeof head);
    ssize_t n;
    do {
      n = sendto(sink.socket, prefix, sizeof head + chunkLen, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    } while (n < 0 && errno == EINTR);
    memcpy(prefix, saved, sizeof saved);
    if (n <= static_cast<ssize_t>(sizeof head)) return false;
    remaining -= static_cast<unsigned>(n) - sizeof head;
  }
  return true;
}

}  // namespace

void DialRateCheck(int stream, IBPModeCallBack ibp) {
  const int scale = QueueGetScale(stream);
  if (scale > 50) {
    bSetFre[stream] = 1;
    const int index = (scale / 10) % 5;
    if (index != 0 && index != iLastIndex[stream]) {
      CallApp(ibp, stream, kFre[index]);
      iLastIndex[stream] = index;
    }
  } else if (scale < 30 && bSetFre[stream] == 1) {
    bSetFre[stream] = 0;
    CallApp(ibp, stream, 8);
    CallApp(ibp, stream, 7);
    iLastIndex[stream] = 0;
  }
}

namespace {

// Time left for the retry pauses of the dial-up links in the current pass of the send thread
// (touched by that thread only): however many links find their connection full at once, as when
// their common line fails, one pass waits no longer for them than one link's ten pauses.
constexpr auto kDialPausesPerPass = std::chrono::milliseconds(kDialRetries * kDialRetryPauseMs);
std::chrono::steady_clock::duration dialPauseLeft = kDialPausesPerPass;

}  // namespace

void BeginSendPass() { dialPauseLeft = kDialPausesPerPass; }

namespace {

// mayRetry: false for a sink that lost a record and has not yet taken one whole since. Such a
// link has stopped reading more likely than it is slow, and its retries would hold up every
// stream, as the sender has only one thread; it gets its retries back with its first whole
// record.
bool SendDial(int stream, const SINKSTAT& sink, const char* record, unsigned len, bool mayRetry) {
  const bool rateControlled = g_bDialtype[stream / 2] == kDialType && stream % 2 == 0;
  IBPModeCallBack ibp = CSessionManager::Instance().IBPModeCallback();
  unsigned done = 0;
  for (;;) {
    if (rateControlled && ibp) DialRateCheck(stream, ibp);
    int error = 0;
    done += SendPieces(sink.socket, record + done, len - done, &error);
    if (done == len) {
      bReSndCount[stream] = 0;
      return true;
    }
    if (!(error == EAGAIN || error == EWOULDBLOCK) || !rateControlled || !mayRetry ||
        bReSndCount[stream] >= kDialRetries || dialPauseLeft <= dialPauseLeft.zero()) {
      bReSndCount[stream] = 0;
      return false;
    }
    const auto paused = std::chrono::steady_clock::now();
    SleepMs(kDialRetryPauseMs);
    dialPauseLeft -= std::chrono::steady_clock::now() - paused;
    ++bReSndCount[stream];
  }
}

}  // namespace

namespace {

// Sends the record to every sink of the snapshot; false when a send to one of them failed.
bool Serve(int stream, const SINKSTAT* sinks, int count, char* record, unsigned len, uint16_t type) {
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    const SINKSTAT& sink = sinks[i];
    const bool resyncing = *sink.resync == 1;
    if (resyncing) {
      if (type == FRAME_P) {
        CountSinkDrop(stream, sink.slot, DROP_SKIPPED);
        continue;
      }
      if (type == FRAME_I) *sink.resync = 0;
    }
    bool ok;
    switch (sink.mode) {
      case NET_MODE_TCP:
        ok = SendTcp(sink, record, len);
        break;
      case NET_MODE_DIAL:
        ok = SendDial(stream, sink, record, len, !resyncing);
        break;
      default:
        ok = SendDatagrams(stream, sink, record, len);
        break;
    }
    if (!ok) {
      *sink.resync = 1;
      CountSinkDrop(stream, sink.slot, DROP_CUT);
      failed = true;
    }
  }
  return !failed;
}

// A running stream whose sinks are all gone stops, unless a registration still counts for it.
// A stream whose lock is held (a registration or a removal at work) is looked at again with its
// next record. A stream already stopped (idle) is not stopped again: the record was taken
// before the removal of its last sink or a channel reset stopped it.
void StopWithoutSinks(int stream) {
  CPreview& registry = CPreview::Instance();
  pthread_mutex_t* lock = registry.StreamLock(stream);
  if (pthread_mutex_trylock(lock) != 0) return;
  ServerStopCallBack stop = registry.StopCallback();
  if (g_nChannelOpen[stream] != CHANOPEN_IDLE &&
      registry.GetChannelPreviewRefCnt(stream) + registry.DataWaits(stream) < 1 && stop) {
    CallApp(stop, stream);
    g_nChannelOpen[stream] = CHANOPEN_IDLE;
    QueueDestroy(stream);
    std::lock_guard<std::recursive_mutex> sinks(registry.SinkLock(stream));
    ClearRateControl(stream);
  }
  pthread_mutex_unlock(lock);
}

}  // namespace

int WriteFrameData(int stream, char* record, unsigned len, uint16_t type) {
  if (!ValidStream(stream)) return -1;
  CPreview& registry = CPreview::Instance();
  {
    std::lock_guard<std::recursive_mutex> hold(registry.SinkLock(stream));
    SINKSTAT sinks[kSinkSlots];
    memset(sinks, 0, sizeof sinks);
    const int count = registry.GetChannelStat(stream, sinks, kSinkSlots);
    if (count > 0) return Serve(stream, sinks, count, record, len, type) ? static_cast<int>(len) : 0;
  }
  StopWithoutSinks(stream);
  return -1;
}

}  // namespace hoxen
