// Slots of processes that ended without leaving them (crashed, killed, or ended at once): a
// registration takes one over when no slot is free, and such slots do not keep the block alive.
#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

class Takeover : public MonitorCase {};

std::string slot_name(const DllItem& item) {
  return std::string(item.cItemName, strnlen(item.cItemName, PELMOR_NAME_LEN));
}

// Registers a module in a child that is then killed.
void register_and_die(const char* name) {
  EXPECT_EQ(run_in_child([name] {
              if (pelmor_Init(name) == PELMOR_FAIL) return 1;
              raise(SIGKILL);
              return 2;
            }),
            128 + SIGKILL);
}

TEST_F(Takeover, KilledModulesNeitherUseUpTheBlockNorKeepItAlive) {
  for (int i = 0; i < 15; ++i) register_and_die(("killed" + std::to_string(i) + ".so").c_str());
  // A free slot is taken before an abandoned one, which stays readable until it is needed.
  const uint32_t first = pelmor_Init("first.so");
  ASSERT_EQ(first, 15u);
  const uint32_t second = pelmor_Init("second.so");
  ASSERT_EQ(second, 0u) << "no slot for a module once 15 killed ones and a live one hold the block";
  auto taken = snapshot(second);
  EXPECT_EQ(slot_name(*taken), "second.so");
  EXPECT_EQ(taken->owner.dwProcessId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(taken->dwBsn, 0u);
  EXPECT_EQ(taken->dwFsn, FSN_IDLE);
  EXPECT_EQ(slot_name(*snapshot(1)), "killed1.so");
  EXPECT_EQ(snapshot(1)->dwInitiated, 1u);

  EXPECT_EQ(pelmor_DeInit(first), 0u);
  EXPECT_EQ(pelmor_DeInit(second), 0u);
  EXPECT_LT(shmget(dir_.key(), 0, 0), 0) << "the killed modules' slots kept the block";
}

// Which owners count as gone: slot 7 of a full block gets each owner record in turn, and a
// 17th registration takes it over or is refused.
struct OwnerCase {
  const char* name;
  std::function<SlotOwner(const SlotOwner& self)> owner;
  bool taken;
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

TEST_F(Takeover, OnlyASlotWhoseOwnerHasEndedIsTakenOver) {
  const OwnerCase cases[] = {
      {"running owner", [](const SlotOwner& self) { return self; }, false},
      {"owner not recorded", [](const SlotOwner&) { return SlotOwner{}; }, false},
      {"owner without start time",
       [](const SlotOwner& self) {
         SlotOwner o = self;
         o.qwStartTime = 0;
         return o;
       },
       false},
      {"ended and reaped",
       [](const SlotOwner& self) {
         SlotOwner o = self;
         o.dwProcessId = static_cast<uint32_t>(ended_child(true));
         return o;
       },
       true},
      {"ended, not yet reaped",
       [](const SlotOwner& self) {
         SlotOwner o = self;
         o.dwProcessId = static_cast<uint32_t>(ended_child(false));
         return o;
       },
       true},
      {"process id now of a later process",
       [](const SlotOwner& self) {
         SlotOwner o = self;
         o.qwStartTime -= 1;
         return o;
       },
       true},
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

    const uint32_t late = pelmor_Init("late.so");
    EXPECT_EQ(late, c.taken ? 7u : PELMOR_FAIL);
    if (c.taken) {
      EXPECT_EQ(slot_name(*snapshot(7)), "late.so");
    }
    for (uint32_t h : handles) EXPECT_EQ(pelmor_DeInit(h), 0u);
    while (waitpid(-1, nullptr, WNOHANG) > 0) continue;  // the zombie of its case
    ASSERT_LT(shmget(dir_.key(), 0, 0), 0) << "the block outlived its modules";
  }
}

}  // namespace
