// Window previews as a person sees them: the simulated boards' previews drawn by SDL into X
// windows of the suite under Xvfb, read back from screenshots (the counter of the pattern and
// its colours against libswscale's conversion of the same frame), on a Hi3520 board of
// BoardType 7 (device 0) and a DM642 board (device 1).
#include <gtest/gtest.h>

#include <SDL/SDL.h>
#include <marvane.h>
#include <semaphore.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <thread>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/PictureControl.h"
#include "marvane/ShowMotor.h"
#include "runtime_fixture.h"
#include "screen.h"
#include "stuck_dsp.h"

RT_SDK_ENVIRONMENT("hi3520:0x30:1:4;dm642:0xC0:1:4", "")

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);
constexpr RECT kLeft{0, 0, 351, 287};  // CIF at its own size
constexpr RECT kRight{352, 0, 703, 287};

// Polls until `done` holds or the deadline passes; true when it held.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class WindowPreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getenv("DISPLAY") == nullptr) return;
    ASSERT_EQ(g_cBoardManager.InitDSPs(), 2u);
  }
  static void TearDownTestSuite() {
    if (g_pDeviceManager != nullptr) g_cBoardManager.DeInitDSPs();
  }
  void SetUp() override {
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
  }
  // The previews stop before their windows go: SDL must not draw into a destroyed window.
  void TearDown() override {
    if (g_pDeviceManager != nullptr) {
      for (int d = 0; d < 2; ++d)
        for (int ch = 0; ch < 4; ++ch) Device(d)->StopVideoPreview(ch);
    }
    windows_.clear();
  }
  pv::TestWindow& NewWindow(uint32_t width, uint32_t height, int x = 0, int y = 0) {
    windows_.push_back(std::make_unique<pv::TestWindow>(width, height, x, y));
    return *windows_.back();
  }
  static CDspDevice* Device(int index) { return g_pDeviceManager->GetDevice(index); }
  std::vector<std::unique_ptr<pv::TestWindow>> windows_;
  static CShowMotor* Engine() { return g_pDeviceManager->GetShowMotor(); }
  static int Slot(int device, int ch) { return Engine()->GetShowChannel(device, ch); }
  static void SetStandard(int slot, uint8_t standard) {
    ChannelConfig config{};
    Engine()->GetChannelConfig(slot, &config);
    config.actualStandard = standard;
    config.frameRate = standard == STANDARD_NTSC ? 30 : 25;
    Engine()->SetChannelConfig(slot, &config);
  }
  // The counter a rectangle shows once it shows one.
  static int32_t ShownCounter(const pv::TestWindow& window, const RECT& rect) {
    int32_t counter = -1;
    Eventually([&] { return (counter = pv::CounterIn(window.Grab(), rect)) >= 0; });
    return counter;
  }
  // True once the rectangle shows a counter other than `than`.
  static bool Advances(const pv::TestWindow& window, const RECT& rect, int32_t than) {
    return Eventually([&] {
      const int32_t now = pv::CounterIn(window.Grab(), rect);
      return now >= 0 && now != than;
    });
  }
};

TEST_F(WindowPreview, ClassicSdl12IsLinked) {
  const SDL_version* linked = SDL_Linked_Version();
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->major, 1);
  EXPECT_EQ(linked->minor, 2);
  EXPECT_EQ(linked->patch, 15);
}

TEST_F(WindowPreview, PatternInItsRectangleWithItsColoursAndBlackAround) {
  pv::TestWindow& window = NewWindow(800, 600);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  const RECT picture{100, 80, 451, 367};
  ASSERT_EQ(Device(0)->StartVideoPreview(0, window.Id(), &main, &picture, 25), 0);
  uint32_t format = 0;
  Device(0)->GetPreviewFormat(0, &format);
  EXPECT_EQ(format, PICFMT_CIF) << "352 wide on PAL";

  const int32_t first = ShownCounter(window, picture);
  ASSERT_GE(first, 0) << "the pattern shows in its rectangle";
  ASSERT_TRUE(Advances(window, picture, first)) << "its counter advances";

  // A screenshot whose counter holds still while it is compared.
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    const pv::Shot shot = window.Grab();
    const int32_t counter = pv::CounterIn(shot, picture);
    if (counter < 0) continue;
    window.Keep(shot, "single");
    const int worst = pv::WorstFlatDifference(shot, picture, pv::ReferenceRgb(counter, 352, 288, 352, 288));
    EXPECT_LE(worst, 12) << "colours of frame " << counter << " against libswscale";
    EXPECT_TRUE(pv::BlackOutside(shot, {picture})) << "nothing drawn outside the picture rectangle";
    compared = true;
  }
  EXPECT_TRUE(compared);
}

