/*
 * Measures what an SDK call changed by comparing readings from before and after it. Take must run
 * before the call under test, because the later helpers subtract its values or use them as the
 * position to start reading from. Command works in the other direction, passing a request to
 * db_sdkcallback, and both flag setters go through it.
 */
#include "api_probe.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "marvane/SdkState.h"
#include "runtime_fixture.h"

namespace api {

namespace {

std::unique_ptr<DllItem> Slot() {
  auto item = std::make_unique<DllItem>();
  pelmor_GetMonitorInfo(g_hMonitor, item.get(), sizeof(DllItem));
  return item;
}

}  // namespace

Snapshot Take(uint32_t id) {
  const auto slot = Slot();
  Snapshot s{};
  memcpy(s.calls, slot->fCallTable[id].uCallTimes, sizeof s.calls);
  // These loads happen one by one, after the slot was copied, so activity in between can leave the
  // fields out of step.
  const ApiMonitorEntry& entry = g_apiMonitor[id];
  s.paramErrors = entry.paramErrors.load();
  s.successes = entry.successes.load();
  s.failures = entry.failures.load();
  s.orderErrors = entry.orderErrors.load();
  s.lastResult = entry.lastResult.load();
  s.lastError = g_dwLastError.load();
  s.ringTexts = slot->dwShowPos1;
  s.logLength = rt::ReadSdkLog().size();
  return s;
}

int CallsSince(const Snapshot& before, const Snapshot& after, uint32_t state) {
  // The cast undoes the wrap: 250 before and 3 after gives -247, which becomes 9. Exactly 256
  // calls read as 0.
  return static_cast<uint8_t>(after.calls[state] - before.calls[state]);
}

std::vector<std::string> RingSince(const Snapshot& before) {
  const auto slot = Slot();
  std::vector<std::string> texts;
  // Starts at the old write position and wraps until it meets the current one, so a full round of
  // new texts looks like none.
  for (size_t at = before.ringTexts; at % PELMOR_RING_TEXTS != slot->dwShowPos1; ++at) {
    const char* text = slot->dbgString[at % PELMOR_RING_TEXTS].cDebugString;
    texts.emplace_back(text, strnlen(text, PELMOR_TEXT_LEN));
  }
  return texts;
}

std::string LogSince(const Snapshot& before) {
  const std::string all = rt::ReadSdkLog();
  return before.logLength < all.size() ? all.substr(before.logLength) : std::string();
}

Answer Command(uint32_t word, uint32_t outLength) {
  auto info = std::make_unique<DebugInfo>();
  // The fill makes output bytes that the callback did not write recognisable.
  memset(info.get(), 0xEE, sizeof(DebugInfo));
  memcpy(info->pcInBuf, &word, 4);
  info->dwInLen = 4;
  info->dwOutLen = outLength;
  info->dwRetNum = 0xFFFFFFFF;  // stays so when the command is not answered
  db_sdkcallback(info.get());
  Answer answer{info->dwRetNum, {}};
  // An unanswered command keeps length 0xFFFFFFFF, which fails this bound and leaves bytes empty.
  if (answer.length <= PELMOR_BUF) answer.bytes.assign(info->pcOutBuf, info->pcOutBuf + answer.length);
  return answer;
}

// The id must stay below 256, or it spills into the command byte; id 5 with flags 3 gives 0x050003
// in the low 24 bits.
void SetFlags(uint32_t id, uint32_t flags) { Command(CARDDBG_SET_FLAGS << 24 | id << 16 | (flags & 0xFFFF)); }

void SetAllFlags(uint32_t flags) { Command(CARDDBG_SET_ALL_FLAGS << 24 | (flags & 0xFFFF)); }

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the deadline, so it is checked at least once even with zero
  // seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace api
