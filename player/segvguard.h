// The SIGSEGV guard of the play threads and the input exports: one handler, installed once;
// a thread inside a guarded section has its own return point, to which a fault in that thread
// jumps back. A fault outside any guarded section ends the process as it would unguarded.
// Sanitizer builds compile the guard out (they own SIGSEGV).
#pragma once

#include <csetjmp>

struct GuardContext {
  sigjmp_buf env;
  volatile int inside = 0;
};

#if defined(VX_SEGV_GUARD)
// The calling thread's return point.
GuardContext& ThreadGuard();
void InstallSegvHandlerOnce();
#endif

// Runs fn; false when a SIGSEGV in it was caught (fn did not finish).
template <class F>
bool RunGuarded(F&& fn) {
#if defined(VX_SEGV_GUARD)
  InstallSegvHandlerOnce();
  GuardContext& g = ThreadGuard();
  if (sigsetjmp(g.env, 1) != 0) {
    g.inside = 0;
    return false;
  }
  g.inside = 1;
  fn();
  g.inside = 0;
  return true;
#else
  fn();
  return true;
#endif
}
