// A live module process that holds every slot of its working directory's block, for the cases
// where such a process looks ended to another one (it runs in another pid namespace, or its main
// thread has ended). It registers 16 slots as "holder.so", leaves a debug text in each, writes
// "ready" to standard output and waits for standard input to close. Then it checks that every
// slot is still its own, unregisters them and writes "intact" (status 0) or what was changed
// (status 1).
//
// Usage: monitor_slot_holder [--main-thread-exits]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pelmor.h"
#include "pelmor_block.h"

namespace {

uint32_t g_handles[PELMOR_SLOTS];

std::string held_text(uint32_t slot) { return "held " + std::to_string(slot); }

int register_all() {
  for (uint32_t i = 0; i < PELMOR_SLOTS; ++i) {
    g_handles[i] = pelmor_Init("holder.so");
    if (g_handles[i] != i) {
      printf("slot %u not had: %u\n", i, g_handles[i]);
      return 1;
    }
    pelmor_OutputDebugString(i, held_text(i).c_str());
  }
  printf("ready\n");
  fflush(stdout);
  return 0;
}

// Waits for the end of standard input, then checks and gives back every slot.
int check_and_leave() {
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) continue;
  std::string changed;
  static DllItem item;
  for (uint32_t i = 0; i < PELMOR_SLOTS; ++i) {
    const bool read = pelmor_GetMonitorInfo(i, &item, sizeof item) == 0;
    if (!read || item.dwInitiated != 1 || strncmp(item.cItemName, "holder.so", PELMOR_NAME_LEN) != 0 ||
        held_text(i) != item.dbgString[0].cDebugString)
      changed += " " + std::to_string(i);
  }
  for (uint32_t handle : g_handles) pelmor_DeInit(handle);
  if (!changed.empty()) {
    printf("changed slots:%s\n", changed.c_str());
    return 1;
  }
  printf("intact\n");
  return 0;
}

void* check_and_exit(void*) {
  const int status = check_and_leave();
  fflush(stdout);
  exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const bool main_thread_exits = argc > 1 && strcmp(argv[1], "--main-thread-exits") == 0;
  if (register_all() != 0) return 1;
  if (!main_thread_exits) return check_and_leave();
  // The process lives on in a thread of its own; /proc shows the ended main thread as a zombie.
  pthread_t thread;
  if (pthread_create(&thread, nullptr, check_and_exit, nullptr) != 0) return 1;
  pthread_exit(nullptr);
}
