// The monitoring tool's reading of a slot: every byte of it may come from any local process.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "slot_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DllItem slot;
  memset(&slot, 0, sizeof slot);
  memcpy(&slot, data, size < sizeof slot ? size : sizeof slot);
  // Small inputs should reach the rings too: their first bytes also steer the two positions.
  if (size >= 8 && size < sizeof slot) {
    memcpy(&slot.dwShowPos, data, 4);
    memcpy(&slot.dwShowPos1, data + 4, 4);
    memcpy(&slot.dwFuncNumber, data, 4);
  }
  pelmon::slot_report(static_cast<uint32_t>(size % PELMOR_SLOTS), slot, 1024);
  pelmon::hex_dump(data, size < PELMOR_BUF ? size : PELMOR_BUF);
  return 0;
}
