// KETRASIM_BOARDS texts: any text is parsed or refused with a message, never read out of bounds,
// and an accepted configuration stays within the bus's limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ketrasim/ketrasim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  ketrasim_config config;
  char err[160];
  if (ketrasim_config_parse(text.c_str(), &config, err, sizeof(err)) == 0) {
    uint32_t dsps = 0;
    // only the empty text describes a bus without boards
    if (config.board_count < (text.empty() ? 0 : 1) || config.board_count > KETRASIM_MAX_BOARDS) __builtin_trap();
    for (int i = 0; i < config.board_count; i++) {
      if (config.board[i].dsps < 1 || config.board[i].dsps > 8) __builtin_trap();
      if (config.board[i].channels < 1 || config.board[i].channels > 8) __builtin_trap();
      dsps += config.board[i].dsps;
    }
    if (dsps > KETRASIM_MAX_DSPS) __builtin_trap();
  } else if (strnlen(err, sizeof(err)) == 0 || strnlen(err, sizeof(err)) == sizeof(err)) {
    __builtin_trap();
  }
  return 0;
}
