// Picture control against the simulated boards: a DM642 (chip type 0) and a Hi3520 (chip type
// 7), four channels each. Detection reads are scripted in the request trace; what the DSP was
// sent is read from the trace, the command cache and the simulated firmware's record, and the
// firmware's captured pictures show the masks and the OSD.
#include <gtest/gtest.h>

#include "marvane/ChannelControl.h"
#include "marvane/DspDevice.h"
#include "marvane/PictureControl.h"
#include "marvane/SdkState.h"
#include "marvane/SlotContent.h"
#include "picture_fixture.h"

// Calls the picture control of single channels and checks each step at up to three places: the
// requests in the trace, the per-DSP command cache, and what the simulated firmware holds or
// draws. The cache matters because its blocks are replayed after a DSP restart, so the tests pin
// down what is stored and what, like running clocks, is sent plainly. Taking the trace empties it,
// which makes the order of calls and checks significant. Timers for time lines and logo flashing
// add requests on their own, so those tests poll and collect. Boards are started once per suite,
// and channel settings outlive a test.
RT_SDK_ENVIRONMENT("dm642:0xC0:1:4;hi3520:0x70:1:4", "")

namespace {

using pc::Words;

class PictureControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(g_cBoardManager.InitDSPs(), 2u); }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
  // Failures are armed globally and the trace is shared, so both are reset before a test looks at
  // its own requests.
  void SetUp() override {
    rt::ClearFailures();
    rt::TakeTrace();
  }
  // A failed ASSERT leaves the test early and may skip its own cleanup; clearing here keeps an
  // armed failure away from the next test and from DeInitDSPs.
  void TearDown() override { rt::ClearFailures(); }

  static CPictureControl* Picture(int global) { return g_cBoardManager.GetPictureControl(global); }
  // The cache belongs to the DSP and serves all its channels, which is why lookups also pass the
  // channel number on the DSP.
  static CCommandCache* Cache(int global) {
    return g_pDeviceManager->GetDevice(pc::Channel(global)->GetDspIndex())->GetCommandCache();
  }
  // Empties the whole trace, including requests of other kinds. A test that compares two kinds
  // from one step must take the trace once and filter it twice.
  static std::vector<std::vector<uint8_t>> SentOf(int global, uint32_t nr) {
    return pc::Sent(rt::TakeTrace(), pc::NodeOf(global), nr);
  }
};

// An OSD line argument: x, y, the codes, 0.
std::vector<uint16_t> OsdArg(uint16_t x, uint16_t y, std::vector<uint16_t> codes) {
  std::vector<uint16_t> line = {x, y};
  line.insert(line.end(), codes.begin(), codes.end());
  line.push_back(0);
  return line;
}
std::vector<uint16_t> Text(const char* text) {
  std::vector<uint16_t> codes;
  // The cast keeps a character above 0x7F from being sign-extended into a different 16-bit code.
  for (const char* p = text; *p; ++p) codes.push_back(static_cast<uint8_t>(*p));
  return codes;
}

