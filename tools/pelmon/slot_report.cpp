/*
 * Turns a module slot and raw answer bytes into plain text for the monitoring tool. slot_report
 * builds one string from the top down: owner and state lines, then the function table, then the
 * two rings, with the append_ helpers adding to the same string. Names and texts from the slot
 * pass through text_of, and indices are checked against the array sizes before use. Nothing is
 * kept between calls, so each report depends on the slot passed in and on what pelmor::owner_state
 * says at that moment.
 */
#include "slot_report.h"

#include <stdio.h>

#include "pelmor_owner.h"

namespace pelmon {

namespace {

// A fixed text field as printable text: stops at the first zero or the field's end.
std::string text_of(const char* field, size_t size) {
  // The size limit is tested before the byte is read, so a field filled to its end without a zero
  // is not read past.
  std::string out;
  for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
    // Made unsigned first: a negative char would be widened for %02x and print as ffffff80 instead
    // of 80.
    unsigned char c = static_cast<unsigned char>(field[i]);
    // The backslash is escaped too, so an escape in the output cannot be confused with the same
    // characters stored in the field: a stored \x41 comes out as \x5cx41. A newline becomes \x0a
    // and cannot start a new report line.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string request_state(uint32_t fsn) {
  switch (fsn) {
    case FSN_IDLE:
      return "idle";
    case FSN_PENDING:
      return "request pending";
    case FSN_POSTING:
      return "request being posted";
    default: {
      char text[32];
      // An unlisted value is shown in hex rather than dropped, so the reader still sees what the
      // slot holds.
      snprintf(text, sizeof text, "unknown 0x%08x", fsn);
      return text;
    }
  }
}

std::string thread_state(uint32_t running) {
  switch (running) {
    case PELMOR_THREAD_RUNNING:
      return "running";
    case PELMOR_THREAD_STOP:
      return "stopping";
    case PELMOR_THREAD_ENDED:
      return "ended";
    default:
      return "unknown";
  }
}

std::string owner_text(const DllItem& slot) {
  // The switch has no default. A process that is gone leaves it by break and gets the text after
  // it, which still gives the recorded process id.
  switch (pelmor::owner_state(slot.owner)) {
    case pelmor::OwnerState::unknown:
      return "process not recorded";
    case pelmor::OwnerState::running:
      return "process " + std::to_string(slot.owner.dwProcessId);
    case pelmor::OwnerState::gone:
      break;
  }
  return "process " + std::to_string(slot.owner.dwProcessId) + " (ended; slot left behind)";
}

std::string function_name(const DllItem& slot, uint32_t index) {
  // The index may come straight from a recorded call, so it is checked here before it selects a
  // table entry.
  if (index >= PELMOR_FUNCS) return "?";
  std::string name = text_of(slot.fCallTable[index].cFuncName, PELMOR_FUNC_NAME_LEN);
  // A function without a name is shown by its index, such as #5, so its row and its calls can
  // still be matched.
  if (name.empty()) name = "#" + std::to_string(index);
  return name;
}

void append_functions(std::string& out, const DllItem& slot) {
  // The slot's own count is cut to the table size, which keeps the loop below inside fCallTable.
  uint32_t count = slot.dwFuncNumber < PELMOR_FUNCS ? slot.dwFuncNumber : PELMOR_FUNCS;
  out += "  functions: " + std::to_string(count) + "\n";
  if (count == 0) return;
  out += "    index name                             entry    ok badarg  fail  show\n";
  for (uint32_t i = 0; i < count; ++i) {
    const FuncCallTable& f = slot.fCallTable[i];
    char line[160];
    snprintf(line, sizeof line, "    %5u %-32s %5u %5u %6u %5u  %s\n", i, function_name(slot, i).c_str(),
             f.uCallTimes[FUNC_STATE_ENTRY], f.uCallTimes[FUNC_STATE_OK], f.uCallTimes[FUNC_STATE_BADARG],
             f.uCallTimes[FUNC_STATE_FAIL], f.bShouldShow ? "yes" : "no");
    out += line;
  }
}

void append_recent_calls(std::string& out, const DllItem& slot, unsigned recent) {
  out += "  recent calls, newest first:\n";
  // dwShowPos must be a valid position, as the walk starts there. If it is not, the heading stands
  // with no calls below it.
  if (slot.dwShowPos >= PELMOR_RING_CALLS) return;
  unsigned shown = 0;
  // The walk starts at dwShowPos itself and goes backwards. The ring size is added before
  // subtracting so the unsigned value cannot drop below zero: in a ring of 8 with position 1, the
  // entries read are 1, 0, 7, 6. Empty entries are passed over without counting towards recent.
  for (uint32_t back = 0; back < PELMOR_RING_CALLS && shown < recent; ++back) {
    const FuncCallListItem& call =
        slot.fCallListItem[(slot.dwShowPos + PELMOR_RING_CALLS - back) % PELMOR_RING_CALLS];
    if (call.dwFuncIndex == PELMOR_CALL_EMPTY) continue;
    out += "    " + function_name(slot, call.dwFuncIndex);
    if (call.dwThreadID != 0) out += " (thread " + std::to_string(call.dwThreadID) + ")";
    out += "\n";
    ++shown;
  }
}

void append_debug_texts(std::string& out, const DllItem& slot, unsigned recent) {
  out += "  debug texts, newest first:\n";
  // Unlike dwShowPos, this position is one past the newest text, so the walk starts at back = 1. A
  // position out of range is taken as 0, and the walk then begins at the last entry and can still
  // reach the whole ring.
  uint32_t next = slot.dwShowPos1 < PELMOR_RING_TEXTS ? slot.dwShowPos1 : 0;
  unsigned shown = 0;
  for (uint32_t back = 1; back <= PELMOR_RING_TEXTS && shown < recent; ++back) {
    const DebugString& text = slot.dbgString[(next + PELMOR_RING_TEXTS - back) % PELMOR_RING_TEXTS];
    if (text.cDebugString[0] == '\0') continue;
    out += "    " + text_of(text.cDebugString, PELMOR_TEXT_LEN) + "\n";
    ++shown;
  }
}

}  // namespace

std::string module_name(const DllItem& slot) { return text_of(slot.cItemName, PELMOR_NAME_LEN); }

// A slot with no process recorded counts as not left behind.
bool left_behind(const DllItem& slot) { return pelmor::owner_state(slot.owner) == pelmor::OwnerState::gone; }

std::string slot_report(uint32_t handle, const DllItem& slot, unsigned recent) {
  std::string out = "slot " + std::to_string(handle) + ": " + module_name(slot) + ", " + owner_text(slot) + "\n";
  // The words of a slot left behind are those its process wrote last; its thread ended with it.
  const std::string thread = left_behind(slot) ? "ended with its process" : thread_state(slot.dwThreadRunning);
  out += "  requests answered " + std::to_string(slot.dwBsn) + ", request channel " +
         request_state(slot.dwFsn) + ", debug thread " + thread +
         (slot.pFuncCB ? ", callback registered" : ", no callback") +
         (slot.bUseMutex ? ", lock on" : ", lock off") +
         (slot.bUseThreadID ? ", thread ids on" : ", thread ids off") + "\n";
  append_functions(out, slot);
  // With recent at 0 both ring sections are left out, headings included.
  if (recent > 0) {
    append_recent_calls(out, slot, recent);
    append_debug_texts(out, slot, recent);
  }
  return out;
}

std::string hex_dump(const uint8_t* data, size_t length) {
  std::string out;
  for (size_t line = 0; line < length; line += 16) {
    char part[24];
    snprintf(part, sizeof part, "  %04zx ", line);
    out += part;
    std::string text;
    for (size_t i = line; i < line + 16; ++i) {
      if (i < length) {
        snprintf(part, sizeof part, " %02x", data[i]);
        out += part;
        text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
      } else {
        // Three blanks match the width of one hex byte, which keeps the text column of a short
        // last line aligned.
        out += "   ";
      }
    }
    out += "  " + text + "\n";
  }
  return out;
}

}  // namespace pelmon
