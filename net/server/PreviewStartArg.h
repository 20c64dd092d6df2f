// The block a preview start hands to its registration thread.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace hoxen {

struct PREVIEW_START_ARG {
  uint32_t session;
  int stream;
  int mode;
  uint32_t* address;  // in: the client's; out: what the client shall use (network order)
  uint16_t* port;     // in: the requested port; out: what the client shall use
  sem_t* verdict;     // posted once the verdict stands; the block is gone after that
  int result;         // 1 admitted, 0 refused
};

}  // namespace hoxen
