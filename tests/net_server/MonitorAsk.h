// The suites' side of the diagnostic monitor: a module of this process found by its name, its
// answers to debug requests, and its call counters.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pelmor.h"
#include "pelmor_block.h"

namespace monask {

// The slot the module registered in this directory's block, or PELMOR_FAIL.
inline uint32_t SlotOf(const char* name) {
  auto item = std::make_unique<DllItem>();
  for (uint32_t slot = 0; slot < PELMOR_SLOTS; ++slot) {
    if (pelmor_GetMonitorInfo(slot, item.get(), sizeof *item) != 0) continue;
    if (item->dwInitiated == 1 && strncmp(item->cItemName, name, PELMOR_NAME_LEN) == 0) return slot;
  }
  return PELMOR_FAIL;
}

// The answer to the command word {0, 0, index, command} as u32 words; empty when the request
// failed.
inline std::vector<uint32_t> Ask(uint32_t slot, uint8_t command, uint8_t index) {
  DebugInfo info;
  memset(&info, 0, sizeof info);
  info.dwInLen = 4;
  info.dwOutLen = PELMOR_BUF;
  info.pcInBuf[2] = static_cast<char>(index);
  info.pcInBuf[3] = static_cast<char>(command);
  if (pelmor_DebugIOCtl(slot, &info) != 0) return {};
  std::vector<uint32_t> words(info.dwRetNum / 4);
  memcpy(words.data(), info.pcOutBuf, words.size() * 4);
  return words;
}

// The module's 8-bit counter of the calls of function index reported in state.
inline unsigned Calls(uint32_t slot, uint32_t index, uint32_t state) {
  auto item = std::make_unique<DllItem>();
  if (pelmor_GetMonitorInfo(slot, item.get(), sizeof *item) != 0) return 0;
  return item->fCallTable[index].uCallTimes[state];
}

}  // namespace monask
