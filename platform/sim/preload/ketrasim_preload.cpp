// The LD_PRELOAD front of the simulated boards (what it serves: ketrasim_preload.h).
#include "ketrasim_preload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ketra_ioctl.h"
#include "ketrasim/ketrasim.h"
#include "ketrasim_firmware.h"

namespace {

constexpr int kMaxNodes = 32;
constexpr char kNodePrefix[] = "/dev/ketra";

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using CloseFn = int (*)(int);

struct Libc {
  OpenFn open = Next<OpenFn>("open");
  OpenFn open64 = Next<OpenFn>("open64");
  OpenAtFn openat = Next<OpenAtFn>("openat");
  OpenAtFn openat64 = Next<OpenAtFn>("openat64");
  Open2Fn open_2 = Next<Open2Fn>("__open_2");
  Open2Fn open64_2 = Next<Open2Fn>("__open64_2");
  IoctlFn ioctl = Next<IoctlFn>("ioctl");
  MmapFn mmap = Next<MmapFn>("mmap");
  MmapFn mmap64 = Next<MmapFn>("mmap64");
  CloseFn close = Next<CloseFn>("close");
};

const Libc& C() {
  static const Libc libc;
  return libc;
}

// Open node descriptors: fd -> node number.
std::mutex g_mutex;
std::unordered_map<int, int> g_nodes;
int g_busNodes = -1;  // nodes on the bus; -1 until it started

void StopBus() { ketrasim_stop(); }

// Starts the simulated bus once per process.
int BusNodes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* admin = std::getenv("KETRASIM_ADMIN");
    ketrasim_set_admin(!(admin && std::strcmp(admin, "0") == 0));
    ketrasim_set_firmware(ketrasim::FirmwareOps());
    g_busNodes = ketrasim_start();
    if (g_busNodes >= 0) std::atexit(StopBus);
  });
  return g_busNodes;
}

// Node number of "/dev/ketraN" (N = 0..31 in plain decimal), or -1 for any other path.
int NodeOfPath(const char* path) {
  if (!path || std::strncmp(path, kNodePrefix, sizeof kNodePrefix - 1) != 0) return -1;
  const char* digits = path + sizeof kNodePrefix - 1;
  const size_t n = std::strlen(digits);
  if (n == 0 || n > 2 || (n == 2 && digits[0] == '0')) return -1;
  int node = 0;
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    node = node * 10 + (digits[i] - '0');
  }
  return node < kMaxNodes ? node : -1;
}

int NodeOfFd(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_nodes.find(fd);
  return it == g_nodes.end() ? -1 : it->second;
}

// Opens node `node` and gives it a real descriptor; -1 with errno on failure.
int OpenNode(int node, int flags) {
  const int nodes = BusNodes();
  if (nodes < 0) {
    errno = ENODEV;
    return -1;
  }
  if (node >= nodes) {
    errno = ENOENT;
    return -1;
  }
  const int opened = ketrasim_open(node);
  if (opened < 0) {
    errno = -opened;
    return -1;
  }
  const int fd = C().open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) {
    const int saved = errno;
    ketrasim_release(node);
    errno = saved;
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_nodes[fd] = node;
  return fd;
}

mode_t ModeArg(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// Tells the node's firmware which section the driver accepted, so that the firmware can list
// what reached its memory.
void NoteDownload(int node, unsigned long request, void* arg, long result) {
  if (result != 0 || _IOC_TYPE(request) != KETRA_IOC_SDK || _IOC_NR(request) != IOCTL_DOWNLOAD_DSP)
    return;
  const auto* irp = static_cast<const S_IRP*>(arg);
  if (irp->retSize != 8 || irp->inSize < 8) return;
  uint32_t head[2];
  std::memcpy(head, irp->inBuffer, sizeof head);
  const uint32_t bytes = (irp->inSize < KETRA_MAX_DOWNLOAD ? irp->inSize : KETRA_MAX_DOWNLOAD) - 8;
  if (ketrasim::DspFirmware* fw = ketrasim::FirmwareOfNode(node)) fw->NoteDownload(head[1], bytes);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  const int node = NodeOfPath(path);
  return node >= 0 ? OpenNode(node, flags) : C().open(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  const int node = NodeOfPath(path);
  return node >= 0 ? OpenNode(node, flags) : C().open64(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  const int node = NodeOfPath(path);  // node paths are absolute: dir does not matter
  return node >= 0 ? OpenNode(node, flags) : C().openat(dir, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  const int node = NodeOfPath(path);
  return node >= 0 ? OpenNode(node, flags) : C().openat64(dir, path, flags, mode);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  const int node = NodeOfPath(path);
  return node >= 0 ? OpenNode(node, flags) : C().open_2(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  const int node = NodeOfPath(path);
  return node >= 0 ? OpenNode(node, flags) : C().open64_2(path, flags);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const int node = NodeOfFd(fd);
  if (node < 0) return C().ioctl(fd, request, arg);
  const long result = ketrasim_ioctl(node, static_cast<unsigned int>(request), arg);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  NoteDownload(node, request, arg, result);
  return static_cast<int>(result);
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t length, int prot, int flags,
                                                  int fd, off_t offset) {
  const int node = NodeOfFd(fd);
  if (node < 0) return C().mmap(addr, length, prot, flags, fd, offset);
  void* mapped = ketrasim_mmap(node, static_cast<unsigned long>(offset), length, prot);
  return mapped ? mapped : MAP_FAILED;
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t length, int prot, int flags,
                                                    int fd, off_t offset) {
  const int node = NodeOfFd(fd);
  if (node < 0) return C().mmap64(addr, length, prot, flags, fd, offset);
  void* mapped = ketrasim_mmap(node, static_cast<unsigned long>(offset), length, prot);
  return mapped ? mapped : MAP_FAILED;
}

__attribute__((visibility("default"))) int close(int fd) {
  int node = -1;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_nodes.find(fd);
    if (it != g_nodes.end()) {
      node = it->second;
      g_nodes.erase(it);
    }
  }
  if (node >= 0) ketrasim_release(node);
  return C().close(fd);
}

}  // extern "C"
