// Board, DSP and SDK functions against the simulated boards: a DM642 board of two chained
// four-channel DSPs whose firmware reports the old board type 2, and an eight-channel Hi3520
// board of its family's usual type.
#include <gtest/gtest.h>

#include <marvane.h>

#include <cstring>
#include <string>

#include "api_probe.h"
#include "ketra_ioctl.h"
#include "marvane/ApiCall.h"
#include "marvane/SdkState.h"
#include "runtime_fixture.h"

// Checks what the card functions report about boards, DSPs and the SDK, judging each call by its
// return value, the last error and the per-function counters that api::Take copies before and
// after it. The suite brings the boards up once and takes them down at the end, so the tests share
// that state and put back what they change, such as an open channel. Before each test a marker
// goes into g_dwLastError, and after it the monitoring flags return to their defaults.
RT_SDK_ENVIRONMENT("dm642:0xC0:2:4::2;hi3520:0x70:1:8", "")

namespace {

// Put into g_dwLastError before a call; finding it there afterwards shows that the call set no
// error.
constexpr uint32_t kMark = 0xC0DE0002;

// Card_InitDSPs must return 2 here, the number of boards and not that of the three DSPs.
class Boards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Card_InitDSPs(), 2); }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }
  void SetUp() override { g_dwLastError = kMark; }
  void TearDown() override { api::SetAllFlags(kApiDefaultFlags); }
};

TEST_F(Boards, BoardDetailsReadTheFirstDspOfEachBoard) {
  struct Expected {
    uint32_t type, dspCount, firstDsp, channels, firstChannel;
  };
  // Numbering runs on across the boards: the first holds DSPs 0 and 1 with channels 0 to 7, so the
  // second starts at DSP 2 and channel 8.
  const Expected expected[] = {{CARD_A2, 2, 0, 8, 0}, {CARD_E1, 1, 2, 8, 8}};
  for (UINT board = 0; board < 2; ++board) {
    SCOPED_TRACE(board);
    DS_BOARD_DETAIL detail;
    // The filling shows which fields the call leaves alone: reserved1 must still hold it below.
    memset(&detail, 0xEE, sizeof detail);
    const api::Snapshot before = api::Take(API_GetBoardDetail);
    ASSERT_EQ(Card_GetBoardDetail(board, &detail), 0);
    EXPECT_EQ(api::CallsSince(before, api::Take(API_GetBoardDetail), FUNC_STATE_OK), 1);
    EXPECT_EQ(detail.type, expected[board].type);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(detail.sn), 6), board == 0 ? "VXS-00" : "VXS-01");
    EXPECT_EQ(detail.dspCount, expected[board].dspCount);
    EXPECT_EQ(detail.firstDspIndex, expected[board].firstDsp);
    EXPECT_EQ(detail.encodeChannelCount, expected[board].channels);
    EXPECT_EQ(detail.firstEncodeChannelIndex, expected[board].firstChannel);
    EXPECT_EQ(detail.decodeChannelCount, 0u);
    EXPECT_EQ(detail.firstDecodeChannelIndex, 0u);
    if (detail.displayChannelCount == 0) {
      EXPECT_EQ(detail.firstDisplayChannelIndex, 0u);
    }
    EXPECT_EQ(detail.reserved1, 0xEEEEEEEEu) << "never written";

    UINT type = 0;
    BYTE serial[16] = {};
    // This function takes a channel, not a board: channels 3 and 11 must lead to the type and
    // serial number of boards 0 and 1.
    EXPECT_EQ(Card_GetBoardInfo(expected[board].firstChannel + 3, &type, serial), 0);
    EXPECT_EQ(type, expected[board].type);
    EXPECT_EQ(memcmp(serial, detail.sn, 16), 0);
  }
  EXPECT_EQ(g_dwLastError.load(), kMark);

  // A board that does not exist and a null record fail with CARD_ERR_FAILED and no exit state.
  {
    DS_BOARD_DETAIL detail;
    const api::Snapshot before = api::Take(API_GetBoardDetail);
    EXPECT_EQ(Card_GetBoardDetail(2, &detail), -1);
    EXPECT_EQ(g_dwLastError.load(), CARD_ERR_FAILED);
    // The marker is put back so that the next CARD_ERR_FAILED can only come from the null record.
    g_dwLastError = kMark;
    EXPECT_EQ(Card_GetBoardDetail(0, nullptr), -1);
    EXPECT_EQ(g_dwLastError.load(), CARD_ERR_FAILED) << "not the inner CARD_ERR_PARAM";
    const api::Snapshot after = api::Take(API_GetBoardDetail);
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_ENTRY), 2);
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_OK) + api::CallsSince(before, after, FUNC_STATE_FAIL),
              0);
  }
}

