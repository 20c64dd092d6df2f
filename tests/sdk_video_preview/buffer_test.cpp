// Buffer previews against the simulated boards, headless: a Hi3520 board of BoardType 7 (framed
// semi-planar frames, served as planar copies) and a DM642 board (unframed planar frames, served
// in place). The application's semaphore is posted once per new frame, and its buffer holds the
// firmware's pattern with the frame's counter and the mark of the DSP and channel. The first post
// after any start, through the exported calls, already hands out a frame the DSP wrote after it.
#include <gtest/gtest.h>

#include <marvane.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clipgen.h"
#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/ShowMotor.h"
#include "picture_mark.h"
#include "runtime_fixture.h"
#include "stuck_dsp.h"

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

// What a post hands out: the mark of the DSP and channel whose picture it is, if any (a black
// area has none), and the pattern's counter (-1 when it has none).
struct Served {
  bool marked = false;
  ketrasim::PictureMark mark{};
  int32_t counter = -1;
  bool black = false;  // luma 16 throughout
};

Served ReadServed(const uint8_t* frame, uint32_t width, uint32_t height) {
  const std::vector<uint8_t> luma(frame, frame + size_t{width} * height);
  Served served;
  served.marked = ketrasim::ReadPictureMark(luma.data(), width, width, height, &served.mark);
  served.counter = vx_clip_read_counter(luma.data(), width, width, height);
  served.black = std::all_of(luma.begin(), luma.end(), [](uint8_t y) { return y == 16; });
  return served;
}

// Buffer previews started one after another through the exported calls, under PAL and NTSC, at
// each size, on a channel of either board: again on the same channel after its stop, then on the
// other board's channel. The first post after every start hands out that channel's picture of a
// frame the DSP wrote after the start: its mark (not the black of an area armed but not yet
// written) and a counter beyond the last one the channel's preview before it handed out (not
// that preview's frame). What an application has not taken when it stops is its own: it drains
// its semaphore then.
TEST_F(BufferPreview, FirstPostAfterEveryStartIsOfAFrameOfThatPreview) {
  ASSERT_EQ(Card_InitDSPs(), 2) << "the boards are up: their count";
  CShowMotor* engine = g_pDeviceManager->GetShowMotor();
  struct Input {
    const char* name;
    int device, channel;
  };
  const Input kInputs[] = {{"Hi3520", kFramedDevice, 1}, {"DM642", kPlainDevice, 2}};
  for (const Input& input : kInputs) {
    const HANDLE ch = static_cast<HANDLE>(engine->GetShowChannel(input.device, input.channel));
    ASSERT_EQ(Card_ChannelOpen(ch), ch) << input.name;
  }
  std::map<int, int32_t> lastCounter;  // per device: the last counter its preview handed out
  for (const auto& [standard, standardName, height] :
       {std::tuple{STANDARD_PAL, "PAL", 576u}, std::tuple{STANDARD_NTSC, "NTSC", 480u}}) {
    for (const Input& input : kInputs) {
      const HANDLE ch = static_cast<HANDLE>(engine->GetShowChannel(input.device, input.channel));
      ASSERT_EQ(Card_SetVideoStandard(ch, standard), 0) << input.name;
    }
    for (const auto& [mode, width] : {std::pair{3u, 176u}, std::pair{2u, 352u}, std::pair{1u, 704u}}) {
      // Twice on one board's channel, twice on the other's, and back to the first.
      for (const int at : {0, 0, 1, 1, 0}) {
        const Input& input = kInputs[at];
        SCOPED_TRACE(std::string(standardName) + ", mode " + std::to_string(mode) + ", " + input.name);
        const HANDLE ch = static_cast<HANDLE>(engine->GetShowChannel(input.device, input.channel));
        PREVIEW_BUFFER_DESC descriptor{0, 352, 288, nullptr, &ready_, 0};
        ASSERT_EQ(Card_StartVideoPreviewEx(ch, &descriptor, &ready_, mode, 25), 0);
        ASSERT_EQ(descriptor.width, width);
        ASSERT_EQ(descriptor.height, height / (704 / width));
        ASSERT_NE(descriptor.frameAddress, nullptr);
        ASSERT_TRUE(WaitPost(&ready_)) << "a post for the first frame";
        Served first = ReadServed(descriptor.frameAddress, descriptor.width, descriptor.height);
        // The DSP or the SDK may rewrite the buffer while it is read: a marked picture without
        // a counter is read once more.
        if (first.marked && first.counter < 0)
          first = ReadServed(descriptor.frameAddress, descriptor.width, descriptor.height);
        const ketrasim::PictureMark want{static_cast<uint32_t>(input.device),
                                         static_cast<uint32_t>(input.channel)};
        EXPECT_TRUE(first.marked && first.mark == want)
            << "the first post hands out the channel's picture, not "
            << (first.marked  ? "another channel's"
                : first.black ? "a black picture"
                              : "a picture without a mark");
        if (lastCounter.count(input.device)) {
          EXPECT_GT(first.counter, lastCounter[input.device])
              << "a frame written after the start, not one of the preview before it";
        }
        for (int posts = 0; posts < 3; ++posts) ASSERT_TRUE(WaitPost(&ready_));
        const Served last = ReadServed(descriptor.frameAddress, descriptor.width, descriptor.height);
        if (last.counter >= 0) lastCounter[input.device] = last.counter;
        ASSERT_EQ(Card_StopVideoPreview(ch), 0);
        while (sem_trywait(&ready_) == 0) {
        }
      }
    }
  }
  for (const Input& input : kInputs) {
    const HANDLE ch = static_cast<HANDLE>(engine->GetShowChannel(input.device, input.channel));
    EXPECT_EQ(Card_SetVideoStandard(ch, STANDARD_PAL), 0);
    EXPECT_EQ(Card_ChannelClose(ch), 0);
  }
}

