// What the API suites read back after a call: the SDK's monitor slot (call counters per state,
// debug-string ring), its checker records and the SDK log, and the debug commands as the
// monitoring tool sends them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "marvane/ApiMonitor.h"
#include "pelmor_block.h"

namespace api {

// Everything of one monitor id at one moment.
struct Snapshot {
  uint8_t calls[PELMOR_CALL_STATES];  // the slot's 8-bit counters per call state
  uint32_t paramErrors, successes, failures, orderErrors, lastResult;
  uint32_t lastError;
  size_t ringTexts;  // debug texts written to the slot so far
  size_t logLength;  // bytes in the SDK log files
};
Snapshot Take(uint32_t id);

// Difference of the call counter of `state` between two snapshots (8-bit wrap).
int CallsSince(const Snapshot& before, const Snapshot& after, uint32_t state);
// The debug texts and the SDK log written since the snapshot.
std::vector<std::string> RingSince(const Snapshot& before);
std::string LogSince(const Snapshot& before);

// Sends one debug command straight to db_sdkcallback, as the monitor's debug thread does.
struct Answer {
  uint32_t length;
  std::vector<uint8_t> bytes;
};
Answer Command(uint32_t word, uint32_t outLength = PELMOR_BUF);
void SetFlags(uint32_t id, uint32_t flags);
void SetAllFlags(uint32_t flags);

// Waits until done() holds, checking every 10 ms, at most `seconds`; whether it came to hold.
// The SDK's threads run on their own time, so a suite waits for what they do, generously bounded
// for a loaded machine.
bool WaitUntil(const std::function<bool()>& done, int seconds = 20);

}  // namespace api