TEST_F(PictureControl, AutomaticDetectionNeedsTheSecondAndThirdReadToAgree) {
  const int ch = pc::ChannelOfChip(0, 0);
  const uint32_t dsp = pc::DspChannelOf(ch);
  struct Case {
    std::vector<uint32_t> reads;
    int result;
    uint32_t standard, rate;
  };
  // The first read of an attempt does not count: 1, 2, 2 gives NTSC and 2, 1, 1 gives PAL. Three
  // times 1, 2, 1 uses up all three attempts. That last case expects 720P because the case before
  // it left that standard, so the order of the cases matters.
  const Case cases[] = {
      {{1, 2, 2}, 0, STANDARD_NTSC, 30},
      {{2, 1, 1}, 0, STANDARD_PAL, 25},
      {{0, 0, 0, 3, 3, 3}, 0, STANDARD_720P, 25},  // no video in the first attempt
      {{1, 2, 1, 1, 2, 1, 1, 2, 1}, -1, STANDARD_720P, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads.size());
    std::vector<std::vector<uint8_t>> replies;
    // The standard is in the low byte; the extra 0x1900 must not reach the stored standard.
    for (uint32_t standard : c.reads) replies.push_back(Words({dsp, standard | 0x1900}));
    rt::ScriptReplies(pc::NodeOf(ch), IOCTL_GET_CH_VTYPE, replies);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Picture(ch)->SetVideoStandard(STANDARD_AUTO), c.result);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("time expired!") != std::string::npos, c.result != 0) << out;
    const ChannelConfig config = pc::ConfigOf(ch);
    EXPECT_EQ(config.actualStandard, c.standard) << "a failed detection keeps the previous standard";
    EXPECT_EQ(config.frameRate, c.rate);
    // The request for automatic detection is remembered even when detection fails.
    EXPECT_EQ(config.requestedStandard, STANDARD_AUTO);
    // Each attempt: the automatic standard (cached), then three reads.
    const auto trace = rt::TakeTrace();
    const auto sets = pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_VTYPE);
    // Three reads belong to one attempt, so 3, 6 and 9 reads mean 1, 2 and 3 settings of the
    // automatic standard.
    EXPECT_EQ(sets.size(), c.reads.size() / 3);
    for (const auto& set : sets) EXPECT_EQ(set, Words({dsp, 0}));
    EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_GET_CH_VTYPE).size(), c.reads.size());
    rt::ClearFailures();
  }
  rt::FailRequest(pc::NodeOf(ch), IOCTL_GET_CH_VTYPE);
  // Reset first, so that an error left by an earlier call cannot satisfy the check.
  SetLastError(0);
  EXPECT_EQ(Picture(ch)->SetVideoStandard(STANDARD_AUTO), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_IOCTL);
  rt::ClearFailures();
  // Must follow ClearFailures. The drawing test uses this channel again and expects 704 x 576
  // pictures.
  ASSERT_EQ(Picture(ch)->SetVideoStandard(STANDARD_PAL), 0);
}

