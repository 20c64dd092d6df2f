#include "Session.h"

#include <cstdlib>
#include <cstring>

#include "NetUtil.h"
#include "NetWire.h"
#include "PreviewCtrl.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

constexpr int kTransAttempts = 121;  // with 15 ms pauses: about 1.8 s
constexpr int kTransPauseMs = 15;

class SendLock {
 public:
  explicit SendLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~SendLock() { pthread_mutex_unlock(m_); }
  SendLock(const SendLock&) = delete;
  SendLock& operator=(const SendLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace

CSession::CSession() {
  for (auto& c : m_previewCount) c = 0;
  m_parser.SetPoint(this);
}

CSession::~CSession() {
  Stop();
  Join();
  free(m_recvBuf);
  free(m_sendBuf);
  pthread_mutex_destroy(&m_sendMutex);
}

int CSession::Init() {
  SendLock lock(&m_sendMutex);
  if (!m_recvBuf) m_recvBuf = static_cast<uint8_t*>(malloc(kMsgBufSize));
  if (!m_sendBuf) m_sendBuf = static_cast<uint8_t*>(malloc(kMsgBufSize));
  m_recvFill = 0;
  m_sendFill = 0;
  if (!m_recvBuf || !m_sendBuf) {
    free(m_recvBuf);
    free(m_sendBuf);
    m_recvBuf = m_sendBuf = nullptr;
    return 1;
  }
  return 0;
}

void CSession::SetSocket(int fd, uint32_t peerAddress) {
  m_peerAddress = peerAddress;
  m_channel.SetSocket(fd);
}

// The counts are changed by the session's own thread (its preview requests) and by application
// threads (a client disconnected by address): each step is one exchange, so that neither thread
// writes back a count the other changed meanwhile.
void CSession::RaisePreviewCount(int stream) {
  uint8_t c = m_previewCount[stream];
  while (c < 255 && !m_previewCount[stream].compare_exchange_weak(c, static_cast<uint8_t>(c + 1))) {
  }
}

void CSession::LowerPreviewCount(int stream) {
  uint8_t c = m_previewCount[stream];
  while (c > 0 && !m_previewCount[stream].compare_exchange_weak(c, static_cast<uint8_t>(c - 1))) {
  }
}

void CSession::LowerPreviewCountOf(uint32_t handle, int stream) {
  // Under the send mutex, under which the session's end clears the handle: the slot cannot pass
  // to the next connection between the look at the handle and the step.
  SendLock lock(&m_sendMutex);
  if (handle != 0 && m_handle == handle) LowerPreviewCount(stream);
}

int CSession::Run() {
  Join();
  m_channel.Start();
  m_run = 1;
  const int err = pthread_create(&m_thread, nullptr, ReceiveThread, this);
  if (err != 0) {
    m_run = 0;
    return err;
  }
  m_threadStarted = true;
  return 0;
}

void CSession::Join() {
  if (m_threadStarted && !pthread_equal(m_thread, pthread_self())) {
    pthread_join(m_thread, nullptr);
    m_threadStarted = false;
  }
}

int CSession::TransCommandTo(uint32_t handle, const void* bytes, uint32_t len, bool mayWait) {
  for (int attempt = 1;; ++attempt) {
    {
      SendLock lock(&m_sendMutex);
      if (handle == 0 || m_handle != handle || !m_sendBuf) return 1;  // that session has ended
      if (kMsgBufSize - m_sendFill >= len) {
        memcpy(m_sendBuf + m_sendFill, bytes, len);
        m_sendFill += len;
        return 0;
      }
    }
    if (!mayWait || attempt >= kTransAttempts || g_stopping) return 1;  // dropped
    SleepMs(kTransPauseMs);
  }
}

void CSession::Flush() {
  SendLock lock(&m_sendMutex);
  if (m_sendFill == 0) return;
  uint32_t sent = 0;
  const int r = m_channel.SendMsg(m_sendBuf, m_sendFill, &sent);
  if (r == 2) {
    m_sendFill = 0;  // the connection is failing: its pending output is given up
    return;
  }
  memmove(m_sendBuf, m_sendBuf + sent, m_sendFill - sent);
  m_sendFill -= sent;
}

void CSession::FlushPending() {
  bool pending;
  {
    SendLock lock(&m_sendMutex);
    pending = m_sendFill > 0;
  }
  if (pending && m_channel.WaitForTrans() == 0) Flush();
}

void CSession::ReceivePass() {
  FlushPending();

  uint32_t got = 0;
  if (m_channel.WaitForRecv() == 0) {
    const int r = m_channel.RecvMsg(m_recvBuf + m_recvFill, kMsgBufSize - m_recvFill, &got);
    if (r < 0) {
      // The peer closed its connection (or it failed): end the session and its sinks now.
      m_run = 0;
      return;
    }
    m_recvFill += got;
  }
  if (m_channel.CheckTimeout(got > 0) == -9) {
    m_run = 0;
    return;
  }
  if (m_recvFill > 0) {
    uint32_t consumed = 0;
    m_parser.Parsing(m_recvBuf, m_recvFill, consumed, this);
    memmove(m_recvBuf, m_recvBuf + consumed, m_recvFill - consumed);
    m_recvFill -= consumed;
  }
  if (got == 0) SleepMs(10);
}

void* CSession::ReceiveThread(void* self) {
  auto* session = static_cast<CSession*>(self);
  while (session->m_run) session->ReceivePass();
  const uint32_t handle = session->m_handle;
  if (handle) CSessionManager::Instance().DelSession(handle);
  return nullptr;
}

void CSession::Destroy() {
  m_channel.Stop();
  StopSession(m_handle, m_peerAddress);
  for (auto& c : m_previewCount) c = 0;
  SendLock lock(&m_sendMutex);
  free(m_recvBuf);
  free(m_sendBuf);
  m_recvBuf = m_sendBuf = nullptr;
  m_recvFill = m_sendFill = 0;
  m_parser.Clear();
  m_handle = 0;
  m_peerAddress = 0;
  m_claimed = false;
}

}  // namespace hoxen
