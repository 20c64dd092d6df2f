// Periodic and one-shot callbacks at a resolution of 10 ms, all run on one thread that drives a
// GLib main loop on a private context. Timers of exactly 1,000 ms are aligned to the change of
// the wall-clock second.
#pragma once

#include <glib.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

typedef void (*TimerCallback)(uint32_t timerId, void* argument);

struct TimerRec {
  TimerCallback callback;
  int32_t firstDelay;  // ticks; kept for diagnostics
  int32_t countdown;   // ticks until the next call
  int32_t period;      // ticks; 0 one-shot, kSecondTimerTicks wall-clock second
  void* argument;
  uint32_t id;
};

class CTimerService {
 public:
  static constexpr int kTickMs = 10;
  static constexpr int kSourceMs = 5;
  static constexpr int32_t kSecondTimerTicks = 100;

  CTimerService();
  ~CTimerService();
  CTimerService(const CTimerService&) = delete;
  CTimerService& operator=(const CTimerService&) = delete;

  // Appends a timer and returns its id. Callbacks must not add or remove timers of this service.
  uint32_t AddTimer(uint32_t firstDelayMs, uint32_t periodMs, TimerCallback callback, void* argument);
  // Removes the timer with this id; an unknown id changes nothing.
  void RemoveTimer(uint32_t id);

 private:
  static gboolean OnTimeoutSource(gpointer service);
  static void* TimerThreadProc(void* service);
  void Dispatch();

  sem_t m_lock;
  pthread_t m_thread{};
  bool m_bThreadStarted = false;
  GMainContext* m_pContext = nullptr;
  GSource* m_pSource = nullptr;
  GMainLoop* m_pLoop = nullptr;
  std::vector<TimerRec> m_timers;
  time_t m_lastSecond = 60;  // a value the clock's seconds never show: the first tick is a new second
  std::atomic<int> m_running{0};
  timespec m_lastDispatch{};
};
