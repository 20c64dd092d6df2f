// Channel control against the simulated boards: a DM642 of chip type 1, one of chip type 0 and a
// Hi3520 of chip type 7, four channels each. What the SDK sends is read from the request trace
// and from what the simulated firmware was given.
#include <gtest/gtest.h>

#include <thread>

#include "marvane/ChannelControl.h"
#include "marvane/DspDevice.h"
#include "vexlo/MediaFormats.h"
#include "marvane/PictureControl.h"
#include "marvane/SdkState.h"
#include "picture_fixture.h"

// Checks each channel setting from several sides: the blocks in the request trace, the block the
// simulated firmware holds and the record the channel keeps. The boards start once for the whole
// suite, so a value one test leaves in a channel is still there for the next test that picks the
// same channel. The trace is emptied by reading it, so a test takes it just before the call it
// wants to watch and reads it straight after. Motion and statistics tests run a real capture and
// wait for the firmware's frames or counters.
RT_SDK_ENVIRONMENT("dm642:0x40:1:4;dm642:0xC0:1:4;hi3520:0x70:1:4", "")

namespace {

using pc::Words;

class ChannelControl : public ::testing::Test {
 protected:
  // The frame callback is registered for the whole suite, since the motion test later waits for
  // frames that arrive through it.
  static void SetUpTestSuite() {
    ASSERT_EQ(g_cBoardManager.InitDSPs(), 3u);
    ASSERT_EQ(g_pDeviceManager->RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
  }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
  // Board start and the test before leave requests and frames behind. Dropping them here lets a
  // test compare its trace with an exact list of blocks.
  void SetUp() override {
    rt::ClearFailures();
    rt::TakeTrace();
    rt::FrameSink::Instance().Clear();
  }
  // A test may end with an injected failure still armed, as the statistics test does. It must be
  // gone before the boards are shut down or the next test runs.
  void TearDown() override { rt::ClearFailures(); }

  static CChannelControl* Control(int global) { return g_cBoardManager.GetChannelControl(global); }
  // The encoder blocks sent on the channel's node since the last TakeTrace.
  static std::vector<std::vector<uint8_t>> EncoderBlocks(int global) {
    // Taking the trace empties it for all request codes and nodes, not just the encoder's. A test
    // that needs two kinds of request from one step has to take the trace once and filter that
    // copy.
    return pc::Sent(rt::TakeTrace(), pc::NodeOf(global), IOCTL_SET_CH_ENCODER);
  }
};

// Three boards of four channels give the numbers 0 to 11, so 12 and -1 are the nearest numbers on
// either side that must yield null.
TEST_F(ChannelControl, EveryChannelHasBothPartsAndTheyAreFoundByNumber) {
  for (int n = 0; n < GetTotalChannels(); ++n) {
    ASSERT_NE(Control(n), nullptr) << n;
    EXPECT_EQ(Control(n), g_cBoardManager.GetEncodeChannel(n)->GetChannelControl());
    EXPECT_EQ(g_cBoardManager.GetPictureControl(n), g_cBoardManager.GetEncodeChannel(n)->GetPictureControl());
  }
  EXPECT_EQ(GetTotalChannels(), 12);
  EXPECT_EQ(Control(12), nullptr);
  EXPECT_EQ(Control(-1), nullptr);
  EXPECT_EQ(g_cBoardManager.GetPictureControl(12), nullptr);
}

TEST_F(ChannelControl, EncoderBlocksFollowTheBitrateModeRules) {
  const int ch = pc::ChannelOfChip(0, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  CChannelControl* control = Control(ch);
  struct Case {
    uint32_t mode, bitrate, stored, sentQuant, sentBitrate;
  };
  // The stored bitrate is limited first and the mode rule is applied after that. In mode 1,
  // 0xB00000 is stored and sent as 0xA00000, while 40000 lies between the limits and passes
  // unchanged. In mode 0, a stored 0 goes out as 0x200000, so the record and the block differ.
  const Case cases[] = {
      {0, 20000, 32768, 0, 32768},  // clamped up; mode 0 sends no quantiser
      {0, 0, 0, 0, 0x200000},       // 0 stays 0; mode 0 sends its fixed rate
      {1, 0, 0, 16, 0},             // mode 1 sends 0 for a low rate
      {1, 0xB00000, 0xA00000, 16, 0xA00000},
      {1, 40000, 40000, 16, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitrate);
    ASSERT_EQ(control->SetBitrateControlMode(c.mode), 0);
    // Drops whatever the mode change sent, so that the count of one block below belongs to the
    // bitrate call alone.
    rt::TakeTrace();
    ASSERT_EQ(control->SetupBitrateControl(c.bitrate), 0);
    const ChannelConfig config = pc::ConfigOf(ch);
    EXPECT_EQ(config.main.bitrate, c.stored);
    EXPECT_EQ(config.main.quant, 16u) << "the rules change what is sent, not what is kept";
    const std::vector<uint8_t> expected = Words({dsp, 2, 25, 100, c.sentQuant, c.sentBitrate});
    const auto blocks = EncoderBlocks(ch);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], expected);
    EXPECT_TRUE(pc::FirmwareHas(ch, IOCTL_SET_CH_ENCODER, dsp, expected));
    EXPECT_EQ(g_pDeviceManager->GetDevice(g_cBoardManager.GetEncodeChannel(ch)->GetDspIndex())
                  ->GetCommandCache()
                  ->StoredBlock(IOCTL_SET_CH_ENCODER, dsp),
              expected)
        << "kept for a restart";
  }
}

// Accepted quantisers run from 12 to 30: 11 and 31 are the first values outside, and 0 gets no
// special meaning as it does for the bitrate.
TEST_F(ChannelControl, QuantiserOutsideItsRangeSendsNothing) {
  const int ch = pc::ChannelOfChip(0, 2);
  for (uint32_t quant : {11u, 31u, 0u}) {
    EXPECT_EQ(Control(ch)->SetDefaultQuant(quant), -1) << quant;
  }
  EXPECT_TRUE(EncoderBlocks(ch).empty());
  // Mode 1 has to be set before the good value is tried, because mode 0 sends 0 in the quantiser
  // word whatever is stored.
  ASSERT_EQ(Control(ch)->SetBitrateControlMode(1), 0);
  ASSERT_EQ(Control(ch)->SetDefaultQuant(30), 0);
  EXPECT_EQ(pc::WordAt(pc::Last(EncoderBlocks(ch)), 4), 30u);
}

// A setter may commit its new value only after the driver took the block. Here 100000 is accepted,
// 200000 is refused, and the record must still say 100000.
TEST_F(ChannelControl, ARefusedBlockKeepsTheLastAcceptedValues) {
  const int ch = pc::ChannelOfChip(0, 3);
  ASSERT_EQ(Control(ch)->SetupBitrateControl(100000), 0);
  rt::FailRequest(pc::NodeOf(ch), IOCTL_SET_CH_ENCODER);
  // The last error is cleared first, so the code read afterwards can only come from the call under
  // test.
  SetLastError(0);
  EXPECT_EQ(Control(ch)->SetupBitrateControl(200000), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_IOCTL);
  EXPECT_EQ(pc::ConfigOf(ch).main.bitrate, 100000u);
  rt::ClearFailures();
  // A different setter is used on purpose: it rebuilds the whole block from the record, so a
  // leftover 200000 would show in word 5.
  ASSERT_EQ(Control(ch)->SetDefaultQuant(20), 0);
  const auto blocks = EncoderBlocks(ch);
  EXPECT_EQ(pc::WordAt(blocks.back(), 5), 100000u) << "the next block is built from the accepted record";
}

// The selection is state of the channel: once sub channel 1 is chosen, the same setters write the
// sub record and address DSP channel + 16 until 0 is selected again.
TEST_F(ChannelControl, TheSubChannelSelectionRoutesTheSettersToTheSubStream) {
  const int ch = pc::ChannelOfChip(0, 0);
  const uint32_t dsp = pc::DspChannelOf(ch);
  ASSERT_EQ(Control(ch)->SetupSubChannel(1), 0);
  ASSERT_EQ(Control(ch)->SetIBPMode(50, 0, 0, 12), 0);
  // Comparing with a list of exactly one block also proves that selecting the sub channel sends no
  // encoder block by itself.
  EXPECT_EQ(EncoderBlocks(ch), std::vector<std::vector<uint8_t>>{Words({dsp + 16, 1, 12, 50, 16, 0x500000})})
      << "sub stream: format 1, bitrate mode 1";
  EXPECT_EQ(pc::ConfigOf(ch).sub.iFrameInterval, 50u);
  ASSERT_EQ(Control(ch)->CaptureIFrame(), 0);
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_IFRAME),
            std::vector<std::vector<uint8_t>>{Words({dsp + 16})});
  // The value 7 is reported as success yet leaves the sub stream selected, which the next block
  // shows by its channel word of dsp + 16.
  EXPECT_EQ(Control(ch)->SetupSubChannel(7), 0) << "other values change nothing";
  ASSERT_EQ(Control(ch)->SetIBPMode(0, 0, 0, 25), 0);
  EXPECT_EQ(pc::WordAt(pc::Last(EncoderBlocks(ch)), 0), dsp + 16);
  EXPECT_EQ(pc::ConfigOf(ch).sub.iFrameInterval, 1u) << "an interval below 1 becomes 1";
  // Back to the main stream. Without this, later setters on the same channel would keep changing
  // the sub stream.
  ASSERT_EQ(Control(ch)->SetupSubChannel(0), 0);
  ASSERT_EQ(Control(ch)->SetIBPMode(30, 0, 0, 25), 0);
  EXPECT_EQ(pc::WordAt(pc::Last(EncoderBlocks(ch)), 0), dsp);
}

