#include "pelmor_owner.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace pelmor {

namespace {

struct ProcessStat {
  char state;
  uint64_t start_time;
};

// The state and start time of a process from /proc/PID/stat; false when it cannot be read (no
// such process, or /proc hides it from us).
bool read_stat(uint32_t pid, ProcessStat* stat) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char line[4096];
  size_t n = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[n] = '\0';
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so the fields start
  // after the last ')'. The state is field 3, the start time field 22.
  char* field = strrchr(line, ')');
  if (field == nullptr || field[1] != ' ') return false;
  field += 2;
  stat->state = *field;
  for (int number = 3; number < 22; ++number) {
    field = strchr(field, ' ');
    if (field == nullptr) return false;
    ++field;
  }
  stat->start_time = strtoull(field, nullptr, 10);
  return true;
}

}  // namespace

SlotOwner current_owner() {
  SlotOwner owner = {};
  owner.dwProcessId = static_cast<uint32_t>(getpid());
  ProcessStat stat;
  if (read_stat(owner.dwProcessId, &stat)) owner.qwStartTime = stat.start_time;
  return owner;
}

bool same_process(const SlotOwner& a, const SlotOwner& b) {
  return a.dwProcessId == b.dwProcessId && a.qwStartTime == b.qwStartTime;
}

OwnerState owner_state(const SlotOwner& owner) {
  // Anyone may write the block: a word that cannot be a process id (kill would read it as a
  // process group) counts as no record.
  if (owner.dwProcessId == 0 || owner.dwProcessId > static_cast<uint32_t>(INT_MAX)) return OwnerState::unknown;
  if (kill(static_cast<pid_t>(owner.dwProcessId), 0) != 0 && errno == ESRCH) return OwnerState::gone;
  // The process id is taken (EPERM: by another user's process). When /proc shows it, tell a
  // zombie or a later process from the owner; when it does not, the owner is taken to run.
  ProcessStat stat;
  if (!read_stat(owner.dwProcessId, &stat)) return OwnerState::running;
  if (stat.state == 'Z' || stat.state == 'X') return OwnerState::gone;
  if (owner.qwStartTime != 0 && stat.start_time != owner.qwStartTime) return OwnerState::gone;
  return OwnerState::running;
}

}  // namespace pelmor
