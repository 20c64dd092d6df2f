// Text views of what the monitoring tool reads from the block: a module slot (function counters,
// recent calls, debug texts) and the bytes of an answer. Everything in a slot may have been
// written by any local process, so no field is trusted: indices are checked and texts bounded.
#ifndef PELMON_SLOT_REPORT_H
#define PELMON_SLOT_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pelmor_block.h"

namespace pelmon {

// The slot's module name, bounded and with unprintable bytes escaped.
std::string module_name(const DllItem& slot);

// True for a slot whose registering process has ended without giving it back.
bool left_behind(const DllItem& slot);

// The report of one slot: its module and owning process (marked when that has ended), its state
// line, the named functions with their counters per call
// state, then up to recent entries of the recent-call ring and of the debug-text ring, newest
// first.
std::string slot_report(uint32_t handle, const DllItem& slot, unsigned recent);

// Offset, hex bytes and printable text, 16 bytes a line.
std::string hex_dump(const uint8_t* data, size_t length);

}  // namespace pelmon

#endif
