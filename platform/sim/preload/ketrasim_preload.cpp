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
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <unordered_map>

#include "ketra_ioctl.h"
#include "ketrasim/ketrasim.h"
#include "fault_fifo.h"
#include "firmware_media.h"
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
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using FcntlFn = int (*)(int, int, ...);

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
  DupFn dup = Next<DupFn>("dup");
  Dup2Fn dup2 = Next<Dup2Fn>("dup2");
  Dup3Fn dup3 = Next<Dup3Fn>("dup3");
  FcntlFn fcntl = Next<FcntlFn>("fcntl");
  FcntlFn fcntl64 = Next<FcntlFn>("fcntl64");
};

const Libc& C() {
  static const Libc libc;
  return libc;
}

// The boards run on threads of the process that started the bus. A forked child has none of
// them, and the locks they share may have been held at the fork: the child's end leaves the bus
// to its parent, as a child's end leaves a real driver's boards running, and neither stops the
// bus nor releases the nodes the child inherited.
bool g_forkedChild = false;

// One open of a node. The descriptors that copy it (dup and its kin) share it, as they share
// the open file of a real device; the node is released when the last of them is closed.
struct NodeOpen {
  const int node;
  explicit NodeOpen(int n) : node(n) {}
  ~NodeOpen() {
    if (!g_forkedChild) ketrasim_release(node);
  }
  NodeOpen(const NodeOpen&) = delete;
  NodeOpen& operator=(const NodeOpen&) = delete;
};
using NodeRef = std::shared_ptr<NodeOpen>;

// Node descriptors: fd -> its open. A reference taken out of the map is dropped after g_mutex is
// let go, so that a release never runs under it.
std::mutex g_mutex;
std::unordered_map<int, NodeRef> g_nodes;
int g_busNodes = -1;  // nodes on the bus; -1 until it started

void StopBus() {
  if (g_forkedChild) return;
  ketrasim::StopFaultFifo();
  ketrasim_stop();
}

// The bus of the environment's settings, or -1 with a message that names the wrong part of one:
// then no node opens, rather than boards running on half of what was asked for.
int StartBus() {
  const auto refuse = [](const char* setting, const std::string& why) {
    std::fprintf(stderr, "ketrasim: %s: %s; no board started\n", setting, why.c_str());
    return -1;
  };
  ketrasim_config config;
  char error[160];
  if (ketrasim_config_parse(std::getenv("KETRASIM_BOARDS"), &config, error, sizeof error))
    return refuse("KETRASIM_BOARDS", error);
  uint32_t nodes = 0;
  for (int i = 0; i < config.board_count; ++i) nodes += config.board[i].dsps;
  std::map<int, ketrasim::FirmwareKnobs> faults;
  std::string why;
  if (const char* text = std::getenv("KETRASIM_FAULTS"); text && !ketrasim::ParseFaults(text, &faults, &why))
    return refuse("KETRASIM_FAULTS", why);
  if (!faults.empty() && static_cast<uint32_t>(faults.rbegin()->first) >= nodes)
    return refuse("KETRASIM_FAULTS", "node " + std::to_string(faults.rbegin()->first) + " is beyond the bus (" +
                                         (nodes ? "nodes 0 to " + std::to_string(nodes - 1) : "no board") + ")");
  if (why = ketrasim::ClipDirProblem(); !why.empty()) return refuse(ketrasim::ClipDirSource(), why);
  const char* admin = std::getenv("KETRASIM_ADMIN");
  ketrasim_set_admin(!(admin && std::strcmp(admin, "0") == 0));
  ketrasim_set_firmware(ketrasim::FirmwareOps());
  const int started = ketrasim_start_config(&config);
  const char* fifo = std::getenv("KETRASIM_FAULTS_FIFO");
  if (started >= 0 && fifo && *fifo && !ketrasim::StartFaultFifo(fifo, started, &why))
    std::fprintf(stderr, "ketrasim: KETRASIM_FAULTS_FIFO: %s; the knobs stay as they are\n", why.c_str());
  return started;
}

// Starts the simulated bus once per process.
int BusNodes() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_busNodes = StartBus();
    if (g_busNodes < 0) return;
    std::atexit(StopBus);
    pthread_atfork(nullptr, nullptr, [] { g_forkedChild = true; });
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
  return it == g_nodes.end() ? -1 : it->second->node;
}

// Descriptor `fd` no longer names what it named; its node reference, if it had one.
NodeRef Forget(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_nodes.find(fd);
  if (it == g_nodes.end()) return nullptr;
  NodeRef ref = std::move(it->second);
  g_nodes.erase(it);
  return ref;
}

// After a successful copy of `from` onto `to`: `to` is the same node as `from`, or no node at
// all when `from` is another file. What `to` named before is returned, to be dropped unlocked.
NodeRef NoteCopy(int from, int to) {
  std::lock_guard<std::mutex> lock(g_mutex);
  NodeRef before;
  if (auto old = g_nodes.find(to); old != g_nodes.end()) {
    before = std::move(old->second);
    g_nodes.erase(old);
  }
  if (auto source = g_nodes.find(from); source != g_nodes.end()) g_nodes[to] = source->second;
  return before;
}

int Fcntl(FcntlFn next, int fd, int cmd, void* arg) {
  const int result = next(fd, cmd, arg);
  if (result >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) NoteCopy(fd, result);
  return result;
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
  auto ref = std::make_shared<NodeOpen>(node);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_nodes[fd] = std::move(ref);
  return fd;
}

mode_t ModeArg(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// Tells the node's firmware which section the driver accepted, so that the firmware can list
// what reached its memory.
void NoteDownload(int node, unsigned long request, void* arg, long result) {
  if (result != 0 || _IOC_TYPE(request) != KETRA_IOC_SDK || _IOC_NR(request) != IOCTL_DOWNLOAD_DSP) return;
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

__attribute__((visibility("default"))) void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                                                  off_t offset) {
  const int node = NodeOfFd(fd);
  if (node < 0) return C().mmap(addr, length, prot, flags, fd, offset);
  void* mapped = ketrasim_mmap(node, static_cast<unsigned long>(offset), length, prot);
  return mapped ? mapped : MAP_FAILED;
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                                    off_t offset) {
  const int node = NodeOfFd(fd);
  if (node < 0) return C().mmap64(addr, length, prot, flags, fd, offset);
  void* mapped = ketrasim_mmap(node, static_cast<unsigned long>(offset), length, prot);
  return mapped ? mapped : MAP_FAILED;
}

__attribute__((visibility("default"))) int close(int fd) {
  Forget(fd);
  return C().close(fd);
}

__attribute__((visibility("default"))) int dup(int fd) {
  const int copy = C().dup(fd);
  if (copy >= 0) NoteCopy(fd, copy);
  return copy;
}

__attribute__((visibility("default"))) int dup2(int fd, int to) {
  const int copy = C().dup2(fd, to);
  if (copy >= 0 && fd != to) NoteCopy(fd, copy);
  return copy;
}

__attribute__((visibility("default"))) int dup3(int fd, int to, int flags) {
  const int copy = C().dup3(fd, to, flags);
  if (copy >= 0) NoteCopy(fd, copy);
  return copy;
}

// The third argument is an int or a pointer, as the command says; both pass alike in a register.
__attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return Fcntl(C().fcntl, fd, cmd, arg);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return Fcntl(C().fcntl64, fd, cmd, arg);
}

}  // extern "C"