TEST_F(WindowPreview, TwoChannelsShareOneWindowAndStoppingOneFreezesOnlyItsRectangle) {
  pv::TestWindow& window = NewWindow(704, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  ASSERT_EQ(Device(0)->StartVideoPreview(1, window.Id(), &main, &kLeft, 25), 0);
  ASSERT_EQ(Device(1)->StartVideoPreview(2, window.Id(), &main, &kRight, 25), 0);
  const int32_t left = ShownCounter(window, kLeft), right = ShownCounter(window, kRight);
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  EXPECT_TRUE(Advances(window, kLeft, left));
  EXPECT_TRUE(Advances(window, kRight, right));
  window.Keep(window.Grab(), "two");

  ASSERT_EQ(Device(0)->StopVideoPreview(1), 0);
  const int32_t frozen = ShownCounter(window, kLeft);
  const int32_t running = ShownCounter(window, kRight);
  EXPECT_TRUE(Advances(window, kRight, running)) << "the other channel keeps drawing";
  EXPECT_TRUE(Advances(window, kRight, pv::CounterIn(window.Grab(), kRight)));
  EXPECT_EQ(pv::CounterIn(window.Grab(), kLeft), frozen) << "the stopped rectangle keeps its last frame";
}

// A window preview whose stop the DSP refuses (a reset DSP takes no command) stays on, but draws
// into its window no more: a preview of another device started at its rectangle is all that
// shows there, never the refused one's last picture. Once the DSP is restarted the stop goes
// through.
TEST_F(WindowPreview, APreviewWhoseStopIsRefusedDrawsNoMore) {
  pv::TestWindow& window = NewWindow(352, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  ASSERT_EQ(Device(1)->StartVideoPreview(2, window.Id(), &main, &kLeft, 25), 0);
  ASSERT_GE(ShownCounter(window, kLeft), 0);
  ASSERT_EQ(g_cBoardManager.ResetDSP(1), 1);
  EXPECT_EQ(Device(1)->StopVideoPreview(2), static_cast<int>(CARD_ERR_PREVIEW));
  EXPECT_EQ(Device(1)->IsPreviewOn(2), 1) << "the DSP may still write it";
  const int32_t last = pv::CounterIn(window.Grab(), kLeft);
  ASSERT_GE(last, 0);

  // The new preview counts its pictures from 0: past the last one's number, it never shows that
  // number again in the seconds the window is watched.
  ASSERT_EQ(Device(0)->StartVideoPreview(1, window.Id(), &main, &kLeft, 25), 0);
  int32_t counter = -1;
  ASSERT_TRUE(Eventually([&] { return (counter = pv::CounterIn(window.Grab(), kLeft)) > last + 2; }))
      << "the other device's preview shows: " << counter;
  std::vector<int32_t> seen;
  for (int grab = 0; grab < 40; ++grab) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pv::Shot shot = window.Grab();
    const int32_t now = pv::CounterIn(shot, kLeft);
    if (now == last) window.Keep(shot, "refused_stop_drawn");
    seen.push_back(now);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), last), 0) << "the refused preview's last picture, frame " << last;
  EXPECT_TRUE(Advances(window, kLeft, counter)) << "the other device's preview shows";

  ASSERT_EQ(g_cBoardManager.RestartDSP(1), 1);
  EXPECT_EQ(Device(1)->StopVideoPreview(2), 0) << "the stop goes through once the DSP runs";
  EXPECT_EQ(Device(1)->IsPreviewOn(2), 0);
}

