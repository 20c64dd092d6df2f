// Device operations without the simulation: signal-state processing with its re-detection
// hold-off, and frame-rate fitting, on a node that accepts every request.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "accepting_node.h"
#include "ketra_ioctl.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"

namespace {

class DeviceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    m_manager = new CDeviceManager(1, 8, 0, 0);
    g_pDeviceManager = m_manager;
    // One DSP with eight channels: DSP channel and overall slot are the same number, so channel 0
    // below means both.
    for (int ch = 0; ch < 8; ++ch) m_manager->BindChannel(0, ch, ch, PreviewFormatInfo{});
    DspRecord record{};
    record.fd = rt::OpenAcceptingNode();
    record.channelCount = 8;
    m_device = new CDspDevice(0, record);
    // Channel 0 detects its standard itself.
    ChannelConfig config{};
    // Reads the whole configuration and changes one field, so the channel's other settings survive
    // the write back.
    m_manager->GetShowMotor()->GetChannelConfig(0, &config);
    config.requestedStandard = STANDARD_AUTO;
    m_manager->GetShowMotor()->SetChannelConfig(0, &config);
  }
  void TearDown() override {
    // The device goes first, while the manager and the global pointer to it are still valid. The
    // node is closed last, so requests sent while the device is being deleted still reach an open
    // descriptor.
    delete m_device;
    g_pDeviceManager = nullptr;
    delete m_manager;
    rt::CloseAcceptingNode();
  }
  // Re-detections started by one second's signal word of channel 0: each one first switches the
  // channel to automatic detection.
  int Redetections(uint32_t word) {
    // One word for each of the eight channels; those of channels 1 to 7 stay zero.
    uint32_t words[8] = {};
    words[0] = word;
    // Empties the record first, so that only requests sent by ProcessSignalState are counted.
    rt::TakeAccepted();
    m_device->ProcessSignalState(words);
    const std::vector<uint32_t> sent = rt::TakeAccepted();
    return static_cast<int>(std::count(sent.begin(), sent.end(), static_cast<uint32_t>(IOCTL_SET_CH_VTYPE)));
  }
  void SetBaseRate(uint8_t rate) {
    ChannelConfig config{};
    m_manager->GetShowMotor()->GetChannelConfig(0, &config);
    config.frameRate = rate;
    m_manager->GetShowMotor()->SetChannelConfig(0, &config);
  }
  CDeviceManager* m_manager = nullptr;
  CDspDevice* m_device = nullptr;
};

TEST_F(DeviceOps, ASignalThatReturnsIsRedetectedOnce) {
  EXPECT_EQ(Redetections(1), 0);
  EXPECT_EQ(m_device->GetVideoSignal(0), 1);
  // The low bits are 0, so the video state goes from 1 to 0 and triggers the re-detection. Bits 16
  // to 23 hold 0x40, which is read back as the sound level. The zero words that follow bring no
  // change of state and so start nothing.
  EXPECT_EQ(Redetections(0x00400000), 1);
  EXPECT_EQ(m_device->GetSoundLevel(0), 0x40);
  for (int second = 0; second < 4; ++second) EXPECT_EQ(Redetections(0), 0) << second;
}

TEST_F(DeviceOps, AStateThatStaysTwoAfterOneIsRedetectedAgainOnceTheHoldOffRunsOut) {
  EXPECT_EQ(Redetections(1), 0);
  // The hold-off counts 1 to 5 over the following seconds; at 5 it is cleared and the same
  // second re-detects again.
  const int expected[] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
  for (int second = 0; second < 11; ++second) EXPECT_EQ(Redetections(2), expected[second]) << second;
}

TEST_F(DeviceOps, ChannelsWithoutAStableSignalAreNotRedetected) {
  for (int second = 0; second < 3; ++second) EXPECT_EQ(Redetections(0), 0);
  // The same word 2 does re-detect in the test above, where a 1 came before it; here only zeros
  // did.
  EXPECT_EQ(Redetections(2), 0);
}

