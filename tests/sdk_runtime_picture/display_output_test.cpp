// Display outputs against the simulated boards: a Hi3520 board of chip type 6 with two DSPs, one
// of chip type 7 with two DSPs (each DSP drives one output), and a DM642 of chip type 1. The
// blocks are read from the request trace and the firmware's display-output state.
#include <gtest/gtest.h>

#include "marvane/ChannelControl.h"
#include "marvane/DisplayChannel.h"
#include "marvane/SdkState.h"
#include "picture_fixture.h"

// Calls display outputs directly and through the channel controls, then compares the
// IOCTL_SET_DISPLAY blocks recorded per device node with blocks assembled here word by word.
// Taking the trace also empties it, so a test takes it just before the call it wants to observe
// and again after it. The firmware's state may follow a request with a delay and is therefore
// mostly polled, while the trace is compared at once. One InitDSPs serves the whole suite:
// standards, regions and bindings survive from test to test, so a test sets the layout it needs
// and puts PAL back after changing the standard.
RT_SDK_ENVIRONMENT("hi3520:0x00:2:2;hi3520:0x70:2:2;dm642:0x40:1:2", "")

namespace {

using pc::Words;

// The k-th display output of a DSP of this chip type.
CDisplayChannel* OutputOfChip(uint32_t chip, int k) {
  for (int n = 0; n < GetTotalDisplayChannels(); ++n) {
    CDisplayChannel* output = g_cBoardManager.GetDisplayChannel(n);
    if (output != nullptr && output->GetChipType() == chip && k-- == 0) return output;
  }
  return nullptr;
}
int NodeOf(const CDisplayChannel* output) { return rt::NodeOfFd(output->GetFd()); }

// Five words, the last one rewritten bytewise: two colour bytes, low byte first, then the mode,
// with byte 19 left 0. The third colour byte is dropped, so 0x00332211 becomes 11 22.
std::vector<uint8_t> StandardBlock(uint32_t standard, uint32_t color, uint8_t mode) {
  std::vector<uint8_t> block = Words({2, 0, 0, standard, 0});
  block[16] = static_cast<uint8_t>(color);
  block[17] = static_cast<uint8_t>(color >> 8);
  block[18] = mode;
  return block;
}
// A block of kind 5 switches a single region; SetRegions wraps its region list in such blocks.
std::vector<uint8_t> EnableBlock(uint32_t region, uint32_t on) { return Words({5, 0, 0, region, on}); }

// The colour 255, 0, 0 corresponds to 0x0000FF for ConvertColor, the first component being the low
// byte. The trailing 9 has to come out unchanged as the last word of the region's list entry.
REGION_PARAM Region(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  return REGION_PARAM{left, top, width, height, 255, 0, 0, 9};
}

class DisplayOutput : public ::testing::Test {
 protected:
  // The 3 matches the number of boards; the DSPs on them add up to five.
  static void SetUpTestSuite() { ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u); }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
  // Drops what InitDSPs or the previous test sent, so exact comparisons see only the test's own
  // requests.
  void SetUp() override { rt::TakeTrace(); }
};

// Expects the outputs as InitDSPs leaves them. It has to run ahead of the tests below, which leave
// regions set on the shared outputs.
TEST_F(DisplayOutput, EveryHi3520DspHasOneOutput) {
  EXPECT_EQ(GetTotalDisplayChannels(), 4);
  for (uint32_t chip : {6u, 7u}) {
    for (int k = 0; k < 2; ++k) {
      const CDisplayChannel* output = OutputOfChip(chip, k);
      ASSERT_NE(output, nullptr) << chip;
      EXPECT_EQ(output->GetStandard(), STANDARD_PAL);
      EXPECT_EQ(output->GetRegionCount(), 0u);
      EXPECT_TRUE(ketrasim::FirmwareOfNode(NodeOf(output))->DisplayOutput().present);
    }
  }
  EXPECT_EQ(OutputOfChip(1, 0), nullptr);
}

