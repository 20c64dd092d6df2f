// The board and device managers without boards: versions before any bring-up, the custom
// command, byte rates, callback registration.
#include <gtest/gtest.h>

#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "vexlo/MediaFormats.h"
#include "marvane/SdkState.h"
#include "marvane/StreamRing.h"

namespace {

TEST(BoardManagerIdle, VersionBeforeAnyBringUpCarriesOnlyTheSdkWords) {
  VERSION_INFO version{};
  ASSERT_EQ(g_cBoardManager.GetSDKVersion(&version), 0);
  EXPECT_EQ(version.DspVersion, 0u);
  EXPECT_EQ(version.DspBuildNum, 0u);
  EXPECT_EQ(version.DriverVersion, 0u);
  EXPECT_EQ(version.DriverBuildNum, 0u);
  EXPECT_EQ(version.SDKVersion, 0x00010001u);
  EXPECT_EQ(version.SDKBuildNum, 0x02110920u);
  EXPECT_EQ(g_cBoardManager.GetSDKVersion(nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  EXPECT_EQ(g_cBoardManager.GetBoard(0), nullptr);
  EXPECT_EQ(g_cBoardManager.GetDspRecord(0), nullptr);
  DspRecord record{};
  EXPECT_EQ(g_cBoardManager.CopyDspRecord(32, &record), -1);
  // Slot 0 can be copied with no board present: the call succeeds and hands out a record with fd
  // -1, whereas GetDspRecord gives null for the same index. Index 32 is refused.
  EXPECT_EQ(g_cBoardManager.CopyDspRecord(0, &record), 0);
  EXPECT_EQ(record.fd, -1);
  EXPECT_EQ(g_cBoardManager.RestartDSP(0), 0);
  EXPECT_EQ(g_cBoardManager.ApplyDefaultVideoStandard(), -1) << "no display engine";
}

TEST(BoardManagerIdle, OnlyTheFrameChannelCommandIsKnownAndItStaysSet) {
  EXPECT_EQ(g_cBoardManager.DoCustomCmd(134, nullptr, 0, nullptr, 0), -1);
  EXPECT_FALSE(g_bFrameChannelRewrite.load());
  EXPECT_EQ(g_cBoardManager.DoCustomCmd(CUSTOM_CMD_FRAME_CHANNEL, nullptr, 0, nullptr, 0), 0);
  // Sent twice to show that the command sets the flag and does not toggle it.
  EXPECT_EQ(g_cBoardManager.DoCustomCmd(CUSTOM_CMD_FRAME_CHANNEL, nullptr, 0, nullptr, 0), 0);
  EXPECT_TRUE(g_bFrameChannelRewrite.load());
  g_bFrameChannelRewrite = false;  // the other cases of this suite run without rewriting
}

int g_calls = 0;
int Counting(UINT, BYTE*, UINT, UINT, void*) { return ++g_calls; }

// The rate is bytes / 1024 / 3, rounded down: 10,000,000 / 3072 = 3255.2 gives 3255, and 3071
// bytes fall one short of 1 KiB/s and give 0. The test does not wait; UpdateRate takes whatever
// was counted since its last call as three seconds' worth.
TEST(DeviceManagerRates, BytesOfThreeSecondsGiveKibPerSecond) {
  CDeviceManager manager(1, 8, 0, 0);
  EXPECT_EQ(manager.RegisterStreamDirectReadCallback(nullptr, nullptr), -1);
  ASSERT_EQ(manager.RegisterStreamDirectReadCallback(&Counting, nullptr), 0);
  struct Case {
    uint32_t channel;
    uint64_t bytes;
    uint32_t rate;
  };
  const Case cases[] = {{0, 3072000, 1000}, {1, 10000000, 3255}, {255, 3071, 0}};
  for (const Case& c : cases) {
    uint8_t byte = 0;
    for (uint64_t left = c.bytes; left > 0;) {
      // Pieces of at most 1,000,000 bytes: 3,072,000 becomes three full ones and one of 72,000, so
      // the count must add up over several calls.
      const uint32_t n = static_cast<uint32_t>(left > 1000000 ? 1000000 : left);
      // The pointer covers a single byte whatever the length says, so nothing on this path may
      // read the payload; Counting ignores it.
      StreamFrame frame{c.channel, &byte, n, STREAMDATA_P};
      manager.OnStreamFrame(&frame);
      left -= n;
    }
    manager.UpdateRate(static_cast<int>(c.channel));
    EXPECT_EQ(manager.GetRate(static_cast<int>(c.channel)), c.rate) << c.channel;
    manager.UpdateRate(static_cast<int>(c.channel));
    EXPECT_EQ(manager.GetRate(static_cast<int>(c.channel)), 0u) << "the count starts again";
  }
  EXPECT_GT(g_calls, 0);
  // Indexes out of range give 0 or null rather than an error code; 256 is one past the highest
  // channel measured above.
  EXPECT_EQ(manager.GetRate(256), 0u);
  EXPECT_EQ(manager.GetDevice(32), nullptr);
  EXPECT_EQ(manager.RemoveDevice(0), -1);
  EXPECT_EQ(manager.AddDevice(0, nullptr), -1);
}

}  // namespace
