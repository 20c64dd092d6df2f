// The timer service on its own thread: 10 ms ticks, second-aligned 1,000 ms timers, periods in
// ticks, one-shot timers and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "marvane/SleepMs.h"
#include "marvane/TimerService.h"

namespace {

// Records every call of a timer together with the number of ticks the reference timer (a 10 ms
// timer added before it, so called earlier in the same pass) had seen by then.
struct Probe {
  std::atomic<int>* ticks = nullptr;
  std::mutex lock;
  std::vector<int> tickAtCall;
  std::vector<timespec> wallAtCall;
  std::vector<uint32_t> ids;
  int Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(tickAtCall.size());
  }
};

void CountTick(uint32_t, void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

void Record(uint32_t id, void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::lock_guard<std::mutex> guard(probe->lock);
  probe->tickAtCall.push_back(probe->ticks->load());
  probe->wallAtCall.push_back(now);
  probe->ids.push_back(id);
}

class TimerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = new CTimerService();
    reference_ = service_->AddTimer(0, 10, CountTick, &ticks_);
    probe_.ticks = &ticks_;
  }
  void TearDown() override { delete service_; }
  void WaitTicks(int n) {
    for (int i = 0; i < 500 && ticks_ < n; ++i) SleepMs(10);
  }
  CTimerService* service_ = nullptr;
  uint32_t reference_ = 0;
  std::atomic<int> ticks_{0};
  Probe probe_;
};

TEST_F(TimerServiceTest, SecondTimerRunsOnTheFirstTickAndAtEachNewSecond) {
  // Both timers must be in the list before the service's first dispatch. The service's GLib
  // source fires no earlier than 5 ms after the service is made, so a start and two adds done
  // within 4 ms are surely ahead of it. On a loaded machine that can take longer: start a fresh
  // service then.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 50) << "the service never started with the timers in place in time";
    delete service_;  // the fixture's, or the one that started too slowly: it records no more
    ticks_ = 0;
    {
      std::lock_guard<std::mutex> guard(probe_.lock);
      probe_.tickAtCall.clear();
      probe_.wallAtCall.clear();
      probe_.ids.clear();
    }
    const auto begun = std::chrono::steady_clock::now();
    service_ = new CTimerService();
    reference_ = service_->AddTimer(0, 10, CountTick, &ticks_);
    service_->AddTimer(0, 1000, Record, &probe_);
    if (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(4)) break;
  }
  for (int i = 0; i < 300 && probe_.Calls() < 3; ++i) SleepMs(10);
  delete service_;
  service_ = nullptr;
  std::lock_guard<std::mutex> guard(probe_.lock);
  ASSERT_GE(probe_.tickAtCall.size(), 3u);
  EXPECT_EQ(probe_.tickAtCall[0], 1) << "the first dispatch after the start counts as a new second";
  for (size_t i = 1; i < probe_.wallAtCall.size(); ++i) {
    EXPECT_EQ(probe_.wallAtCall[i].tv_sec, probe_.wallAtCall[i - 1].tv_sec + 1);
    // Called on the first tick of the second: early in it (a free-running 1,000 ms timer would
    // drift through the whole second; the margin is for loaded machines).
    EXPECT_LT(probe_.wallAtCall[i].tv_nsec, 400000000L) << "call " << i;
  }
}

TEST_F(TimerServiceTest, PeriodsInTicks) {
  // A 200 ms timer runs on the first tick after it is added and then every 20 ticks; 15 ms is
  // one tick, every tick.
  Probe every200, every15;
  every200.ticks = every15.ticks = &ticks_;
  service_->AddTimer(0, 200, Record, &every200);
  service_->AddTimer(0, 15, Record, &every15);
  WaitTicks(70);
  delete service_;
  service_ = nullptr;
  ASSERT_GE(every200.tickAtCall.size(), 3u);
  const int first = every200.tickAtCall[0];
  for (size_t i = 0; i < every200.tickAtCall.size(); ++i) {
    EXPECT_EQ(every200.tickAtCall[i], first + 20 * static_cast<int>(i));
  }
  ASSERT_GE(every15.tickAtCall.size(), 60u);
  for (size_t i = 1; i < 60; ++i) EXPECT_EQ(every15.tickAtCall[i], every15.tickAtCall[i - 1] + 1);
}

TEST_F(TimerServiceTest, FirstDelayAndOneShot) {
  // A period below one tick makes a one-shot timer: it runs once and is gone.
  const int added = ticks_;
  const uint32_t once = service_->AddTimer(50, 5, Record, &probe_);
  WaitTicks(added + 20);
  EXPECT_EQ(probe_.Calls(), 1);
  {
    std::lock_guard<std::mutex> guard(probe_.lock);
    EXPECT_EQ(probe_.ids[0], once);
    // First delay 5 ticks: called on tick d + 1 after it was added (give or take the tick that
    // was running while it was added).
    EXPECT_GE(probe_.tickAtCall[0] - added, 5);
    EXPECT_LE(probe_.tickAtCall[0] - added, 7);
  }
  service_->RemoveTimer(once);  // already gone: harmless
  WaitTicks(ticks_ + 5);
  EXPECT_EQ(probe_.Calls(), 1);
}

TEST_F(TimerServiceTest, RemovalStopsCallsAndTwiceIsHarmless) {
  const uint32_t id = service_->AddTimer(0, 20, Record, &probe_);
  const uint32_t other = service_->AddTimer(0, 20, Record, &probe_);
  EXPECT_GT(other, id) << "ids count up and are never reused";
  WaitTicks(10);
  service_->RemoveTimer(id);
  service_->RemoveTimer(id);
  service_->RemoveTimer(0xFFFFFFF0u);
  const int calls = probe_.Calls();
  WaitTicks(ticks_ + 10);
  std::lock_guard<std::mutex> guard(probe_.lock);
  for (size_t i = static_cast<size_t>(calls); i < probe_.ids.size(); ++i) EXPECT_EQ(probe_.ids[i], other);
  EXPECT_GT(probe_.ids.size(), static_cast<size_t>(calls)) << "the other timer goes on";
}

TEST(TimerServiceLife, DestroyedRightAfterConstruction) {
  for (int i = 0; i < 20; ++i) {
    CTimerService service;
  }
}

}  // namespace
