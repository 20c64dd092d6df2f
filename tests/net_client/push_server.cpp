// A recorder stand-in for the load suite: starts the server library on free ports, writes its
// control port (two bytes, host order) to standard output and pushes a generated clip on every
// channel every 40 ms until it is killed, at the latest with the suite that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ServerSide.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // A suite that stops on a failed check leaves no server pushing behind it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int channels = std::atoi(argv[1]);
  SERVER_START_PARAM p{};
  p.channelCount = static_cast<uint8_t>(channels);
  p.idleTimeoutMinutes = 1;
  uint16_t control, data;
  std::string why;
  if (!wire::StartOnFreePorts(p, control, data, &why)) {
    std::fprintf(stderr, "push server: %s\n", why.c_str());
    return 4;
  }
  if (write(STDOUT_FILENO, &control, sizeof control) != sizeof control) return 3;
  // Made while the client connects and starts its previews.
  const cfix::Clip clip(25);
  if (!clip.ok) return 5;
  for (uint32_t i = 0;; i = (i + 1) % clip.Count()) {
    for (int c = 0; c < channels; ++c) clip.Push(c, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}