// A rate is limited to the range 1 to 30 in the cases shown, and one the standard doesn't offer
// moves up to the next that it does: for NTSC 11 becomes 15, for PAL 7 becomes 8 and 13 becomes
// 25. The same 7 stays 7 for NTSC and 720P, so the standard must be set before the rate.
TEST_F(ChannelControl, FrameRatesAreFittedToTheStandard) {
  const int ch = pc::ChannelOfChip(7, 0);
  CPictureControl* picture = g_cBoardManager.GetPictureControl(ch);
  struct Case {
    uint32_t standard;
    int rate, sent;
  };
  const Case cases[] = {
      {STANDARD_NTSC, 7, 7},   {STANDARD_NTSC, 0, 1},   {STANDARD_NTSC, 31, 30},
      {STANDARD_NTSC, 11, 15}, {STANDARD_PAL, 7, 8},    {STANDARD_PAL, 13, 25},
      {STANDARD_PAL, 12, 12},  {STANDARD_720P, 40, 30}, {STANDARD_720P, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.standard) + " " + std::to_string(c.rate));
    ASSERT_EQ(picture->SetVideoStandard(c.standard), 0);
    // Without this, a setter that sent nothing could pass on a block left from the change of
    // standard.
    rt::TakeTrace();
    ASSERT_EQ(Control(ch)->SetIBPMode(25, 0, 0, c.rate), 0);
    EXPECT_EQ(pc::WordAt(pc::Last(EncoderBlocks(ch)), 2), static_cast<uint32_t>(c.sent));
    int rate = c.rate;
    // The clamp is also called directly: it returns 1 and writes the fitted rate back through the
    // pointer, and must agree with what the setter sent.
    ASSERT_EQ(Control(ch)->ClampFrameRate(&rate), 1);
    EXPECT_EQ(rate, c.sent);
  }
  // The channel outlives this test, so it is put back to PAL after the 720P cases.
  ASSERT_EQ(picture->SetVideoStandard(STANDARD_PAL), 0);
}

