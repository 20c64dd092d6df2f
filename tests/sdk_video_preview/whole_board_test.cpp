// One whole board as an application drives it: a Hi3520 board of two DSPs with eight channels
// each is brought up through the board manager; every channel gets its encoder settings, an OSD
// line, a logo, a privacy mask and a region on its DSP's display output; all 16 channels preview
// into one X window under Xvfb as a 4 x 4 grid, read back from screenshots (each rectangle's
// counter advances, mask, OSD and logo in place), through a standard change and a DSP restart;
// and a buffer preview is served without a window.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clipgen.h"
#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/ChannelControl.h"
#include "marvane/DeviceManager.h"
#include "marvane/DisplayChannel.h"
#include "marvane/DspDevice.h"
#include "marvane/PictureControl.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"
#include "picture_fixture.h"
#include "screen.h"

RT_SDK_ENVIRONMENT("hi3520:0x70:2:8", "")

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 16;
constexpr int kGrid = 4;
constexpr int kCellWidth = 320, kCellHeight = 240;
constexpr auto kWait = std::chrono::seconds(20);

// What every channel is given, in full-picture (704 x 576) coordinates. None of it covers the
// bar code along the top edge that carries the frame counter.
constexpr RECT kMask{352, 288, 527, 431};
constexpr int kOsdX = 400, kOsdY = 480;  // two solid 16 x 16 blocks (codes without a glyph)
constexpr int kLogoX = 480, kLogoY = 96, kLogoWidth = 32, kLogoHeight = 16;
constexpr uint32_t kQuant = 18;
uint32_t BitrateOf(int channel) { return 256000 + 1000 * static_cast<uint32_t>(channel); }

RECT Cell(int channel) {
  const int x = (channel % kGrid) * kCellWidth, y = (channel / kGrid) * kCellHeight;
  return RECT{x, y, x + kCellWidth - 1, y + kCellHeight - 1};
}

// A full-picture rectangle as the PAL preview shows it scaled into `cell`, less `margin` pixels
// on each side (the scaler blends the edges).
RECT Shown(const RECT& cell, int left, int top, int right, int bottom, int margin) {
  auto sx = [](int x) { return x * kCellWidth / 704; };
  auto sy = [](int y) { return y * kCellHeight / 576; };
  return RECT{cell.left + sx(left) + margin, cell.top + sy(top) + margin, cell.left + sx(right) - margin,
              cell.top + sy(bottom) - margin};
}

int Area(const RECT& r) { return (r.right - r.left + 1) * (r.bottom - r.top + 1); }

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// The application's copy of a served buffer. The SDK writes each new frame into the same buffer
// and only posts the semaphore, so a copy may overlap the next frame's write; such a copy is torn
// and its counter unreadable, which the reader allows for. ThreadSanitizer is told not to record
// these reads: the overlap is the interface's, not a fault of the SDK's own locking.
void CopyServedFrame(std::vector<uint8_t>* copy, const uint8_t* frame) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  std::memcpy(copy->data(), frame, copy->size());
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

