/*
 * Pauses the calling thread through nanosleep; a handled signal ends it early.
 */
#include <time.h>

#include "pelmor.h"

extern "C" PELMOR_API void Sleep(int32_t milliseconds) {
  if (milliseconds <= 0) return;
  timespec t = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}
