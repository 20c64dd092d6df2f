/* A program on one of the libraries that register with the monitor, which forks children that
 * end normally (exit(0) and quick_exit(0), so that they run the exit handlers and library
 * destructors they inherited) before the library's bring-up and again after it, and checks
 * through the monitor API after each child's end that the slots of the program's own modules are
 * all still registered; the board SDK's program also checks that its event queue is still there.
 * Built once per library, with MODULE_MARVANE, MODULE_STRELL, MODULE_HOXEN or MODULE_QUELTAN
 * defined. After the SDK's bring-up on the simulated boards the children's exit handlers include
 * the simulator's, which must leave the parent's boards running.
 *   fork_end
 * Prints the modules registered after each step ("before bring-up: NAME ...", "after bring-up:
 * NAME ..."); status 0 when every check held, 3 the library did not start, 5 a child did not end
 * with 0, 6 a slot of the program's own modules was gone after a child's end, 7 the SDK's event
 * queue was gone, 8 a step of the program or a child's end did not finish within its bound (it
 * prints "hung at STEP" or "child hung at STEP in exit" / "in quick_exit"; a hung child gets
 * SIGABRT, then SIGKILL). */
#define _GNU_SOURCE

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pelmor.h"
#include "pelmor_block.h"
#include "library_start.h"

/* Each step gets this long: a hang then fails the run with its step named, well within the
 * suite's timeout, rather than leaving the suite to be killed with nothing said. */
enum { kStepSeconds = 30, kKillSeconds = 5 };

static const char* volatile current_step = "start";
static volatile pid_t waited_child = 0;  /* the child whose end the program waits for */
static volatile sig_atomic_t child_aborted = 0;

static void say(const char* text) {
  const size_t n = strlen(text);
  if (write(STDOUT_FILENO, text, n) != (ssize_t)n) {
    /* Nothing better to do in a signal handler. */
  }
}

/* The step's bound has passed: a child that has not ended is aborted (its waitpid then returns),
 * and killed if the abort does not end it; a hang of the program's own ends the program. */
static void on_bound(int signal_number) {
  (void)signal_number;
  const pid_t child = waited_child;
  if (child > 0) {
    kill(child, child_aborted ? SIGKILL : SIGABRT);
    child_aborted = 1;
    alarm(kKillSeconds);
    return;
  }
  say("hung at ");
  say(current_step);
  say("\n");
  _exit(8);
}

static void begin_step(const char* step) {
  current_step = step;
  alarm(kStepSeconds);
}

/* The modules this process has registered, in slot order, through the monitor API (a slot left
 * in the folder's block by another program is not listed); the SDK registers at load, the others
 * at their start. Before any registration of this process the monitor refuses the look-up and
 * nothing is listed. */
static void registered(char* list, size_t room) {
  static DllItem slot;
  list[0] = '\0';
  for (uint32_t handle = 0; handle < PELMOR_SLOTS; ++handle) {
    if (pelmor_GetMonitorInfo(handle, &slot, sizeof slot) != 0 || slot.dwInitiated != 1 ||
        slot.owner.dwProcessId != (uint32_t)getpid())
      continue;
    const size_t used = strlen(list);
    snprintf(list + used, room - used, "%s%.*s", used ? " " : "", (int)PELMOR_NAME_LEN, slot.cItemName);
  }
}

/* Forks a child that ends at once with exit(0), or quick_exit(0), and waits for its end within the
 * step's bound; 1 when it ended with 0, 0 when it ended otherwise, -1 when it hung. */
static int child_ends_normally(int quick) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (quick) quick_exit(0);
    exit(0);
  }
  if (pid < 0) return 0;
  child_aborted = 0;
  waited_child = pid;
  alarm(kStepSeconds);
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  waited_child = 0;
  alarm(kStepSeconds);  /* the rest of the step */
  if (ended != pid) return 0;
  if (child_aborted) {
    printf("child hung at %s in %s\n", current_step, quick ? "quick_exit" : "exit");
    return -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
  printf("child: status 0x%x\n", (unsigned)status);
  return 0;
}

/* The SDK's event-counter queue of its folder (the working directory it moved to). */
static int sdk_queue_present(void) {
#if defined(MODULE_MARVANE)
  return msgget(ftok(".", 'a'), 0) != -1;
#else
  return 1;
#endif
}

/* Children's ends, then the modules listed before them must all still be listed. */
static int check_step(const char* step) {
  char before[512], after[512];
  begin_step(step);
  registered(before, sizeof before);
  for (int quick = 0; quick < 2; ++quick) {
    const int ended = child_ends_normally(quick);
    if (ended < 0) return 8;
    if (ended == 0) return 5;
    registered(after, sizeof after);
    if (strcmp(before, after) != 0) {
      printf("%s: %s\n", step, after);
      return 6;
    }
    if (!sdk_queue_present()) return 7;
  }
  printf("%s: %s\n", step, after);
  return 0;
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);  /* each line out at once, also when a bound ends the run */
  struct sigaction bound = {.sa_handler = on_bound};
  sigaction(SIGALRM, &bound, NULL);
  int status = check_step("before bring-up");
  if (status != 0) return status;
  begin_step("bring-up");
  if (!start_library()) return 3;
  status = check_step("after bring-up");
  begin_step("clean-up");
  stop_library();
  /* What the program's own end runs (exit handlers, library destructors) is bounded as well. */
  begin_step("exit");
  return status;
}