bool WaitPost(sem_t* sem) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  while (sem_timedwait(sem, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

CChannelControl* Control(int ch) { return g_cBoardManager.GetChannelControl(ch); }
CPictureControl* Picture(int ch) { return g_cBoardManager.GetPictureControl(ch); }
CDspDevice* DeviceOf(int ch) { return g_pDeviceManager->GetDevice(pc::Channel(ch)->GetDspIndex()); }
CDisplayChannel* OutputOf(int ch) {
  for (int n = 0; n < GetTotalDisplayChannels(); ++n) {
    CDisplayChannel* output = g_cBoardManager.GetDisplayChannel(n);
    if (output != nullptr && output->GetDspIndex() == pc::Channel(ch)->GetDspIndex()) return output;
  }
  return nullptr;
}

class WholeBoard : public ::testing::Test {
 protected:
  // The boards come up and every channel is set up once; the cases look at the result.
  static void SetUpTestSuite() {
    ASSERT_EQ(g_cBoardManager.InitDSPs(), 1u);
    ASSERT_EQ(GetTotalChannels(), kChannels);
    ASSERT_EQ(GetTotalDisplayChannels(), 2);
    // Each display output shows its DSP's eight channels as 4 x 2 regions of 176 x 288.
    std::vector<REGION_PARAM> regions;
    for (uint32_t r = 0; r < 8; ++r)
      regions.push_back(REGION_PARAM{r % 4 * 176, r / 4 * 288, 176, 288, 0, 0, 0, 0});
    for (int n = 0; n < GetTotalDisplayChannels(); ++n)
      ASSERT_EQ(g_cBoardManager.GetDisplayChannel(n)->SetRegions(8, regions.data()), 0);

    const uint16_t osd[] = {kOsdX, kOsdY, 0x0101, 0x0101, 0};
    const uint16_t none[] = {0, 0, 0};
    // A mid-grey logo; the key colour (magenta) does not occur in it, so all of it is drawn.
    const std::vector<uint8_t> logo(kLogoWidth * kLogoHeight * 3 / 2, 128);
    for (int ch = 0; ch < kChannels; ++ch) {
      SCOPED_TRACE(ch);
      ASSERT_EQ(Control(ch)->SetStreamType(2), 0);
      ASSERT_EQ(Control(ch)->SetBitrateControlMode(1), 0);
      ASSERT_EQ(Control(ch)->SetupBitrateControl(BitrateOf(ch)), 0);
      ASSERT_EQ(Control(ch)->SetDefaultQuant(kQuant), 0);
      ASSERT_EQ(Control(ch)->SetIBPMode(50, 0, 0, 25), 0);
      ASSERT_EQ(Control(ch)->SetEncoderVideoExtOutput(
                    0, 1, static_cast<uint32_t>(OutputOf(ch)->GetDisplayNumber()), pc::DspChannelOf(ch), 0),
                0);
      ASSERT_EQ(Picture(ch)->SetupMask(&kMask, 1), 0);
      ASSERT_EQ(Picture(ch)->SetOsdDisplayMode(255, 0, 0, osd, none), 0);
      ASSERT_EQ(Picture(ch)->SetOsd(1), 0);
      ASSERT_EQ(Picture(ch)->SetLogo(kLogoX, kLogoY, kLogoWidth, kLogoHeight, logo.data()), 0);
      ASSERT_EQ(Picture(ch)->SetLogoDisplayMode(0xFF00FF, 0, 0x0100), 0);
    }
  }
  static void TearDownTestSuite() {
    if (g_pDeviceManager != nullptr) g_cBoardManager.DeInitDSPs();
  }
  // The previews stop before the window goes: SDL must not draw into a destroyed window.
  void TearDown() override {
    for (int ch = 0; ch < kChannels; ++ch) Control(ch)->StopVideoPreview();
    window_.reset();
  }

  // True when the firmware of the channel's DSP holds the channel's own settings (after a DSP
  // restart, from the SDK's replay of its command cache) and, with `display`, its region and
  // route on the display output, which the restart does not replay.
  static bool FirmwareHoldsTheSettings(int ch, bool display, std::string* missing) {
    const uint32_t dsp = pc::DspChannelOf(ch);
    const ketrasim::ChannelContent content = pc::Fw(ch)->Content(dsp);
    const std::vector<uint8_t> encoder = pc::Fw(ch)->LastBlock(IOCTL_SET_CH_ENCODER, dsp);
    *missing = "";
    if (!content.maskOn || content.masks.size() != 1) *missing += " mask";
    if (!content.osdOn || content.osd[0].width == 0) *missing += " osd";
    if (!content.logoOn || content.logoX != kLogoX || content.logoY != kLogoY) *missing += " logo";
    if (pc::WordAt(encoder, 4) != kQuant || pc::WordAt(encoder, 5) != BitrateOf(ch)) *missing += " encoder";
    if (display) {
      const ketrasim::DisplayOutputState output = pc::Fw(ch)->DisplayOutput();
      const auto route = output.routes.find({dsp, 0});
      if (output.regions.size() != 8) *missing += " regions";
      if (route == output.routes.end() || route->second.enable != 1 || route->second.region != dsp)
        *missing += " route";
    }
    return missing->empty();
  }

  // Starts the 16 window previews into the grid of one window.
  void StartGrid() {
    window_ = std::make_unique<pv::TestWindow>(kGrid * kCellWidth, kGrid * kCellHeight);
    ASSERT_TRUE(window_->Open());
    const RECT main = window_->Rect();
    for (int ch = 0; ch < kChannels; ++ch) {
      const RECT cell = Cell(ch);
      ASSERT_EQ(Control(ch)->StartVideoPreview(window_->Id(), &main, &cell, 25), 0) << ch;
    }
  }
  // Waits until every rectangle of the grid shows a counter, then until each shows another one;
  // the CIF pictures (352 x `height`) are shown scaled into the rectangles. Keeps the last
  // screenshot under `name`; the channels that never advanced are listed in `stuck`.
  bool AllAdvance(uint32_t height, const char* name, std::string* stuck, pv::Shot* last = nullptr) {
    std::vector<int32_t> first(kChannels, -1);
    std::vector<bool> advanced(kChannels, false);
    pv::Shot shot;
    const bool all = Eventually([&] {
      shot = window_->Grab();
      bool done = true;
      for (int ch = 0; ch < kChannels; ++ch) {
        const int32_t counter = pv::CounterIn(shot, Cell(ch), 352, height);
        if (first[ch] < 0) first[ch] = counter;
        advanced[ch] = advanced[ch] || (counter >= 0 && first[ch] >= 0 && counter != first[ch]);
        done = done && advanced[ch];
      }
      return done;
    });
    window_->Keep(shot, name);
    *stuck = "";
    for (int ch = 0; ch < kChannels; ++ch) {
      if (!advanced[ch]) *stuck += " " + std::to_string(ch) + "(" + std::to_string(first[ch]) + ")";
    }
    if (last != nullptr) *last = shot;
    return all;
  }
  static bool AllPreviewing() {
    for (int ch = 0; ch < kChannels; ++ch) {
      if (DeviceOf(ch)->IsPreviewOn(static_cast<int>(pc::DspChannelOf(ch))) != 1) return false;
    }
    return true;
  }

  std::unique_ptr<pv::TestWindow> window_;
};

TEST_F(WholeBoard, EveryChannelsFirmwareHoldsItsSettings) {
  for (int ch = 0; ch < kChannels; ++ch) {
    std::string missing;
    EXPECT_TRUE(pc::WaitUntil([&] { return FirmwareHoldsTheSettings(ch, true, &missing); }))
        << ch << ":" << missing;
  }
}

TEST_F(WholeBoard, SixteenPreviewsInOneWindowThroughAStandardChangeAndADspRestart) {
  if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
  StartGrid();
  ASSERT_TRUE(AllPreviewing());
  std::string stuck;
  pv::Shot shot;
  ASSERT_TRUE(AllAdvance(288, "grid_pal", &stuck, &shot))
      << "rectangles whose counter did not advance:" << stuck;

  // The mask, the OSD blocks and the logo, painted by each channel's DSP, in its rectangle.
  // A screenshot may catch a rectangle before its first painted frame, so a few are tried.
  auto contentShown = [&](const pv::Shot& s, int ch, std::string* why) {
    const RECT cell = Cell(ch);
    const RECT mask = Shown(cell, kMask.left, kMask.top, kMask.right, kMask.bottom, 3);
    const RECT osd = Shown(cell, kOsdX, kOsdY, kOsdX + 31, kOsdY + 15, 2);
    const RECT logo = Shown(cell, kLogoX, kLogoY, kLogoX + kLogoWidth - 1, kLogoY + kLogoHeight - 1, 2);
    const int black = GreyPixels(s, mask, 16), white = GreyPixels(s, osd, 235),
              grey = GreyPixels(s, logo, 128);
    *why = "mask " + std::to_string(black) + "/" + std::to_string(Area(mask)) + ", osd " +
           std::to_string(white) + "/" + std::to_string(Area(osd)) + ", logo " + std::to_string(grey) + "/" +
           std::to_string(Area(logo));
    return black == Area(mask) && white == Area(osd) && grey == Area(logo);
  };
  for (int ch = 0; ch < kChannels; ++ch) {
    std::string why;
    bool shown = contentShown(shot, ch, &why);
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) shown = contentShown(window_->Grab(), ch, &why);
    EXPECT_TRUE(shown) << "channel " << ch << ": " << why;
  }
  EXPECT_TRUE(pv::BlackOutside(shot, {RECT{0, 0, kGrid * kCellWidth - 1, kGrid * kCellHeight - 1}}));

  // NTSC on every channel: each preview stops and comes back at the new size in its rectangle.
  for (int ch = 0; ch < kChannels; ++ch) ASSERT_EQ(Picture(ch)->SetVideoStandard(STANDARD_NTSC), 0) << ch;
  EXPECT_TRUE(Eventually([&] {
    for (int ch = 0; ch < kChannels; ++ch) {
      if (pc::ConfigOf(ch).actualStandard != STANDARD_NTSC) return false;
    }
    return AllPreviewing();
  })) << "every preview restarted with the NTSC picture";
  ASSERT_TRUE(AllAdvance(240, "grid_ntsc", &stuck)) << "after the standard change, not advancing:" << stuck;

  // The first DSP restarts: its eight previews and settings come back from the command cache,
  // and the other DSP's eight go on.
  CDspDevice* first = g_pDeviceManager->GetDevice(0);
  ASSERT_EQ(first->CheckWatchDog(), 1);
  EXPECT_TRUE(Eventually(AllPreviewing));
  ASSERT_TRUE(AllAdvance(240, "grid_restart", &stuck)) << "after the DSP restart, not advancing:" << stuck;
  for (int ch = 0; ch < kChannels; ++ch) {
    std::string missing;
    EXPECT_TRUE(pc::WaitUntil([&] { return FirmwareHoldsTheSettings(ch, false, &missing); }))
        << "after the restart, channel " << ch << ":" << missing;
  }

  for (int ch = 0; ch < kChannels; ++ch) ASSERT_EQ(Picture(ch)->SetVideoStandard(STANDARD_PAL), 0) << ch;
  EXPECT_TRUE(Eventually(AllPreviewing));
}

// Without a window: a buffer preview of each DSP is posted per new frame, and the buffer holds
// the pattern with its counter, the channel's mask and its OSD blocks.
TEST_F(WholeBoard, BufferPreviewsAreServedHeadless) {
  for (int ch : {3, 12}) {
    SCOPED_TRACE(ch);
    sem_t ready;
    sem_init(&ready, 0, 0);
    PREVIEW_BUFFER_DESC descriptor{0, 352, 288, nullptr, &ready, 0};
    ASSERT_EQ(Control(ch)->StartVideoPreviewEx(&descriptor, &ready, 2, 25), 0);
    ASSERT_EQ(descriptor.width, 352u);
    ASSERT_EQ(descriptor.height, 288u);
    ASSERT_NE(descriptor.frameAddress, nullptr);
    int32_t firstCounter = -1, lastCounter = -1;
    int painted = 0;
    std::vector<uint8_t> copy(descriptor.frameSize);
    for (int posts = 0; posts < 20; ++posts) {
      ASSERT_TRUE(WaitPost(&ready)) << "a post per new frame";
      CopyServedFrame(&copy, descriptor.frameAddress);
      const int32_t counter = vx_clip_read_counter(copy.data(), 352, 352, 288);
      if (counter < 0) continue;  // caught while the next frame was written
      if (firstCounter < 0) firstCounter = counter;
      lastCounter = counter;
      auto luma = [&](int x, int y) { return copy[static_cast<size_t>(y / 2) * 352 + x / 2]; };
      painted +=
          luma(440, 360) == 16 && luma(kOsdX + 8, kOsdY + 8) == 235 && luma(kOsdX + 24, kOsdY + 8) == 235;
    }
    EXPECT_GE(firstCounter, 0) << "the buffer holds the pattern";
    EXPECT_GT(lastCounter, firstCounter) << "its counter advances";
    EXPECT_GE(painted, 5) << "with the channel's mask and OSD";
    ASSERT_EQ(Control(ch)->StopVideoPreview(), 0);
    sem_destroy(&ready);
  }
}

}  // namespace