TEST_F(PictureControl, AGivenStandardIsSentCachedAndSetsTheRate) {
  const int ch = pc::ChannelOfChip(7, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  struct Case {
    uint32_t standard, rate;
  };
  // NTSC alone runs at 30 pictures here; 1080I and PAL have 25. PAL comes last and so stays in
  // force on the channel.
  for (const Case& c : {Case{STANDARD_NTSC, 30}, Case{STANDARD_1080I, 25}, Case{STANDARD_PAL, 25}}) {
    ASSERT_EQ(Picture(ch)->SetVideoStandard(c.standard), 0);
    EXPECT_EQ(SentOf(ch, IOCTL_SET_CH_VTYPE), std::vector<std::vector<uint8_t>>{Words({dsp, c.standard})});
    // The cached block equals the one sent, so a replay would restore this very standard.
    EXPECT_EQ(Cache(ch)->StoredBlock(IOCTL_SET_CH_VTYPE, dsp), Words({dsp, c.standard}));
    const ChannelConfig config = pc::ConfigOf(ch);
    EXPECT_EQ(config.requestedStandard, c.standard);
    EXPECT_EQ(config.actualStandard, c.standard);
    EXPECT_EQ(config.frameRate, c.rate);
  }
}

TEST_F(PictureControl, StaticLinesAreCachedOnceAndTimeLinesSentEverySecondPlainly) {
  const int ch = pc::ChannelOfChip(7, 0);
  const uint32_t dsp = pc::DspChannelOf(ch);
  const int node = pc::NodeOf(ch);
  ASSERT_EQ(Picture(ch)->SetOsd(1), 0);
  const auto cam = OsdArg(16, 16, Text("CAM1"));
  // Five codes that grow when drawn: three two-digit fields and two colons make 8 characters,
  // hence the 64 pixels checked below.
  const auto clock = OsdArg(16, 40, {OSD_CODE_HOUR, ':', OSD_CODE_MINUTE, ':', OSD_CODE_SECOND});
  const auto mark = OsdArg(600, 500, Text("X"));
  const uint16_t* lines[3] = {cam.data(), clock.data(), mark.data()};
  rt::TakeTrace();
  ASSERT_EQ(Picture(ch)->SetOsdDisplayModeEx(255, 1, 0, 3, lines), 0);

  // The first upload sends every line: the three given and five clearing blocks.
  std::vector<std::vector<uint8_t>> first;
  for (const auto& block : pc::Sent(rt::TakeTrace(), node, IOCTL_SET_CH_OSDDATA)) first.push_back(block);
  // At least eight, not exactly: the refresh timer may already have added another time line before
  // the trace was taken.
  ASSERT_GE(first.size(), 8u);
  for (uint32_t line = 0; line < 8; ++line) {
    EXPECT_EQ(first[line].size(), kOsdBlockSize);
    EXPECT_EQ(pc::WordAt(first[line], 1), line);
  }
  EXPECT_EQ(pc::WordAt(first[0], 4), 32u) << "CAM1 is 32 pixels wide";
  EXPECT_EQ(pc::WordAt(first[3], 4), 0u) << "a clearing block";
  EXPECT_EQ(Cache(ch)->StoredOsdLine(dsp, 0), first[0]);
  EXPECT_TRUE(Cache(ch)->StoredOsdLine(dsp, 1).empty()) << "the time line is not cached";
  EXPECT_EQ(Cache(ch)->StoredOsdLine(dsp, 2), first[2]);
  for (uint32_t line = 3; line < 8; ++line) EXPECT_TRUE(Cache(ch)->StoredOsdLine(dsp, line).empty()) << line;
  EXPECT_EQ(Cache(ch)->StoredBlock(IOCTL_SET_CH_OSD, dsp), Words({dsp, 1}));

  // The refresh timer re-sends only the time line.
  std::vector<uint32_t> resent;
  // Each poll empties the trace, so the line numbers are gathered across polls. Two are awaited to
  // see the timer repeat, and any number other than 1 would mean a static line was sent again.
  ASSERT_TRUE(pc::WaitUntil([&] {
    for (const auto& block : pc::Sent(rt::TakeTrace(), node, IOCTL_SET_CH_OSDDATA))
      resent.push_back(pc::WordAt(block, 1));
    return resent.size() >= 2;
  }));
  for (uint32_t line : resent) EXPECT_EQ(line, 1u);
  const ketrasim::ChannelContent content = pc::Fw(ch)->Content(dsp);
  EXPECT_TRUE(content.osdOn);
  EXPECT_EQ(content.osd[0].width, 32u);
  EXPECT_EQ(content.osd[1].width, 64u) << "hh:mm:ss";
  EXPECT_EQ(content.osd[2].x, 600u);
  ASSERT_EQ(Picture(ch)->SetOsd(0), 0);
  // Switching off is cached as well, otherwise a restart would bring the OSD back.
  EXPECT_EQ(Cache(ch)->StoredBlock(IOCTL_SET_CH_OSD, dsp), Words({dsp, 0}));
}

TEST_F(PictureControl, EmptyLinesTakeNoSlotAndLongLinesAreCut) {
  const int ch = pc::ChannelOfChip(0, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  const auto empty = OsdArg(16, 16, {});
  const auto ab = OsdArg(32, 48, Text("AB"));
  ASSERT_EQ(Picture(ch)->SetOsdDisplayMode(128, 0, 0, empty.data(), ab.data()), 0);
  const auto line0 = Cache(ch)->StoredOsdLine(dsp, 0);
  EXPECT_EQ(pc::WordAt(line0, 2), 32u) << "the second line is uploaded as line 0";
  EXPECT_EQ(pc::WordAt(line0, 4), 16u);
  EXPECT_TRUE(Cache(ch)->StoredOsdLine(dsp, 1).empty()) << "beyond the line count: sent plainly";

  // One line of 50 codes is cut to 44, which gives 44 x 8 = 352 pixels; the call still succeeds.
  const auto fifty = OsdArg(0, 0, std::vector<uint16_t>(50, 'Z'));
  const uint16_t* lines[1] = {fifty.data()};
  ASSERT_EQ(Picture(ch)->SetOsdDisplayModeEx(128, 0, 0, 1, lines), 0);
  EXPECT_EQ(pc::WordAt(Cache(ch)->StoredOsdLine(dsp, 0), 4), 44u * 8) << "44 of 50 codes";

  SetLastError(0);
  // 255 is accepted elsewhere in these tests, so 256 is the first value out of range.
  EXPECT_EQ(Picture(ch)->SetOsdDisplayMode(256, 0, 0, ab.data(), ab.data()), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  EXPECT_EQ(Picture(ch)->SetOsdDisplayMode(0, 0, 0, ab.data(), nullptr), -1);
  // Nine exceeds the eight lines. The array has a single pointer, so the count must be refused
  // before the pointers are followed.
  EXPECT_EQ(Picture(ch)->SetOsdDisplayModeEx(0, 0, 0, 9, lines), -1);
  // One null entry makes the whole call fail, even though the line before it is valid.
  const uint16_t* missing[2] = {ab.data(), nullptr};
  EXPECT_EQ(Picture(ch)->SetOsdDisplayModeEx(0, 0, 0, 2, missing), -1);
}

TEST_F(PictureControl, ADspRestartBringsEveryStaticLineBack) {
  const int ch = pc::ChannelOfChip(0, 2);
  const uint32_t dsp = pc::DspChannelOf(ch);
  ASSERT_EQ(Picture(ch)->SetOsd(1), 0);
  // Widths are rounded up to a multiple of 16: ONE needs 24 and takes 32, TWO! takes exactly 32,
  // THREE needs 40 and takes 48.
  const auto a = OsdArg(16, 16, Text("ONE")), b = OsdArg(16, 40, Text("TWO!")),
             c = OsdArg(16, 64, Text("THREE"));
  const uint16_t* lines[3] = {a.data(), b.data(), c.data()};
  ASSERT_EQ(Picture(ch)->SetOsdDisplayModeEx(200, 0, 0, 3, lines), 0);
  // Waits for the last line before the restart, so the widths seen afterwards cannot come from
  // uploads that were still under way.
  ASSERT_TRUE(pc::WaitUntil([&] { return pc::Fw(ch)->Content(dsp).osd[2].width == 48; }));

  // Nothing is set again after this call; the switch and the three lines can return only by the
  // replay.
  ASSERT_EQ(g_cBoardManager.RestartDSP(pc::Channel(ch)->GetDspIndex()), 1);
  // The firmware forgot everything at the reset; the replay gives every line back.
  ASSERT_TRUE(pc::WaitUntil([&] {
    const ketrasim::ChannelContent content = pc::Fw(ch)->Content(dsp);
    return content.osdOn && content.osd[0].width == 32 && content.osd[1].width == 32 &&
           content.osd[2].width == 48;
  })) << "lines after the restart: "
      << pc::Fw(ch)->Content(dsp).osd[0].width << " " << pc::Fw(ch)->Content(dsp).osd[1].width << " "
      << pc::Fw(ch)->Content(dsp).osd[2].width;
  ASSERT_EQ(Picture(ch)->SetOsd(0), 0);
}

TEST_F(PictureControl, FlashPhasesFollowTheShownAndHiddenSeconds) {
  const int ch = pc::ChannelOfChip(0, 3);
  const uint32_t dsp = pc::DspChannelOf(ch);
  // With the logo off the mode is only stored; the ticks are driven here, one per second.
  ASSERT_EQ(Picture(ch)->SetLogoDisplayMode(0xFF00FF, 0, 0x0302), 0);
  EXPECT_TRUE(SentOf(ch, IOCTL_SET_CH_LOGO).empty());
  // Entries left empty demand that no request goes out in that second. The period is 5, so the
  // changes at seconds 3 and 5 return at 8 and 10, which are the indexes 2, 4, 7 and 9.
  std::vector<std::vector<uint8_t>> expected[10];
  expected[2] = {Words({dsp, 0})};  // after 3 seconds shown
  expected[4] = {Words({dsp, 1})};  // after 2 seconds hidden
  expected[7] = {Words({dsp, 0})};
  expected[9] = {Words({dsp, 1})};
  for (int tick = 0; tick < 10; ++tick) {
    Picture(ch)->OnLogoFlashTick();
    EXPECT_EQ(SentOf(ch, IOCTL_SET_CH_LOGO), expected[tick]) << "second " << tick + 1;
  }
}

TEST_F(PictureControl, LogoBlocksSteadyModesAndTheFlashTimer) {
  const int ch = pc::ChannelOfChip(7, 2);
  const uint32_t dsp = pc::DspChannelOf(ch);
  // A luma plane of 16 x 8 bytes followed by half as much chroma, 192 bytes in all.
  std::vector<uint8_t> logo(16 * 8 * 3 / 2, 0x50);
  SetLastError(0);
  // A picture 129 wide would need far more bytes than the buffer has, so the size must be refused
  // before the data is read.
  EXPECT_EQ(Picture(ch)->SetLogo(0, 0, 129, 8, logo.data()), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_CH_LOGO, IOCTL_SET_CH_LOGODATA}).empty())
      << "nothing is sent";

  ASSERT_EQ(Picture(ch)->SetLogo(100, 50, 16, 8, logo.data()), 0);
  auto trace = rt::TakeTrace();
  const auto data = pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_LOGODATA);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(data[0].size(), kLogoBlockSize);
  // Six words lead the block: channel, a flag word, position and size. The picture starts at byte
  // 32, and the eight bytes between are not compared here.
  EXPECT_EQ(std::vector<uint8_t>(data[0].begin(), data[0].begin() + 24),
            Words({dsp, 0x110000, 100, 50, 16, 8}));
  EXPECT_EQ(std::vector<uint8_t>(data[0].begin() + 32, data[0].begin() + 32 + logo.size()), logo);
  // Uploading also switches the logo on, without a separate call.
  EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_LOGO),
            std::vector<std::vector<uint8_t>>{Words({dsp, 1})});

  // A steady mode: the head alone with the new key and translucency, the logo kept shown.
  ASSERT_EQ(Picture(ch)->SetLogoDisplayMode(0x0000FF, 7, 0x0300), 0);
  trace = rt::TakeTrace();
  EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_LOGO),
            std::vector<std::vector<uint8_t>>{Words({dsp, 1})});
  const auto head = pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_LOGODATA);
  ASSERT_EQ(head.size(), 1u);
  ASSERT_EQ(head[0].size(), kLogoBlockHeader);
  EXPECT_EQ(pc::WordAt(head[0], 1), 0x10000080u);
  uint8_t y, u, v;
  CShowMotor::ConvertColor(0x0000FF, &y, &u, &v);
  // The key is packed with Y highest, then U, then V.
  EXPECT_EQ(pc::WordAt(head[0], 6), uint32_t{y} << 16 | uint32_t{u} << 8 | v);
  // Only the head was sent, but a replay needs the picture too. The cache therefore puts the new
  // head over the stored full block instead of replacing it by the short one.
  const auto kept = Cache(ch)->StoredBlock(IOCTL_SET_CH_LOGODATA, dsp);
  EXPECT_EQ(kept.size(), kLogoBlockSize) << "the cache keeps the whole logo under the new head";
  EXPECT_EQ(pc::WordAt(kept, 6), pc::WordAt(head[0], 6));

  // The opposite case: no seconds shown and two hidden, which amounts to a steady off.
  ASSERT_EQ(Picture(ch)->SetLogoDisplayMode(0x0000FF, 7, 0x0002), 0);
  EXPECT_EQ(SentOf(ch, IOCTL_SET_CH_LOGO), std::vector<std::vector<uint8_t>>{Words({dsp, 0})})
      << "stays hidden";

  // Flashing one second shown, one hidden: the timer switches the logo off and on.
  ASSERT_EQ(Picture(ch)->SetLogoDisplayMode(0x0000FF, 7, 0x0101), 0);
  std::vector<uint32_t> switches;
  // Three switches take about three seconds of real time. Collection starts with the mode change,
  // so the sequence has to open with an off and then alternate: 0, 1, 0.
  ASSERT_TRUE(pc::WaitUntil([&] {
    for (const auto& block : SentOf(ch, IOCTL_SET_CH_LOGO)) switches.push_back(pc::WordAt(block, 1));
    return switches.size() >= 3;
  }));
  for (size_t i = 0; i < switches.size(); ++i) EXPECT_EQ(switches[i], i % 2 == 0 ? 0u : 1u) << i;
  ASSERT_EQ(Picture(ch)->StopLogo(), 0);
  // Asks the firmware for the final off, as the timer may have sent switches of its own before
  // StopLogo.
  EXPECT_TRUE(pc::FirmwareHas(ch, IOCTL_SET_CH_LOGO, dsp, Words({dsp, 0})));
}

