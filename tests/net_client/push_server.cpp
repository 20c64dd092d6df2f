// A recorder stand-in for the load suite: starts the server library on the given ports and
// pushes a generated clip on every channel every 40 ms until it is killed.
#include <cstdlib>
#include <thread>

#include "ServerSide.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int channels = std::atoi(argv[3]);
  if (Net_ServerSetNetPort(std::atoi(argv[1]), std::atoi(argv[2])) != 0) return 3;
  SERVER_START_PARAM p{};
  p.channelCount = static_cast<uint8_t>(channels);
  p.idleTimeoutMinutes = 1;
  if (Net_ServerStart(&p) != 0) return 4;
  const cfix::Clip clip(25);
  if (!clip.ok) return 5;
  for (uint32_t i = 0;; i = (i + 1) % clip.Count()) {
    for (int c = 0; c < channels; ++c) clip.Push(c, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}
