#include "marvane/SleepMs.h"

#include <cerrno>
#include <ctime>

void SleepMs(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal cuts nanosleep short; sleep on for what is left so callers get the whole pause.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