TEST_F(ChannelControl, PictureFormatsAreCappedOnTheSmallChips) {
  struct Case {
    uint32_t chip;
    int format, main, sub;
  };
  // On chip type 1 format 7 is lowered to 2, while 2 itself passes. Types 0 and 7 keep their
  // formats 7 and 6.
  const Case cases[] = {{1, 7, 2, 2}, {1, 2, 2, 2}, {0, 7, 7, 7}, {7, 6, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    const int ch = pc::ChannelOfChip(c.chip, 3);
    int format = c.format;
    ASSERT_EQ(Control(ch)->SetEncoderPictureFormat(&format), 0);
    EXPECT_EQ(format, c.main) << "the cap is written back";
    EXPECT_EQ(pc::WordAt(pc::Last(EncoderBlocks(ch)), 1), static_cast<uint32_t>(c.main));
    // The main stream's call may have lowered the variable. Without the reload, chip type 1 would
    // hand 2 instead of 7 to the sub stream and its cap would go untested.
    format = c.format;
    ASSERT_EQ(Control(ch)->SetSubEncoderPictureFormat(&format), 0);
    EXPECT_EQ(format, c.sub);
    EXPECT_EQ(pc::ConfigOf(ch).sub.pictureFormat, static_cast<uint32_t>(c.sub));
  }
}

// The setter takes saturation before hue, but the block carries hue first: 30, 40 goes out as 40,
// 30. The getter returns the caller's order, so the swap must stay confined to the block.
TEST_F(ChannelControl, PictureAdjustmentSwapsHueAndSaturationInItsBlock) {
  const int ch = pc::ChannelOfChip(7, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  ASSERT_EQ(Control(ch)->SetVideoPara(10, 20, 30, 40), 0);
  const std::vector<uint8_t> expected = Words({dsp, 10, 20, 40, 30});
  EXPECT_EQ(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_VPARA),
            std::vector<std::vector<uint8_t>>{expected});
  EXPECT_TRUE(pc::FirmwareHas(ch, IOCTL_SET_CH_VPARA, dsp, expected));
  uint32_t standard, b, c, s, h;
  ASSERT_EQ(Control(ch)->GetVideoPara(&standard, &b, &c, &s, &h), 0);
  EXPECT_EQ(std::vector<uint32_t>({standard, b, c, s, h}), std::vector<uint32_t>({1, 10, 20, 30, 40}));
  SetLastError(0);
  // 256 is one above the largest value a field may have. One bad field refuses the whole call
  // before any request is made.
  EXPECT_EQ(Control(ch)->SetVideoPara(10, 256, 30, 40), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  EXPECT_TRUE(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_VPARA).empty());
}

TEST_F(ChannelControl, CaptureWindowPositionModesAndTheOldFirmwareOfChipType1) {
  const int ch = pc::ChannelOfChip(0, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  // This is read from the device's command cache, because the request was sent when the channel
  // was built and the setup has since emptied the trace.
  EXPECT_EQ(g_pDeviceManager->GetDevice(g_cBoardManager.GetEncodeChannel(ch)->GetDspIndex())
                ->GetCommandCache()
                ->StoredBlock(IOCTL_SET_CH_INPUTPOS, dsp),
            Words({dsp, 8, 1}))
      << "the channel's construction set offset 8, mode 1";
  struct Case {
    uint32_t offset, mode, sentMode;
  };
  // Modes are renumbered on the way out: 2 is sent as 1 and 3 as 4, while 5 is sent as it is. The
  // offset is not changed.
  for (const Case& c : {Case{4, 2, 1}, Case{16, 3, 4}, Case{2, 5, 5}}) {
    ASSERT_EQ(Control(ch)->SetInputVideoPosition(c.offset, c.mode), 0);
    EXPECT_EQ(pc::LastSent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_INPUTPOS),
              Words({dsp, c.offset, c.sentMode}));
  }
  // The offsets 0 and 18 fall outside the accepted 2 to 16, and 3 is refused inside it. Modes 0
  // and 6 lie on either side of 1 to 5. The third member is unused in these cases.
  for (const Case& bad : {Case{3, 1, 0}, Case{0, 1, 0}, Case{18, 1, 0}, Case{8, 0, 0}, Case{8, 6, 0}}) {
    SetLastError(0);
    EXPECT_EQ(Control(ch)->SetInputVideoPosition(bad.offset, bad.mode), -1) << bad.offset << " " << bad.mode;
    EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  }
  const int old = pc::ChannelOfChip(1, 0);
  // The rest only holds for firmware below this version, compared without its top byte. On such a
  // board the setter reports success but sends nothing.
  ASSERT_LT(g_cBoardManager.GetEncodeChannel(old)->GetDspVersion() & 0xFFFFFF, 0x081118u);
  EXPECT_EQ(Control(old)->SetInputVideoPosition(8, 1), 0);
  EXPECT_TRUE(pc::Sent(rt::TakeTrace(), pc::NodeOf(old), IOCTL_SET_CH_INPUTPOS).empty());
}

// A motion frame as the stream callback delivers it: a Hi3520 "VXAV" frame or a short MD frame
// head, then the map.
std::vector<uint8_t> MotionFrame(bool vxav, const std::vector<uint8_t>& map) {
  std::vector<uint8_t> frame(vxav ? 24 : 16, 0);
  // The two heads count differently. For a map of 396 bytes the VXAV frame says 428, which is its
  // full size of 24 + 396 + 8, while the short head gives the map's 396 alone.
  const uint32_t length = static_cast<uint32_t>(vxav ? map.size() + 32 : map.size());
  if (vxav) std::memcpy(frame.data(), VXSTD_MAGIC, 4);
  std::memcpy(&frame[12], &length, 4);
  frame.insert(frame.end(), map.begin(), map.end());
  // Both kinds end in 8 bytes after the map, which the VXAV length includes and the short one
  // leaves out.
  frame.resize(frame.size() + 8, 0);
  return frame;
}

TEST_F(ChannelControl, MotionRegionsAndTheAnalysisThresholds) {
  const int ch = pc::ChannelOfChip(7, 2);
  CChannelControl* control = Control(ch);
  // Edges are inclusive, so 703 is the last column of a 704 pixel picture and 704 is already
  // outside. With blocks of 32 x 32 pixels, the third rectangle covers columns 64/32 = 2 to 127/32
  // = 3 and rows 1 to 2.
  const RECT rects[3] = {{0, 0, 703, 575}, {0, 0, 704, 100}, {64, 32, 127, 95}};
  ASSERT_EQ(control->SetupMotionDetection(rects, 3), 0);
  // These refused calls come after the good one, so the analysis below also shows that they leave
  // the stored regions alone.
  EXPECT_EQ(control->SetupMotionDetection(rects, 0), -1);
  EXPECT_EQ(control->SetupMotionDetection(rects, 33), -1);
  EXPECT_EQ(control->SetupMotionDetection(nullptr, 1), -1);

  // A PAL map of 22 x 18 blocks with `hot` blocks of value 90 in reading order (the others 5).
  auto map = [](uint32_t hot) {
    std::vector<uint8_t> m(396, 5);
    // Filling in reading order makes the count decide which region is touched: row 1 starts at
    // block 22, so its column 2 is block 24 and needs a count of at least 25.
    for (uint32_t i = 0; i < hot; ++i) m[i] = 90;
    return m;
  };
  struct Case {
    uint32_t level;  // analysis sensitivity s = 2 * level / 5
    uint32_t hot;    // blocks at or above the threshold
    uint32_t whole;  // result of the whole-picture region (396 blocks)
    uint32_t small;  // the 2 x 2 region at columns 2-3, rows 1-2
  };
  // The small region needs one hot block; the first of it in reading order is block 24.
  const Case cases[] = {
      {7, 39, 90, 90},                // s = 2 (factor 0.05): the whole picture needs 20 blocks
      {8, 39, 0, 90},                 // s = 3 (factor 0.10): it needs 40, and 39 are not enough
      {8, 40, 90, 90}, {0, 3, 0, 0},  // s = 0 (factor 0.01): it needs 4
      {0, 24, 90, 0},  {0, 25, 90, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.hot));
    ASSERT_EQ(control->AdjustMotionDetectPrecision(c.level, 0, 0), 0);
    for (bool vxav : {true, false}) {
      // Starting at 7 shows that the analyser writes a result for each region, including the 0 for
      // the rejected one.
      uint32_t results[3] = {7, 7, 7};
      // The limit of 50 separates the quiet blocks (5) from the hot ones (90). The temporary frame
      // lives until the call has returned, so the pointer into it stays valid.
      ASSERT_EQ(control->MotionAnalyzer(MotionFrame(vxav, map(c.hot)).data(), 50, results), 0);
      EXPECT_EQ(results[0], c.whole);
      EXPECT_EQ(results[1], 0u) << "the rejected rectangle stays free";
      EXPECT_EQ(results[2], c.small);
    }
  }
  uint32_t results[3];
  EXPECT_EQ(control->MotionAnalyzer(MotionFrame(false, std::vector<uint8_t>(400, 0)).data(), 50, results), -1)
      << "a map length of no known grid";
}

