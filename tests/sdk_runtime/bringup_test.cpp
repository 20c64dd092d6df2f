// Bring-up and tear-down against the simulated boards: a DM642 board of six DSPs, a DM648 board
// and a Hi3520 board (nodes 0-5, 6 and 7), with node 1 hidden as a missing node.
#include <gtest/gtest.h>

#include <cstring>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"
#include "runtime_fixture.h"

// The last two fields of an entry are its DSP count and the channels of each DSP: 6 with 4, 1 with
// 4 and 1 with 8. The counts expected in the tests follow from these once node 1 is left out, so a
// change here moves nearly all of them.
RT_SDK_ENVIRONMENT("dm642:0xC0:6:4;dm648::1:4;hi3520:0x70:1:8", "")

namespace {

constexpr int kHiddenNode = 1;
// Nodes in record order after grouping: board 0 (DM642) first, then the DM648 and the Hi3520.
const std::vector<int> kUsedNodes = {0, 2, 3, 4, 5, 6, 7};

class BringUp : public ::testing::Test {
 protected:
  // Runs once, before the first test, so every bring-up in this suite finds node 1 missing.
  static void SetUpTestSuite() { rt::HideNode(kHiddenNode); }
  void TearDown() override {
    // DeInitDSPs leaves the manager pointer null, so a test that has already torn down is not torn
    // down a second time here.
    if (g_pDeviceManager != nullptr) g_cBoardManager.DeInitDSPs();
    // The default standard is a global that outlives the test; without this, the NTSC or automatic
    // setting of one test would carry over into the next bring-up.
    g_defaultVideoStandard = STANDARD_PAL;
  }
};

std::vector<int> NodesOf(const std::vector<rt::TracedRequest>& trace) {
  std::vector<int> nodes;
  for (const rt::TracedRequest& r : trace) nodes.push_back(r.node);
  return nodes;
}

TEST_F(BringUp, UsesTheNodesThatOpenAndGroupsThemIntoBoards) {
  // Drops whatever was traced before, so that the trace taken below holds the requests of this
  // bring-up alone.
  rt::TakeTrace();
  ::testing::internal::CaptureStderr();
  const uint32_t boards = g_cBoardManager.InitDSPs();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const auto trace = rt::TakeTrace();

  ASSERT_EQ(boards, 3u);
  EXPECT_NE(errors.find("Open device 1 error"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Open device 0 error"), std::string::npos) << errors;
  EXPECT_EQ(g_cBoardManager.GetTotalDSPs(), 7);
  // One reset per DSP: a missing node is no failure, so the passes ran once.
  EXPECT_EQ(NodesOf(rt::Only(trace, {IOCTL_RESET_DSP})), kUsedNodes);
  for (const rt::TracedRequest& r : trace) EXPECT_NE(r.node, kHiddenNode);

  struct Expected {
    uint32_t chipType, channels, board;
  };
  // In record order: five DM642 DSPs (nodes 0 and 2 to 5), then the DM648 on node 6 as record 5
  // and the Hi3520 on node 7 as record 6.
  const Expected expected[] = {{0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {4, 4, 1}, {7, 8, 2}};
  for (int i = 0; i < 7; ++i) {
    const DspRecord* record = g_cBoardManager.GetDspRecord(i);
    ASSERT_NE(record, nullptr) << i;
    EXPECT_EQ(record->chipType, expected[i].chipType) << i;
    EXPECT_EQ(record->channelCount, expected[i].channels) << i;
    EXPECT_EQ(record->boardNumber, expected[i].board) << i;
    EXPECT_EQ(std::memcmp(record->serial, "VXS-", 4), 0) << "serial from the DSP-version reply";
    EXPECT_NE(g_pDeviceManager->GetDevice(i), nullptr) << "every DSP that came up runs a device";
  }
  EXPECT_EQ(g_cBoardManager.GetDspRecord(7), nullptr);

  // A board of five DSPs counts four in its CBoard; the fifth keeps its device only.
  const int dspsPerBoard[] = {4, 1, 1};
  // Board 0 gives 4 counted DSPs * 4 channels = 16; the four channels of its fifth DSP are not in
  // this figure.
  const uint32_t channelsPerBoard[] = {16, 4, 8};
  for (int b = 0; b < 3; ++b) {
    CBoard* board = g_cBoardManager.GetBoard(b);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->GetDspCount(), dspsPerBoard[b]);
    DS_BOARD_DETAIL detail{};
    ASSERT_EQ(board->GetBoardDetail(&detail), 0);
    EXPECT_EQ(detail.encodeChannelCount, channelsPerBoard[b]);
  }
  EXPECT_EQ(g_cBoardManager.GetBoard(3), nullptr);
  // The two totals differ by that fifth DSP: 16 + 4 + 8 = 28 follows the boards, while 5 * 4 + 4 +
  // 8 = 32 matches all seven DSPs.
  EXPECT_EQ(GetTotalChannels(), 28);
  EXPECT_EQ(g_cBoardManager.GetEncodeChannelCount(), 32);
  EXPECT_EQ(g_cBoardManager.GetEncodeChannel(-1), nullptr);
  EXPECT_EQ(g_cBoardManager.GetEncodeChannel(GetTotalChannels()), nullptr);
  // Board 0 fills slots 0 to 15, so slot 16 is the first channel of the DM648. Its DSP index is 5
  // and not 4, because index 4 still belongs to the uncounted fifth DSP.
  ASSERT_NE(g_cBoardManager.GetEncodeChannel(16), nullptr);
  EXPECT_EQ(g_cBoardManager.GetEncodeChannel(16)->GetDspIndex(), 5);
  EXPECT_EQ(g_cBoardManager.GetDsp(6)->GetChipType(), 7u);

  VERSION_INFO version{};
  ASSERT_EQ(g_cBoardManager.GetSDKVersion(&version), 0);
  EXPECT_EQ(version.SDKVersion, 0x00010001u);
  EXPECT_EQ(version.SDKBuildNum, 0x02110920u);
  EXPECT_EQ(version.DspVersion, 0x00010002u) << "the version of the loaded image library";
  EXPECT_NE(version.DriverVersion, 0u);

  const std::string log = rt::ReadSdkLog();
  EXPECT_NE(log.find("Video Card ID : 0x"), std::string::npos);
  EXPECT_NE(log.find("device6: HDV: 0x"), std::string::npos);
}

TEST_F(BringUp, TearDownStopsTheDevicesThenClosesDmaOnceAndResetsEveryDsp) {
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
  rt::TakeTrace();
  EXPECT_EQ(g_cBoardManager.DeInitDSPs(), 0);
  const auto order = rt::Only(rt::TakeTrace(), {IOCTL_SET_DMA_CLOSE, IOCTL_RESET_DSP});

  // Seven stops, one more DMA close and seven resets make 15 entries. Comparing whole vectors
  // checks the order and also that no close or reset is sent twice.
  std::vector<std::pair<int, uint32_t>> expected;
  for (int node : kUsedNodes) expected.push_back({node, IOCTL_SET_DMA_CLOSE});  // each device's stop
  expected.push_back({kUsedNodes[0], IOCTL_SET_DMA_CLOSE});                     // the first node that answers
  for (int node : kUsedNodes) expected.push_back({node, IOCTL_RESET_DSP});
  std::vector<std::pair<int, uint32_t>> seen;
  for (const rt::TracedRequest& r : order) seen.push_back({r.node, r.nr});
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(g_pDeviceManager, nullptr);
  EXPECT_EQ(g_cBoardManager.GetBoardCount(), 0);
  EXPECT_EQ(g_cBoardManager.GetDspRecord(0), nullptr);
  EXPECT_EQ(GetTotalChannels(), 0);
}

TEST_F(BringUp, DefaultStandardReachesEveryChannelAndItsCache) {
  // Has to be set before InitDSPs, since the channels get their standard during bring-up.
  g_defaultVideoStandard = STANDARD_NTSC;
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
  CShowMotor* showMotor = g_pDeviceManager->GetShowMotor();
  for (int slot = 0; slot < GetTotalChannels(); ++slot) {
    ChannelConfig config{};
    showMotor->GetChannelConfig(slot, &config);
    EXPECT_EQ(config.actualStandard, STANDARD_NTSC) << slot;
    EXPECT_EQ(config.frameRate, 30) << slot;
  }
  // Device 6 is the Hi3520 with eight channels, so 7 is its last one. The cache is addressed by
  // the channel number within the DSP, not by the overall slot, which would be 27 here.
  const std::vector<uint8_t> block =
      g_pDeviceManager->GetDevice(6)->GetCommandCache()->StoredBlock(IOCTL_SET_CH_VTYPE, 7);
  const uint32_t expected[2] = {7, STANDARD_NTSC};
  ASSERT_EQ(block.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(block.data(), expected, sizeof expected), 0);
}

TEST_F(BringUp, AutomaticStandardTakesWhatTheChannelsReport) {
  g_defaultVideoStandard = STANDARD_AUTO;
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
  // The simulated inputs all carry PAL video (standard 1, 25 frames per second).
  CShowMotor* showMotor = g_pDeviceManager->GetShowMotor();
  ChannelConfig config{};
  // Slot 20 is the first Hi3520 channel, after 16 slots of board 0 and 4 of the DM648.
  showMotor->GetChannelConfig(20, &config);
  EXPECT_EQ(config.actualStandard, STANDARD_PAL);
  EXPECT_EQ(config.frameRate, 25);
}

TEST_F(BringUp, CachedIoctlResultsSayWhetherTheRequestSucceeded) {
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
  const int fd = g_cBoardManager.GetDspRecord(0)->fd;
  const uint32_t capture[2] = {0, 0};
  EXPECT_EQ(CachedRequest(-1, IOCTL_SET_CH_CAPTURE, capture, sizeof capture), -1) << "nothing was sent";
  EXPECT_EQ(CachedIoctl(fd, IOCTL_SET_CH_CAPTURE, nullptr), -1);
  EXPECT_EQ(CachedRequest(fd, IOCTL_SET_CH_CAPTURE, capture, sizeof capture), 0);
  EXPECT_EQ(g_pDeviceManager->GetDevice(0)->GetCommandCache()->StoredBlock(IOCTL_SET_CH_CAPTURE, 0).size(),
            8u);

  // The device is gone, the node still open: the request runs, it is only not recorded.
  ASSERT_EQ(g_pDeviceManager->RemoveDevice(0), 0);
  EXPECT_EQ(CachedRequest(fd, IOCTL_SET_CH_CAPTURE, capture, sizeof capture), 0);
}

TEST_F(BringUp, ADeviceThatFailsToStartIsLeftOutWithoutShiftingTheOthers) {
  // Record 2 (node 3) cannot learn its regions, so its device does not start.
  rt::FailRequest(3, IOCTL_GET_MAP_ADDR);
  const uint32_t boards = g_cBoardManager.InitDSPs();
  rt::ClearFailures();
  ASSERT_EQ(boards, 3u);
  // With node 1 missing, nodes 0, 2 and 3 become records 0, 1 and 2, so the failure on node 3
  // shows up at index 2. The index stays empty and later devices are not moved down into it.
  EXPECT_EQ(g_cBoardManager.GetDspRecord(2), nullptr);
  EXPECT_EQ(g_pDeviceManager->GetDevice(2), nullptr);
  for (int i : {0, 1, 3, 4, 5, 6}) {
    ASSERT_NE(g_pDeviceManager->GetDevice(i), nullptr) << i;
    EXPECT_EQ(g_pDeviceManager->GetDevice(i)->GetIndex(), static_cast<uint32_t>(i));
  }
  // Board 0 keeps its four places; the failed one holds no channels.
  CBoard* board = g_cBoardManager.GetBoard(0);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->GetDspCount(), 4);
  DS_BOARD_DETAIL detail{};
  ASSERT_EQ(board->GetBoardDetail(&detail), 0);
  // Three working DSPs * 4 channels = 12, although the board still counts four DSPs.
  EXPECT_EQ(detail.encodeChannelCount, 12u);
  EXPECT_EQ(g_cBoardManager.GetDsp(3)->GetDspIndex(), 3);
  // Slots 0 to 3 belong to DSP 0 and 4 to 7 to DSP 1. DSP 2 takes no slots, so slot 8 is already
  // the first channel of DSP 3.
  EXPECT_EQ(g_cBoardManager.GetEncodeChannel(8)->GetDspIndex(), 3) << "channels of later DSPs keep their DSP";
  // Its node is closed: tear-down sends it nothing.
  rt::TakeTrace();
  g_cBoardManager.DeInitDSPs();
  for (const rt::TracedRequest& r : rt::TakeTrace()) EXPECT_NE(r.node, 3) << r.nr;
}

TEST_F(BringUp, ASecondBringUpAfterTearDownNumbersFromZero) {
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
  ASSERT_EQ(g_cBoardManager.DeInitDSPs(), 0);
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
  // Still 28 and not 56: the channel count starts afresh after a tear-down instead of adding to
  // the earlier one.
  EXPECT_EQ(GetTotalChannels(), 28);
  EXPECT_EQ(g_cBoardManager.GetEncodeChannel(0)->GetChannelNumber(), 0);
}

}  // namespace
