#include "segvguard.h"

#if defined(VX_SEGV_GUARD)

#include <csignal>
#include <mutex>

namespace {

thread_local GuardContext t_guard;

void SegmentFaultProcess(int) {
  GuardContext& g = t_guard;
  if (g.inside) siglongjmp(g.env, 1);
  // Not ours: the default action ends the process when the fault repeats on return.
  std::signal(SIGSEGV, SIG_DFL);
}

}  // namespace

GuardContext& ThreadGuard() { return t_guard; }

void InstallSegvHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SegmentFaultProcess;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGSEGV, &sa, nullptr);
  });
}

#endif