TEST_F(DisplayOutput, StandardsPerChipTypeAndTheChipType6FanOut) {
  // A chip-type-1 output, as its DSP would hand it out, on the DM642's node.
  const int dm642 = pc::ChannelOfChip(1, 0);
  // The board manager hands out no output for chip type 1, so one is built by hand. It borrows the
  // DM642 channel's descriptor, which makes its requests appear on a real node of the trace.
  CDisplayChannel chipType1(DisplayChannelParams{pc::Channel(dm642)->GetBoardIndex(),
                                                 pc::Channel(dm642)->GetDspIndex(), 0, 0, 0, 1,
                                                 pc::Channel(dm642)->GetFd()});
  struct Case {
    CDisplayChannel* output;
    uint32_t standard, sent;
  };
  CDisplayChannel* six = OutputOfChip(6, 0);
  CDisplayChannel* seven = OutputOfChip(7, 1);
  // Standard 0 is replaced by a default per chip type: 4 on type 6, 6 on type 7, 1 on type 1. Type
  // 1 also turns 3 into 1, while 2 and 5 pass unchanged.
  const Case cases[] = {
      {six, 0, 4},        {six, 2, 2},        {seven, 0, 6},      {seven, 5, 5},
      {&chipType1, 3, 1}, {&chipType1, 2, 2}, {&chipType1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.output->GetChipType()) + ": " + std::to_string(c.standard));
    ASSERT_EQ(c.output->SetStandard(3, c.standard, 0x00332211), 0);
    const auto trace = rt::TakeTrace();
    // The mode 3 given to SetStandard reaches the block only on types 1 and 7; type 6 replaces it
    // with the fixed pair 4 and 0.
    const bool fanOut = c.output->GetChipType() == 6;
    // Chip type 6: the board's other DSP first with mode 4, then the own node with mode 0.
    EXPECT_EQ(pc::Sent(trace, NodeOf(c.output), IOCTL_SET_DISPLAY),
              std::vector<std::vector<uint8_t>>{StandardBlock(c.sent, 0x2211, fanOut ? 0 : 3)});
    if (fanOut) {
      const CDisplayChannel* other = OutputOfChip(6, 1);
      EXPECT_EQ(pc::Sent(trace, NodeOf(other), IOCTL_SET_DISPLAY),
                std::vector<std::vector<uint8_t>>{StandardBlock(c.sent, 0x2211, 4)});
      EXPECT_EQ(rt::Only(trace, {IOCTL_SET_DISPLAY}).front().node, NodeOf(other));
    }
    // The output remembers the substituted standard, not the requested one: after SetStandard with
    // 0 on type 6 it reports 4.
    EXPECT_EQ(c.output->GetStandard(), c.sent);
    if (c.output != &chipType1) {
      EXPECT_TRUE(pc::WaitUntil(
          [&] { return ketrasim::FirmwareOfNode(NodeOf(c.output))->DisplayOutput().standard == c.sent; }));
    }
  }
  // Standard 9 is refused instead of being replaced by a default, and neither DSP of the board may
  // see a request.
  EXPECT_EQ(six->SetStandard(0, 9, 0), -1);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_DISPLAY}).empty());
  // Both outputs are shared with the tests that follow, which count on PAL.
  ASSERT_EQ(six->SetStandard(0, STANDARD_PAL, 0), 0);
  ASSERT_EQ(seven->SetStandard(0, STANDARD_PAL, 0), 0);
}

