// Registration across processes: slots, names, refusal when full, removal of the block after the
// last module and its re-creation, and a process starting while the last module leaves.
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

// A one-way signal between processes: the reader blocks until the writer signals or closes.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() { close_both(); }
  void close_both() {
    for (int& f : fd) {
      if (f >= 0) close(f);
      f = -1;
    }
  }
  void send(uint32_t v) { EXPECT_EQ(write(fd[1], &v, sizeof v), ssize_t(sizeof v)); }
  bool receive(uint32_t* v) { return read(fd[0], v, sizeof *v) == ssize_t(sizeof *v); }
  void release_all() {  // readers waiting for a value see the end of the pipe
    close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

bool block_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

std::string slot_name(const ShareData* block, uint32_t h) {
  return std::string(block->dllItem[h].cItemName, strnlen(block->dllItem[h].cItemName, 16));
}

// Must stay the first case: it needs a process that has never attached a block.
TEST(Unattached, EveryFunctionIsRefusedBeforeInit) {
  int rc = run_in_child([] {
    if (has_attached_block()) return 77;
    DebugInfo info = {};
    info.dwInLen = 4;
    char buffer[sizeof(DllItem)];
    uint32_t results[] = {
        pelmor_DeInit(0),
        pelmor_SetFuncName(0, 0, "f"),
        pelmor_SetFuncTime(0, 0, 0),
        pelmor_OutputDebugString(0, "t"),
        pelmor_RegisterDebugCB(0, [](DebugInfo*) {}),
        pelmor_SetShowSwitch(0, 1),
        pelmor_SetFuncShowSwitch(0, 0, 1),
        pelmor_SetMutexSwitch(0, 1),
        pelmor_SetThreadSwitch(0, 1),
        pelmor_DebugIOCtl(0, &info),
        pelmor_GetMonitorInfo(0, buffer, sizeof buffer),
    };
    for (uint32_t r : results) {
      if (r != PELMOR_FAIL) return 1;
    }
    return pelmor_Init(nullptr) == PELMOR_FAIL ? 0 : 2;
  });
  if (rc == 77) GTEST_SKIP() << "the suite's process had attached a block already";
  EXPECT_EQ(rc, 0);
}

class Registration : public MonitorCase {};

TEST_F(Registration, SixteenProcessesGetSlotsThenTheSeventeenthIsRefused) {
  Pipe handles, go;
  std::vector<pid_t> children;
  for (int i = 0; i < 16; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      char name[24];
      snprintf(name, sizeof name, "module%02d.so", i);
      uint32_t h = pelmor_Init(name);
      handles.send(h << 8 | static_cast<uint32_t>(i));
      uint32_t ignored;
      go.release_all();  // this child never signals go itself
      go.receive(&ignored);
      _exit(pelmor_DeInit(h) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::set<uint32_t> slots;
  std::vector<int> owner(16, -1);
  for (int i = 0; i < 16; ++i) {
    uint32_t v = 0;
    ASSERT_TRUE(handles.receive(&v));
    uint32_t h = v >> 8;
    ASSERT_LT(h, 16u) << "a child's registration failed";
    slots.insert(h);
    owner[h] = static_cast<int>(v & 0xFF);
  }
  EXPECT_EQ(slots.size(), 16u);

  EXPECT_EQ(run_in_child([] { return pelmor_Init("one-too-many") == PELMOR_FAIL ? 0 : 1; }), 0);

  ShareData* block = attach_live_block(dir_.key());
  ASSERT_NE(block, nullptr);
  for (uint32_t h = 0; h < 16; ++h) {
    char name[17];
    snprintf(name, sizeof name, "module%02d.so", owner[h]);
    EXPECT_EQ(slot_name(block, h), name);
    EXPECT_EQ(block->dllItem[h].dwInitiated, 1u);
  }
  shmdt(block);

  go.release_all();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(block_exists(dir_.key())) << "the block outlived its last module";
}

TEST_F(Registration, SixteenCharacterNameFillsTheFieldAndLongerIsCut) {
  EXPECT_EQ(run_in_child([] {
              uint32_t a = pelmor_Init("abcdefghijklmnop");      // 16: no terminating zero
              uint32_t b = pelmor_Init("abcdefghijklmnopqrst");  // cut to 16
              auto sa = snapshot(a), sb = snapshot(b);
              bool ok = memcmp(sa->cItemName, "abcdefghijklmnop", 16) == 0 &&
                        memcmp(sb->cItemName, "abcdefghijklmnop", 16) == 0 &&
                        sa->fCallListItem[0].dwFuncIndex == PELMOR_CALL_EMPTY &&
                        sa->fCallListItem[1023].dwFuncIndex == PELMOR_CALL_EMPTY && sa->dwFsn == FSN_IDLE &&
                        sa->dwThreadRunning == PELMOR_THREAD_RUNNING;
              pelmor_DeInit(a);
              pelmor_DeInit(b);
              return ok ? 0 : 1;
            }),
            0);
}

TEST_F(Registration, BlockIsRemovedAfterTheLastModuleAndMadeAnewOnTheNextInit) {
  int first_id = -1;
  Pipe ids;
  EXPECT_EQ(run_in_child([&] {
              uint32_t h = pelmor_Init("a.so");
              ids.send(static_cast<uint32_t>(shmget(dir_.key(), 0, 0)));
              return h == 0 && pelmor_DeInit(h) == 0 ? 0 : 1;
            }),
            0);
  uint32_t id;
  ASSERT_TRUE(ids.receive(&id));
  first_id = static_cast<int>(id);
  EXPECT_FALSE(block_exists(dir_.key()));

  // This process attaches twice: the second pelmor_Init must join the new block, not the old one.
  for (int round = 0; round < 2; ++round) {
    uint32_t h = pelmor_Init("b.so");
    ASSERT_EQ(h, 0u);
    int live = shmget(dir_.key(), 0, 0);
    ASSERT_GE(live, 0);
    EXPECT_NE(live, first_id);
    ASSERT_EQ(pelmor_OutputDebugString(h, "marker"), 0u);
    ShareData* block = attach_live_block(dir_.key());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(slot_name(block, h), "b.so");
    EXPECT_STREQ(block->dllItem[h].dbgString[0].cDebugString, "marker");
    shmdt(block);
    EXPECT_EQ(pelmor_DeInit(h), 0u);
    EXPECT_FALSE(block_exists(dir_.key()));
  }
}

TEST_F(Registration, DeInitOfAFreeSlotReturnsZeroAndKeepsTheBlock) {
  uint32_t h = pelmor_Init("keeper.so");
  ASSERT_EQ(h, 0u);
  EXPECT_EQ(pelmor_DeInit(9), 0u);
  EXPECT_TRUE(block_exists(dir_.key()));
  EXPECT_EQ(pelmor_DeInit(16), PELMOR_FAIL);
  EXPECT_EQ(pelmor_DeInit(h), 0u);
  EXPECT_EQ(pelmor_DeInit(h), 0u);  // a second time: the slot is free
  EXPECT_FALSE(block_exists(dir_.key()));
}

// A process gives back only the slots it registered: pelmor_DeInit of another process's slot (here
// one left behind by a process that ended) is refused and changes nothing.
TEST_F(Registration, ASlotOfAnotherProcessIsNotFreedByItsDeInit) {
  Pipe handle, go;
  pid_t pid = fork();
  if (pid == 0) {
    handle.send(pelmor_Init("leaves.so"));
    uint32_t ignored;
    go.release_all();
    go.receive(&ignored);
    _exit(0);  // ends without pelmor_DeInit: its slot stays in use
  }
  uint32_t h = PELMOR_FAIL;
  ASSERT_TRUE(handle.receive(&h));
  ASSERT_EQ(h, 0u);
  uint32_t mine = pelmor_Init("stays.so");
  ASSERT_EQ(mine, 1u);
  EXPECT_EQ(pelmor_DeInit(h), PELMOR_FAIL);
  go.release_all();
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(snapshot(h)->dwInitiated, 1u);
  ShareData* block = attach_live_block(dir_.key());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(slot_name(block, h), "leaves.so");
  shmdt(block);
  EXPECT_EQ(pelmor_Init("again.so"), 2u) << "the slot left behind is not taken";
  EXPECT_EQ(pelmor_DeInit(2), 0u);
  EXPECT_EQ(pelmor_DeInit(mine), 0u);
  EXPECT_TRUE(block_exists(dir_.key())) << "the slot left behind keeps the block";
  remove_as_administrator(dir_.key());
}

// A forked child inherits its parent's attachment and handles, but not its slots: its
// pelmor_DeInit of them (a library's clean-up at its end) is refused and leaves the slot and the
// parent's debug thread as they were.
TEST_F(Registration, AChildLeavesItsParentsSlot) {
  uint32_t h = pelmor_Init("parent.so");
  ASSERT_EQ(h, 0u);
  EXPECT_EQ(run_in_child([h] { return pelmor_DeInit(h) == PELMOR_FAIL ? 0 : 1; }), 0);
  EXPECT_EQ(snapshot(h)->dwInitiated, 1u);
  EXPECT_EQ(snapshot(h)->dwThreadRunning, PELMOR_THREAD_RUNNING) << "the parent's debug thread was stopped";
  EXPECT_TRUE(block_exists(dir_.key()));
  EXPECT_EQ(pelmor_DeInit(h), 0u);
  EXPECT_FALSE(block_exists(dir_.key()));
}

// One process registers while the last module of the block leaves: it must end up in the live
// block (which then outlives the leaver), never in one that is being removed. The unsafe moment
// is only microseconds wide, so this shows the hand-over works at many moments of the leave
// rather than hitting that moment every time.
TEST_F(Registration, AProcessStartingWhileTheLastModuleLeavesKeepsItsSlot) {
  const key_t key = dir_.key();
  for (int round = 0; round < 25; ++round) {
    Pipe ready, go;
    pid_t leaver = fork();
    if (leaver == 0) {
      uint32_t h = pelmor_Init("leaver.so");
      ready.send(h);
      uint32_t ignored;
      go.release_all();
      go.receive(&ignored);
      _exit(pelmor_DeInit(h) == 0 ? 0 : 1);
    }
    uint32_t h;
    ASSERT_TRUE(ready.receive(&h));
    ASSERT_EQ(h, 0u);
    pid_t joiner = fork();
    if (joiner == 0) {
      uint32_t ignored;
      go.release_all();
      go.receive(&ignored);
      Sleep(round % 12);  // land at a different moment of the leaver's pelmor_DeInit each round
      uint32_t mine = pelmor_Init("joiner.so");
      if (mine == PELMOR_FAIL) _exit(2);
      pelmor_OutputDebugString(mine, "joined");
      Sleep(30);  // the leaver has finished by now, or is blocked behind us
      ShareData* block = attach_live_block(key);
      bool ok = block != nullptr && slot_name(block, mine) == "joiner.so" &&
                strcmp(block->dllItem[mine].dbgString[0].cDebugString, "joined") == 0;
      if (block) shmdt(block);
      _exit(ok && pelmor_DeInit(mine) == 0 ? 0 : 3);
    }
    go.release_all();
    int status = 0;
    ASSERT_EQ(waitpid(leaver, &status, 0), leaver);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(waitpid(joiner, &status, 0), joiner);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    ASSERT_FALSE(block_exists(key));
  }
}

}  // namespace