TEST_F(Boards, DspDetailsAndNullRecords) {
  DS_DSP_DETAIL detail;
  memset(&detail, 0xEE, sizeof detail);
  ASSERT_EQ(Card_GetDspDetail(1, &detail), 0);
  EXPECT_EQ(detail.encodeChannelCount, 4u + 4u) << "main and sub channel counts of the record";
  // DSP 0 has channels 0 to 3, so DSP 1 begins at 4; the sub channels in the count above do not
  // shift the numbering.
  EXPECT_EQ(detail.firstEncodeChannelIndex, 4u);
  EXPECT_EQ(detail.decodeChannelCount, 0u);
  EXPECT_EQ(detail.firstDecodeChannelIndex, 0u);
  EXPECT_EQ(Card_GetDspDetail(3, &detail), -1) << "no DSP 3";
  EXPECT_EQ(Card_GetDspDetail(32, &detail), -1);

  // Null records: -1 and CARD_ERR_PARAM, nothing written.
  g_dwLastError = kMark;
  EXPECT_EQ(Card_GetDspDetail(0, nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);

  VERSION_INFO version;
  memset(&version, 0, sizeof version);
  EXPECT_EQ(Card_GetSDKVersion(&version), 0);
  EXPECT_EQ(version.SDKVersion, 0x00010001u);
  // Only the upper 16 bits are compared; the lower half may hold any value.
  EXPECT_EQ(version.SDKBuildNum >> 16, 0x0211u);
  EXPECT_NE(version.DriverVersion, 0u);
  g_dwLastError = kMark;
  const api::Snapshot before = api::Take(API_GetSDKVersion);
  EXPECT_EQ(Card_GetSDKVersion(nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  // The null record makes the call return -1, yet it counts as FUNC_STATE_OK, whereas a failing
  // Card_GetBoardDetail leaves no exit state.
  EXPECT_EQ(api::CallsSince(before, api::Take(API_GetSDKVersion), FUNC_STATE_OK), 1);
}

TEST_F(Boards, CountsAndChannelCapability) {
  EXPECT_EQ(Card_GetBoardCount(), 2);
  EXPECT_EQ(Card_GetTotalDSPs(), 3);
  EXPECT_EQ(Card_GetTotalChannels(), 16);
  EXPECT_EQ(Card_GetEncodeChannelCount(), 16);
  EXPECT_EQ(Card_GetLastErrorNum(), kMark);
  CHANNEL_CAPABILITY capability{};
  EXPECT_EQ(Card_GetCapability(12, &capability), 0);
  EXPECT_EQ(capability.bAudioPreview, 1);
  EXPECT_EQ(capability.bAlarmIO, 0);
  EXPECT_EQ(capability.bWatchDog, 1);
  const api::Snapshot before = api::Take(API_SetDefaultVideoStandard);
  EXPECT_EQ(Card_SetDefaultVideoStandard(STANDARD_NTSC), 0);
  EXPECT_EQ(g_defaultVideoStandard, STANDARD_NTSC);
  EXPECT_EQ(api::CallsSince(before, api::Take(API_SetDefaultVideoStandard), FUNC_STATE_OK), 1);
  // g_defaultVideoStandard is global, so NTSC would otherwise carry over into later tests.
  Card_SetDefaultVideoStandard(STANDARD_PAL);
  EXPECT_EQ(Card_DoCustomCmd(135, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(Card_DoCustomCmd(136, nullptr, 0, nullptr, 0, nullptr), -1);
}

TEST_F(Boards, ResetDspRestartsReportsAndFollowsItsOrderRule) {
  api::SetFlags(API_ResetDSP, kApiDefaultFlags | APIMON_COUNT_RESULT | APIMON_COUNT_ORDER);
  const api::Snapshot before = api::Take(API_ResetDSP);
  // Drops what was traced so far, so that the next trace shows the requests of this reset.
  rt::TakeTrace();
  // Success is 1 for this function, not 0.
  EXPECT_EQ(Card_ResetDSP(2), 1);
  EXPECT_FALSE(rt::Only(rt::TakeTrace(), {IOCTL_RESET_DSP}).empty());
  api::Snapshot after = api::Take(API_ResetDSP);
  EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_OK), 1);
  EXPECT_EQ(after.successes, before.successes + 1);
  EXPECT_EQ(after.orderErrors, before.orderErrors) << "its first channel is closed";

  // The rule reads the DSP's first channel: DSP 1 starts at channel 4.
  ASSERT_EQ(Card_ChannelOpen(4), 4u);
  const api::Snapshot open = api::Take(API_ResetDSP);
  // The open channel is counted as an order error but does not stop the reset.
  EXPECT_EQ(Card_ResetDSP(1), 1);
  EXPECT_EQ(api::Take(API_ResetDSP).orderErrors, open.orderErrors + 1);
  ASSERT_EQ(Card_ChannelClose(4), 0);

  // A restart that fails: -1 and a failure.
  const api::Snapshot failing = api::Take(API_ResetDSP);
  rt::FailRequest(2, IOCTL_SET_DMA_VADDR);
  EXPECT_EQ(Card_ResetDSP(2), -1);
  // Has to come before the last reset, which must succeed to leave DSP 2 working for whatever runs
  // next.
  rt::ClearFailures();
  after = api::Take(API_ResetDSP);
  EXPECT_EQ(api::CallsSince(failing, after, FUNC_STATE_FAIL), 1);
  EXPECT_EQ(after.failures, failing.failures + 1);
  EXPECT_EQ(Card_ResetDSP(2), 1) << "and it comes back";
}

}  // namespace