TEST_F(PictureControl, MaskBlocksCarryTheStoredRectangles) {
  const int ch = pc::ChannelOfChip(7, 3);
  const uint32_t dsp = pc::DspChannelOf(ch);
  // Right and bottom edges are inclusive: 10 to 109 is 100 wide and 20 to 69 is 50 high. The
  // second rectangle has its right edge left of its left one and is dropped without an error, so
  // the count is 2 and the third moves up.
  const RECT rects[3] = {{10, 20, 109, 69}, {50, 50, 40, 60}, {0, 0, 703, 575}};
  ASSERT_EQ(Picture(ch)->SetupMask(rects, 3), 0);
  auto trace = rt::TakeTrace();
  // The block has a fixed size of 130 words: channel, count and room for 32 rectangles of four
  // words. Unused entries are 0.
  std::vector<uint32_t> words(130, 0);
  words[0] = dsp;
  words[1] = 2;
  const uint32_t entries[8] = {10, 20, 100, 50, 0, 0, 704, 576};
  std::copy(entries, entries + 8, words.begin() + 2);
  std::vector<uint8_t> expected(words.size() * 4);
  std::memcpy(expected.data(), words.data(), expected.size());
  EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_MASKDATA),
            std::vector<std::vector<uint8_t>>{expected});
  EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_MASK),
            std::vector<std::vector<uint8_t>>{Words({dsp, 1})});

  ASSERT_EQ(Picture(ch)->SetupMask(rects, 0), 0);
  trace = rt::TakeTrace();
  // Still the full 520 bytes, with only the channel number set, so the earlier rectangles are
  // overwritten by zeros.
  std::vector<uint8_t> none(520, 0);
  std::memcpy(none.data(), &dsp, 4);
  EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_MASKDATA), std::vector<std::vector<uint8_t>>{none});
  EXPECT_EQ(pc::Sent(trace, pc::NodeOf(ch), IOCTL_SET_CH_MASK),
            std::vector<std::vector<uint8_t>>{Words({dsp, 1})})
      << "masking goes on even without rectangles";
  SetLastError(0);
  // One more than the 32 entries the block can hold.
  EXPECT_EQ(Picture(ch)->SetupMask(rects, 33), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
  ASSERT_EQ(Picture(ch)->StopMask(), 0);
  EXPECT_EQ(SentOf(ch, IOCTL_SET_CH_MASK), std::vector<std::vector<uint8_t>>{Words({dsp, 0})});
}