// A channel's buffer preview started while its DSP takes no command: the DSP writes nothing for
// it, and nothing is posted for it while another channel of the DSP is posted frame after frame,
// though the driver still holds the notice of the last frame of the channel's preview before.
// Once the DSP takes the start, the first post is of its frame.
TEST_F(BufferPreview, NothingIsPostedBeforeTheDspWritesTheStartedPreview) {
  constexpr int kPacer = 0, kStarted = 3;
  for (const int device : {kFramedDevice, kPlainDevice}) {
    SCOPED_TRACE(device == kFramedDevice ? "Hi3520" : "DM642");
    ketrasim::DspFirmware* firmware = ketrasim::FirmwareOfNode(device);
    ASSERT_NE(firmware, nullptr);
    sem_t paced;
    sem_init(&paced, 0, 0);
    // Posts of the other channel from now on: frame periods of the DSP.
    const auto pacerPosts = [&](int posts) {
      while (sem_trywait(&paced) == 0) {
      }
      for (int i = 0; i < posts; ++i)
        if (!WaitPost(&paced)) return false;
      return true;
    };
    PreviewBufferDesc pacer{0, 176, 144, nullptr, &paced, 0};
    ASSERT_EQ(Device(device)->StartVideoPreviewEx(kPacer, &pacer, &paced, 3, 25), 0);
    ASSERT_TRUE(pacerPosts(1));

    PreviewBufferDesc descriptor{0, 176, 144, nullptr, &ready_, 0};
    ASSERT_EQ(Device(device)->StartVideoPreviewEx(kStarted, &descriptor, &ready_, 3, 25), 0);
    // Frames after the first, whose notices nobody takes.
    for (int posts = 0; posts < 4; ++posts) ASSERT_TRUE(WaitPost(&ready_));
    const int32_t before = ReadServed(descriptor.frameAddress, 176, 144).counter;
    ASSERT_EQ(Device(device)->StopVideoPreview(kStarted), 0);
    // The DSP took the stop once the channel's count of written frames stays put over frames of
    // the other channel.
    uint32_t written = firmware->Counters(kStarted).previewFrames;
    for (int tries = 0;; ++tries) {
      ASSERT_LT(tries, 20) << "the DSP writes the stopped preview on";
      ASSERT_TRUE(pacerPosts(3));
      const uint32_t now = firmware->Counters(kStarted).previewFrames;
      if (now == written) break;
      written = now;
    }
    while (sem_trywait(&ready_) == 0) {
    }
    {
      const pv::StuckDsp stuck(device);
      descriptor = {0, 176, 144, nullptr, &ready_, 0};
      ASSERT_EQ(Device(device)->StartVideoPreviewEx(kStarted, &descriptor, &ready_, 3, 25), 0);
      ASSERT_TRUE(pacerPosts(5)) << "the other channel's frames go on";
      EXPECT_EQ(firmware->Counters(kStarted).previewFrames, written)
          << "the DSP wrote nothing for the channel";
      EXPECT_NE(sem_trywait(&ready_), 0) << "a post before the DSP wrote a frame of the preview";
    }
    ASSERT_TRUE(WaitPost(&ready_)) << "a post once the DSP takes the start";
    const Served first = ReadServed(descriptor.frameAddress, 176, 144);
    const ketrasim::PictureMark want{static_cast<uint32_t>(device), kStarted};
    EXPECT_TRUE(first.marked && first.mark == want)
        << (first.black ? "a black picture" : "not the channel's mark");
    EXPECT_GT(first.counter, before);
    EXPECT_EQ(Device(device)->StopVideoPreview(kStarted), 0);
    EXPECT_EQ(Device(device)->StopVideoPreview(kPacer), 0);
    sem_destroy(&paced);
  }
}

}  // namespace
