// What a module writes into its slot: call counters, the recent-call ring and its show switches,
// function names, the debug-text ring and the other switches.
#include <string.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

// Must stay the first case: the write index of a process that has not reported yet is 1.
TEST(FreshProcess, FirstRecentCallIsEntryOne) {
  // This case sits outside the fixture because Reporting registers in the suite's own process,
  // which would attach a block there before the fork.
  ScratchDir dir;
  int rc = run_in_child([] {
    // A forked child inherits mappings and static data, so it counts as fresh only while the
    // parent has never attached. 77 is the exit code that the parent turns into a skip.
    if (has_attached_block()) return 77;
    uint32_t h = pelmor_Init("fresh.so");
    pelmor_SetShowSwitch(h, 1);
    pelmor_SetFuncName(h, 4, "Four");
    pelmor_SetFuncTime(h, 4, FUNC_STATE_ENTRY);
    auto s = snapshot(h);
    // dwShowPos names the entry written last, so position and entry agree on 1, and entry 0 stays
    // empty until the ring comes round.
    bool ok = s->dwShowPos == 1 && s->fCallListItem[1].dwFuncIndex == 4 &&
              s->fCallListItem[0].dwFuncIndex == PELMOR_CALL_EMPTY;
    pelmor_DeInit(h);
    return ok ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "the suite's process had attached a block already";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ipc_objects(dir.key()), 0);
}

// Gives each case its own registered slot whose default hides functions, so a case that wants ring
// entries must switch showing on before it names them.
class Reporting : public MonitorCase {
 protected:
  void SetUp() override {
    handle_ = pelmor_Init("rep.so");
    ASSERT_LT(handle_, PELMOR_SLOTS);
    pelmor_SetShowSwitch(handle_, 0);
  }
  void TearDown() override {
    // The slot has to be given back before the base class looks for leftovers, since the block
    // lives as long as one slot is in use.
    EXPECT_EQ(pelmor_DeInit(handle_), 0u);
    MonitorCase::TearDown();
  }
  uint32_t handle_ = PELMOR_FAIL;
};

TEST_F(Reporting, CountersAreEightBitsAndWrapPerState) {
  // 256 calls bring the byte back to 0. A carry into a neighbouring byte would spoil one of the
  // other three counts.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(pelmor_SetFuncTime(handle_, 3, FUNC_STATE_BADARG), 0u);
  for (int i = 0; i < 257; ++i) pelmor_SetFuncTime(handle_, 3, FUNC_STATE_OK);
  pelmor_SetFuncTime(handle_, 3, FUNC_STATE_FAIL);
  auto s = snapshot(handle_);
  const uint8_t* c = s->fCallTable[3].uCallTimes;
  EXPECT_EQ(c[FUNC_STATE_ENTRY], 0);
  EXPECT_EQ(c[FUNC_STATE_OK], 1);      // 257 calls
  EXPECT_EQ(c[FUNC_STATE_BADARG], 0);  // 256 calls
  EXPECT_EQ(c[FUNC_STATE_FAIL], 1);
}

TEST_F(Reporting, BadArgumentsAreRefusedAndCountNothing) {
  // Each case puts one argument out of range and keeps the others valid, so no refusal can hide
  // behind another.
  struct Case {
    uint32_t handle, index, state;
  } cases[] = {{handle_, 256, 0}, {handle_, 0, 4}, {16, 0, 0}, {PELMOR_FAIL, 0, 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(pelmor_SetFuncTime(k.handle, k.index, k.state), PELMOR_FAIL)
        << k.handle << "/" << k.index << "/" << k.state;
  }
  EXPECT_EQ(pelmor_SetFuncName(handle_, 256, "x"), PELMOR_FAIL);
  EXPECT_EQ(pelmor_SetFuncName(handle_, 0, nullptr), PELMOR_FAIL);
  EXPECT_EQ(pelmor_SetFuncShowSwitch(handle_, 256, 1), PELMOR_FAIL);
  EXPECT_EQ(pelmor_OutputDebugString(handle_, nullptr), PELMOR_FAIL);
  EXPECT_EQ(pelmor_OutputDebugString(handle_, ""), PELMOR_FAIL);
  EXPECT_EQ(pelmor_GetMonitorInfo(handle_, nullptr, sizeof(DllItem)), PELMOR_FAIL);
  char small[100];
  EXPECT_EQ(pelmor_GetMonitorInfo(handle_, small, sizeof(DllItem) - 1), PELMOR_FAIL);
  EXPECT_EQ(pelmor_SetShowSwitch(16, 1), PELMOR_FAIL);
  // A refusal must come before any write: counters, text position and function count all still
  // hold their values from registration.
  auto s = snapshot(handle_);
  for (const FuncCallTable& f : s->fCallTable) {
    for (uint8_t n : f.uCallTimes) ASSERT_EQ(n, 0);
  }
  EXPECT_EQ(s->dwShowPos1, 0u);
  EXPECT_EQ(s->dwFuncNumber, 0u);
}

TEST_F(Reporting, FunctionNamesAreCutAt31AndRaiseTheCount) {
  const char* long_name = "ThisFunctionNameIsMuchLongerThanThirtyOneCharacters";
  pelmor_SetFuncTime(handle_, 10, FUNC_STATE_OK);
  ASSERT_EQ(pelmor_SetFuncName(handle_, 10, long_name), 0u);
  ASSERT_EQ(pelmor_SetFuncName(handle_, 3, "Short"), 0u);
  auto s = snapshot(handle_);
  EXPECT_EQ(std::string(s->fCallTable[10].cFuncName), std::string(long_name, 31));
  // The count is one past the highest index named, not the number of names: indexes 10 and 3 give
  // 11, and naming 3 afterwards does not lower it.
  EXPECT_EQ(s->dwFuncNumber, 11u);
  EXPECT_EQ(s->fCallTable[10].uCallTimes[FUNC_STATE_OK], 1) << "naming keeps the counters";
  // A shorter name later leaves no trace of the longer one.
  ASSERT_EQ(pelmor_SetFuncName(handle_, 10, "Ten"), 0u);
  s = snapshot(handle_);
  // "Ten" fills bytes 0 to 2. A plain strcpy would clear byte 3 only and leave the old name's
  // letters from byte 4 on.
  for (int i = 3; i < PELMOR_FUNC_NAME_LEN; ++i) EXPECT_EQ(s->fCallTable[10].cFuncName[i], 0) << i;
  EXPECT_STREQ(s->fCallTable[3].cFuncName, "Short");
}

TEST_F(Reporting, ShowSwitchesDecideWhichEntriesReachTheRecentCallRing) {
  pelmor_SetFuncName(handle_, 0, "Hidden");  // named while the default is off
  // The default is copied into a function when it is named, so this change reaches function 1
  // below but not function 0 above.
  pelmor_SetShowSwitch(handle_, 1);
  pelmor_SetFuncName(handle_, 1, "Shown");
  pelmor_SetFuncTime(handle_, 0, FUNC_STATE_ENTRY);
  for (uint32_t state = FUNC_STATE_OK; state <= FUNC_STATE_FAIL; ++state) {
    pelmor_SetFuncTime(handle_, 1, state);  // end states never leave an entry
  }
  auto s = snapshot(handle_);
  // A hidden entry is still counted; the switches govern the ring alone.
  EXPECT_EQ(s->fCallTable[0].uCallTimes[FUNC_STATE_ENTRY], 1);
  EXPECT_EQ(s->fCallTable[0].bShouldShow, 0);
  EXPECT_EQ(s->fCallTable[1].bShouldShow, 1);
  for (uint32_t i = 0; i < PELMOR_RING_CALLS; ++i)
    ASSERT_EQ(s->fCallListItem[i].dwFuncIndex, PELMOR_CALL_EMPTY) << i;

  pelmor_SetFuncTime(handle_, 1, FUNC_STATE_ENTRY);
  ASSERT_EQ(pelmor_SetFuncShowSwitch(handle_, 0, 1), 0u);
  pelmor_SetFuncTime(handle_, 0, FUNC_STATE_ENTRY);
  s = snapshot(handle_);
  // The write index belongs to the process and carries on from earlier cases, so entries are found
  // relative to dwShowPos and never at fixed numbers.
  uint32_t last = s->dwShowPos;
  EXPECT_EQ(s->fCallListItem[last].dwFuncIndex, 0u);
  // Adding 1023 steps back one entry round the ring: from 5 to 4, and from 0 to 1023.
  EXPECT_EQ(s->fCallListItem[(last + 1023) % 1024].dwFuncIndex, 1u);
  EXPECT_EQ(s->fCallListItem[last].dwThreadID, 0u) << "thread ids are off by default";
  EXPECT_EQ(s->fCallListItem[last].dwCallTime, 0u);
}

TEST_F(Reporting, RecentCallRingWrapsAfter1024Entries) {
  pelmor_SetShowSwitch(handle_, 1);
  for (uint32_t f = 0; f < 7; ++f) pelmor_SetFuncName(handle_, f, "f");
  const int calls = 1024 + 5;
  // Seven functions do not divide 1024 evenly: calls 1024 apart differ by 2 modulo 7, so an entry
  // left from the previous lap would show the wrong function.
  for (int i = 0; i < calls; ++i) pelmor_SetFuncTime(handle_, i % 7, FUNC_STATE_ENTRY);
  auto s = snapshot(handle_);
  ASSERT_LT(s->dwShowPos, 1024u);
  for (int back = 0; back < 1024; ++back) {
    // Walks from the newest call to the oldest one kept. back 0 is call 1028, function 6; back
    // 1023 is call 5, function 5, as calls 0 to 4 were overwritten.
    uint32_t entry = (s->dwShowPos + 1024 - back) % 1024;
    ASSERT_EQ(s->fCallListItem[entry].dwFuncIndex, static_cast<uint32_t>((calls - 1 - back) % 7))
        << "entry " << entry;
  }
}

TEST_F(Reporting, TwoModulesOfOneProcessShareTheWriteIndex) {
  uint32_t other = pelmor_Init("other.so");
  ASSERT_LT(other, PELMOR_SLOTS);
  pelmor_SetShowSwitch(handle_, 1);
  pelmor_SetFuncName(handle_, 0, "Mine");
  pelmor_SetFuncName(other, 0, "Theirs");
  pelmor_SetFuncTime(handle_, 0, FUNC_STATE_ENTRY);
  pelmor_SetFuncTime(other, 0, FUNC_STATE_ENTRY);
  pelmor_SetFuncTime(handle_, 0, FUNC_STATE_ENTRY);
  auto mine = snapshot(handle_), theirs = snapshot(other);
  // The three calls take consecutive positions p, p+1 and p+2, but each is written only to its own
  // module's ring. last is p+2, so p+1 is a gap in this ring and the other module's latest entry.
  uint32_t last = mine->dwShowPos;
  EXPECT_EQ(theirs->dwShowPos, (last + 1023) % 1024);
  EXPECT_EQ(mine->fCallListItem[(last + 1022) % 1024].dwFuncIndex, 0u);
  EXPECT_EQ(mine->fCallListItem[(last + 1023) % 1024].dwFuncIndex, PELMOR_CALL_EMPTY) << "the gap";
  EXPECT_EQ(theirs->fCallListItem[last].dwFuncIndex, PELMOR_CALL_EMPTY);
  // The fixture gives back only handle_; this second slot would otherwise keep the block alive
  // past TearDown.
  EXPECT_EQ(pelmor_DeInit(other), 0u);
}

TEST_F(Reporting, ThreadAndMutexSwitches) {
  pelmor_SetShowSwitch(handle_, 1);
  pelmor_SetFuncName(handle_, 2, "Two");
  ASSERT_EQ(pelmor_SetThreadSwitch(handle_, 1), 0u);
  ASSERT_EQ(pelmor_SetMutexSwitch(handle_, 1), 0u);
  pelmor_SetFuncTime(handle_, 2, FUNC_STATE_ENTRY);
  auto s = snapshot(handle_);
  EXPECT_EQ(s->bUseThreadID, 1);
  EXPECT_EQ(s->bUseMutex, 1);
  // The recorded value is the kernel's thread id, not a pthread_t, so it is compared with gettid
  // in the thread that made the call.
  EXPECT_EQ(s->fCallListItem[s->dwShowPos].dwThreadID, static_cast<uint32_t>(syscall(SYS_gettid)));
}

TEST_F(Reporting, AForkedChildRecordsItsOwnThreadId) {
  pelmor_SetShowSwitch(handle_, 1);
  pelmor_SetFuncName(handle_, 2, "Two");
  pelmor_SetThreadSwitch(handle_, 1);
  pelmor_SetFuncTime(handle_, 2, FUNC_STATE_ENTRY);  // the parent's thread id is known now
  // fork copies the parent's memory, including a remembered thread id, while the child's thread
  // has a new one. The child registers a slot of its own because the parent's is not its to give
  // back.
  EXPECT_EQ(run_in_child([] {
              uint32_t h = pelmor_Init("child.so");
              pelmor_SetShowSwitch(h, 1);
              pelmor_SetFuncName(h, 0, "Zero");
              pelmor_SetThreadSwitch(h, 1);
              pelmor_SetFuncTime(h, 0, FUNC_STATE_ENTRY);
              auto s = snapshot(h);
              bool ok =
                  s->fCallListItem[s->dwShowPos].dwThreadID == static_cast<uint32_t>(syscall(SYS_gettid));
              pelmor_DeInit(h);
              return ok ? 0 : 1;
            }),
            0);
}

TEST_F(Reporting, DebugTextsAreCutAt59AndTheRingWrapsAfter256) {
  const std::string seventy(70, 'x');
  ASSERT_EQ(pelmor_OutputDebugString(handle_, seventy.c_str()), 0u);
  auto s = snapshot(handle_);
  EXPECT_EQ(std::string(s->dbgString[0].cDebugString), std::string(59, 'x'));
  EXPECT_EQ(s->dbgString[0].cDebugString[59], 0);
  // Unlike dwShowPos, dwShowPos1 names the entry to be written next: 1 after the first text, and 0
  // again after the 256th.
  EXPECT_EQ(s->dwShowPos1, 1u);

  for (int i = 1; i < 256; ++i) pelmor_OutputDebugString(handle_, ("text " + std::to_string(i)).c_str());
  EXPECT_EQ(snapshot(handle_)->dwShowPos1, 0u);
  pelmor_OutputDebugString(handle_, "text 256");  // the 257th overwrites entry 0
  s = snapshot(handle_);
  EXPECT_STREQ(s->dbgString[0].cDebugString, "text 256");
  // "text 256" is 8 characters long and entry 0 held 59 letters before, so any byte not cleared
  // would still be an x.
  for (int i = 8; i < PELMOR_TEXT_LEN; ++i) EXPECT_EQ(s->dbgString[0].cDebugString[i], 0) << i;
  EXPECT_STREQ(s->dbgString[255].cDebugString, "text 255");
  EXPECT_EQ(s->dwShowPos1, 1u);
}

// Another process may write any value into the ring position; an out-of-range one restarts the
// ring instead of steering a write outside it.
TEST_F(Reporting, AnOutOfRangeTextPositionFromTheBlockRestartsTheRing) {
  ShareData* block = attach_live_block(dir_.key());
  ASSERT_NE(block, nullptr);
  // 5000 tells a restart from a reduction: modulo 256 it would select entry 136, whereas the text
  // is expected in entry 0 and the position at 1.
  block->dllItem[handle_].dwShowPos1 = 5000;
  ASSERT_EQ(pelmor_OutputDebugString(handle_, "after"), 0u);
  auto s = snapshot(handle_);
  EXPECT_STREQ(s->dbgString[0].cDebugString, "after");
  EXPECT_EQ(s->dwShowPos1, 1u);
  shmdt(block);
}

TEST(SleepExport, SleepsTheGivenMilliseconds) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  // A length above one second makes the conversion split it into 1 s and 150 ms, as nanosleep
  // rejects a nanosecond part of a full second or more.
  Sleep(1150);
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The nanosecond difference may be negative and still add up: from 0.9 s to 2.05 s is 2000 - 850
  // = 1150 ms.
  double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_GE(ms, 1150);
  EXPECT_LT(ms, 2000);
  clock_gettime(CLOCK_MONOTONIC, &a);
  // A negative length must return at once; read as an unsigned 32-bit number, -5 would mean a
  // sleep of about 49 days.
  Sleep(-5);
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT_LT((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6, 500);
}

}  // namespace
