/*
 * Runs one-shot and periodic callbacks on a thread of its own, driven by a GLib timeout source in
 * a private main context. Each firing of the source reaches OnTimeoutSource, which calls Dispatch
 * once the wall clock has entered another 10 ms slot. m_lock guards the timer list between that
 * thread and callers of AddTimer and RemoveTimer. The destructor stops and joins the thread before
 * it frees what the loop uses.
 */
#include "marvane/TimerService.h"

#include <algorithm>

#include "marvane/SdkLog.h"
#include "marvane/SdkThread.h"
#include "marvane/SemGuard.h"

namespace {
// Ids are unique within the process, across every service.
std::atomic<uint32_t> g_nextTimerId{0};

timespec RealTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The 10 ms slot of the second, 0 to 99.
long TickSlot(const timespec& t) { return t.tv_nsec / 10000000L; }
}  // namespace

CTimerService::CTimerService() {
  m_lastDispatch = RealTimeNow();
  sem_init(&m_lock, 0, 1);
  // Must be set before the thread starts, as TimerThreadProc and OnTimeoutSource both give up when
  // it is 0.
  m_running = 1;

  m_pSource = g_timeout_source_new(kSourceMs);
  // A failure here or in a later step leaves the service without a thread: AddTimer still takes
  // timers, but none fires.
  if (m_pSource == nullptr) {
    WriteSdkLog("failed to create timer source!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    return;
  }
  g_source_set_callback(m_pSource, &CTimerService::OnTimeoutSource, this, nullptr);
  m_pContext = g_main_context_new();
  if (m_pContext == nullptr) {
    WriteSdkLog("failed to create main context!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    return;
  }
  g_source_set_priority(m_pSource, G_PRIORITY_HIGH);
  g_source_attach(m_pSource, m_pContext);
  m_pLoop = g_main_loop_new(m_pContext, TRUE);
  if (m_pLoop == nullptr) {
    WriteSdkLog("failed to create main loop!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    return;
  }
  if (pthread_create(&m_thread, nullptr, &CTimerService::TimerThreadProc, this) == 0) {
    m_bThreadStarted = true;
  } else {
    WriteSdkLog("failed to start timer!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
  }
}

CTimerService::~CTimerService() {
  m_running = 0;
  if (m_pLoop != nullptr) {
    g_main_loop_quit(m_pLoop);
  }
  if (m_bThreadStarted) pthread_join(m_thread, nullptr);
  // The GLib objects go only after the thread has left the loop that uses them.
  if (m_pLoop != nullptr) {
    g_main_loop_unref(m_pLoop);
    m_pLoop = nullptr;
  }
  if (m_pSource != nullptr) {
    // Destroying detaches the source from its context; the unref then gives up the reference held
    // since g_timeout_source_new.
    g_source_destroy(m_pSource);
    g_source_unref(m_pSource);
    m_pSource = nullptr;
  }
  if (m_pContext != nullptr) {
    g_main_context_unref(m_pContext);
    m_pContext = nullptr;
  }
  m_timers.clear();
  sem_destroy(&m_lock);
}

uint32_t CTimerService::AddTimer(uint32_t firstDelayMs, uint32_t periodMs, TimerCallback callback,
                                 void* argument) {
  TimerRec rec{};
  rec.callback = callback;
  // Whole ticks, remainder dropped: a period shorter than kTickMs becomes 0, which makes the timer
  // one-shot.
  rec.firstDelay = static_cast<int32_t>(firstDelayMs / kTickMs);
  rec.countdown = rec.firstDelay;
  rec.period = static_cast<int32_t>(periodMs / kTickMs);
  rec.argument = argument;
  // fetch_add returns the value before the increment, so the first id is 0 and 0 cannot stand for
  // "no timer".
  rec.id = g_nextTimerId.fetch_add(1);
  CSemGuard guard(&m_lock);
  m_timers.push_back(rec);
  return rec.id;
}

void CTimerService::RemoveTimer(uint32_t id) {
  CSemGuard guard(&m_lock);
  const auto it =
      std::find_if(m_timers.begin(), m_timers.end(), [id](const TimerRec& rec) { return rec.id == id; });
  if (it != m_timers.end()) m_timers.erase(it);
}

gboolean CTimerService::OnTimeoutSource(gpointer service) {
  auto* self = static_cast<CTimerService*>(service);
  if (!self->m_running) {
    // A quit that came before the thread entered the loop would be lost: quit from inside too.
    g_main_loop_quit(self->m_pLoop);
    return FALSE;
  }
  const timespec now = RealTimeNow();
  // One dispatch per 10 ms slot of the wall clock; slots missed while the loop was held up are
  // not made up.
  if (TickSlot(now) != TickSlot(self->m_lastDispatch)) {
    self->Dispatch();
    self->m_lastDispatch = now;
  }
  return TRUE;
}

void* CTimerService::TimerThreadProc(void* service) {
  // Makes OnSdkThread() true inside the timer callbacks.
  const CSdkThreadMark mark;
  auto* self = static_cast<CTimerService*>(service);
  if (self->m_running && self->m_pLoop != nullptr) g_main_loop_run(self->m_pLoop);
  return nullptr;
}

// Callbacks run with m_lock held, so they must not call AddTimer or RemoveTimer on this service,
// and a slow one delays the timers after it.
void CTimerService::Dispatch() {
  const timespec now = RealTimeNow();
  bool newSecond = false;
  if (now.tv_sec != m_lastSecond) {
    m_lastSecond = now.tv_sec;
    newSecond = true;
  }
  CSemGuard guard(&m_lock);
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    TimerRec& rec = *it;
    // Timers of this period ignore first delay and countdown and fire when tv_sec changes, so they
    // follow the clock's seconds.
    if (rec.period == kSecondTimerTicks) {
      if (newSecond && rec.callback != nullptr) rec.callback(rec.id, rec.argument);
      ++it;
      continue;
    }
    // Fires when the count read is below 1: a first delay of 3 ticks reads 3, 2, 1, 0 and fires on
    // the fourth dispatch. The count is then -1, and a period of 5 makes it 4, so the next call
    // comes exactly five dispatches later.
    const int32_t c = rec.countdown;
    rec.countdown = c - 1;
    if (c < 1) {
      if (rec.callback != nullptr) rec.callback(rec.id, rec.argument);
      if (rec.period == 0) {
        it = m_timers.erase(it);
        continue;
      }
      rec.countdown += rec.period;
    }
    ++it;
  }
}
