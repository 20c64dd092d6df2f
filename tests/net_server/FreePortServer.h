// The server library started on free loopback ports, for the suites and benchmarks. A port
// found free can be taken by another process before the server binds it (other suites run
// their servers on the same machine): such a start is undone and made again on new ports.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "VX_ZORNSERVER.h"
#include "WireClient.h"

namespace wire {

// Starts the server with p on two free ports, put into control and data. False when no
// attempt started it; then *why (when given) tells the ports and the error of the last one, and
// the server's own line on standard error tells which socket failed.
inline bool StartOnFreePorts(SERVER_START_PARAM& p, uint16_t& control, uint16_t& data,
                             std::string* why = nullptr) {
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    control = FreePort();
    do data = FreePort();
    while (data == control);
    if (Net_ServerSetNetPort(control, data) != 0) {
      if (why) *why = "ports " + std::to_string(control) + "/" + std::to_string(data) + " refused";
      return false;
    }
    errno = 0;
    if (Net_ServerStart(&p) == 0) return true;
    const int err = errno;
    // A start that failed in its sockets keeps the started state until it is stopped.
    Net_ServerStop();
    if (attempt == kAttempts) {
      if (why)
        *why = "no start in " + std::to_string(kAttempts) + " attempts, the last on ports " +
               std::to_string(control) + "/" + std::to_string(data) + ": " + strerror(err);
      return false;
    }
  }
}

}  // namespace wire
