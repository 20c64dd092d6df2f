// The socket of one control session: readiness waits, sending, receiving, the idle clock.
#pragma once

#include <cstdint>

namespace hoxen {

class CControlChannel {
 public:
  virtual ~CControlChannel() = default;

  void SetSocket(int fd) { m_socket = fd; }
  void Start();
  void Stop();

  int WaitForTrans();  // 0 writable within 10 ms, -9 otherwise
  int WaitForRecv();   // 0 readable within 10 ms, -9 otherwise

  // Sends what the socket takes without blocking. 0: everything went out; 1: the peer is not
  // reading fast enough and *sent bytes went out; 2: given up after m_nTryTime failed sends.
  int SendMsg(const uint8_t* bytes, uint32_t len, uint32_t* sent);
  // One receive: 0 with the count; 1 with a count of 0 when nothing came; -1 when the peer
  // closed the connection or it failed.
  int RecvMsg(uint8_t* buf, uint32_t size, uint32_t* got);
  int CheckTimeout(bool received);

  static int m_nTimeout;  // seconds without data after which the session ends
  static int m_nTryTime;  // failed sends allowed per message

 private:
  int m_socket = 0;
  int64_t m_lastData = 0;
};

}  // namespace hoxen
