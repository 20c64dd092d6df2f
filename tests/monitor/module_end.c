/* A program on one of the libraries that register with the monitor, which starts the library
 * and ends without its clean-up call, as a program does on an early error path. Built once per
 * library, with MODULE_STRELL, MODULE_HOXEN or MODULE_QUELTAN defined.
 *   module_end return|exit|quick_exit|kill
 * Status 0 (or SIGKILL for kill); 2 bad usage, 3 the library did not start, 4 it started without
 * making its working directory's monitor block. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pelmor_block.h"

#if defined(MODULE_STRELL)
#include <strell.h>
#elif defined(MODULE_HOXEN)
#include <VX_ZORNSERVER.h>
#elif defined(MODULE_QUELTAN)
#include <VXClientNet.h>
#endif

#if defined(MODULE_HOXEN)
/* A loopback port no socket holds at the moment. */
static int free_port(void) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof at;
  int port = -1;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&at, sizeof at) == 0 &&
      getsockname(fd, (struct sockaddr*)&at, &len) == 0)
    port = ntohs(at.sin_port);
  if (fd >= 0) close(fd);
  return port;
}
#endif

static int start_library(void) {
#if defined(MODULE_STRELL)
  return Strell_Init(352, 288, 0) == 0;
#elif defined(MODULE_HOXEN)
  SERVER_START_PARAM start = {.channelCount = 1, .idleTimeoutMinutes = 1};
  /* Another process may take a port found free before the server binds it: try others. */
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int control = free_port(), data = free_port();
    if (control < 1024 || data < 1024 || control == data || Net_ServerSetNetPort(control, data) != 0) continue;
    if (Net_ServerStart(&start) == 0) return 1;
    Net_ServerStop();
  }
  return 0;
#elif defined(MODULE_QUELTAN)
  return Net_ClientStartup(352, 288, NULL) == 0;
#endif
}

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
