/* The bus's shared interrupt line and the bottom half, each on its own thread. A raise wakes the
 * line's thread, which runs the handler of every attached device (a shared line: each handler
 * asks its own board); a handler that finds its board interrupting schedules the device's task,
 * which the bottom-half thread runs once per scheduling, like a tasklet. */
#include <stdlib.h>

#include "ketrax.h"
#include "sim.h"

struct sim_task {
  ketra_device* device;
  struct sim_task* next;
  int scheduled;
  int running;
};
KETRA_STATIC_ASSERT(sizeof(struct sim_task) <= sizeof(KETRA_TASK), "task room");

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_done = PTHREAD_COND_INITIALIZER;
static pthread_t g_irq_thread, g_bh_thread;
static int g_running;
static unsigned long g_raised, g_served;
static ketra_device* g_attached[KETRASIM_MAX_DSPS];
static int g_in_handlers;
static struct sim_task *g_queue_head, *g_queue_tail;

void sim_irq_raise(void) {
  pthread_mutex_lock(&g_lock);
  g_raised++;
  pthread_cond_broadcast(&g_wake);
  pthread_mutex_unlock(&g_lock);
}

/* The glue's interrupt handler. */
static void Handler(ketra_device* device) {
  if (KETRAX_ClearIntFlag(device) == 1) {
    IncCount(device, C_INT, 0);
    sim_task_schedule(&device->task);
  }
}

static void* IrqThread(void* arg) {
  (void)arg;
  pthread_mutex_lock(&g_lock);
  while (g_running) {
    int i;

    if (g_served == g_raised) {
      pthread_cond_wait(&g_wake, &g_lock);
      continue;
    }
    g_served = g_raised;
    g_in_handlers = 1;
    for (i = 0; i < KETRASIM_MAX_DSPS; i++) {
      ketra_device* device = g_attached[i];

      if (!device) continue;
      pthread_mutex_unlock(&g_lock);
      Handler(device);
      pthread_mutex_lock(&g_lock);
    }
    g_in_handlers = 0;
    pthread_cond_broadcast(&g_done);
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

static void* BottomHalfThread(void* arg) {
  (void)arg;
  pthread_mutex_lock(&g_lock);
  while (g_running) {
    struct sim_task* t = g_queue_head;

    if (!t) {
      pthread_cond_wait(&g_wake, &g_lock);
      continue;
    }
    g_queue_head = t->next;
    if (!g_queue_head) g_queue_tail = NULL;
    t->scheduled = 0;
    t->running = 1;
    pthread_mutex_unlock(&g_lock);
    GetCmdFromMailBox(t->device);
    pthread_mutex_lock(&g_lock);
    t->running = 0;
    pthread_cond_broadcast(&g_done);
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

void sim_irq_start(void) {
  g_running = 1;
  g_raised = g_served = 0;
  pthread_create(&g_irq_thread, NULL, IrqThread, NULL);
  pthread_create(&g_bh_thread, NULL, BottomHalfThread, NULL);
}

void sim_irq_stop(void) {
  pthread_mutex_lock(&g_lock);
  g_running = 0;
  pthread_cond_broadcast(&g_wake);
  pthread_mutex_unlock(&g_lock);
  pthread_join(g_irq_thread, NULL);
  pthread_join(g_bh_thread, NULL);
}

void sim_irq_attach(ketra_device* device) {
  int i;

  pthread_mutex_lock(&g_lock);
  for (i = 0; i < KETRASIM_MAX_DSPS; i++)
    if (!g_attached[i]) {
      g_attached[i] = device;
      break;
    }
  g_raised++; /* a board may have raised its line before its handler was there */
  pthread_cond_broadcast(&g_wake);
  pthread_mutex_unlock(&g_lock);
}

void ketrasim_irq_sync(void) {
  pthread_mutex_lock(&g_lock);
  while (g_running && (g_served != g_raised || g_in_handlers)) pthread_cond_wait(&g_done, &g_lock);
  pthread_mutex_unlock(&g_lock);
}

/* Like free_irq: returns once no handler of the device runs any more. */
void sim_irq_detach(ketra_device* device) {
  int i;

  pthread_mutex_lock(&g_lock);
  for (i = 0; i < KETRASIM_MAX_DSPS; i++)
    if (g_attached[i] == device) g_attached[i] = NULL;
  while (g_in_handlers) pthread_cond_wait(&g_done, &g_lock);
  pthread_mutex_unlock(&g_lock);
}

void sim_task_init(KETRA_TASK* task, ketra_device* device) {
  struct sim_task* t = (struct sim_task*)task->room;

  t->device = device;
  t->next = NULL;
  t->scheduled = t->running = 0;
}

void sim_task_schedule(KETRA_TASK* task) {
  struct sim_task* t = (struct sim_task*)task->room;

  pthread_mutex_lock(&g_lock);
  if (!t->scheduled) {
    t->scheduled = 1;
    t->next = NULL;
    if (g_queue_tail)
      g_queue_tail->next = t;
    else
      g_queue_head = t;
    g_queue_tail = t;
    pthread_cond_broadcast(&g_wake);
  }
  pthread_mutex_unlock(&g_lock);
}

/* Like tasklet_kill: unschedules the task and waits until it no longer runs. */
void sim_task_kill(KETRA_TASK* task) {
  struct sim_task *t = (struct sim_task*)task->room, **p;

  pthread_mutex_lock(&g_lock);
  if (t->scheduled) {
    for (p = &g_queue_head; *p; p = &(*p)->next)
      if (*p == t) {
        *p = t->next;
        break;
      }
    g_queue_tail = NULL;
    for (p = &g_queue_head; *p; p = &(*p)->next) g_queue_tail = *p;
    t->scheduled = 0;
  }
  while (t->running) pthread_cond_wait(&g_done, &g_lock);
  pthread_mutex_unlock(&g_lock);
}
