/* A program on one of the libraries that register with the monitor, which starts the library
 * and ends without its clean-up call, as a program does on an early error path. Built once per
 * library, with MODULE_STRELL, MODULE_HOXEN or MODULE_QUELTAN defined.
 *   module_end return|exit|quick_exit|kill
 * Status 0 (or SIGKILL for kill); 2 bad usage, 3 the library did not start, 4 it started without
 * making its working directory's monitor block. */
#define _GNU_SOURCE

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "pelmor_block.h"
#include "library_start.h"

int main(int argc, char** argv) {
  static const char* const endings[] = {"return", "exit", "quick_exit", "kill"};
  int ending = -1;
  for (int i = 0; argc == 2 && i < 4; ++i)
    if (strcmp(argv[1], endings[i]) == 0) ending = i;
  if (ending < 0) {
    fprintf(stderr, "usage: module_end return|exit|quick_exit|kill\n");
    return 2;
  }
  if (!start_library()) return 3;
  if (shmget(ftok(".", PELMOR_FTOK_PROJ), 0, 0) < 0) return 4;
  fflush(stdout);
  switch (ending) {
    case 1:
      exit(0);
    case 2:
      quick_exit(0);
    case 3:
      raise(SIGKILL);
  }
  return 0;
}
