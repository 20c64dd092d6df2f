// The frame every monitored export runs through: initialised test, parameter verdict, entry and
// exit hooks, the per-port call-order check, the API mutex and the call-order state change.
#pragma once

#include "apimon.h"
#include "playmanage.h"
#include "vxzorplay.h"

#include <pelmor.h>

#include <mutex>
#include <utility>

// Which call-order states an export accepts.
enum class Accepts {
  kAny,            // no check
  kIdle,           // PORT_IDLE
  kNotIdle,        // every state but PORT_IDLE
  kPlaying,        // PORT_FILE_PLAYING, PORT_STREAM_PLAYING
  kFilePlaying,    // PORT_FILE_PLAYING
  kStreamPlaying,  // PORT_STREAM_PLAYING
  kFile,           // PORT_FILE_OPENED, PORT_FILE_PLAYING, PORT_FILE_STOPPED
  kFileStopped,    // PORT_FILE_STOPPED
  kStreamStopped   // PORT_STREAM_STOPPED
};

// The state a successful call leaves.
enum class Moves { kNone, kFileOpened, kStreamOpened, kPlaying, kStopped, kIdle };

struct ExportRule {
  uint32_t index;
  Accepts accepts = Accepts::kAny;
  Moves moves = Moves::kNone;
  bool initTest = true;
  bool lock = true;
};

bool StateAccepted(Accepts accepts, int state);
int StateAfter(Moves moves, int before);

// Takes the API mutex. On a port's own play or decoder thread (inside that port's callbacks) it
// gives up instead while the port is being stopped: the stopping thread holds the mutex until
// this thread has ended. False when it gave up.
bool LockApi(std::unique_lock<std::mutex>& lock);

// The call's arguments for the entry hook.
template <class... Args>
FUN_PARAM Params(const Args&... args) {
  FUN_PARAM p{};
  ((p.pParam[p.dwParamNum] = &args, p.dwParamLen[p.dwParamNum] = sizeof(Args), ++p.dwParamNum), ...);
  return p;
}

// Outcome of an export's operation: whether it succeeded, and its result.
template <class R>
struct OpResult {
  bool ok;
  R result;
};

// Brings a port into the state an opening or closing export needs (APIMON_AUTO_CLOSE).
using AutoCloseFn = void (*)(int port, int state);

// Runs one export. badParam is the 1-based number of the first invalid argument, 0 when all are
// valid; op runs under the API mutex (unless the rule says otherwise) and returns OpResult<R>.
template <class R, class Op>
R RunExport(const ExportRule& rule, int port, uint32_t badParam, const FUN_PARAM& params, R failValue,
            Op&& op, AutoCloseFn autoClose = nullptr) {
  if (rule.initTest && !g_isInited) {
    SetLastError(STRELL_ERR_NOT_INIT);
    return failValue;
  }
  const uint32_t flags = RecordWord(rule.index, offsetof(FUN_DEBUG_CTRL, dwFlags));
  uint32_t verdict = flags ? DeubgFunc1(rule.index, badParam, params) : (badParam ? 1 : 0);
  uint32_t outcome = FUNC_STATE_ENTRY;
  uint32_t order = 0;
  R result = failValue;

  const bool checkOrder = rule.accepts != Accepts::kAny && CVXPLAY_MANAGE::ValidPort(port);
  if (verdict == 0 && checkOrder && !StateAccepted(rule.accepts, g_dwFunDep[port])) {
    order = 1;
    if ((flags & APIMON_AUTO_CLOSE) && autoClose) {
      autoClose(port, g_dwFunDep[port]);
      order = 2;
    }
    if (flags & APIMON_REFUSE_ORDER) {
      verdict = 1;
      order = 3;
    }
  }

  if (verdict == 0) {
    std::unique_lock<std::mutex> lock(g_cVXPlayManage.m_apiMutex, std::defer_lock);
    if (!rule.lock || LockApi(lock)) {
      const int before = CVXPLAY_MANAGE::ValidPort(port) ? g_dwFunDep[port].load() : PORT_IDLE;
      const OpResult<R> r = op();
      result = r.result;
      outcome = r.ok ? FUNC_STATE_OK : FUNC_STATE_FAIL;
      if (r.ok && rule.moves != Moves::kNone) g_dwFunDep[port] = StateAfter(rule.moves, before);
    } else {
      outcome = FUNC_STATE_FAIL;
    }
  }

  if (flags) {
    if (verdict == 1) outcome = FUNC_STATE_BADARG;
    if (verdict == 2) {
      outcome = FUNC_STATE_OK;
      result = R{};
    }
    DeubgFunc2(rule.index, outcome, static_cast<int>(result), order);
  }
  return result;
}
