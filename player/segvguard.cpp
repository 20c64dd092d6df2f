#include "segvguard.h"

#if defined(VX_SEGV_GUARD)

#include <csignal>
#include <mutex>

namespace {

thread_local GuardContext t_guard;
// The disposition found at installation: a library that links its own copy of this guard (the
// player and the board SDK in one recorder process) installed it first.
struct sigaction g_previous {};

void SegmentFaultProcess(int signal, siginfo_t* info, void* context) {
  GuardContext& g = t_guard;
  if (g.inside) siglongjmp(g.env, 1);
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // Not ours: the default action ends the process when the fault repeats on return.
  std::signal(SIGSEGV, SIG_DFL);
}

}  // namespace

GuardContext& ThreadGuard() { return t_guard; }

void InstallSegvHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = SegmentFaultProcess;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER | SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &g_previous);
  });
}

#endif
