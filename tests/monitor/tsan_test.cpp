// Registration, reporting, requests, snapshots and pelmor_DeInit from many threads at once. Run
// under ThreadSanitizer it shows that every access to the block and to the library's own state
// is ordered or atomic.
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

std::atomic<int> g_answers{0};

void echo(DebugInfo* info) {
  uint32_t n = info->dwInLen < info->dwOutLen ? info->dwInLen : info->dwOutLen;
  memcpy(info->pcOutBuf, info->pcInBuf, n);
  info->dwRetNum = n;
  ++g_answers;
}

// One module's working life: name, report, write texts.
void report(uint32_t h, int rounds) {
  for (uint32_t f = 0; f < 8; ++f) pelmor_SetFuncName(h, f, "Func");
  for (int i = 0; i < rounds; ++i) {
    pelmor_SetFuncTime(h, i % 8, FUNC_STATE_ENTRY);
    pelmor_SetFuncTime(h, i % 8, FUNC_STATE_OK);
    if (i % 16 == 0) pelmor_OutputDebugString(h, "a debug text of moderate length");
    if (i % 64 == 0) pelmor_SetFuncShowSwitch(h, i % 8, i % 128 == 0);
  }
}

class Concurrency : public MonitorCase {};

TEST_F(Concurrency, ModulesRegisterReportAndLeaveWhileTheyAreWatched) {
  std::atomic<bool> done{false};
  std::vector<uint32_t> handles(4, PELMOR_FAIL);
  std::vector<std::thread> modules;
  for (int m = 0; m < 4; ++m) {
    modules.emplace_back([&, m] {
      uint32_t h = pelmor_Init(("mod" + std::to_string(m)).c_str());
      handles[m] = h;
      pelmor_SetShowSwitch(h, 1);
      pelmor_SetMutexSwitch(h, m % 2);
      pelmor_SetThreadSwitch(h, 1);
      pelmor_RegisterDebugCB(h, echo);
      report(h, 4000);
    });
  }
  // A watcher takes snapshots and sends requests meanwhile, as the tool would.
  std::thread watcher([&] {
    auto item = std::make_unique<DllItem>();
    DebugInfo info;
    while (!done) {
      for (uint32_t h = 0; h < 4; ++h) {
        pelmor_GetMonitorInfo(h, item.get(), sizeof(DllItem));
        info.dwInLen = 8;
        info.dwOutLen = 8;
        memcpy(info.pcInBuf, "\x01\x02\x03\x04zzzz", 8);
        pelmor_DebugIOCtl(h, &info);
      }
    }
  });
  for (std::thread& t : modules) t.join();
  std::set<uint32_t> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(distinct.count(PELMOR_FAIL), 0u);

  // They leave while the watcher still runs: a request may be in the middle of its callback.
  std::vector<std::thread> leavers;
  for (uint32_t h : handles) leavers.emplace_back([h] { EXPECT_EQ(pelmor_DeInit(h), 0u); });
  for (std::thread& t : leavers) t.join();
  done = true;
  watcher.join();
}

TEST_F(Concurrency, TwoThreadsUnregisterOneSlotWhileItIsInUse) {
  for (int round = 0; round < 5; ++round) {
    uint32_t h = pelmor_Init("shared.so");
    ASSERT_LT(h, PELMOR_SLOTS);
    pelmor_RegisterDebugCB(h, echo);
    pelmor_SetShowSwitch(h, 1);
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
      while (!stop) report(h, 50);
    });
    std::thread requester([&] {
      DebugInfo info;
      info.dwInLen = 4;
      info.dwOutLen = 4;
      memcpy(info.pcInBuf, "\x00\x00\x00\x01", 4);
      pelmor_DebugIOCtl(h, &info);
    });
    Sleep(120);
    uint32_t r1 = 1, r2 = 1;
    std::thread a([&] { r1 = pelmor_DeInit(h); });
    std::thread b([&] { r2 = pelmor_DeInit(h); });
    a.join();
    b.join();
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r2, 0u);
    stop = true;
    reporter.join();
    requester.join();
    EXPECT_EQ(snapshot(h)->dwInitiated, 0u);  // the block stays attached, freed
  }
}

TEST_F(Concurrency, RegistrationsComeAndGoFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        uint32_t h = pelmor_Init(("churn" + std::to_string(t)).c_str());
        if (h == PELMOR_FAIL) {
          ++failures;
          continue;
        }
        report(h, 20);
        if (pelmor_DeInit(h) != 0) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
