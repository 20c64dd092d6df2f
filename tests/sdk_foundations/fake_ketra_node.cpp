/*
 * Replaces ioctl() for the whole executable and serves one descriptor from a single global node. A
 * test opens the node, sets failAt or wrongEchoAt through the returned pointer and reads what was
 * received before closing, which resets everything.
 */
#include "fake_ketra_node.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "ketra_ioctl.h"

namespace {
FakeKetraNode g_node;
}

FakeKetraNode* OpenFakeNode() {
  g_node = FakeKetraNode{};
  g_node.fd = open("/dev/null", O_RDWR);
  return &g_node;
}

void CloseFakeNode() {
  if (g_node.fd >= 0) close(g_node.fd);
  g_node = FakeKetraNode{};
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  // Goes to the kernel by syscall, because calling ioctl here would recurse. The second test keeps
  // descriptor -1 from matching a closed node.
  if (fd != g_node.fd || g_node.fd < 0) return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));

  auto* irp = static_cast<S_IRP*>(argument);
  if (request != KETRA_SDK_CODE(IOCTL_DOWNLOAD_DSP)) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t inSize = irp->inSize < KETRA_MAX_DOWNLOAD ? irp->inSize : KETRA_MAX_DOWNLOAD;
  FakeSection section{};
  const auto* in = static_cast<const uint8_t*>(irp->inBuffer);
  memcpy(&section.index, in, 4);
  memcpy(&section.address, in + 4, 4);
  section.bytes.assign(in + 8, in + inSize);
  section.inputSize = inSize;
  const int request_index = static_cast<int>(g_node.received.size());
  // Recorded before the failure check, so a refused request still takes an index and appears in
  // the list.
  g_node.received.push_back(section);
  if (request_index == g_node.failAt) {
    irp->retSize = 0;
    errno = EIO;
    return -1;
  }
  uint32_t echo[2] = {section.index, inSize};
  if (request_index == g_node.wrongEchoAt) echo[0] += 1;
  if (irp->outSize >= sizeof echo) {
    memcpy(irp->outBuffer, echo, sizeof echo);
    irp->retSize = sizeof echo;
  }
  return 0;
}
