// Slots in use whose process has ended without leaving them (crashed, killed) or only looks ended
// from here (another pid namespace, an ended main thread): a registration never takes one, and
// they keep the block until an administrator removes it. A process that ends normally leaves none.
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

class LeftSlots : public MonitorCase {};

std::string slot_name(const DllItem& item) {
  return std::string(item.cItemName, strnlen(item.cItemName, PELMOR_NAME_LEN));
}

TEST_F(LeftSlots, KilledModulesKeepTheirSlotsAndTheBlockUntilAnAdministratorRemovesIt) {
  for (int i = 0; i < 15; ++i) register_and_die("killed" + std::to_string(i) + ".so");
  const uint32_t last = pelmor_Init("last.so");
  ASSERT_EQ(last, 15u);
  EXPECT_EQ(pelmor_Init("more.so"), PELMOR_FAIL) << "a slot left behind was taken";
  EXPECT_EQ(pelmor_DeInit(last), 0u);

  ShareData* block = attach_live_block(dir_.key());
  ASSERT_NE(block, nullptr) << "the slots left behind did not keep the block";
  for (uint32_t h = 0; h < 15; ++h) {
    const std::string name = "killed" + std::to_string(h) + ".so";
    EXPECT_EQ(block->dllItem[h].dwInitiated, 1u) << h;
    EXPECT_EQ(slot_name(block->dllItem[h]), name);
    EXPECT_STREQ(block->dllItem[h].dbgString[0].cDebugString, ("last words of " + name).c_str());
  }
  EXPECT_EQ(block->dllItem[15].dwInitiated, 0u);
  shmdt(block);
  remove_as_administrator(dir_.key());
}

// Whatever the owner record of slot 7 of a full block says, a 17th registration is refused, and
// the slot keeps the block when the other 15 leave. Its module gives it back only while the
// record names the module's process: one that names another (a forked child sees its parent's
// slots so) is refused and changes nothing.
struct OwnerCase {
  const char* name;
  std::function<SlotOwner(const SlotOwner& self)> owner;
};

// A child that has ended; reap: whether it is waited for (else it stays a zombie until the
// case ends).
pid_t ended_child(bool reap) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (reap ? 0 : WNOWAIT));
  return pid;
}

SlotOwner with_pid(SlotOwner owner, pid_t pid) {
  owner.dwProcessId = static_cast<uint32_t>(pid);
  return owner;
}

TEST_F(LeftSlots, ASlotInUseIsNeitherTakenNorFreedWhateverItsOwnerRecordSays) {
  const OwnerCase cases[] = {
      {"running owner", [](const SlotOwner& self) { return self; }},
      {"owner not recorded", [](const SlotOwner&) { return SlotOwner{}; }},
      {"owner without start time",
       [](const SlotOwner& self) {
         SlotOwner o = self;
         o.qwStartTime = 0;
         return o;
       }},
      {"ended and reaped", [](const SlotOwner& self) { return with_pid(self, ended_child(true)); }},
      {"ended, not yet reaped", [](const SlotOwner& self) { return with_pid(self, ended_child(false)); }},
      {"process id now of a later process",
       [](const SlotOwner& self) {
         SlotOwner o = self;
         o.qwStartTime -= 1;
         return o;
       }},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(pelmor_Init("full.so"));
    ASSERT_EQ(handles[7], 7u);
    const SlotOwner self = snapshot(7)->owner;
    ASSERT_EQ(self.dwProcessId, static_cast<uint32_t>(getpid()));
    ASSERT_NE(self.qwStartTime, 0u);
    ShareData* block = attach_live_block(dir_.key());
    ASSERT_NE(block, nullptr);
    block->dllItem[7].owner = c.owner(self);
    shmdt(block);

    EXPECT_EQ(pelmor_Init("late.so"), PELMOR_FAIL);
    EXPECT_EQ(slot_name(*snapshot(7)), "full.so");
    for (uint32_t h : handles) {
      if (h != 7) {
        EXPECT_EQ(pelmor_DeInit(h), 0u);
      }
    }
    EXPECT_GE(shmget(dir_.key(), 0, 0), 0) << "the block went while slot 7 was in use";
    const SlotOwner recorded = c.owner(self);
    if (recorded.dwProcessId != self.dwProcessId || recorded.qwStartTime != self.qwStartTime) {
      EXPECT_EQ(pelmor_DeInit(7), PELMOR_FAIL) << "a slot whose record names another process";
      EXPECT_EQ(snapshot(7)->dwInitiated, 1u);
      EXPECT_EQ(slot_name(*snapshot(7)), "full.so");
      block = attach_live_block(dir_.key());
      ASSERT_NE(block, nullptr);
      block->dllItem[7].owner = self;
      shmdt(block);
    }
    EXPECT_EQ(pelmor_DeInit(7), 0u);
    while (waitpid(-1, nullptr, WNOHANG) > 0) continue;  // the zombie of its case
    ASSERT_LT(shmget(dir_.key(), 0, 0), 0) << "the block outlived its modules";
  }
}

