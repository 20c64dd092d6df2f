// One client control connection: its slot state, receive thread, parser and send buffer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "CommandParser.h"
#include "ControlChannel.h"
#include "ServerState.h"

namespace hoxen {

class CSession {
 public:
  CSession();
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  int Init();
  void SetSocket(int fd, uint32_t peerAddress);
  // Takes the slot for a new connection when it is free: true when it was. Slots are claimed
  // without the session-table mutex, which a session that ends may hold for long. A claimed
  // slot shows no handle until SetHandle, so nothing is sent to it meanwhile.
  bool Claim() {
    bool taken = false;
    return m_claimed.compare_exchange_strong(taken, true);
  }
  void Unclaim() { m_claimed = false; }
  // Shows the session: called once its address and buffers are set.
  void SetHandle(uint32_t handle) { m_handle = handle; }
  uint32_t Handle() const { return m_handle.load(); }
  uint32_t PeerAddress() const { return m_peerAddress.load(); }  // network byte order

  int Run();
  // Asks the receive thread to leave after its current pass.
  void Stop() { m_run = 0; }
  // Waits for the receive thread of the last connection in this slot, if one was started.
  void Join();

  // Queues one complete message for the session the slot holds now. mayWait: an application
  // thread may wait up to about 1.8 s for room; the library's own threads never wait on another
  // client. 0 queued, 1 not queued.
  int TransCommand(const void* bytes, uint32_t len, bool mayWait) {
    return TransCommandTo(Handle(), bytes, len, mayWait);
  }
  // The same for the session with that handle only: the message is dropped (1) when that
  // session has ended, also when it ends while the message waits for room and another
  // connection takes the slot.
  int TransCommandTo(uint32_t handle, const void* bytes, uint32_t len, bool mayWait);
  void Destroy();
  // Sends what the send buffer holds now, as the receive thread does at the start of a pass,
  // for a request that may keep the receive thread waiting (a preview start).
  void FlushPending();
  // Gives the parser's buffer back (server stop; no receive thread runs).
  void FreeParserBuffer() { m_parser.Release(); }

  // Whether the session holds a preview of the stream (0..255).
  bool HoldsPreview(int stream) const { return m_previewCount[stream] != 0; }

  // Previews this session holds on each stream (they select the receivers of stream messages).
  std::atomic<uint8_t> m_previewCount[kStreams];
  void RaisePreviewCount(int stream);
  void LowerPreviewCount(int stream);
  // Lowers the count of the session with that handle only (another thread's call).
  void LowerPreviewCountOf(uint32_t handle, int stream);

 private:
  static void* ReceiveThread(void* self);
  void ReceivePass();
  void Flush();

  std::atomic<bool> m_claimed{false};
  std::atomic<uint32_t> m_handle{0};
  std::atomic<int> m_run{0};
  pthread_t m_thread{};
  bool m_threadStarted = false;
  std::atomic<uint32_t> m_peerAddress{0};
  CCommandParser m_parser;
  CControlChannel m_channel;
  uint8_t* m_recvBuf = nullptr;
  uint32_t m_recvFill = 0;
  pthread_mutex_t m_sendMutex = PTHREAD_MUTEX_INITIALIZER;
  uint8_t* m_sendBuf = nullptr;
  uint32_t m_sendFill = 0;
};

}  // namespace hoxen
