// Two devices showing previews while the application starts and stops them and changes the
// standard of previewing channels: the state threads of both devices draw into one window and
// serve buffers, the timer thread restarts stopped previews, the application's threads start,
// stop and re-standard. Run under ThreadSanitizer; in the end every preview can still be shown.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"
#include "runtime_fixture.h"
#include "screen.h"

RT_SDK_ENVIRONMENT("hi3520:0x30:1:4;dm642:0xC0:1:4", "")

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(4);

RECT Cell(int index) {
  const int x = (index % 4) * 176, y = (index / 4) * 144;
  return RECT{x, y, x + 175, y + 143};
}

class PreviewConcurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(g_cBoardManager.InitDSPs(), 2u); }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
  static CDspDevice* Device(int index) { return g_pDeviceManager->GetDevice(index); }
  static CShowMotor* Engine() { return g_pDeviceManager->GetShowMotor(); }
};

TEST_F(PreviewConcurrency, TwoDevicesShowWhilePreviewsStartStopAndChangeStandard) {
  const bool windows = getenv("DISPLAY") != nullptr;
  pv::TestWindow window(704, 288);
  // Declared after the window, so it runs first: previews stop before their window goes.
  struct StopAll {
    ~StopAll() {
      for (int d = 0; d < 2; ++d)
        for (int ch = 0; ch < 4; ++ch) Device(d)->StopVideoPreview(ch);
    }
  } stopAll;
  const RECT main = window.Rect();
  std::atomic<bool> stop{false};
  std::atomic<int> starts{0}, restarts{0};

  // Channels 0 and 1 of each device preview into the window, 2 and 3 into buffers.
  auto churn = [&](int device) {
    sem_t ready[2];
    for (sem_t& s : ready) sem_init(&s, 0, 0);
    PreviewBufferDesc buffers[2] = {{0, 176, 144, nullptr, &ready[0], 0},
                                    {0, 176, 144, nullptr, &ready[1], 0}};
    unsigned seed = static_cast<unsigned>(device) + 1;
    while (!stop) {
      const int ch = static_cast<int>(rand_r(&seed) % 4);
      const int slot = Engine()->GetShowChannel(device, ch);
      switch (rand_r(&seed) % 3) {
        case 0:
          if (ch < 2) {
            if (windows) {
              const RECT cell = Cell(device * 2 + ch);
              starts += Device(device)->StartVideoPreview(ch, window.Id(), &main, &cell, 25) == 0;
            }
          } else {
            starts += Device(device)->StartVideoPreviewEx(ch, &buffers[ch - 2], &ready[ch - 2], 3, 25) == 0;
          }
          break;
        case 1:
          Device(device)->StopVideoPreview(ch);
          break;
        default: {
          ChannelConfig config{};
          Engine()->GetChannelConfig(slot, &config);
          config.actualStandard = config.actualStandard == STANDARD_PAL ? STANDARD_NTSC : STANDARD_PAL;
          config.frameRate = config.actualStandard == STANDARD_NTSC ? 30 : 25;
          Engine()->SetChannelConfig(slot, &config);
          restarts += Engine()->StopPreviewForRestart(slot) == 0;
          break;
        }
      }
      for (sem_t& s : ready) {
        while (sem_trywait(&s) == 0) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rand_r(&seed) % 30));
    }
    for (int ch = 0; ch < 4; ++ch) Device(device)->StopVideoPreview(ch);
    for (sem_t& s : ready) sem_destroy(&s);
  };
  std::thread first(churn, 0), second(churn, 1);
  std::this_thread::sleep_for(kRun);
  stop = true;
  first.join();
  second.join();
  EXPECT_GT(starts.load(), 0);
  EXPECT_GT(restarts.load(), 0);

  // A restart still pending from the churn finds the previews stopped and leaves them so.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int d = 0; d < 2; ++d)
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(Device(d)->IsPreviewOn(ch), 0) << d << "/" << ch;

  if (!windows) return;
  // Whatever the churn left, a preview starts and shows again.
  for (int d = 0; d < 2; ++d) {
    const int slot = Engine()->GetShowChannel(d, 0);
    ChannelConfig config{};
    Engine()->GetChannelConfig(slot, &config);
    config.actualStandard = STANDARD_PAL;
    config.frameRate = 25;
    Engine()->SetChannelConfig(slot, &config);
  }
  const RECT left{0, 0, 351, 287}, right{352, 0, 703, 287};
  ASSERT_EQ(Device(0)->StartVideoPreview(0, window.Id(), &main, &left, 25), 0);
  ASSERT_EQ(Device(1)->StartVideoPreview(0, window.Id(), &main, &right, 25), 0);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool both = false;
  while (!both && Clock::now() < deadline) {
    const pv::Shot shot = window.Grab();
    both = pv::CounterIn(shot, left) >= 0 && pv::CounterIn(shot, right) >= 0;
    if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(both);
}

}  // namespace