// A holder process that runs, reached through two pipes.
class Holder {
 public:
  explicit Holder(const std::vector<std::string>& command) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~Holder() { Finish(); }

  // The holder's first line of output: "ready" once it holds its slots.
  std::string FirstLine() {
    char line[256];
    if (from_ == nullptr || fgets(line, sizeof line, from_) == nullptr) return "";
    return line;
  }
  // Closes its input, so that it checks its slots and leaves; its exit status, and in rest what
  // it wrote after its first line.
  int Finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (from_ != nullptr) {
      char buffer[256];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, from_)) > 0;) rest.append(buffer, n);
      fclose(from_);
      from_ = nullptr;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string rest;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

bool can_enter_pid_namespace() {
  return geteuid() == 0 && system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

// Live processes that the system shows to us as ended, holding all 16 slots while this process
// registers: it gets no slot, and nothing of theirs is taken or removed.
TEST_F(LeftSlots, ALiveProcessThatLooksEndedKeepsEverySlotItHolds) {
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool needs_pid_namespace;
  } holders[] = {
      {"ended main thread", {VX_SLOT_HOLDER, "--main-thread-exits"}, false},
      // System V IPC stays shared; /proc shows the namespace's own processes, so the holder's
      // recorded process is the host's process 1 with another start time.
      {"another pid namespace", {"unshare", "--pid", "--fork", "--mount-proc", VX_SLOT_HOLDER}, true},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    if (h.needs_pid_namespace && !can_enter_pid_namespace()) GTEST_SKIP() << "a pid namespace needs root and unshare";
    Holder holder(h.command);
    ASSERT_EQ(holder.FirstLine(), "ready\n");
    const uint32_t handle = pelmor_Init("host.so");
    EXPECT_EQ(handle, PELMOR_FAIL) << "a slot of the live holder was taken";
    if (handle != PELMOR_FAIL) pelmor_DeInit(handle);
    EXPECT_GE(shmget(dir_.key(), 0, 0), 0) << "the block was removed under the holder";
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(holder.rest, "intact\n");
    ASSERT_LT(shmget(dir_.key(), 0, 0), 0) << "the block outlived the holder";
  }
}

// The slots vx-pelmon lists in the current directory's block, one "NAME" or "NAME (ended; slot
// left behind)" per slot in use.
std::vector<std::string> listed_slots() {
  std::vector<std::string> slots;
  FILE* p = popen(VX_PELMON " -d . -n 0", "r");
  if (p == nullptr) return {"vx-pelmon not run"};
  static const std::regex slot_line(R"(^slot \d+: (\S+), process \d+( \(ended; slot left behind\))?\n$)");
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::cmatch m;
    if (std::regex_match(line, m, slot_line)) slots.push_back(m[1].str() + m[2].str());
  }
  pclose(p);
  return slots;
}

// A program on a library that registers with the monitor, which starts it and ends without its
// clean-up call (as one does on an early error path): ending normally it leaves no slot, no
// block and no lock; killed, it leaves its slots behind.
TEST_F(LeftSlots, AModuleProcessThatEndsNormallyGivesItsSlotsBack) {
  const struct {
    const char* module;
    std::vector<std::string> slots;  // what a kill leaves behind
  } modules[] = {
      {"strell", {"strell.so"}},
      {"hoxen", {"hoxen.so"}},
      {"queltan", {"strell.so", "queltan.so"}},  // the client starts the player
  };
  const struct {
    const char* how;
    int status;
    bool leaves_slots;
  } endings[] = {
      {"return", 0, false},
      {"exit", 0, false},
      {"quick_exit", 0, false},
      {"kill", 128 + SIGKILL, true},
  };
  for (const auto& module : modules) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(module.module) + ", " + ending.how);
      const std::string program = std::string(VX_MODULE_END_DIR) + "/monitor_end_" + module.module;
      EXPECT_EQ(run_in_child([&] {
                  execl(program.c_str(), program.c_str(), ending.how, static_cast<char*>(nullptr));
                  return 127;
                }),
                ending.status);
      std::vector<std::string> left;
      if (ending.leaves_slots)
        for (const std::string& name : module.slots) left.push_back(name + " (ended; slot left behind)");
      EXPECT_EQ(listed_slots(), left);
      if (ending.leaves_slots) remove_as_administrator(dir_.key());
      EXPECT_EQ(ipc_objects(dir_.key()), 0) << "segment or lock left";
      unlink("StrellkitError.LOG");  // the player's error log
    }
  }
}

}  // namespace
