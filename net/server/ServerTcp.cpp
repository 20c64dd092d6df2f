/*
 * Owns the listening sockets for control and data connections and accepts on the control one. The
 * calls go Create, Bind, Listen, then Accept, each returning 0 or an error number. Accept keeps
 * the new descriptor in a member that the next successful Accept overwrites, so GetSocket has to
 * fetch it in between.
 */
#include "ServerTcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NetUtil.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

constexpr int kBacklog = 32;

int Listener() {
  const int fd = OpenSocket(SOCK_STREAM);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return fd;
}

// A listening socket that cannot be had fails the start with -1 alone: the port and the reason
// go to standard error, errno is left as the failed call set it.
int Failed(const char* call, uint16_t port) {
  // fprintf and strerror may change errno, so it is saved first.
  const int err = errno;
  fprintf(stderr, "hoxen: %s of the listening socket on port %u failed: %s\n", call, port, strerror(err));
  errno = err;
  return err;
}

int BindAny(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

CServerTcp::~CServerTcp() { Close(); }

int CServerTcp::Create(uint16_t port) {
  m_controlPort = port;
  m_dataPort = CSessionManager::m_nPortData;
  m_control = Listener();
  if (m_control < 0) return Failed("socket", m_controlPort);
  // If this one fails, the control socket stays open until Close or the destructor.
  m_data = Listener();
  if (m_data < 0) return Failed("socket", m_dataPort);
  return 0;
}

int CServerTcp::Bind() {
  if (BindAny(m_control, m_controlPort) != 0) return Failed("bind", m_controlPort);
  if (BindAny(m_data, m_dataPort) != 0) return Failed("bind", m_dataPort);
  return 0;
}

int CServerTcp::Listen() {
  if (listen(m_control, kBacklog) != 0) return Failed("listen", m_controlPort);
  if (listen(m_data, kBacklog) != 0) return Failed("listen", m_dataPort);
  return 0;
}

int CServerTcp::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = AboveZero(accept4(m_control, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  // A failure that left errno at 0 becomes EBADF, because returning 0 would mean success.
  if (fd < 0) return errno ? errno : EBADF;
  m_accepted = fd;
  m_peerAddress = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
  return 0;
}

int CServerTcp::GetSocket(int* socket) const {
  *socket = m_accepted;
  return 0;
}

// On Linux this wakes a thread blocked in accept. The descriptors stay open, so their numbers
// cannot be reused under that thread.
void CServerTcp::Shutdown() {
  if (m_control >= 0) shutdown(m_control, SHUT_RD);
  if (m_data >= 0) shutdown(m_data, SHUT_RD);
}

int CServerTcp::Close() {
  // The accepted socket is only forgotten, not closed; it belongs to whoever fetched it.
  m_accepted = -1;
  for (int* fd : {&m_control, &m_data}) {
    if (*fd >= 0) {
      shutdown(*fd, SHUT_RD);
      close(*fd);
      *fd = -1;
    }
  }
  return 0;
}

}  // namespace hoxen