TEST_F(PictureControl, TheDspDrawsMasksLogoAndOsdIntoItsPictures) {
  const int ch = pc::ChannelOfChip(0, 0);
  const uint32_t dsp = pc::DspChannelOf(ch);
  // Inclusive edges again: columns 0 to 351 and rows 0 to 287, the upper left quarter of the
  // picture.
  const RECT mask = {0, 0, 351, 287};
  ASSERT_EQ(Picture(ch)->SetupMask(&mask, 1), 0);
  ASSERT_EQ(Picture(ch)->SetOsd(1), 0);
  const auto bar = OsdArg(400, 400, {0x0101});  // bytes FF FF have no glyph: a solid 16 x 16 block
  const uint16_t* lines[1] = {bar.data()};
  ASSERT_EQ(Picture(ch)->SetOsdDisplayModeEx(255, 0, 0, 1, lines), 0);
  // A grey logo whose left half has the key colour (black): only its right half is drawn.
  uint8_t ky, ku, kv;
  CShowMotor::ConvertColor(0x000000, &ky, &ku, &kv);
  // The grey logo's chroma is 128 throughout. Black must convert to the same chroma, or changing
  // only the luma would not give the key colour.
  ASSERT_EQ(ku, 128);
  ASSERT_EQ(kv, 128);
  std::vector<uint8_t> logo(32 * 16 * 3 / 2, 128);
  // Only the first 16 bytes of each 32-byte luma row are changed; the chroma planes behind them
  // stay as they are.
  for (int y = 0; y < 16; ++y) std::fill(logo.begin() + y * 32, logo.begin() + y * 32 + 16, ky);
  ASSERT_EQ(Picture(ch)->SetLogo(480, 96, 32, 16, logo.data()), 0);
  // One second shown and none hidden is a steady mode; the call is needed for the key, not for
  // flashing.
  ASSERT_EQ(Picture(ch)->SetLogoDisplayMode(0x000000, 0, 0x0100), 0);
  // The picture is fetched only after mask, text, logo and key have all arrived, otherwise it
  // could show a state in between.
  ASSERT_TRUE(pc::WaitUntil([&] {
    const ketrasim::ChannelContent c = pc::Fw(ch)->Content(dsp);
    return c.maskOn && c.osdOn && c.osd[0].width == 16 && c.logoOn &&
           c.logoKey == (uint32_t{ky} << 16 | ku << 8 | kv);
  }));

  std::vector<uint8_t> raw(704 * 576 * 3 / 2);
  uint32_t size = 0, flag = 0;
  PictureSize reported{};
  ASSERT_EQ(rt::FetchPicture([&] {
              // The size goes in as the buffer's capacity and comes back as the picture's size, so
              // it is set afresh on each call.
              size = static_cast<uint32_t>(raw.size());
              return g_cBoardManager.GetChannelControl(ch)->GetOriginalImage(raw.data(), &size, &flag, 80,
                                                                             &reported);
            }),
            0);
  ASSERT_EQ(size, raw.size());
  EXPECT_EQ(reported.width, 704u) << "the size the DSP reports with the picture";
  EXPECT_EQ(reported.height, 576u);
  // The luma plane comes first with 704 bytes per row, so the chroma behind it can be ignored.
  auto luma = [&](int x, int y) { return raw[y * 704 + x]; };
  for (int x : {0, 100, 351}) EXPECT_EQ(luma(x, 200), 16) << "masked at " << x;
  bool unmasked = false;
  // The pattern may contain 16 in places, so one differing pixel is enough; row 200 is clear of
  // the text and the logo.
  for (int x = 352; x < 704; ++x) unmasked = unmasked || luma(x, 200) != 16;
  EXPECT_TRUE(unmasked) << "the pattern outside the mask";
  // 400 and 415 are the first and last rows and columns of the 16 x 16 block, so its full extent
  // is checked.
  for (int y : {400, 415}) {
    for (int x : {400, 408, 415}) EXPECT_EQ(luma(x, y), 235) << x << "," << y;
  }
  // The logo covers columns 480 to 511 and rows 96 to 111. From column 496 on it is grey and must
  // replace the pattern.
  for (int x : {500, 511}) EXPECT_EQ(luma(x, 100), 128) << "the logo at " << x;
  bool keyed = false;
  // A keyed pixel can still happen to equal the key's luma, so again a single different one proves
  // that the pattern shows.
  for (int x = 480; x < 496; ++x) keyed = keyed || luma(x, 100) != ky;
  EXPECT_TRUE(keyed) << "the key colour lets the pattern through";
  ASSERT_EQ(Picture(ch)->StopMask(), 0);
  ASSERT_EQ(Picture(ch)->SetOsd(0), 0);
  ASSERT_EQ(Picture(ch)->StopLogo(), 0);
}

TEST_F(PictureControl, DateAndTimeGoPlainlyWithoutTheReservedWords) {
  const int ch = pc::ChannelOfChip(7, 0);
  // 77 and 88 stand in the two reserved fields. Copying the structure as a whole would carry them
  // into the block; the expected six words skip both.
  const DATETIME_PARAM time = {2011, 9, 20, 77, 14, 5, 9, 88};
  ASSERT_EQ(Picture(ch)->SetupDateTime(&time), 0);
  EXPECT_EQ(SentOf(ch, IOCTL_SET_DATETIME),
            std::vector<std::vector<uint8_t>>{Words({2011, 9, 20, 14, 5, 9})});
  // The block begins with the year rather than a channel, hence the lookup under 2011. A cached
  // time would be wrong by the time of a replay.
  EXPECT_TRUE(Cache(ch)->StoredBlock(IOCTL_SET_DATETIME, 2011).empty());
  rt::FailRequest(pc::NodeOf(ch), IOCTL_SET_DATETIME);
  SetLastError(0);
  EXPECT_EQ(Picture(ch)->SetupDateTime(&time), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_IOCTL);
}

}  // namespace