TEST_F(DisplayOutput, RegionsAreCheckedRoundedAndSentBetweenDisableAndEnable) {
  CDisplayChannel* output = OutputOfChip(7, 0);
  // PAL gives the 704 x 576 area against which the positions below are judged.
  ASSERT_EQ(output->SetStandard(0, STANDARD_PAL, 0), 0);
  // Coordinates and sizes are rounded down: 10 to 8, 300 to 296, 358 to 352, 290 to 288. The
  // second region starts at x = 704, just past the last column, and is left out, so the third one
  // becomes region 1.
  const REGION_PARAM regions[3] = {Region(10, 10, 358, 290), Region(704, 0, 16, 16),
                                   Region(0, 300, 704, 200)};
  rt::TakeTrace();
  ASSERT_EQ(output->SetRegions(3, regions), 0);
  uint8_t y, u, v;
  CShowMotor::ConvertColor(0x0000FF, &y, &u, &v);
  // Y sits in the low byte here; the logo key of the picture control has it in the high byte.
  const uint32_t color = y + (u << 8) + (v << 16);
  // Four header words, the last being the count 2, then four words per region: x with y in the
  // upper half, width with height in the upper half, colour, and the 9 from Region().
  const std::vector<uint8_t> list =
      Words({3, 0, 0, 2, 8 | 8 << 16, 352 | 288 << 16, color, 9, 0 | 296u << 16, 704 | 200 << 16, color, 9});
  // Both regions are off while the list changes and come back in index order.
  const std::vector<std::vector<uint8_t>> expected = {EnableBlock(0, 0), EnableBlock(1, 0), list,
                                                      EnableBlock(0, 1), EnableBlock(1, 1)};
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), NodeOf(output), IOCTL_SET_DISPLAY), expected);
  EXPECT_EQ(output->GetRegionCount(), 2u);
  ASSERT_TRUE(pc::WaitUntil([&] {
    const ketrasim::DisplayOutputState state = ketrasim::FirmwareOfNode(NodeOf(output))->DisplayOutput();
    return state.regions.size() == 2 && state.regions[0].enabled && state.regions[1].enabled;
  }));
  const ketrasim::DisplayOutputState state = ketrasim::FirmwareOfNode(NodeOf(output))->DisplayOutput();
  EXPECT_EQ(state.regions[0].width, 352);
  EXPECT_EQ(state.regions[1].y, 296);
  EXPECT_EQ(state.regions[0].color, color);

  const REGION_PARAM outside[1] = {Region(0, 576, 8, 8)};
  EXPECT_EQ(output->SetRegions(1, outside), -1) << "no region fits";
  // The array holds three entries, so the count 17 must be refused before the entries are read.
  EXPECT_EQ(output->SetRegions(17, regions), -1);
  EXPECT_EQ(output->SetRegions(1, nullptr), -1);
  // Even the disabling blocks must be absent: a refused call may not blank the regions being
  // shown.
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_DISPLAY}).empty());
  EXPECT_EQ(output->GetRegionCount(), 2u) << "the layout in force stays";

  // Chip type 6: the other DSP of the board gets the list first.
  CDisplayChannel* six = OutputOfChip(6, 1);
  ASSERT_EQ(six->SetRegions(1, regions), 0);
  const auto trace = rt::TakeTrace();
  const auto toOther = pc::Sent(trace, NodeOf(OutputOfChip(6, 0)), IOCTL_SET_DISPLAY);
  ASSERT_EQ(toOther.size(), 1u);
  EXPECT_EQ(pc::WordAt(toOther[0], 0), 3u);
  EXPECT_EQ(rt::Only(trace, {IOCTL_SET_DISPLAY}).front().node, NodeOf(OutputOfChip(6, 0)));
  // The own node gets disable, list and enable for its single region, whereas the other DSP got
  // the list alone.
  EXPECT_EQ(pc::Sent(trace, NodeOf(six), IOCTL_SET_DISPLAY).size(), 3u);
}