TEST_F(WindowPreview, AnotherWindowIsRefusedWhileOneShowsAndTakenOnceNoneShows) {
  pv::TestWindow& first = NewWindow(352, 288);
  pv::TestWindow& second = NewWindow(352, 288, 400, 0);
  ASSERT_TRUE(first.Open() && second.Open());
  const RECT main = first.Rect();
  ASSERT_EQ(Device(0)->StartVideoPreview(0, first.Id(), &main, &kLeft, 25), 0);
  ASSERT_GE(ShownCounter(first, kLeft), 0);
  EXPECT_EQ(Device(1)->StartVideoPreview(0, second.Id(), &main, &kLeft, 25), -1);
  EXPECT_EQ(Device(1)->IsPreviewOn(0), 0);
  EXPECT_NE(rt::ReadSdkLog().find("refused: SDL video shows window"), std::string::npos);

  ASSERT_EQ(Device(0)->StopVideoPreview(0), 0);
  ASSERT_EQ(Device(1)->StartVideoPreview(0, second.Id(), &main, &kLeft, 25), 0);
  const int32_t counter = ShownCounter(second, kLeft);
  ASSERT_GE(counter, 0) << "the second window shows the preview";
  EXPECT_TRUE(Advances(second, kLeft, counter));
}

TEST_F(WindowPreview, StandardChangeRestartsThePreviewWithTheNewSize) {
  pv::TestWindow& window = NewWindow(352, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  const int slot = Slot(0, 2);
  ASSERT_EQ(Device(0)->StartVideoPreview(2, window.Id(), &main, &kLeft, 25), 0);
  ASSERT_GE(ShownCounter(window, kLeft), 0);
  rt::TakeTrace();

  SetStandard(slot, STANDARD_NTSC);
  const auto stopped = Clock::now();
  ASSERT_EQ(Engine()->StopPreviewForRestart(slot), 0);
  EXPECT_EQ(Device(0)->IsPreviewOn(2), 0);
  ASSERT_TRUE(Eventually([&] { return Device(0)->IsPreviewOn(2) == 1; })) << "the 200 ms timer restarts it";
  const auto restartMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
  printf("restart after %lld ms\n", static_cast<long long>(restartMs));

  bool ntscBlock = false;
  for (const rt::TracedRequest& r : rt::Only(rt::TakeTrace(), {IOCTL_SET_DMA_PADDR})) {
    uint32_t words[9];
    ASSERT_GE(r.input.size(), sizeof words);
    std::memcpy(words, r.input.data(), sizeof words);
    ntscBlock = ntscBlock || (words[0] == 2 && words[3] == PICFMT_CIF && words[4] == 352 && words[5] == 240 &&
                              words[2] == 30);
  }
  EXPECT_TRUE(ntscBlock) << "the DSP is told the NTSC CIF size";
  const int32_t counter = ShownCounter(window, kLeft);
  ASSERT_GE(counter, 0) << "the NTSC picture shows, scaled into the same rectangle";
  EXPECT_TRUE(Advances(window, kLeft, counter));
  window.Keep(window.Grab(), "ntsc");
  Device(0)->StopVideoPreview(2);
  SetStandard(slot, STANDARD_PAL);
}

TEST_F(WindowPreview, PreviewStoppedWhileItsRestartWaitsStaysStopped) {
  pv::TestWindow& window = NewWindow(704, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  const int slot = Slot(1, 1);
  ASSERT_EQ(Device(1)->StartVideoPreview(1, window.Id(), &main, &kLeft, 25), 0);
  ASSERT_EQ(Device(1)->StartVideoPreview(2, window.Id(), &main, &kRight, 25), 0);
  ASSERT_EQ(Engine()->StopPreviewForRestart(slot), 0);
  ASSERT_EQ(Device(1)->StopVideoPreview(1), 0);
  // A restart asked for after that stop: the pass of the timer that restarts it also finds
  // whatever the stopped preview left pending.
  ASSERT_EQ(Engine()->StopPreviewForRestart(Slot(1, 2)), 0);
  ASSERT_TRUE(Eventually([&] { return Device(1)->IsPreviewOn(2) == 1; })) << "the 200 ms timer restarts it";
  EXPECT_EQ(Device(1)->IsPreviewOn(1), 0);
  EXPECT_FALSE(Engine()->IsPreviewing(slot));
}

TEST_F(WindowPreview, BufferPreviewStartLeavesWindowPreviewsDrawing) {
  pv::TestWindow& window = NewWindow(352, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  ASSERT_EQ(Device(0)->StartVideoPreview(3, window.Id(), &main, &kLeft, 25), 0);
  ASSERT_GE(ShownCounter(window, kLeft), 0);
  sem_t ready;
  sem_init(&ready, 0, 0);
  PreviewBufferDesc descriptor{0, 176, 144, nullptr, &ready, 0};
  ASSERT_EQ(Device(1)->StartVideoPreviewEx(3, &descriptor, &ready, 3, 25), 0);
  const int32_t counter = pv::CounterIn(window.Grab(), kLeft);
  EXPECT_TRUE(Advances(window, kLeft, counter)) << "the window preview goes on drawing";
  EXPECT_TRUE(Eventually([&] { return sem_trywait(&ready) == 0; })) << "and the buffer preview is served";
  // A restart request for a buffer preview changes nothing.
  EXPECT_EQ(Engine()->StopPreviewForRestart(Slot(1, 3)), 0);
  EXPECT_EQ(Device(1)->IsPreviewOn(3), 1);
  Device(1)->StopVideoPreview(3);
  sem_destroy(&ready);
}

TEST_F(WindowPreview, MaskAndOsdLineAppearInPlace) {
  pv::TestWindow& window = NewWindow(352, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  const int slot = Slot(0, 1);
  CPictureControl* picture = g_cBoardManager.GetPictureControl(slot);
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(Device(0)->StartVideoPreview(1, window.Id(), &main, &kLeft, 25), 0);
  ASSERT_GE(ShownCounter(window, kLeft), 0);

  // In full-picture (704 x 576) coordinates; the CIF preview shows them at half size.
  const RECT mask{352, 288, 527, 431};
  const RECT shownMask{176, 144, 263, 215};
  const uint16_t line[] = {400, 480, 'V', 'X', '8', '8', 0};
  const uint16_t none[] = {0, 0, 0};
  const RECT band{200, 240, 200 + 4 * 4 - 1, 240 + 8 - 1};  // four 8 x 16 glyphs at half size
  const int whiteBefore = GreyPixels(window.Grab(), band, 235);
  ASSERT_EQ(picture->SetupMask(&mask, 1), 0);
  ASSERT_EQ(picture->SetOsdDisplayMode(255, 0, 0, line, none), 0);
  ASSERT_EQ(picture->SetOsd(1), 0);

  const RECT inner{shownMask.left + 2, shownMask.top + 2, shownMask.right - 2, shownMask.bottom - 2};
  const int innerPixels = (inner.right - inner.left + 1) * (inner.bottom - inner.top + 1);
  pv::Shot shot;
  const bool shown = Eventually([&] {
    shot = window.Grab();
    return GreyPixels(shot, inner, 16) == innerPixels && GreyPixels(shot, band, 235) > whiteBefore + 20;
  });
  window.Keep(shot, "mask_osd");
  EXPECT_TRUE(shown) << "mask black in its rectangle: " << GreyPixels(shot, inner, 16) << " of "
                     << innerPixels
                     << "; OSD glyph pixels in the line's band: " << GreyPixels(shot, band, 235)
                     << " (before " << whiteBefore << ")";
  const RECT above{shownMask.left, shownMask.top - 12, shownMask.right, shownMask.top - 4};
  EXPECT_LT(GreyPixels(shot, above, 16), (above.right - above.left + 1) * 9 / 2)
      << "the mask ends at its edge";
  EXPECT_GE(pv::CounterIn(shot, kLeft), 0) << "the pattern around them still shows";
  picture->StopMask();
  picture->SetOsd(0);
}

// The frame a buffer preview hands out is all Y 16 and chroma 128.
void ExpectBlackFrame(const PREVIEW_BUFFER_DESC& descriptor) {
  ASSERT_NE(descriptor.frameAddress, nullptr);
  const size_t luma = size_t{descriptor.width} * descriptor.height;
  ASSERT_EQ(descriptor.frameSize, luma * 3 / 2);
  const std::vector<uint8_t> frame(descriptor.frameAddress, descriptor.frameAddress + descriptor.frameSize);
  EXPECT_EQ(std::count(frame.begin(), frame.begin() + static_cast<long>(luma), 16), static_cast<long>(luma))
      << "Y 16";
  EXPECT_EQ(std::count(frame.begin() + static_cast<long>(luma), frame.end(), 128), static_cast<long>(luma / 2))
      << "U and V 128";
}

// A DSP that takes no command never writes its preview area: through the exported calls, a
// window preview of such a channel shows black where the last preview's picture was (not the
// green of an area of zeros), and a buffer preview hands out a black picture, on the DM642 (the
// area itself) and on the Hi3520 (the SDK's planar copy).
TEST_F(WindowPreview, AChannelWhoseDspWritesNothingShowsBlack) {
  pv::TestWindow& window = NewWindow(352, 288);
  ASSERT_TRUE(window.Open());
  RECT main = window.Rect(), left = kLeft;  // the exported calls take them writable
  ASSERT_EQ(Card_InitDSPs(), 2) << "the boards are up: their count";
  const HANDLE shown = static_cast<HANDLE>(Slot(1, 2)), stuck = static_cast<HANDLE>(Slot(1, 3));
  ASSERT_EQ(Card_ChannelOpen(shown), shown);
  ASSERT_EQ(Card_ChannelOpen(stuck), stuck);
  ASSERT_EQ(Card_StartVideoPreview(shown, window.Id(), &main, &left, 25), 0);
  ASSERT_GE(ShownCounter(window, kLeft), 0) << "the pattern shows first";
  ASSERT_EQ(Card_StopVideoPreview(shown), 0);

  std::unique_ptr<pv::StuckDsp> dsp = std::make_unique<pv::StuckDsp>(1);
  ASSERT_EQ(Card_StartVideoPreview(stuck, window.Id(), &main, &left, 25), 0);
  const int pixels = (kLeft.right - kLeft.left + 1) * (kLeft.bottom - kLeft.top + 1);
  pv::Shot shot;
  // Black as the overlay shows it (Y 16, as the DSP's own black of a mask).
  const bool black = Eventually([&] { return GreyPixels(shot = window.Grab(), kLeft, 16) == pixels; });
  window.Keep(shot, "stuck_dsp");
  const uint8_t* centre = shot.At(176, 144);
  EXPECT_TRUE(black) << GreyPixels(shot, kLeft, 16) << " of " << pixels << " pixels black; the centre is "
                     << int{centre[0]} << ", " << int{centre[1]} << ", " << int{centre[2]};
  ASSERT_EQ(Card_StopVideoPreview(stuck), 0);

  sem_t ready;
  sem_init(&ready, 0, 0);
  PREVIEW_BUFFER_DESC descriptor{0, 352, 288, nullptr, &ready, 0};
  ASSERT_EQ(Card_StartVideoPreviewEx(stuck, &descriptor, &ready, 2, 25), 0);
  SCOPED_TRACE("DM642 buffer preview");
  ExpectBlackFrame(descriptor);
  EXPECT_EQ(Card_StopVideoPreview(stuck), 0);
  dsp.reset();

  // The Hi3520's frames are handed out converted in the SDK's buffer: black too until the first.
  const HANDLE framed = static_cast<HANDLE>(Slot(0, 3));
  ASSERT_EQ(Card_ChannelOpen(framed), framed);
  dsp = std::make_unique<pv::StuckDsp>(0);
  descriptor = {0, 352, 288, nullptr, &ready, 0};
  ASSERT_EQ(Card_StartVideoPreviewEx(framed, &descriptor, &ready, 2, 25), 0);
  SCOPED_TRACE("Hi3520 buffer preview");
  ExpectBlackFrame(descriptor);
  EXPECT_EQ(Card_StopVideoPreview(framed), 0);
  dsp.reset();
  sem_destroy(&ready);
  EXPECT_EQ(Card_ChannelClose(framed), 0);
  EXPECT_EQ(Card_ChannelClose(shown), 0);
  EXPECT_EQ(Card_ChannelClose(stuck), 0);
}

}  // namespace
