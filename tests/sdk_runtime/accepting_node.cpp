/*
 * Takes the place of the program's ioctl(): a request on the one descriptor opened here is
 * recorded by its number and succeeds at once, while the rest go on to the kernel. One mutex
 * guards that descriptor and the list, so requests may come from several threads.
 */
#include "accepting_node.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

#include "ketra_ioctl.h"

namespace {
std::mutex g_lock;
int g_fd = -1;
std::vector<uint32_t> g_accepted;
}  // namespace

namespace rt {

int OpenAcceptingNode() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_fd = open("/dev/null", O_RDONLY);
  g_accepted.clear();
  return g_fd;
}

void CloseAcceptingNode() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

std::vector<uint32_t> TakeAccepted() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<uint32_t> out;
  out.swap(g_accepted);
  return out;
}

}  // namespace rt

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (fd >= 0 && fd == g_fd) {
      g_accepted.push_back(static_cast<uint32_t>(_IOC_NR(request)));
      return 0;
    }
  }
  // The raw system call avoids calling back into this function, and the lock is released before
  // it.
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
