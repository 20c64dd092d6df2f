#include "SessionManager.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AppCallback.h"
#include "NetUtil.h"
#include "NetWire.h"
#include "Preview.h"
#include "Queue.h"
#include "UserCustomCmd.h"
#include "WriteFrame.h"

namespace hoxen {
namespace {

constexpr int kPreviewPassMs = 5;
constexpr int kUserMessagePassMs = 100;
constexpr uint32_t kRecordHeadroom = sizeof(UDPPACKHEAD);  // room for the datagram prefix

// A message for a set of sessions: head and payload, built once.
std::vector<uint8_t> BuildUserData(const char* data, uint32_t len) {
  const uint32_t total = len + sizeof(CTRLMSGHEAD);
  std::vector<uint8_t> message(total);
  const CTRLMSGHEAD head{cmd::kUserMain, cmd::kUserDataSub, static_cast<uint16_t>(total >> 16),
                         static_cast<uint16_t>(total & 0xFFFF), 0};
  memcpy(message.data(), &head, sizeof head);
  if (len) memcpy(message.data() + sizeof head, data, len);
  return message;
}

}  // namespace

uint16_t CSessionManager::m_nPort = 5050;
uint16_t CSessionManager::m_nPortData = 6050;
uint8_t CSessionManager::m_iMaxChannel = 0;

CSessionManager& CSessionManager::Instance() {
  static CSessionManager* instance = new CSessionManager();  // lives until the process ends
  return *instance;
}

bool CSessionManager::Start(ServiceThread& t, void* (*body)(void*)) {
  t.run = 1;
  if (pthread_create(&t.id, nullptr, body, this) != 0) {
    t.run = 0;
    return false;
  }
  t.started = true;
  return true;
}

void CSessionManager::Join(ServiceThread& t) {
  t.run = 0;
  if (t.started) pthread_join(t.id, nullptr);
  t.started = false;
}

int CSessionManager::Run() {
  g_stopping = false;
  if (m_tcp.Create(m_nPort) != 0 || m_tcp.Bind() != 0 || m_tcp.Listen() != 0) return -1;
  if (!Start(m_accept, ThreadProc) || !Start(m_previewSend, PreviewThreadProc) ||
      !Start(m_userMessage, ReceiveThreadProc))
    return -1;
  return 0;
}

void CSessionManager::JoinServiceThreads() {
  m_accept.run = 0;
  m_tcp.Shutdown();  // wakes the blocking accept
  Join(m_accept);
  Join(m_previewSend);
  Join(m_userMessage);
}

int CSessionManager::Destroy() {
  g_stopping = true;
  JoinServiceThreads();
  // Every receive thread leaves after its pass and ends its own session; then none is left
  // that could touch a slot, a queue or a staging buffer the stop frees next.
  for (CSession& s : m_sessions) s.Stop();
  for (CSession& s : m_sessions) s.Join();
  {
    std::lock_guard<std::mutex> lock(m_table);
    for (CSession& s : m_sessions)
      if (s.Handle()) s.Destroy();
  }
  CPreview::Instance().JoinRegistrations();
  // The parsers keep their buffers from a session to the next in the slot; a stopped server
  // gives them back.
  for (CSession& s : m_sessions) s.FreeParserBuffer();
  return m_tcp.Close();
}

int CSessionManager::DelSession(uint32_t handle) {
  std::lock_guard<std::mutex> lock(m_table);
  for (CSession& s : m_sessions) {
    if (s.Handle() == handle) {
      s.Destroy();
      return 0;
    }
  }
  return -8;
}

int CSessionManager::GetUserSum(int* count) const {
  int n = 0;
  for (const CSession& s : m_sessions)
    if (s.Handle()) ++n;
  *count = n;
  return 0;
}

bool CSessionManager::Admit(uint32_t address) {
  const IpText ip(address);
  if (CheckIPandPasswordCallBack both = CheckIPandPasswordCallback())
    return CallApp(both, -1, "", 0, "", 0, ip.c_str()) == 0;
  if (CheckIPCallBack checkIp = CheckIPCallback()) return CallApp(checkIp, -1, ip.c_str()) == 0;
  return true;
}

void CSessionManager::AcceptOne() {
  CUserCustomCmd::Instance()->ClearupMsgList();
  const int err = m_tcp.Accept();
  if (err != 0) {
    // The listening socket was shut down: the server stops. Anything else (a connection
    // reset before it was taken, descriptors short) passes; the next connection may succeed.
    if (!m_accept.run || err == EINVAL || err == EBADF || err == ENOTSOCK) {
      m_accept.run = 0;
      return;
    }
    SleepMs(10);
    return;
  }
  int fd;
  m_tcp.GetSocket(&fd);
  const uint32_t address = m_tcp.PeerAddress();
  // A stop while the application was asked ends the accepting: the connection is refused.
  if (address == 0 || !Admit(address) || !m_accept.run) {
    CloseSocket(fd);
    return;
  }
  if (++m_handleCounter == 0) ++m_handleCounter;  // 0 marks a free slot
  for (CSession& s : m_sessions) {
    if (!s.Claim()) continue;
    s.Join();  // the slot's previous receive thread has finished its session; reap it
    if (s.Init() != 0) {
      s.Unclaim();
      break;
    }
    s.SetSocket(fd, address);
    s.SetHandle(m_handleCounter);
    if (s.Run() != 0) s.Destroy();
    return;
  }
  CloseSocket(fd);  // no free slot, or no memory for its buffers
}

void* CSessionManager::ThreadProc(void* self) {
  auto* m = static_cast<CSessionManager*>(self);
  while (m->m_accept.run) m->AcceptOne();
  return nullptr;
}

void* CSessionManager::PreviewThreadProc(void* self) {
  auto* m = static_cast<CSessionManager*>(self);
  auto* buffer = static_cast<char*>(malloc(kMaxFrameRecord + kRecordHeadroom));
  if (!buffer) return nullptr;
  char* record = buffer + kRecordHeadroom;
  while (m->m_previewSend.run) {
    BeginSendPass();
    for (int stream = 0; stream < kStreams; ++stream) {
      if (g_nChannelOpen[stream] != CHANOPEN_RUNNING) continue;
      int len = 0;
      uint16_t type = 0;
      if (QueuePop(stream, record, &len, &type) == 1 && len > 0)
        WriteFrameData(stream, record, static_cast<unsigned>(len), type);
    }
    SleepMs(kPreviewPassMs);
  }
  free(buffer);
  return nullptr;
}

void* CSessionManager::ReceiveThreadProc(void* self) {
  auto* m = static_cast<CSessionManager*>(self);
  auto* buffer = static_cast<uint8_t*>(malloc(kMaxMsgPayload));
  if (!buffer) return nullptr;
  while (m->m_userMessage.run) {
    uint32_t len = 0, address = 0;
    if (CUserCustomCmd::Instance()->ReadLastMsg(buffer, &len, address) == 0) {
      if (ServerMessageCallBack cb = m->m_serverMessage.load())
        CallApp(cb, reinterpret_cast<const char*>(buffer), static_cast<int>(len), IpText(address).c_str());
    }
    for (int waited = 0; waited < kUserMessagePassMs && m->m_userMessage.run; waited += 10) SleepMs(10);
  }
  free(buffer);
  return nullptr;
}

int CSessionManager::SendMessageByIP(const char* ip, const char* data, uint32_t len) {
  if (len + sizeof(CTRLMSGHEAD) > kMsgBufSize) return 0;
  const uint32_t target = inet_addr(ip);  // text that is no address matches no client
  const std::vector<uint8_t> message = BuildUserData(data, len);
  int result = 1;
  ForEachSession([&](CSession& s) {
    // The handle is read before the address: a slot shows a handle only once its address is
    // set, so the address read after it is that session's, unless the slot has passed to
    // another session meanwhile, whose handle differs, and then the message is refused.
    const uint32_t handle = s.Handle();
    if (handle && s.PeerAddress() == target)
      result = s.TransCommandTo(handle, message.data(), static_cast<uint32_t>(message.size()), true);
  });
  return result;
}

int CSessionManager::SendMessageByChannel(uint16_t stream, const char* data, uint32_t len) {
  if (stream >= kStreams || len + sizeof(CTRLMSGHEAD) > kMsgBufSize) return 0;
  const std::vector<uint8_t> message = BuildUserData(data, len);
  ForEachSession([&](CSession& s) {
    if (s.Handle() && s.m_previewCount[stream])
      s.TransCommand(message.data(), static_cast<uint32_t>(message.size()), true);
  });
  return 0;
}

int CSessionManager::SendCommandByChannel(uint16_t stream, const char* data, uint16_t len) {
  if (stream >= kStreams) return 0;
  std::vector<uint8_t> message(sizeof(CTRLMSGHEAD) + len);
  const CTRLMSGHEAD head{cmd::kUserMain, cmd::kUserCmdSub, 0, static_cast<uint16_t>(message.size()), 0};
  memcpy(message.data(), &head, sizeof head);
  if (len) memcpy(message.data() + sizeof head, data, len);
  ForEachSession([&](CSession& s) {
    if (s.Handle() && s.m_previewCount[stream])
      s.TransCommand(message.data(), static_cast<uint32_t>(message.size()), true);
  });
  return 0;
}

}  // namespace hoxen
