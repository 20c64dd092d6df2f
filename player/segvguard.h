// The SIGSEGV guard of the play threads and the input exports: one handler, installed once;
// a thread inside a guarded section has its own return point, to which a fault in that thread
// jumps back. A fault outside any guarded section ends the process as it would unguarded.
// Sanitizer builds compile the guard out (they own SIGSEGV).
#pragma once

#include <csetjmp>
#include <mutex>

#if defined(VX_SEGV_GUARD)
struct GuardContext {
  sigjmp_buf env;
  volatile int inside = 0;
  // Locks taken through GuardedLock and not yet released: a fault jumps past their
  // destructors, so the guard releases them itself.
  static constexpr int kMaxHeld = 4;
  std::mutex* held[kMaxHeld] = {};
  volatile int nHeld = 0;
};

// The calling thread's return point.
GuardContext& ThreadGuard();
void InstallSegvHandlerOnce();
#endif

// A scoped lock that a caught fault does not leave held. Take every lock that is held while
// guarded code touches memory it does not own through this class.
class GuardedLock {
 public:
  explicit GuardedLock(std::mutex& m) : m_mutex(m) {
    m_mutex.lock();
#if defined(VX_SEGV_GUARD)
    GuardContext& g = ThreadGuard();
    if (g.nHeld < GuardContext::kMaxHeld) {
      g.held[g.nHeld] = &m_mutex;
      g.nHeld = g.nHeld + 1;
      m_registered = true;
    }
#endif
  }
  ~GuardedLock() {
#if defined(VX_SEGV_GUARD)
    if (m_registered) {
      GuardContext& g = ThreadGuard();
      g.nHeld = g.nHeld - 1;
    }
#endif
    m_mutex.unlock();
  }
  GuardedLock(const GuardedLock&) = delete;
  GuardedLock& operator=(const GuardedLock&) = delete;

 private:
  std::mutex& m_mutex;
#if defined(VX_SEGV_GUARD)
  bool m_registered = false;
#endif
};

// Runs fn; false when a SIGSEGV in it was caught (fn did not finish). Locks fn held through
// GuardedLock at the fault are released.
template <class F>
bool RunGuarded(F&& fn) {
#if defined(VX_SEGV_GUARD)
  InstallSegvHandlerOnce();
  GuardContext& g = ThreadGuard();
  const int heldBefore = g.nHeld;
  // The signal mask is not saved: the handler runs with SA_NODEFER and an empty mask of its
  // own, so the mask after the jump is the one at this point already, and saving it would
  // cost a system call on every input block.
  if (sigsetjmp(g.env, 0) != 0) {
    g.inside = 0;
    while (g.nHeld > heldBefore) {
      g.nHeld = g.nHeld - 1;
      g.held[g.nHeld]->unlock();
    }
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
