// Buffer previews against the simulated boards, headless: a Hi3520 board of BoardType 7 (framed
// semi-planar frames, served as planar copies) and a DM642 board (unframed planar frames, served
// in place). The application's semaphore is posted once per new frame, and its buffer holds the
// firmware's pattern with the frame's counter and the mark of the DSP and channel.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "clipgen.h"
#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"
#include "picture_mark.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("hi3520:0x30:1:4;dm642:0xC0:1:4", "")

namespace {

constexpr int kFramedDevice = 0;
constexpr int kPlainDevice = 1;
constexpr int kWaitSeconds = 5;

// The pattern of `counter` with the mark of its DSP and channel, in planar 4:2:0 with U first, as
// the SDK serves it.
std::vector<uint8_t> Pattern(uint32_t counter, const ketrasim::PictureMark& mark, uint32_t width,
                             uint32_t height, bool uFirst) {
  std::vector<uint8_t> picture(width * height * 3 / 2);
  uint8_t* y = picture.data();
  uint8_t* first = y + width * height;
  uint8_t* second = first + width * height / 4;
  vx_clip_draw(y, width, uFirst ? first : second, uFirst ? second : first, width / 2, width, height, counter);
  ketrasim::DrawPictureMark(y, width, width, height, mark);
  return picture;
}

bool WaitPost(sem_t* sem) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kWaitSeconds;
  while (sem_timedwait(sem, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

class BufferPreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(g_cBoardManager.InitDSPs(), 2u); }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
  void SetUp() override { sem_init(&ready_, 0, 0); }
  void TearDown() override {
    for (int d = 0; d < 2; ++d)
      for (int ch = 0; ch < 4; ++ch) Device(d)->StopVideoPreview(ch);
    sem_destroy(&ready_);
  }
  static CDspDevice* Device(int index) { return g_pDeviceManager->GetDevice(index); }

  sem_t ready_;
};

TEST_F(BufferPreview, FramedFramesArePostedOncePerNewFrameAsPlanarPictures) {
  PreviewBufferDesc descriptor{0, 352, 288, nullptr, &ready_, 7};
  ASSERT_EQ(Device(kFramedDevice)->StartVideoPreviewEx(1, &descriptor, &ready_, 2, 25), 0);
  ASSERT_EQ(descriptor.width, 352u);
  ASSERT_EQ(descriptor.height, 288u);
  ASSERT_EQ(descriptor.frameSize, 352u * 288 * 3 / 2);
  ASSERT_NE(descriptor.frameAddress, nullptr);

  // Each post stands for a frame the buffer did not hold at the post before, and the picture is
  // the pattern of its counter. A reader that falls behind may find the next frame already
  // written when it copies, so single reads may repeat a counter; over the run the posts can
  // only be as many as the frames the counter went through.
  std::vector<int32_t> counters;
  int exact = 0;
  std::vector<uint8_t> copy(descriptor.frameSize);
  while (counters.size() < 20) {
    ASSERT_TRUE(WaitPost(&ready_)) << "a post for every new frame; " << counters.size() << " so far";
    std::memcpy(copy.data(), descriptor.frameAddress, copy.size());
    const int32_t counter = vx_clip_read_counter(copy.data(), 352, 352, 288);
    ASSERT_GE(counter, 0) << "the buffer holds the pattern with a readable counter";
    counters.push_back(counter);
    // The copy may catch the SDK rewriting the buffer with the next frame; most are whole.
    exact += copy == Pattern(static_cast<uint32_t>(counter), {kFramedDevice, 1}, 352, 288, true);
  }
  EXPECT_GT(counters.back(), counters.front()) << "the counter advances";
  EXPECT_LE(static_cast<int32_t>(counters.size()) - 1, counters.back() - counters.front() + 1)
      << "no more posts than new frames";
  EXPECT_GE(exact, 10) << "planar pictures equal to the firmware's pattern";
}

TEST_F(BufferPreview, UnframedAreaIsServedInPlaceAtThePreviewRate) {
  PreviewBufferDesc descriptor{0, 176, 144, nullptr, &ready_, 0};
  ASSERT_EQ(Device(kPlainDevice)->StartVideoPreviewEx(2, &descriptor, &ready_, 3, 25), 0);
  ASSERT_EQ(descriptor.frameSize, 38016u);
  uint32_t cifSize = 0;
  EXPECT_EQ(descriptor.frameAddress, Device(kPlainDevice)->GetRegionBuffer(ADDRTYPE_CIF, 2, &cifSize));
  int32_t first = -1, last = -1;
  for (int posts = 0; posts < 30; ++posts) {
    ASSERT_TRUE(WaitPost(&ready_));
    std::vector<uint8_t> copy(descriptor.frameAddress, descriptor.frameAddress + descriptor.frameSize);
    const int32_t counter = vx_clip_read_counter(copy.data(), 176, 176, 144);
    if (counter < 0) continue;  // the DSP was writing it
    if (first < 0) first = counter;
    last = counter;
  }
  ASSERT_GE(first, 0) << "the area holds the pattern";
  EXPECT_GT(last, first);
}

TEST_F(BufferPreview, CountersOfChannelsRunApartAndStoppingEndsThePosts) {
  sem_t other;
  sem_init(&other, 0, 0);
  PreviewBufferDesc a{0, 352, 288, nullptr, &ready_, 0};
  ASSERT_EQ(Device(kFramedDevice)->StartVideoPreviewEx(0, &a, &ready_, 2, 25), 0);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(WaitPost(&ready_));
  PreviewBufferDesc b{0, 352, 288, nullptr, &other, 0};
  ASSERT_EQ(Device(kFramedDevice)->StartVideoPreviewEx(3, &b, &other, 2, 25), 0);
  ASSERT_TRUE(WaitPost(&other));
  const int32_t counterA = vx_clip_read_counter(a.frameAddress, 352, 352, 288);
  const int32_t counterB = vx_clip_read_counter(b.frameAddress, 352, 352, 288);
  EXPECT_GE(counterA, 0);
  EXPECT_GE(counterB, 0);
  EXPECT_GT(counterA, counterB + 10) << "channel 3 counts from its own start";

  ASSERT_EQ(Device(kFramedDevice)->StopVideoPreview(0), 0);
  EXPECT_EQ(Device(kFramedDevice)->IsPreviewOn(0), 0);
  while (sem_trywait(&ready_) == 0) {
  }
  ASSERT_TRUE(WaitPost(&other)) << "channel 3 goes on";
  ASSERT_TRUE(WaitPost(&other));
  EXPECT_NE(sem_trywait(&ready_), 0) << "no post after the stop";
  Device(kFramedDevice)->StopVideoPreview(3);
  sem_destroy(&other);
}

TEST_F(BufferPreview, PreviewGoesOnAfterADspRestart) {
  PreviewBufferDesc descriptor{0, 352, 288, nullptr, &ready_, 0};
  ASSERT_EQ(Device(kFramedDevice)->StartVideoPreviewEx(2, &descriptor, &ready_, 2, 25), 0);
  ASSERT_TRUE(WaitPost(&ready_));
  // The restarted DSP is given its preview area and switch again from the command cache.
  ASSERT_EQ(Device(kFramedDevice)->CheckWatchDog(), 1);
  while (sem_trywait(&ready_) == 0) {
  }
  int readable = 0;
  for (int posts = 0; posts < 10; ++posts) {
    ASSERT_TRUE(WaitPost(&ready_)) << "frames after the restart";
    readable += vx_clip_read_counter(descriptor.frameAddress, 352, 352, 288) >= 0;
  }
  EXPECT_GE(readable, 5) << "the pattern in the buffer after the restart";
  EXPECT_EQ(Device(kFramedDevice)->IsPreviewOn(2), 1);
}

}  // namespace
