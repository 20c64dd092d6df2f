/*
 * Wraps address formatting, polling, closing, sleeping and socket creation, retrying interrupted
 * waits and keeping descriptor 0 out of use because the registry reads it as no socket.
 */
#include "NetUtil.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace hoxen {

IpText::IpText(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
}

static bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  // A signal restarts the poll with the full timeout.
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  // An error or hang-up also counts as ready, so the caller's next read or write meets it.
  return r > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

bool WaitReadable(int fd, int timeoutMs) { return WaitFor(fd, POLLIN, timeoutMs); }
bool WaitWritable(int fd, int timeoutMs) { return WaitFor(fd, POLLOUT, timeoutMs); }

void CloseSocket(int fd) {
  if (fd <= 0) return;
  shutdown(fd, SHUT_WR);
  close(fd);
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so an interrupted sleep resumes with the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace hoxen

#include <fcntl.h>

namespace hoxen {

int AboveZero(int fd) {
  if (fd != 0) return fd;
  // Asks for a number of at least 1; descriptor 0 is then closed even if the duplication failed.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

int OpenSocket(int type) { return AboveZero(socket(AF_INET, type | SOCK_CLOEXEC, 0)); }

}  // namespace hoxen
