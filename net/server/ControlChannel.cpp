/*
 * Moves bytes over one session's socket without blocking in send or recv, and tracks how long the
 * peer has been silent. Start must set the clock before CheckTimeout is used, since m_lastData
 * begins at 0.
 */
#include "ControlChannel.h"

#include <sys/socket.h>

#include <cerrno>

#include "NetUtil.h"
#include "NetWire.h"

namespace hoxen {

int CControlChannel::m_nTimeout = 60;
int CControlChannel::m_nTryTime = 2;

void CControlChannel::Start() { m_lastData = NowSeconds(); }

void CControlChannel::Stop() {
  if (m_socket) {
    CloseSocket(m_socket);
    m_socket = 0;
  }
}

int CControlChannel::WaitForTrans() { return WaitWritable(m_socket, 10) ? 0 : -9; }
int CControlChannel::WaitForRecv() { return WaitReadable(m_socket, 10) ? 0 : -9; }

// Failures add up over the whole call, and progress does not reset them: with m_nTryTime at 2, the
// first is retried after 100 ms and the second returns 2.
int CControlChannel::SendMsg(const uint8_t* bytes, uint32_t len, uint32_t* sent) {
  uint32_t done = 0;
  int failures = 0;
  while (done < len) {
    const uint32_t piece = len - done < kTcpPiece ? len - done : kTcpPiece;
    const ssize_t n = send(m_socket, bytes + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *sent = done;
      return 1;
    }
    if (++failures >= m_nTryTime) {
      *sent = done;
      return 2;
    }
    SleepMs(100);
  }
  *sent = done;
  return 0;
}

int CControlChannel::RecvMsg(uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  // A zero-size recv returns 0, which would read below as a closed connection.
  if (size == 0) return 1;
  const ssize_t n = recv(m_socket, buf, size, MSG_DONTWAIT);
  if (n > 0) {
    *got = static_cast<uint32_t>(n);
    return 0;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
  return -1;
}

int CControlChannel::CheckTimeout(bool received) {
  const int64_t now = NowSeconds();
  // Tested before the refresh: a gap of 60 seconds passes, but at 61 even newly received data does
  // not keep the session.
  if (now - m_lastData > m_nTimeout) return -9;
  if (received) m_lastData = now;
  return 0;
}

}  // namespace hoxen