TEST_F(ChannelControl, MotionPrecisionBlockAndItsChecks) {
  const int ch = pc::ChannelOfChip(7, 2);
  const uint32_t dsp = pc::DspChannelOf(ch);
  ASSERT_EQ(Control(ch)->AdjustMotionDetectPrecision(15, 10, 250), 0);
  const std::vector<uint8_t> expected = Words({dsp, 1, 10, 16, 250});
  EXPECT_EQ(pc::LastSent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_MDSENSE), expected);
  EXPECT_TRUE(pc::FirmwareHas(ch, IOCTL_SET_CH_MDSENSE, dsp, expected));
  struct Bad {
    uint32_t level, sensitivity, threshold;
  };
  // The first three each go one above the range of one argument. The last is refused although 7
  // and 20 are smaller than the accepted 10 and 250, so staying under the upper limits is not
  // enough.
  for (const Bad& b : {Bad{16, 0, 0}, Bad{0, 31, 0}, Bad{0, 0, 256}, Bad{0, 7, 20}}) {
    SetLastError(0);
    EXPECT_EQ(Control(ch)->AdjustMotionDetectPrecision(b.level, b.sensitivity, b.threshold), -1);
    EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  }
  EXPECT_TRUE(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_MDSENSE).empty());
}

TEST_F(ChannelControl, TheFirmwaresMotionMapShowsInTheAnalysis) {
  const int ch = pc::ChannelOfChip(0, 0);
  CChannelControl* control = Control(ch);
  const RECT whole = {0, 0, 703, 575};
  ASSERT_EQ(control->SetupMotionDetection(&whole, 1), 0);
  ASSERT_EQ(control->AdjustMotionDetectPrecision(0, 0, 0), 0);
  // Capture is started before detection, and the two are stopped in the opposite order below.
  ASSERT_EQ(control->StartVideoCapture(), 0);
  ASSERT_EQ(control->StartMotionDetection(), 0);
  // The firmware's map marks one moving column of 18 blocks: enough for s = 0 (4 blocks).
  ASSERT_TRUE(rt::FrameSink::Instance().WaitFor(
      static_cast<uint32_t>(ch),
      [](const std::vector<rt::Frame>& frames) {
        for (const rt::Frame& f : frames) {
          if (f.type == STREAMDATA_MOTION) return true;
        }
        return false;
      },
      pc::kWaitMs));
  control->StopMotionDetection();
  control->StopVideoCapture();
  for (const rt::Frame& f : rt::FrameSink::Instance().Frames(static_cast<uint32_t>(ch))) {
    if (f.type != STREAMDATA_MOTION) continue;
    uint32_t result = 0;
    // The regions set above replace any earlier ones, so a single result is enough room. The
    // column's blocks carry 64, above the limit of 32.
    ASSERT_EQ(control->MotionAnalyzer(f.data.data(), 32, &result), 0);
    EXPECT_EQ(result, 64u);
    break;
  }
}

