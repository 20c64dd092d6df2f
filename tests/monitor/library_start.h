/* The start and clean-up call of the library a monitor test program is built on: one of
 * MODULE_MARVANE, MODULE_STRELL, MODULE_HOXEN or MODULE_QUELTAN is defined. Included once, by the
 * program's own source. */
#ifndef MONITOR_TEST_LIBRARY_START_H
#define MONITOR_TEST_LIBRARY_START_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(MODULE_MARVANE)
#include <marvane.h>
#elif defined(MODULE_STRELL)
#include <strell.h>
#elif defined(MODULE_HOXEN)
#include <VX_ZORNSERVER.h>
#elif defined(MODULE_QUELTAN)
#include <VXClientNet.h>
#endif

#if defined(MODULE_HOXEN)
/* A loopback port no socket holds at the moment. */
static inline int free_port(void) {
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

static inline int start_library(void) {
#if defined(MODULE_MARVANE)
  return Card_InitDSPs() > 0;
#elif defined(MODULE_STRELL)
  return Strell_Init(352, 288, 0) == 0;
#elif defined(MODULE_HOXEN)
  SERVER_START_PARAM start = {.channelCount = 1, .idleTimeoutMinutes = 1};
  /* Another process may take a port found free before the server binds it: try others. */
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int control = free_port(), data = free_port();
    if (control < 1024 || data < 1024 || control == data || Net_ServerSetNetPort(control, data) != 0)
      continue;
    if (Net_ServerStart(&start) == 0) return 1;
    Net_ServerStop();
  }
  return 0;
#elif defined(MODULE_QUELTAN)
  return Net_ClientStartup(352, 288, NULL) == 0;
#endif
}

static inline void stop_library(void) {
#if defined(MODULE_MARVANE)
  Card_DeInitDSPs();
#elif defined(MODULE_STRELL)
  Strell_DeInit();
#elif defined(MODULE_HOXEN)
  Net_ServerStop();
#elif defined(MODULE_QUELTAN)
  Net_ClientCleanup();
#endif
}

#endif
