// The request channel inside one process: the requester's pelmor_DebugIOCtl against a module's
// debug thread and callback, with the lengths at their limits and a module that does not answer.
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

// What the callback saw and how it answers; one test at a time uses it.
struct Module {
  std::atomic<uint32_t> seen_in_len{0}, seen_out_len{0}, calls{0};
  std::atomic<uint32_t> answer_len{0};   // bytes the callback writes
  std::atomic<uint32_t> claimed_len{0};  // dwRetNum it reports
  std::atomic<int> delay_ms{0};
  std::atomic<bool> inside{false};
};
Module g_module;

void callback(DebugInfo* info) {
  g_module.inside = true;
  g_module.seen_in_len = info->dwInLen;
  g_module.seen_out_len = info->dwOutLen;
  if (g_module.delay_ms > 0) Sleep(g_module.delay_ms);
  uint32_t n = g_module.answer_len;
  for (uint32_t i = 0; i < n && i < info->dwOutLen; ++i) info->pcOutBuf[i] = static_cast<char>('a' + i % 26);
  info->dwRetNum = g_module.claimed_len;
  ++g_module.calls;
  g_module.inside = false;
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

class Requests : public MonitorCase {
 protected:
  void SetUp() override {
    g_module.seen_in_len = g_module.seen_out_len = g_module.calls = 0;
    g_module.answer_len = g_module.claimed_len = 0;
    g_module.delay_ms = 0;
    handle_ = pelmor_Init("req.so");
    ASSERT_LT(handle_, PELMOR_SLOTS);
  }
  void TearDown() override {
    EXPECT_EQ(pelmor_DeInit(handle_), 0u);
    MonitorCase::TearDown();
  }
  // Sends command 1 with in_len request bytes, wanting out_len answer bytes.
  uint32_t ask(uint32_t in_len, uint32_t out_len) {
    memset(&info_, 0, sizeof info_);
    info_.pcInBuf[3] = 1;
    info_.dwInLen = in_len;
    info_.dwOutLen = out_len;
    return pelmor_DebugIOCtl(handle_, &info_);
  }
  uint32_t handle_ = PELMOR_FAIL;
  DebugInfo info_;
};

TEST_F(Requests, StatusQueryIsAnsweredWithoutTheModule) {
  info_ = {};
  info_.dwInLen = 4;
  ASSERT_EQ(pelmor_DebugIOCtl(handle_, &info_), 0u);
  EXPECT_EQ(info_.dwRetNum, 64u);
  uint32_t words[5];
  memcpy(words, info_.pcOutBuf, sizeof words);
  EXPECT_EQ(words[0], FSN_IDLE);
  EXPECT_EQ(words[1], 0u);  // nothing answered yet
  EXPECT_EQ(words[3], PELMOR_THREAD_RUNNING);
  EXPECT_EQ(words[4], 0u);  // no callback
}

TEST_F(Requests, AnAnswerIsCopiedBackAndCounted) {
  pelmor_RegisterDebugCB(handle_, callback);
  g_module.answer_len = g_module.claimed_len = 10;
  ASSERT_EQ(ask(6, 1024), 0u);
  EXPECT_EQ(info_.dwRetNum, 10u);
  EXPECT_EQ(memcmp(info_.pcOutBuf, "abcdefghij", 10), 0);
  EXPECT_EQ(g_module.seen_in_len, 6u);
  EXPECT_EQ(g_module.seen_out_len, 1024u);
  auto s = snapshot(handle_);
  EXPECT_EQ(s->dwBsn, 1u);
  EXPECT_EQ(s->dwFsn, FSN_IDLE);
  EXPECT_NE(s->pFuncCB, 0u);
}

TEST_F(Requests, LengthsAreCappedOnEveryCopy) {
  pelmor_RegisterDebugCB(handle_, callback);
  struct Case {
    uint32_t in_len, out_len, answer, claimed;
    uint32_t module_sees, requester_gets;
  } cases[] = {
      {1500, 1024, 4, 4, 1024, 4},     // the request is cut to the buffer
      {4, 100, 300, 300, 4, 100},      // the requester gets no more than it asked for
      {4, 1024, 1024, 5000, 4, 1024},  // a module claiming more than the buffer is capped
      {4, 5000, 1024, 1024, 4, 1024},  // so is a requester asking for more
  };
  for (const Case& k : cases) {
    g_module.answer_len = k.answer;
    g_module.claimed_len = k.claimed;
    ASSERT_EQ(ask(k.in_len, k.out_len), 0u) << k.in_len << "/" << k.out_len;
    EXPECT_EQ(g_module.seen_in_len, k.module_sees);
    EXPECT_EQ(info_.dwRetNum, k.requester_gets);
    EXPECT_EQ(snapshot(handle_)->dDebugInfo.dwRetNum, k.claimed < 1024 ? k.claimed : 1024u);
  }
}

TEST_F(Requests, ACallbackThatAnswersNothingReturnsNothing) {
  pelmor_RegisterDebugCB(handle_, callback);
  g_module.answer_len = g_module.claimed_len = 10;
  ASSERT_EQ(ask(4, 1024), 0u);
  g_module.answer_len = 0;
  g_module.claimed_len = 0;
  // This callback does not even set dwRetNum: the length of the last answer must not leak.
  pelmor_RegisterDebugCB(handle_, [](DebugInfo*) { ++g_module.calls; });
  ASSERT_EQ(ask(4, 1024), 0u);
  EXPECT_EQ(info_.dwRetNum, 0u);
  EXPECT_EQ(g_module.calls, 2u);
}

TEST_F(Requests, AnUnansweredRequestTimesOutAndStaysPending) {
  double start = now_ms();
  EXPECT_EQ(ask(4, 1024), PELMOR_FAIL);  // no callback yet
  double waited = now_ms() - start;
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(snapshot(handle_)->dwFsn, FSN_PENDING);

  start = now_ms();
  EXPECT_EQ(ask(4, 1024), PELMOR_FAIL);
  EXPECT_LT(now_ms() - start, 500) << "a busy slot refuses at once, not after the time-out";

  // The module answers the old request late; the slot is idle again and serves the next one.
  pelmor_RegisterDebugCB(handle_, callback);
  for (int i = 0; i < 150 && snapshot(handle_)->dwFsn != FSN_IDLE; ++i) Sleep(20);
  EXPECT_EQ(snapshot(handle_)->dwFsn, FSN_IDLE);
  EXPECT_EQ(snapshot(handle_)->dwBsn, 1u);
  EXPECT_EQ(ask(4, 1024), 0u);
}

TEST_F(Requests, ZeroAnswerRoomFailsAfterTheModuleAnswered) {
  pelmor_RegisterDebugCB(handle_, callback);
  EXPECT_EQ(ask(4, 0), PELMOR_FAIL);
  EXPECT_EQ(g_module.calls, 1u);
  EXPECT_EQ(snapshot(handle_)->dwFsn, FSN_IDLE);
}

TEST_F(Requests, BadRequestsAreRefused) {
  EXPECT_EQ(pelmor_DebugIOCtl(handle_, nullptr), PELMOR_FAIL);
  EXPECT_EQ(ask(0, 1024), PELMOR_FAIL);
  info_.dwInLen = 4;
  EXPECT_EQ(pelmor_DebugIOCtl(16, &info_), PELMOR_FAIL);
  EXPECT_EQ(pelmor_DebugIOCtl(handle_ + 1, &info_), PELMOR_FAIL) << "a free slot is not idle";
  EXPECT_EQ(pelmor_RegisterDebugCB(handle_, nullptr), 0u);
  EXPECT_EQ(snapshot(handle_)->pFuncCB, 0u);
}

// Lengths and words in the block can be written by anyone: the callback still sees lengths that
// fit its buffers, and the debug thread calls the callback it keeps, not the word in the block.
TEST_F(Requests, ForgedWordsInTheBlockReachNeitherTheCallbackNorACall) {
  pelmor_RegisterDebugCB(handle_, callback);
  ShareData* block = attach_live_block(dir_.key());
  ASSERT_NE(block, nullptr);
  DllItem& slot = block->dllItem[handle_];
  slot.pFuncCB = 0x12345678;
  slot.dDebugInfo.dwInLen = 0xFFFFFFFF;
  slot.dDebugInfo.dwOutLen = 0x7FFFFFFF;
  __atomic_store_n(&slot.dwFsn, FSN_PENDING, __ATOMIC_RELEASE);
  for (int i = 0; i < 150 && g_module.calls == 0; ++i) Sleep(20);
  EXPECT_EQ(g_module.calls, 1u);
  EXPECT_EQ(g_module.seen_in_len, 1024u);
  EXPECT_EQ(g_module.seen_out_len, 1024u);
  shmdt(block);
}

TEST_F(Requests, DeInitWaitsForARunningCallbackAndNoneRunsAfterIt) {
  pelmor_RegisterDebugCB(handle_, callback);
  g_module.delay_ms = 300;
  std::thread requester([&] { ask(4, 1024); });
  for (int i = 0; i < 600 && !g_module.inside; ++i) Sleep(5);
  EXPECT_TRUE(g_module.inside) << "the request never reached the callback";
  EXPECT_EQ(pelmor_DeInit(handle_), 0u);
  EXPECT_FALSE(g_module.inside) << "pelmor_DeInit returned while the callback ran";
  EXPECT_EQ(g_module.calls, 1u);
  requester.join();
  handle_ = pelmor_Init("req.so");  // for TearDown
}

// A callback unregistering its own slot is refused, also while another thread is unregistering
// it and waits for that very callback to return.
TEST_F(Requests, DeInitFromTheModulesOwnCallbackIsRefused) {
  static uint32_t handle;
  static std::atomic<uint32_t> result;
  static std::atomic<int> delay_ms;
  handle = handle_;
  for (int delay : {0, 200}) {
    result = 0;
    delay_ms = delay;
    g_module.inside = false;
    pelmor_RegisterDebugCB(handle_, [](DebugInfo* info) {
      g_module.inside = true;
      Sleep(delay_ms);
      result = pelmor_DeInit(handle);
      info->dwRetNum = 0;
    });
    if (delay == 0) {
      ASSERT_EQ(ask(4, 1024), 0u);
    } else {
      std::thread requester([&] { ask(4, 1024); });
      for (int i = 0; i < 600 && !g_module.inside; ++i) Sleep(5);
      EXPECT_EQ(pelmor_DeInit(handle_), 0u);
      requester.join();
      handle_ = pelmor_Init("req.so");  // for TearDown
    }
    EXPECT_EQ(result, PELMOR_FAIL) << "delay " << delay;
  }
}

}  // namespace

// Voluntary context switches of one thread of this process so far.
long wake_ups_of(uint32_t tid) {
  FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long n = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  fclose(f);
  return n;
}

// Between requests the debug thread wakes once a polling period (ten times a second), not in
// steps of its own.
TEST_F(Requests, AnIdleDebugThreadWakesOncePerPeriod) {
  uint32_t tid = 0;  // the thread writes its id once it runs
  for (int i = 0; i < 200 && tid == 0; ++i, Sleep(5)) tid = snapshot(handle_)->hDebugThread;
  ASSERT_NE(tid, 0u);
  const long before = wake_ups_of(tid);
  ASSERT_GE(before, 0);
  Sleep(1000);
  const long woken = wake_ups_of(tid) - before;
  EXPECT_LE(woken, 20) << "wake-ups of the idle debug thread in 1 s";
}