TEST_F(ChannelControl, ImageStreamFormatsMatchTheStandardsPictureSizes) {
  // Room for the largest picture of the cases, at one and a half bytes a pixel: 608256 bytes.
  std::vector<uint8_t> buffer(704 * 576 * 3 / 2);
  struct Case {
    uint32_t chip, width, height;
    int result;
    uint32_t format;
  };
  const Case cases[] = {
      {0, 352, 288, 0, 2}, {0, 176, 144, 0, 1},  {0, 704, 576, 0, 7},
      {0, 704, 288, 0, 5}, {0, 700, 576, -1, 0}, {1, 704, 576, 0, 2},  // clamped to CIF on chip type 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chip) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const int ch = pc::ChannelOfChip(c.chip, 2);
    const uint32_t dsp = pc::DspChannelOf(ch);
    rt::TakeTrace();
    ASSERT_EQ(Control(ch)->SetImageStream(1, 7, c.width, c.height, buffer.data()), c.result);
    const auto sent = pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_IMAGESTREAM);
    if (c.result != 0) {
      EXPECT_TRUE(sent.empty());
      // A refused size started no stream, so there is none to stop.
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Words({dsp, 1, 8, c.format})) << "PAL rate 7 is fitted to 8";
    // The stream was given a pointer to the local buffer, so it is turned off before the next case
    // and before the buffer goes away.
    ASSERT_EQ(Control(ch)->SetImageStream(0, 0, c.width, c.height, buffer.data()), 0);
  }
}

