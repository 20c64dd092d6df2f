// A standard change through the picture control while the channel's window preview runs, under
// Xvfb (DISPLAY from the environment): the preview stops and the display engine restarts it
// with the new picture size; the preview is started and stopped through the channel control.
#include <gtest/gtest.h>

#include <cstdlib>

#include "marvane/ChannelControl.h"
#include "marvane/DspDevice.h"
#include "marvane/PictureControl.h"
#include "picture_fixture.h"
#include "screen.h"

RT_SDK_ENVIRONMENT("hi3520:0x30:1:2", "")

namespace {

class StandardRestart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getenv("DISPLAY") != nullptr) {
      ASSERT_EQ(g_cBoardManager.InitDSPs(), 1u);
    }
  }
  static void TearDownTestSuite() {
    if (g_pDeviceManager != nullptr) g_cBoardManager.DeInitDSPs();
  }
  void SetUp() override {
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
  }
};

// The preview DMA blocks (IOCTL_SET_DMA_PADDR) of the trace with this rate and picture size.
bool PreviewBlockOf(const std::vector<rt::TracedRequest>& trace, uint32_t rate, uint32_t width,
                    uint32_t height) {
  for (const rt::TracedRequest& r : rt::Only(trace, {IOCTL_SET_DMA_PADDR})) {
    if (pc::WordAt(r.input, 2) == rate && pc::WordAt(r.input, 4) == width && pc::WordAt(r.input, 5) == height)
      return true;
  }
  return false;
}

TEST_F(StandardRestart, ThePreviewComesBackWithTheNewStandardsSize) {
  const int ch = pc::ChannelOfChip(7, 1);
  CChannelControl* control = g_cBoardManager.GetChannelControl(ch);
  CPictureControl* picture = g_cBoardManager.GetPictureControl(ch);
  CDspDevice* device = g_pDeviceManager->GetDevice(pc::Channel(ch)->GetDspIndex());
  const int dsp = static_cast<int>(pc::DspChannelOf(ch));
  pv::TestWindow window(352, 288);
  ASSERT_TRUE(window.Open());
  const RECT main = window.Rect();
  const RECT cif{0, 0, 351, 287};
  ASSERT_EQ(control->StartVideoPreview(window.Id(), &main, &cif, 25), 0);
  ASSERT_EQ(device->IsPreviewOn(dsp), 1);

  rt::TakeTrace();
  ASSERT_EQ(picture->SetVideoStandard(STANDARD_NTSC), 0);
  ASSERT_TRUE(pc::WaitUntil([&] { return device->IsPreviewOn(dsp) == 1; }))
      << "restarted by the 200 ms timer";
  EXPECT_TRUE(PreviewBlockOf(rt::TakeTrace(), 30, 352, 240)) << "the DSP is told the NTSC CIF size";

  // The same standard again changes nothing: the preview keeps running.
  ASSERT_EQ(picture->SetVideoStandard(STANDARD_NTSC), 0);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_SET_DMA_PADDR}).empty());
  EXPECT_EQ(device->IsPreviewOn(dsp), 1);

  ASSERT_EQ(picture->SetVideoStandard(STANDARD_PAL), 0);
  ASSERT_TRUE(pc::WaitUntil([&] { return PreviewBlockOf(rt::TakeTrace(), 25, 352, 288); }));
  ASSERT_TRUE(pc::WaitUntil([&] { return device->IsPreviewOn(dsp) == 1; }));
  ASSERT_EQ(control->StopVideoPreview(), 0);
  EXPECT_EQ(device->IsPreviewOn(dsp), 0);
}

}  // namespace
