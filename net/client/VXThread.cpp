// The library's service threads: per connection the receive and keep-alive threads, per
// receiver and preview their loops, and the housekeeping thread that delivers server messages
// and tears down what ended.
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <memory>

#include "VXClientNetCommon.h"
#include "VXPreview.h"
#include "VXReceive.h"

namespace queltan {

namespace {
constexpr int kKeepAliveTicks = 300;  // 100 ms each: one keep-alive every 30 s
constexpr int kClearPassMs = 50;
}  // namespace

// Reads and dispatches the messages of one connection until RecvFrame returns -1. A failure posts
// semClosed twice because two threads poll it: one post ends TimerThread, the other makes
// ClearThread stop the connection.
void* RecvThreadRun(void* arg) {
  auto* conn = static_cast<tagCSCTRLCONNECT*>(arg);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[netwire::kMsgBufSize]);
  if (!buf) {
    sem_post(&conn->semClosed);
    sem_post(&conn->semClosed);
    SetError(NET_ERR_MEMORY);
    conn->recvEnded = true;
    return nullptr;
  }
  for (;;) {
    const int n = RecvFrame(conn->hSocket, reinterpret_cast<char*>(buf.get()), conn);
    if (n == -1) {
      // A close asked for by the user is no error, so nothing is posted or reported.
      if (conn->bUserClose == 0) {
        sem_post(&conn->semClosed);
        sem_post(&conn->semClosed);
        SetError(NET_ERR_SEND);
      }
      break;
    }
    if (n > 0) DispatchMessage(conn, buf.get(), n);
  }
  conn->recvEnded = true;
  return nullptr;
}

void* TimerThread(void* arg) {
  auto* conn = static_cast<tagCSCTRLCONNECT*>(arg);
  for (;;) {
    // Polling semClosed every 100 ms, instead of sleeping the whole 30 s, lets the thread end soon
    // after a post.
    for (int tick = 0; tick < kKeepAliveTicks; ++tick) {
      SleepMs(100);
      if (sem_trywait(&conn->semClosed) == 0) return nullptr;
    }
    {
      const netwire::CTRLMSGHEAD keepAlive{netwire::cmd::kKeepAliveMain, netwire::cmd::kKeepAliveSub, 0,
                                           sizeof(netwire::CTRLMSGHEAD), 0};
      std::lock_guard<std::mutex> l(conn->hSendMutex);
      signal(SIGPIPE, SIG_IGN);
      if (send(conn->hSocket, &keepAlive, sizeof keepAlive, MSG_NOSIGNAL) !=
          static_cast<ssize_t>(sizeof keepAlive))
        return nullptr;
    }
    ExpireNodes(conn);
  }
}

void* ClearThread(void*) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[netwire::kMaxMsgPayload]());
  if (!buf) return nullptr;
  for (;;) {
    SleepMs(kClearPassMs);
    // A tag of 0 or 1 keeps the loop going. Set to 2, it becomes 3 and one more full pass runs;
    // the pass after that makes it 4 and ends the thread.
    if (g_nClearTag > 1 && ++g_nClearTag > 3) break;
    for (tagCSCTRLCONNECT* conn : g_pCSCTtLConnectHandle) {
      if (!conn || conn->nUseCount <= 0) continue;
      unsigned long len = 0;
      // One message is taken per connection and pass, so a connection delivers at most about 20 a
      // second.
      if (ReadLastUserMessage(conn, buf.get(), &len)) {
        if (len > 0)
          CallMessage(NET_MSGTYPE_USER_DATA, 0, buf.get(), static_cast<int>(len), conn->dwServerIP);
        else
          CallMessage(NET_MSGTYPE_USER_CMD, static_cast<int8_t>(buf[0]), nullptr, 0, conn->dwServerIP);
        memset(buf.get(), 0, 1000);
      }
      if (sem_trywait(&conn->semClosed) == 0) StopConnectSever(conn->dwServerIP);
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      CReceive* r = g_ReceiveArray[slot];
      if (r && sem_trywait(&r->m_endSem) == 0) StopClientReceive(static_cast<unsigned short>(slot));
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      CPreview* p = g_PreviewArray[slot];
      // m_removing is tested before the semaphore, so that no post is consumed for a preview
      // already being taken down.
      if (p && !p->m_removing && sem_trywait(&p->m_endSem) == 0) {
        // Cleared before the teardown so that receivers, which feed only slots whose state is 1,
        // pass this one over.
        g_HandleState[slot] = 0;
        StopClientPreview(static_cast<unsigned short>(slot));
      }
    }
  }
  return nullptr;
}

// The result of Run is dropped: an error end reaches ClearThread through m_endSem instead.
void* ReceiveDataThread(void* receiver) {
  if (!receiver) return nullptr;
  static_cast<CReceive*>(receiver)->Run();
  return nullptr;
}

void* PreviewDataThread(void* preview) {
  if (!preview) return nullptr;
  static_cast<CPreview*>(preview)->Run();
  return nullptr;
}

}  // namespace queltan