TEST_F(ChannelControl, StatisticsCountWhatTheFirmwareEncoded) {
  const int ch = pc::ChannelOfChip(7, 3);
  ASSERT_EQ(Control(ch)->StartVideoCapture(), 0);
  FRAMES_STATISTICS stats{};
  // The driver answers from the DSP's last report, which a query asks for.
  ASSERT_TRUE(pc::WaitUntil(
      [&] { return Control(ch)->GetFramesStatistics(&stats) == 0 && stats.VideoFrames >= 10; }));
  Control(ch)->StopVideoCapture();
  EXPECT_GT(stats.AudioFrames, 0u);
  EXPECT_EQ(stats.FramesLost, 0u);
  EXPECT_EQ(stats.Reserved, 0u);
  // The driver's figures are a report from some earlier moment, so they may trail the firmware's
  // own count but not exceed it.
  EXPECT_LE(stats.VideoFrames, pc::Fw(ch)->Counters(pc::DspChannelOf(ch)).videoFrames);
  rt::FailRequest(pc::NodeOf(ch), IOCTL_GET_CH_STATICS);
  SetLastError(0);
  EXPECT_EQ(Control(ch)->GetFramesStatistics(&stats), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_IOCTL);
}

TEST_F(ChannelControl, StreamTypesAreStoredAndSentPerStream) {
  const int ch = pc::ChannelOfChip(1, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  // Only the low byte of the main stream's type counts: 0x102 is sent and read back as 2.
  ASSERT_EQ(Control(ch)->SetStreamType(0x102), 0);
  ASSERT_EQ(Control(ch)->SetSubStreamType(1), 0);
  const auto sent = pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_STREAMTYPE);
  EXPECT_EQ(sent, (std::vector<std::vector<uint8_t>>{Words({dsp, 2}), Words({dsp + 16, 1})}));
  uint32_t type = 0;
  ASSERT_EQ(Control(ch)->GetStreamType(&type), 0);
  EXPECT_EQ(type, 2u);
  ASSERT_EQ(Control(ch)->GetSubStreamType(&type), 0);
  EXPECT_EQ(type, 1u);
}

// Two threads change different settings of one channel at the same moment, many times: each
// read-change-write runs alone, so neither change is lost.
TEST_F(ChannelControl, ConcurrentSettersOfOneChannelLoseNoChange) {
  const int ch = pc::ChannelOfChip(0, 2);
  CChannelControl* control = Control(ch);
  ASSERT_EQ(control->SetBitrateControlMode(1), 0);
  for (uint32_t round = 0; round < 100; ++round) {
    const uint32_t bitrate = 40000 + round;
    // Runs through 12 to 30 and starts again, so each value is accepted: round 18 gives 30, round
    // 19 gives 12. Both settings differ from the round before, so a lost change shows up as the
    // old value.
    const uint32_t quant = 12 + round % 19;
    std::thread rate([&] { EXPECT_EQ(control->SetupBitrateControl(bitrate), 0); });
    std::thread quantiser([&] { EXPECT_EQ(control->SetDefaultQuant(quant), 0); });
    rate.join();
    quantiser.join();
    const ChannelConfig config = pc::ConfigOf(ch);
    ASSERT_EQ(config.main.bitrate, bitrate) << "round " << round;
    ASSERT_EQ(config.main.quant, quant) << "round " << round;
  }
}

}  // namespace
