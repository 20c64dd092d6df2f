/*
 * Defines ioctl for the test program, so that requests on one memory file are recorded, refused on
 * demand or answered, while other descriptors go on to the kernel. The same file backs the regions
 * the device maps. OpenPreviewNode resets the record, the failures and the DMA reply, so tests set
 * those up after it. All of this state is guarded by g_lock.
 */
#include "preview_node.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "ketra_ioctl.h"

namespace {

std::mutex g_lock;
int g_fd = -1;
std::vector<pv::Request> g_requests;
std::vector<uint32_t> g_failing;
pv::DmaReply g_reply;

void Put(void* out, uint32_t index, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(out) + 4 * index, &value, 4);
}
uint32_t Word(const void* in, uint32_t index) {
  uint32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(in) + 4 * index, 4);
  return value;
}

// Runs with g_lock held, since it reads g_reply. A request it does not know still succeeds, with a
// retSize of 0.
void Answer(uint32_t nr, S_IRP* irp) {
  irp->retSize = 0;
  if (nr == IOCTL_GET_MAP_ADDR && irp->outSize >= 5 * sizeof(_DIRECTADDR)) {
    const uint32_t lengths[5] = {pv::kRingLength, pv::kOvLength, pv::kCifLength, pv::kFullLength,
                                 pv::kCaptureLength};
    auto* table = static_cast<_DIRECTADDR*>(irp->outBuffer);
    for (uint32_t i = 0; i < 5; ++i) table[i] = _DIRECTADDR{i + 1, 0, lengths[i], 0};
    irp->retSize = 5 * sizeof(_DIRECTADDR);
  } else if (nr == IOCTL_SET_DMA_PADDR && irp->outSize >= 16 && irp->inSize >= 36) {
    pv::DmaReply reply = g_reply;
    // The default reply grants what was asked: offset and length come back from words 7 and 8, and
    // format 7 lands in region 3, any other in region 2.
    if (reply.useDefault) {
      reply.offset = Word(irp->inBuffer, 7);
      reply.pageSize = Word(irp->inBuffer, 8);
      reply.regionIndex = Word(irp->inBuffer, 3) == 7 ? 3 : 2;
    }
    Put(irp->outBuffer, 0, reply.offset);
    Put(irp->outBuffer, 1, reply.pageSize);
    Put(irp->outBuffer, 2, reply.regionIndex);
    Put(irp->outBuffer, 3, 0);
    irp->retSize = 16;
  }
}

}  // namespace

namespace pv {

// Close the node before opening it again, because g_fd is overwritten here. Returns -1 on failure.
int OpenPreviewNode() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_fd = memfd_create("preview-node", MFD_CLOEXEC);
  // Every region maps at (its index + 1) x 4096; the longest one decides the file's size.
  if (g_fd >= 0 && ftruncate(g_fd, 6 * 4096 + kFullLength) != 0) {
    close(g_fd);
    g_fd = -1;
  }
  g_requests.clear();
  g_failing.clear();
  g_reply = DmaReply{};
  return g_fd;
}

void ClosePreviewNode() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

std::vector<Request> TakeRequests() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<Request> out;
  out.swap(g_requests);
  return out;
}

// The refusal lasts until ClearFailures or the next open.
void FailRequest(uint32_t nr) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_failing.push_back(nr);
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_failing.clear();
}

void SetDmaReply(const DmaReply& reply) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_reply = reply;
}

}  // namespace pv

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (fd >= 0 && fd == g_fd) {
      const uint32_t nr = static_cast<uint32_t>(_IOC_NR(request));
      auto* irp = static_cast<S_IRP*>(argument);
      const auto* in = static_cast<const uint8_t*>(irp->inBuffer);
      // Recorded before the failure check, so refused requests show up in TakeRequests too.
      g_requests.push_back(
          {nr, in != nullptr ? std::vector<uint8_t>(in, in + irp->inSize) : std::vector<uint8_t>{}});
      if (std::find(g_failing.begin(), g_failing.end(), nr) != g_failing.end()) return -1;
      Answer(nr, irp);
      return 0;
    }
  }
  // The raw system call is needed, as calling ioctl would come back to this function.
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