TEST_F(DeviceOps, FrameRatesFitTheChannelsBaseRate) {
  struct Case {
    uint8_t base;
    int requested;
    int fitted;
  };
  // With base 25 a request of 0 is raised to 1, 7 becomes 8, 13 goes up to 25 and 40 is cut to 25.
  // Base 30 leaves 7 as it is, base 0 gives the same 8 as base 25, and base 50 still stops at 30.
  const Case cases[] = {{25, 0, 1}, {25, 7, 8},   {25, 40, 25}, {30, 7, 7},
                        {0, 7, 8},  {50, 40, 30}, {25, 13, 25}};
  for (const Case& c : cases) {
    SetBaseRate(c.base);
    int rate = c.requested;
    // The result is 1 even when the rate was left alone, as with base 30 and request 7, so it does
    // not tell whether the rate changed.
    EXPECT_EQ(m_device->ClampFrameRate(0, &rate), 1);
    EXPECT_EQ(rate, c.fitted) << "base " << int(c.base) << " request " << c.requested;
  }
}

TEST_F(DeviceOps, MotionReportingFollowsTheFirstAndLastOfItsTwoUsers) {
  rt::TakeAccepted();
  ASSERT_EQ(m_device->StartMotionDetection(2), 0);
  ASSERT_EQ(m_device->StartIntelligentSearch(2), 0);
  ASSERT_EQ(m_device->StopMotionDetection(2), 0);
  // Covers all three calls above: the search found reporting already on, and stopping detection
  // sent nothing because the search still needed it.
  EXPECT_EQ(rt::TakeAccepted(), std::vector<uint32_t>{IOCTL_SET_CH_MOTION})
      << "only the first switched it on";
  ASSERT_EQ(m_device->StopIntelligentSearch(2), 0);
  EXPECT_EQ(rt::TakeAccepted(), std::vector<uint32_t>{IOCTL_SET_CH_MOTION}) << "the last switched it off";
}

TEST_F(DeviceOps, BadArgumentsSendNothing) {
  rt::TakeAccepted();
  // Channels run from 0 to 7, so 8 is the first one refused.
  EXPECT_EQ(m_device->StartCapture(8), -1);
  EXPECT_EQ(m_device->StartBlindDetection(0, 4, 0, 0, 0, 0), -1);
  EXPECT_EQ(m_device->StartBlindDetection(0, 1, 256, 0, 0, 0), -1);
  EXPECT_EQ(m_device->SetExtOutput(0, 2, 1, 0, 0, 0), -1);
  uint8_t buffer[16];
  uint32_t size = sizeof buffer, flag = 0;
  EXPECT_EQ(m_device->GetOriginalImage(-1, buffer, &size, &flag, 50), -1);
  EXPECT_TRUE(rt::TakeAccepted().empty());
  // Starts at 1 so that the final check for 0 proves the size was written on failure.
  uint32_t pieceSize = 1;
  EXPECT_EQ(m_device->GetRegionBuffer(21, 0, &pieceSize), nullptr);
  EXPECT_EQ(m_device->GetRegionBuffer(ADDRTYPE_EV, 0, &pieceSize), nullptr) << "nothing mapped";
  EXPECT_EQ(pieceSize, 0u);
}

TEST_F(DeviceOps, DebugViewsNameTheirFieldGroups) {
  void* address = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(m_device->GetDebugView(0, nullptr, &size), -1);
  ASSERT_EQ(m_device->GetDebugView(0, &address, &size), 0);
  EXPECT_NE(address, nullptr);
  EXPECT_GE(size, sizeof(DspRecord));
  ASSERT_EQ(m_device->GetDebugView(19, &address, &size), 0);
  EXPECT_NE(address, nullptr);
  ASSERT_EQ(m_device->GetDebugView(23, &address, &size), 0);
  EXPECT_EQ(size, sizeof(pthread_attr_t)) << "the calling thread's attributes";
  ASSERT_EQ(m_device->GetDebugView(21, &address, &size), 0);
  EXPECT_EQ(address, nullptr) << "a device that was not started has no stream thread";
  // An unknown group number is not an error: the call returns 0 with a null address and size 0, so
  // a caller has to check the address as well as the result.
  ASSERT_EQ(m_device->GetDebugView(99, &address, &size), 0);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
