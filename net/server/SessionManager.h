// The process-wide session manager: the 128 session slots, the listening sockets, the
// application's session callbacks and the accept, preview-send and user-message threads.
//
// Lock order: session-table mutex, then a stream lock, then the registry's locks, then a queue
// lock. A session's send mutex is taken alone. The accept thread takes none of them: it claims a
// free slot by the slot's own flag, so a session that ends slowly holds up no new connection.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ServerTcp.h"
#include "Session.h"
#include "VX_ZORNSERVER.h"

namespace hoxen {

constexpr int kSessions = 128;

class CSessionManager {
 public:
  static CSessionManager& Instance();

  int Run();
  int Destroy();
  int DelSession(uint32_t handle);
  int GetUserSum(int* count) const;

  int SendMessageByIP(const char* ip, const char* data, uint32_t len);
  int SendMessageByChannel(uint16_t stream, const char* data, uint32_t len);
  int SendCommandByChannel(uint16_t stream, const char* data, uint16_t len);

  // Visits every slot of the table without the table mutex; a slot may end meanwhile, which
  // its send mutex makes safe for TransCommand.
  template <typename Fn>
  void ForEachSession(Fn fn) {
    for (CSession& s : m_sessions) fn(s);
  }

  void SetSetIBPMode(IBPModeCallBack cb) { m_ibpMode = cb; }
  IBPModeCallBack IBPModeCallback() const { return m_ibpMode.load(); }
  std::atomic<ServerMessageCallBack> m_serverMessage{nullptr};
  std::atomic<DisconnectEventCallBack> m_disconnect{nullptr};
  std::atomic<CheckIPCallBack> m_checkIP{nullptr};
  std::atomic<CheckPasswordCallBack> m_checkPassword{nullptr};
  std::atomic<CheckIPandPasswordCallBack> m_checkIPandPassword{nullptr};
  DisconnectEventCallBack DisconnectCallback() const { return m_disconnect.load(); }
  CheckIPCallBack CheckIPCallback() const { return m_checkIP.load(); }
  CheckPasswordCallBack CheckPasswordCallback() const { return m_checkPassword.load(); }
  CheckIPandPasswordCallBack CheckIPandPasswordCallback() const { return m_checkIPandPassword.load(); }
  // Whether the application admits clients itself (an IP-check or password callback is set).
  bool AdmissionSet() const { return CheckIPCallback() || CheckPasswordCallback() || CheckIPandPasswordCallback(); }

  // The data listening socket (registrations accept on it, CDataConnect) and its port.
  int DataListenSocket() const { return m_tcp.DataSocket(); }
  uint16_t DataPort() const { return m_tcp.DataPort(); }

  static uint16_t m_nPort;
  static uint16_t m_nPortData;
  static uint8_t m_iMaxChannel;

 private:
  CSessionManager() = default;
  static void* ThreadProc(void* self);         // accept
  static void* PreviewThreadProc(void* self);  // media send
  static void* ReceiveThreadProc(void* self);  // user messages
  void AcceptOne();
  bool Admit(uint32_t address);
  void JoinServiceThreads();

  CSession m_sessions[kSessions];
  std::mutex m_table;
  CServerTcp m_tcp;
  std::atomic<IBPModeCallBack> m_ibpMode{nullptr};
  uint32_t m_handleCounter = 0;

  struct ServiceThread {
    pthread_t id{};
    bool started = false;
    std::atomic<int> run{0};
  };
  ServiceThread m_accept, m_previewSend, m_userMessage;
  bool Start(ServiceThread& t, void* (*body)(void*));
  static void Join(ServiceThread& t);
};

}  // namespace hoxen
