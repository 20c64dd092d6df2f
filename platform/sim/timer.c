/* The glue's timer service on its own thread: the armed timers in expiry order, each callback
 * run on the timer thread (like a softirq), never on the caller's. One tick is one millisecond. */
#include <errno.h>
#include <time.h>

#include "sim.h"

struct sim_timer {
  my_timer_fn function;
  unsigned long data;
  uint64_t expires_ns;
  struct sim_timer* next;
  int pending;
  int running;
};
KETRA_STATIC_ASSERT(sizeof(struct sim_timer) <= sizeof(KETRA_TIMER), "timer room");

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Initialised in sim_timer_start, not here, because its timed waits need the monotonic clock that
   expires_ns is counted in. */
static pthread_cond_t g_wake;
static pthread_cond_t g_done = PTHREAD_COND_INITIALIZER;
static pthread_t g_thread;
static int g_running;
static struct sim_timer* g_armed; /* sorted by expiry */

static uint64_t Now(void) {
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static struct sim_timer* Timer(KETRA_TIMER* timer) { return (struct sim_timer*)timer->room; }

/* The caller holds g_lock. A timer missing from the list is fine: sim_timer_stop empties the list
   but leaves pending set, and this then only clears the flag. */
static void Unlink(struct sim_timer* t) {
  struct sim_timer** p;

  for (p = &g_armed; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      break;
    }
  t->pending = 0;
}

/* The caller holds g_lock. A timer already armed is moved, so it is in the list at most once. */
static void Arm(struct sim_timer* t, uint32_t delay) {
  struct sim_timer** p;

  if (t->pending) Unlink(t);
  t->expires_ns = Now() + (uint64_t)delay * 1000000u;
  /* Passing equal expiries puts the new timer behind them, so timers due at the same time run in
     the order they were armed. */
  for (p = &g_armed; *p && (*p)->expires_ns <= t->expires_ns; p = &(*p)->next)
    ;
  t->next = *p;
  *p = t;
  t->pending = 1;
  /* The new timer may be due before the one the thread is sleeping for, so the thread must look at
     the head again. */
  pthread_cond_broadcast(&g_wake);
}

static void* TimerThread(void* arg) {
  (void)arg;
  pthread_mutex_lock(&g_lock);
  while (g_running) {
    struct sim_timer* t = g_armed;
    uint64_t now = Now();

    if (!t) {
      pthread_cond_wait(&g_wake, &g_lock);
    } else if (t->expires_ns > now) {
      /* An absolute time, so an early wake does not lengthen the wait: 2500000000 ns becomes 2 s
         and 500000000 ns. */
      struct timespec ts = {(time_t)(t->expires_ns / 1000000000u), (long)(t->expires_ns % 1000000000u)};

      pthread_cond_timedwait(&g_wake, &g_lock, &ts);
    } else {
      /* The callback may re-add its own timer: what it runs is read under the lock. */
      my_timer_fn function = t->function;
      unsigned long data = t->data;

      /* Taken off the list before the call, so that a re-arm inside the callback is kept. */
      Unlink(t);
      t->running = 1;
      /* The callback may call the timer functions, which take this lock. */
      pthread_mutex_unlock(&g_lock);
      function(data);
      pthread_mutex_lock(&g_lock);
      /* The timer is touched after its callback returns, so its memory must outlive the callback. */
      t->running = 0;
      pthread_cond_broadcast(&g_done);
    }
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

void sim_timer_start(void) {
  pthread_condattr_t attr;

  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_wake, &attr);
  pthread_condattr_destroy(&attr);
  g_running = 1;
  pthread_create(&g_thread, NULL, TimerThread, NULL);
}

void sim_timer_stop(void) {
  pthread_mutex_lock(&g_lock);
  g_running = 0;
  g_armed = NULL;
  pthread_cond_broadcast(&g_wake);
  pthread_mutex_unlock(&g_lock);
  /* Waits for a callback in progress, so a callback must not call this. */
  pthread_join(g_thread, NULL);
  pthread_cond_destroy(&g_wake);
}

int my_timer_pending(KETRA_TIMER* timer) {
  int pending;

  pthread_mutex_lock(&g_lock);
  pending = Timer(timer)->pending;
  pthread_mutex_unlock(&g_lock);
  return pending;
}

void my_add_timer(KETRA_TIMER* timer, unsigned long data, my_timer_fn function, u32 delay) {
  struct sim_timer* t = Timer(timer);

  pthread_mutex_lock(&g_lock);
  t->function = function;
  t->data = data;
  if (g_running) Arm(t, delay);
  pthread_mutex_unlock(&g_lock);
}

int my_mod_timer(KETRA_TIMER* timer, u32 delay) {
  struct sim_timer* t = Timer(timer);
  int was;

  pthread_mutex_lock(&g_lock);
  was = t->pending;
  /* A timer that was never added has no function to run and stays unarmed. */
  if (g_running && t->function) Arm(t, delay);
  pthread_mutex_unlock(&g_lock);
  return was;
}

/* Cancels the timer and waits for a running callback, also one that re-arms itself. */
int my_del_timer_sync(KETRA_TIMER* timer) {
  struct sim_timer* t = Timer(timer);
  int was;

  pthread_mutex_lock(&g_lock);
  was = t->pending;
  for (;;) {
    /* Repeated after each wait, since the callback may have re-armed the timer meanwhile. Called
       from the timer's own callback, this would wait forever. */
    if (t->pending) Unlink(t);
    if (!t->running) break;
    pthread_cond_wait(&g_done, &g_lock);
  }
  pthread_mutex_unlock(&g_lock);
  return was;
}
