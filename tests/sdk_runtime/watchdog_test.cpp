// The heartbeat watch: a Hi3520 DSP whose heartbeat stops a second after every start is restarted
// by its stream thread, gets its cached settings again in table order, and streams again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("hi3520:0x70:1:2", "0:hbstop=1000")

namespace {

TEST(Watchdog, AStoppedHeartbeatRestartsTheDspAndReplaysItsSettingsInOrder) {
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 1u);
  ASSERT_EQ(g_pDeviceManager->RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
  CDspDevice* device = g_pDeviceManager->GetDevice(0);
  // Settings of several rows of the cache: standard (at bring-up), blind detection, capture,
  // motion detection.
  ASSERT_EQ(device->StartBlindDetection(1, 2, 10, 20, 30, 40), 0);
  ASSERT_EQ(device->StartCapture(0), 0);
  ASSERT_EQ(device->StartMotionDetection(0), 0);
  rt::TakeTrace();

  // The heartbeat stops after a second; some twelve silent seconds later the DSP is reset.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  std::vector<rt::TracedRequest> trace;
  bool reset = false;
  while (!reset && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (rt::TracedRequest& r : rt::TakeTrace()) {
      reset = reset || r.nr == IOCTL_RESET_DSP;
      if (reset) trace.push_back(std::move(r));
    }
  }
  ASSERT_TRUE(reset) << "no restart within 25 s";
  const size_t before = rt::FrameSink::Instance().Frames(0).size();
  // The replay ends with the motion row; wait for it, then for new frames.
  ASSERT_TRUE(rt::FrameSink::Instance().WaitFor(
      0, [&](const std::vector<rt::Frame>& frames) { return frames.size() >= before + 40; }, 8000))
      << "frames flow again after the restart";
  for (rt::TracedRequest& r : rt::TakeTrace()) trace.push_back(std::move(r));

  const auto replay =
      rt::Only(trace, {IOCTL_SET_CH_VTYPE, IOCTL_SET_CH_CAPTURE, IOCTL_SET_CH_BLIND, IOCTL_SET_CH_MOTION});
  std::vector<uint32_t> order;
  for (const rt::TracedRequest& r : replay) order.push_back(r.nr);
  const std::vector<uint32_t> expected = {
      IOCTL_SET_CH_VTYPE,   IOCTL_SET_CH_VTYPE,   IOCTL_SET_CH_VTYPE,   IOCTL_SET_CH_VTYPE,  // channel 0
      IOCTL_SET_CH_VTYPE,   IOCTL_SET_CH_VTYPE,   IOCTL_SET_CH_VTYPE,   IOCTL_SET_CH_VTYPE,  // channel 1
      IOCTL_SET_CH_CAPTURE, IOCTL_SET_CH_CAPTURE, IOCTL_SET_CH_CAPTURE, IOCTL_SET_CH_CAPTURE,
      IOCTL_SET_CH_BLIND,   IOCTL_SET_CH_BLIND,   IOCTL_SET_CH_BLIND,   IOCTL_SET_CH_BLIND,
      IOCTL_SET_CH_MOTION,  IOCTL_SET_CH_MOTION,  IOCTL_SET_CH_MOTION,  IOCTL_SET_CH_MOTION};
  ASSERT_GE(order.size(), expected.size());
  order.resize(expected.size());  // a second restart may follow later
  EXPECT_EQ(order, expected);
  const uint32_t blind[6] = {1, 2, 10, 20, 30, 40};
  ASSERT_EQ(replay[12].input.size(), sizeof blind);
  EXPECT_EQ(std::memcmp(replay[12].input.data(), blind, sizeof blind), 0);

  const std::string log = rt::ReadSdkLog();
  EXPECT_NE(log.find("device0 CheckWatchDog!"), std::string::npos);
  EXPECT_NE(log.find("H: 24013520"), std::string::npos) << "hardware version of the DSP record";
  g_cBoardManager.DeInitDSPs();
}

}  // namespace
