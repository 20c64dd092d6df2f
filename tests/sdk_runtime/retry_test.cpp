// DSPs that do not start: a silent DM642 (chip type 0) and a Hi3511 that refuses its image
// (chip type 2) beside a healthy DM648. The start passes run once more, a single time in the life
// of the process, and each poll for the running state stops at its chip type's limit.
#include <gtest/gtest.h>

#include <map>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:1:4;hi3511::1:4;dm648::1:4", "0:silent;1:refuse")

namespace {

std::map<int, int> CountPerNode(const std::vector<rt::TracedRequest>& trace, uint32_t nr) {
  std::map<int, int> counts;
  for (const rt::TracedRequest& r : trace) {
    if (r.nr == nr) ++counts[r.node];
  }
  return counts;
}

TEST(Retry, FailedDspsGetOneRepeatAndPollsStopAtTheChipLimit) {
  rt::TakeTrace();
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 1u);
  auto trace = rt::TakeTrace();
  // Every DSP was reset, loaded and started twice; the failed ones were opened twice.
  EXPECT_EQ(CountPerNode(trace, IOCTL_RESET_DSP), (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(CountPerNode(trace, IOCTL_INT_TO_DSP), (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(CountPerNode(trace, IOCTL_GET_WDM_VER), (std::map<int, int>{{0, 2}, {1, 2}, {2, 1}}));
  // 201 polls for chip type 0, 501 for chip type 2, in each of the two runs.
  const auto polls = CountPerNode(trace, IOCTL_GET_DSP_STATE);
  EXPECT_EQ(polls.at(0), 2 * 201);
  EXPECT_EQ(polls.at(1), 2 * 501);
  EXPECT_LE(polls.at(2), 2 * 50) << "the healthy DSP runs at once";
  EXPECT_EQ(g_cBoardManager.GetTotalDSPs(), 1);
  EXPECT_EQ(g_cBoardManager.GetDspRecord(0)->chipType, 4u);
  EXPECT_NE(rt::ReadSdkLog().find("device0 DSP not Run!"), std::string::npos);
  ASSERT_EQ(g_cBoardManager.DeInitDSPs(), 0);

  // The repeat is spent: a second bring-up tries each DSP once.
  rt::TakeTrace();
  ASSERT_EQ(g_cBoardManager.InitDSPs(), 1u);
  trace = rt::TakeTrace();
  EXPECT_EQ(CountPerNode(trace, IOCTL_RESET_DSP), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(CountPerNode(trace, IOCTL_GET_DSP_STATE).at(0), 201);
  ASSERT_EQ(g_cBoardManager.DeInitDSPs(), 0);
}

}  // namespace
