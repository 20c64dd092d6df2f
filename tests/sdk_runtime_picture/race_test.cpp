// Settings of the picture control while the timer service refreshes the OSD and flashes the
// logo on its own thread: the newest OSD text is what the DSP
// keeps, and the flash cycle follows the last mode.
#include <gtest/gtest.h>

#include <string>

#include "marvane/DisplayChannel.h"
#include "marvane/PictureControl.h"
#include "marvane/SlotContent.h"
#include "picture_fixture.h"

RT_SDK_ENVIRONMENT("hi3520:0x70:1:2", "")

namespace {

class PictureRace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(g_cBoardManager.InitDSPs(), 1u); }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
};

std::vector<uint16_t> Line(uint16_t y, const std::string& text, bool clock) {
  std::vector<uint16_t> line = {16, y};
  for (char c : text) line.push_back(static_cast<uint8_t>(c));
  if (clock) line.insert(line.end(), {' ', OSD_CODE_MINUTE, ':', OSD_CODE_SECOND});
  line.push_back(0);
  return line;
}

TEST_F(PictureRace, TheNewestOsdTextWinsOverTheRefreshTimer) {
  const int ch = pc::ChannelOfChip(7, 0);
  const uint32_t dsp = pc::DspChannelOf(ch);
  CPictureControl* picture = g_cBoardManager.GetPictureControl(ch);
  ASSERT_EQ(picture->SetOsd(1), 0);
  // Every line shows the time, so the timer thread builds and sends blocks all the while.
  for (int round = 0; round < 40; ++round) {
    const std::string text(1 + round % 9, static_cast<char>('A' + round % 26));
    const auto a = Line(16, text, true), b = Line(40, text, true);
    const uint16_t* lines[2] = {a.data(), b.data()};
    ASSERT_EQ(picture->SetOsdDisplayModeEx(100, 0, 0, 2, lines), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 == 0 ? 150 : 5));
  }
  const auto last = Line(16, "LASTLINE", false);
  const auto none = Line(40, "", false);
  const uint16_t* lines[2] = {last.data(), none.data()};
  ASSERT_EQ(picture->SetOsdDisplayModeEx(100, 0, 0, 2, lines), 0);
  ASSERT_TRUE(pc::WaitUntil([&] { return pc::Fw(ch)->Content(dsp).osd[0].width == 64; }));
  // Two more refreshes: the static line stays as it was last set.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(pc::Fw(ch)->Content(dsp).osd[0].width, 64u);
  ASSERT_EQ(picture->SetOsd(0), 0);
}

TEST_F(PictureRace, FlashModesChangeWhileTheLogoFlashes) {
  const int ch = pc::ChannelOfChip(7, 1);
  const uint32_t dsp = pc::DspChannelOf(ch);
  CPictureControl* picture = g_cBoardManager.GetPictureControl(ch);
  std::vector<uint8_t> logo(32 * 16 * 3 / 2, 0x80);
  ASSERT_EQ(picture->SetLogo(0, 0, 32, 16, logo.data()), 0);
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(picture->SetLogoDisplayMode(0xFF00FF + round, static_cast<uint16_t>(round), 0x0101), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 == 0 ? 600 : 20));
  }
  // A steady mode ends the flashing with the logo shown.
  ASSERT_EQ(picture->SetLogoDisplayMode(0xFF00FF, 0, 0x0500), 0);
  ASSERT_TRUE(pc::FirmwareHas(ch, IOCTL_SET_CH_LOGO, dsp, pc::Words({dsp, 1})));
  rt::TakeTrace();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(pc::Sent(rt::TakeTrace(), pc::NodeOf(ch), IOCTL_SET_CH_LOGO).empty()) << "no flash timer runs";
  ASSERT_EQ(picture->StopLogo(), 0);
}

// Standard changes release the bindings while another thread binds channels to regions.
TEST_F(PictureRace, BindingsAndStandardChangesOfOneOutput) {
  CDisplayChannel* output = g_cBoardManager.GetDisplayChannel(0);
  ASSERT_NE(output, nullptr);
  const REGION_PARAM regions[4] = {{0, 0, 64, 64, 0, 0, 0, 0},
                                   {64, 0, 64, 64, 0, 0, 0, 0},
                                   {128, 0, 64, 64, 0, 0, 0, 0},
                                   {192, 0, 64, 64, 0, 0, 0, 0}};
  ASSERT_EQ(output->SetRegions(4, regions), 0);
  const int fd = pc::Channel(pc::ChannelOfChip(7, 0))->GetFd();
  std::thread binder([&] {
    for (uint32_t i = 0; i < 200; ++i) output->BindChannel(i % 4, fd, i % 2, 0);
  });
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(output->SetStandard(0, i % 2 == 0 ? STANDARD_PAL : STANDARD_NTSC, 0), 0);
  binder.join();
  ASSERT_EQ(output->SetStandard(0, STANDARD_PAL, 0), 0);
  for (uint32_t region = 0; region < 4; ++region) EXPECT_EQ(output->GetBinding(region).fd, -1) << region;
}

}  // namespace