TEST_F(DisplayOutput, RegionPositionsNeedARegionInForce) {
  CDisplayChannel* output = OutputOfChip(7, 1);
  const REGION_PARAM regions[3] = {Region(0, 0, 64, 64), Region(64, 0, 64, 64), Region(128, 0, 64, 64)};
  ASSERT_EQ(output->SetRegions(3, regions), 0);
  rt::TakeTrace();
  // Regions 0 to 2 are in force, so 3 is the first bad index; x = 704 is the first column outside
  // the picture.
  EXPECT_EQ(output->SetRegionPosition(3, 0, 0), -1);
  EXPECT_EQ(output->SetRegionPosition(1, 704, 0), -1);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_DISPLAY}).empty());
  // SetRegions would round these values, but a move sends them as they are, packed as x = 333 in
  // the lower and y = 101 in the upper half of one word.
  ASSERT_EQ(output->SetRegionPosition(1, 333, 101), 0);
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), NodeOf(output), IOCTL_SET_DISPLAY),
            std::vector<std::vector<uint8_t>>{Words({4, 0, 0, 1, 333 | 101 << 16})});
  EXPECT_EQ(output->GetRegion(1).x, 333) << "not rounded";
  EXPECT_EQ(output->GetRegion(1).y, 101);
}

TEST_F(DisplayOutput, BindingsMoveWithoutRequestsAndAStandardChangeReleasesThem) {
  CDisplayChannel* output = OutputOfChip(7, 1);
  std::vector<REGION_PARAM> regions;
  for (uint32_t i = 0; i < 6; ++i) regions.push_back(Region(64 * i, 0, 64, 64));
  ASSERT_EQ(output->SetRegions(6, regions.data()), 0);
  const int fdA = pc::Channel(pc::ChannelOfChip(7, 0))->GetFd();
  const int fdB = pc::Channel(pc::ChannelOfChip(7, 2))->GetFd();
  ASSERT_EQ(output->BindChannel(5, fdA, 1, 0), 0);
  rt::TakeTrace();
  // The same descriptor, channel and mode are already bound to region 5. A channel is shown in one
  // region at a time, so this bind is a move.
  ASSERT_EQ(output->BindChannel(2, fdA, 1, 0), 0);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_DISPLAY}).empty())
      << "region 5 is cleared without a request";
  EXPECT_EQ(output->GetBinding(5).fd, -1);
  EXPECT_EQ(output->GetBinding(2).fd, fdA);
  EXPECT_EQ(output->BindChannel(6, fdA, 1, 0), -1) << "only regions in force";

  // Another channel in region 2: the one shown there is released on its DSP.
  ASSERT_EQ(output->BindChannel(2, fdB, 0, 1), 0);
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), rt::NodeOfFd(fdA), IOCTL_SET_DISPLAY),
            std::vector<std::vector<uint8_t>>{Words({6, 0, 1, 0, 0, 0, 0})});
  // Now regions 2 and 4 hold channels on different nodes, so the standard change has to release on
  // both.
  ASSERT_EQ(output->BindChannel(4, fdA, 3, 0), 0);

  ASSERT_EQ(output->SetStandard(0, STANDARD_NTSC, 0), 0);
  const auto trace = rt::TakeTrace();
  // Using front() also fixes the order: on each node the release must be the first display
  // request.
  EXPECT_EQ(pc::Sent(trace, rt::NodeOfFd(fdB), IOCTL_SET_DISPLAY).front(), Words({6, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(pc::Sent(trace, rt::NodeOfFd(fdA), IOCTL_SET_DISPLAY).front(), Words({6, 0, 3, 0, 0, 0, 0}));
  for (uint32_t region = 0; region < kMaxDisplayRegions; ++region)
    EXPECT_EQ(output->GetBinding(region).fd, -1) << region;
  ASSERT_EQ(output->SetStandard(0, STANDARD_PAL, 0), 0);
}

TEST_F(DisplayOutput, ExternalOutputOfAChannelPerChipType) {
  CDisplayChannel* ownOutput = OutputOfChip(7, 0);
  CDisplayChannel* otherOutput = OutputOfChip(7, 1);
  const REGION_PARAM regions[2] = {Region(0, 0, 352, 288), Region(352, 0, 352, 288)};
  ASSERT_EQ(ownOutput->SetRegions(2, regions), 0);
  ASSERT_EQ(OutputOfChip(6, 0)->SetRegions(2, regions), 0);
  rt::TakeTrace();

  // Chip type 7: a channel of the output's own DSP is routed to region 1.
  const int ch = pc::ChannelOfChip(7, 1);
  ASSERT_EQ(pc::Channel(ch)->GetDspIndex(), ownOutput->GetDspIndex());
  const uint32_t dsp = pc::DspChannelOf(ch);
  const uint32_t display = static_cast<uint32_t>(ownOutput->GetDisplayNumber());
  // Mode 5, switched on, region 1. Mode 5 must arrive as 1, both in the block's fourth word and in
  // the output's binding.
  ASSERT_EQ(g_cBoardManager.GetChannelControl(ch)->SetEncoderVideoExtOutput(5, 1, display, 1, 0), 0);
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_DISPLAY),
            std::vector<std::vector<uint8_t>>{Words({6, 0, dsp, 1, 1, display | 1u << 16, 0 | 25u << 16})});
  EXPECT_EQ(ownOutput->GetBinding(1).fd, pc::Channel(ch)->GetFd());
  EXPECT_EQ(ownOutput->GetBinding(1).mode, 1u) << "any non-zero mode is 1";
  // The routes are copied first, so the iterator stays valid while the firmware goes on working.
  ASSERT_TRUE(pc::WaitUntil([&] {
    const auto routes = pc::Fw(ch)->DisplayOutput().routes;
    const auto it = routes.find({dsp, 1});
    return it != routes.end() && it->second.enable == 1 && it->second.region == 1;
  }));
  // Switching off still names channel, mode and display, but the region and the lower half of the
  // last word become 0xFFFF although region 1 was passed.
  ASSERT_EQ(g_cBoardManager.GetChannelControl(ch)->SetEncoderVideoExtOutput(1, 0, display, 1, 0), 0);
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_DISPLAY),
            std::vector<std::vector<uint8_t>>{
                Words({6, 0, dsp, 1, 0, display | 0xFFFFu << 16, 0xFFFF | 25u << 16})});

  // Chip type 7 shows only its own inputs; chip type 6 any of its board; the others none.
  EXPECT_EQ(g_cBoardManager.GetChannelControl(ch)->SetEncoderVideoExtOutput(
                0, 1, otherOutput->GetDisplayNumber(), 0, 0),
            0);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_DISPLAY}).empty());
  // With two channels per DSP, index 2 is the first channel of the second DSP, while output 0
  // belongs to the first.
  const int six = pc::ChannelOfChip(6, 2);  // on the board's second DSP
  ASSERT_NE(pc::Channel(six)->GetDspIndex(), OutputOfChip(6, 0)->GetDspIndex());
  ASSERT_EQ(g_cBoardManager.GetChannelControl(six)->SetEncoderVideoExtOutput(
                0, 1, OutputOfChip(6, 0)->GetDisplayNumber(), 0, 0),
            0);
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), pc::NodeOf(six), IOCTL_SET_DISPLAY).size(), 1u);
  EXPECT_EQ(g_cBoardManager.GetChannelControl(pc::ChannelOfChip(1, 0))
                ->SetEncoderVideoExtOutput(0, 1, display, 0, 0),
            -1);
  // Display 99 does not exist, and region 5 is beyond the two set above; both fail, unlike the
  // silent success for the other DSP's output.
  EXPECT_EQ(g_cBoardManager.GetChannelControl(ch)->SetEncoderVideoExtOutput(0, 1, 99, 0, 0), -1);
  EXPECT_EQ(g_cBoardManager.GetChannelControl(ch)->SetEncoderVideoExtOutput(0, 1, display, 5, 0), -1)
      << "a region not in force";
}

}  // namespace
