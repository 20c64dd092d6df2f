/*
 * Defines the process's own open(), open64() and ioctl(), so calls from the SDK land here before
 * going on to the next definition that dlsym(RTLD_NEXT) finds. An open stores which node its
 * descriptor belongs to, and ioctl() uses that table to pick the requests to record. A recorded
 * request then fails, takes a scripted reply or goes on to the driver. The rt functions set up
 * these outcomes and collect the trace, and g_lock guards the state they share with the interposed
 * calls.
 */
#include "request_trace.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "ketra_ioctl.h"

namespace {

// Descriptors at or above this limit still work but are never traced.
constexpr int kMaxFds = 4096;

std::mutex g_lock;
std::vector<rt::TracedRequest> g_trace;
int g_nodeOfFd[kMaxFds];
uint32_t g_hidden = 0;
std::vector<std::pair<int, uint32_t>> g_failing;
std::map<std::pair<int, uint32_t>, std::deque<std::vector<uint8_t>>> g_scripted;
std::function<void(const rt::TracedRequest&)> g_afterEach;
bool g_initialised = false;

void InitLocked() {
  if (g_initialised) return;
  // Zero is a valid node number, so the zero-filled table must be set to -1 before its first use.
  for (int& node : g_nodeOfFd) node = -1;
  g_initialised = true;
}

int NodeOfPath(const char* path) {
  int node = -1;
  char tail = 0;
  // The trailing %c rejects extra text: "/dev/ketra3" converts one item and passes, "/dev/ketra3x"
  // converts two and gives -1. Nodes stop at 31 because each needs a bit in the 32-bit g_hidden.
  if (path == nullptr || std::sscanf(path, "/dev/ketra%d%c", &node, &tail) != 1 || node < 0 || node > 31)
    return -1;
  return node;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int TracedOpen(const char* name, const char* path, int flags, mode_t mode) {
  using OpenFn = int (*)(const char*, int, ...);
  static OpenFn next = Next<OpenFn>("open");
  static OpenFn next64 = Next<OpenFn>("open64");
  const int node = NodeOfPath(path);
  if (node >= 0) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_hidden & (1u << node)) {
      errno = ENOENT;
      return -1;
    }
  }
  const int fd = (std::strcmp(name, "open64") == 0 ? next64 : next)(path, flags, mode);
  if (fd >= 0 && fd < kMaxFds) {
    std::lock_guard<std::mutex> lock(g_lock);
    InitLocked();
    // Stored for other paths too, as -1, so a reused descriptor number loses its former node.
    g_nodeOfFd[fd] = node;
  }
  return fd;
}

}  // namespace

namespace rt {

std::vector<TracedRequest> TakeTrace() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<TracedRequest> out;
  out.swap(g_trace);
  return out;
}

void HideNode(int node) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Affects later opens only; descriptors already open keep their node and are still traced.
  g_hidden |= 1u << node;
}

void FailRequest(int node, uint32_t nr) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_failing.push_back({node, nr});
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_failing.clear();
  g_scripted.clear();
}

void ScriptReplies(int node, uint32_t nr, const std::vector<std::vector<uint8_t>>& replies) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto& queue = g_scripted[{node, nr}];
  // Appends, so replies from repeated calls are used up in call order.
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void AfterEachRequest(std::function<void(const TracedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_afterEach = std::move(hook);
}

int NodeOfFd(int fd) {
  std::lock_guard<std::mutex> lock(g_lock);
  InitLocked();
  return fd >= 0 && fd < kMaxFds ? g_nodeOfFd[fd] : -1;
}

}  // namespace rt

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return TracedOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return TracedOpen("open64", path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  using IoctlFn = int (*)(int, unsigned long, ...);
  static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  std::function<void(const rt::TracedRequest&)> after;
  rt::TracedRequest answered;
  if (fd >= 0 && fd < kMaxFds && _IOC_TYPE(request) == KETRA_IOC_SDK) {
    std::lock_guard<std::mutex> lock(g_lock);
    InitLocked();
    if (g_nodeOfFd[fd] >= 0) {
      const auto* irp = static_cast<const S_IRP*>(argument);
      rt::TracedRequest entry{
          g_nodeOfFd[fd], static_cast<uint32_t>(_IOC_NR(request)), {}, std::this_thread::get_id()};
      if (irp != nullptr && irp->inBuffer != nullptr && irp->inSize <= KETRA_MAX_DOWNLOAD) {
        const auto* in = static_cast<const uint8_t*>(irp->inBuffer);
        entry.input.assign(in, in + irp->inSize);
      }
      const std::pair<int, uint32_t> key{entry.node, entry.nr};
      // Copied before the move below empties the entry's input.
      if (g_afterEach) {
        after = g_afterEach;
        answered = entry;
      }
      g_trace.push_back(std::move(entry));
      // Checked after recording, so failed requests appear in the trace too, and before the
      // scripts, so a failure uses up no reply.
      for (const auto& failing : g_failing) {
        if (failing == key) {
          errno = EIO;
          return -1;
        }
      }
      const auto scripted = g_scripted.find(key);
      if (scripted != g_scripted.end() && !scripted->second.empty()) {
        auto* out = static_cast<S_IRP*>(argument);
        const std::vector<uint8_t> reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        // A reply longer than the caller's buffer is cut: 8 bytes into an outSize of 4 copies 4
        // and reports 4.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(reply.size()), out->outSize);
        if (out->outBuffer != nullptr) std::memcpy(out->outBuffer, reply.data(), n);
        out->retSize = n;
        return 0;
      }
    }
  }
  // Runs with g_lock released, so a blocking request does not hold up other threads.
  const int result = next(fd, request, argument);
  if (after) {
    // The hook may change errno, yet the SDK must see the driver's value. Running unlocked, the
    // hook can itself call the rt functions without deadlock.
    const int error = errno;
    after(answered);
    errno = error;
  }
  return result;
}

}  // extern "C"
