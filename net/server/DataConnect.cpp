/*
 * Matches incoming data connections to registrations by peer address. A registration passes one
 * DataWaiter through Enter, Open, Accept and Leave, and must keep it alive meanwhile because the
 * list stores its pointer. Whichever thread runs TakePending may put a socket into another
 * waiter's fd, which that waiter collects on its next pass through Accept. m_lock guards the list
 * and the waiters' changing fields.
 */
#include "DataConnect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "NetUtil.h"
#include "ServerState.h"
#include "SessionManager.h"

namespace hoxen {
namespace {

constexpr int kPollMs = 10;

}  // namespace

CDataConnect& CDataConnect::Instance() {
  static CDataConnect* instance = new CDataConnect();  // lives until the process ends
  return *instance;
}

bool CDataConnect::Enter(DataWaiter& waiter) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_waiters.push_back(&waiter);  // behind every earlier wait, of its address and of others
  auto turn = [&] {
    // The search always finds an entry, as the waiter itself is listed. With A1, B1, A2 queued, B1
    // proceeds at once while A2 waits for A1 to leave.
    return *std::find_if(m_waiters.begin(), m_waiters.end(),
                         [&](const DataWaiter* w) { return w->address == waiter.address; }) == &waiter;
  };
  while (!turn()) {
    if (g_stopping) {
      m_waiters.remove(&waiter);
      return false;
    }
    // The timeout makes the loop look at g_stopping again even if nobody leaves.
    m_left.wait_for(lock, std::chrono::milliseconds(kPollMs));
  }
  return true;
}

void CDataConnect::Leave(DataWaiter& waiter) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiters.remove(&waiter);
    waiter.accepting = false;
  }
  // Once off the list, the waiter can be given no further socket, so its fd is closed without the
  // lock.
  if (waiter.fd >= 0) CloseSocket(waiter.fd);  // handed over after the wait gave up
  waiter.fd = -1;
  m_left.notify_all();
}

void CDataConnect::TakePending() {
  const int listener = CSessionManager::Instance().DataListenSocket();
  if (listener < 0) return;
  // Every waiter accepts under m_lock only when the socket says a connection is pending; made
  // non-blocking, an accept that finds the connection gone returns instead of waiting for the
  // next one with the lock held.
  const int flags = fcntl(listener, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        AboveZero(accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd < 0) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;
    }
    auto owner = std::find_if(m_waiters.begin(), m_waiters.end(), [&](const DataWaiter* w) {
      // The fd test limits a waiter to one untaken connection; a second from the same address is
      // closed.
      return w->accepting && w->fd < 0 && peer.sin_family == AF_INET && w->address == peer.sin_addr.s_addr;
    });
    if (owner == m_waiters.end())
      CloseSocket(fd);
    else
      (*owner)->fd = fd;
  }
}

void CDataConnect::Open(DataWaiter& waiter) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Must run before accepting is set, or an older pending connection from this address would be
  // handed to the waiter.
  TakePending();
  waiter.accepting = true;
}

int CDataConnect::Accept(DataWaiter& waiter, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      TakePending();
      // Checked ahead of the deadline and the ended flag, so a timeout of 0 still takes a pending
      // connection, and a returned socket does not rule out Ended.
      if (waiter.fd >= 0) {
        const int fd = waiter.fd;
        waiter.fd = -1;
        waiter.accepting = false;
        return fd;
      }
      if (waiter.ended || g_stopping || std::chrono::steady_clock::now() >= deadline) {
        waiter.accepting = false;
        return -1;
      }
    }
    // Waits without the lock, so other threads can accept or end waiters; the short limit lets
    // this one notice a socket they handed over.
    WaitReadable(CSessionManager::Instance().DataListenSocket(), kPollMs);
  }
}

template <typename Match>
std::vector<int> CDataConnect::EndWaiters(const Match& match) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<int> streams;
  for (DataWaiter* w : m_waiters) {
    // Skipping waiters already ended reports each registration's stream only once.
    if (w->ended || !match(*w)) continue;
    w->ended = true;
    streams.push_back(w->stream);
  }
  return streams;
}

std::vector<int> CDataConnect::EndSession(uint32_t session) {
  return EndWaiters([&](const DataWaiter& w) { return w.session == session; });
}

bool CDataConnect::EndPreview(uint32_t session, int stream, int mode) {
  return !EndWaiters([&](const DataWaiter& w) {
            return w.session == session && w.stream == stream && w.mode == mode;
          }).empty();
}

bool CDataConnect::Ended(const DataWaiter& waiter) {
  std::lock_guard<std::mutex> lock(m_lock);
  return waiter.ended;
}

}  // namespace hoxen
