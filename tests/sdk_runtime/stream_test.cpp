// Streams from the simulated firmware to the stream callback: a Hi3520 board ("VXAV" frames,
// global channels 0-3) and a DM642 board (start-code frames, global channels 4-7).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "vexlo/MediaFormats.h"
#include "clipgen.h"
#include "h264_check.h"
#include "runtime_fixture.h"

// The board order fixes the numbering used below: Device(0) is the Hi3520 and Device(1) the DM642.
// Global channels run on from one board to the next, so channel 1 of Device(1) is global channel
// 5.
RT_SDK_ENVIRONMENT("hi3520:0x70:1:4;dm642:0xC0:1:4", "")

namespace {

// Frame types are single bits tested with a mask, so one wait or count covers key frames and the
// other pictures together.
constexpr uint32_t kVideoMain = STREAMDATA_I | STREAMDATA_P;
constexpr uint32_t kVideoSub = STREAMDATA_SUB_I | STREAMDATA_SUB_P;
constexpr uint32_t kLoopFrames = 50;  // the firmware sends each DSP channel a loop of 50 pictures
constexpr int kWaitMs = 8000;

// The boards are brought up once for all cases, and only the recorded frames are cleared between
// them. Capture settings and the command cache carry over, and the last case relies on that: its
// expected replay includes blocks left by the first case. Adding, reordering or filtering cases
// can therefore change what it sees.
class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(g_cBoardManager.InitDSPs(), 2u);
    ASSERT_EQ(g_pDeviceManager->RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
  }
  static void TearDownTestSuite() { g_cBoardManager.DeInitDSPs(); }
  void SetUp() override { rt::FrameSink::Instance().Clear(); }

  static CDspDevice* Device(int i) { return g_pDeviceManager->GetDevice(i); }
  // Counts the matching frames recorded since the last Clear, not since this call. A test that
  // wants new frames after some event must add the number it already had, as the reset case does.
  static bool WaitVideo(uint32_t channel, uint32_t types, size_t count) {
    return rt::FrameSink::Instance().WaitFor(
        channel,
        [&](const std::vector<rt::Frame>& frames) {
          size_t n = 0;
          for (const rt::Frame& f : frames) n += (f.type & types) != 0;
          return n >= count;
        },
        kWaitMs);
  }
};

// Every picture decodes with the counter the firmware drew from the loop of DSP channel
// `dspChannel` (the clip holds a loop of 50 pictures per channel, channel c's counters 50c to
// 50c + 49): a key frame shows a multiple of 25 (a capture-on command makes the firmware jump to
// the next one), and every other picture the counter after its predecessor's in the loop.
void ExpectPattern(const std::vector<rt::DecodedPicture>& pictures, size_t atLeast, uint32_t dspChannel) {
  // Callers must ask for at least one picture, because the next check reads pictures[0].
  ASSERT_GE(pictures.size(), atLeast);
  EXPECT_TRUE(pictures[0].key) << "the stream starts with a key frame";
  const uint32_t first = dspChannel * kLoopFrames;
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_GE(pictures[i].counter, 0) << "picture " << i << " decodes with a readable counter";
    const uint32_t counter = static_cast<uint32_t>(pictures[i].counter);
    ASSERT_TRUE(counter >= first && counter < first + kLoopFrames)
        << "picture " << i << " shows " << counter << ", not of channel " << dspChannel << "'s loop";
    if (pictures[i].key) {
      // Each loop starts at a multiple of 50, so the modulus works on the absolute counter:
      // channel 1's key frames show 50 or 75.
      EXPECT_EQ(counter % 25, 0u) << i;
    } else {
      ASSERT_GT(i, 0u);
      const uint32_t previous = static_cast<uint32_t>(pictures[i - 1].counter);
      // Works on the offset within the loop so that the last picture wraps to the first. For
      // channel 1, first is 50: after 60 comes 50 + 11 % 50 = 61, and after 99 comes 50 + 50 % 50
      // = 50.
      EXPECT_EQ(counter, first + (previous - first + 1) % kLoopFrames) << i;
    }
  }
}

void ExpectHead(const rt::Frame& frame, uint32_t type) {
  EXPECT_EQ(frame.type, type);
  // The size is asserted before the magic is compared and the head copied, as both read from this
  // buffer. The copy into a local struct also avoids reading its fields through a byte pointer of
  // unknown alignment.
  ASSERT_EQ(frame.data.size(), STREAM_FILE_HEAD_LEN);
  EXPECT_EQ(std::memcmp(frame.data.data(), STREAM_FILE_HEAD_MAGIC, 5), 0);
  STREAM_FILE_HEAD head;
  std::memcpy(&head, frame.data.data(), sizeof head);
  EXPECT_EQ(head.dwHeadLen, 128u);
  EXPECT_EQ(head.wFrameRate, 25);
  EXPECT_EQ(head.stStartTime, head.stEndTime);
  EXPECT_GE(VxTimeYear(head.stStartTime), 2024u);
}

TEST_F(Streams, CaptureDeliversTheHeadThenDecodableVideoAndAudioOnEveryChannel) {
  for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(Device(0)->StartCapture(ch), 0);
  // On the DM642 only channel 0 runs, with main and sub capture together, so global channel 4
  // carries both streams in one list of frames.
  ASSERT_EQ(Device(1)->StartCapture(0), 0);
  ASSERT_EQ(Device(1)->StartSubCapture(0), 0);
  for (uint32_t global = 0; global < 5; ++global) ASSERT_TRUE(WaitVideo(global, kVideoMain, 30)) << global;
  ASSERT_TRUE(WaitVideo(4, kVideoSub, 30));
  for (int ch = 0; ch < 4; ++ch) Device(0)->StopCapture(ch);
  Device(1)->StopCapture(0);
  Device(1)->StopSubCapture(0);

  for (uint32_t global = 0; global < 5; ++global) {
    SCOPED_TRACE(global);
    const std::vector<rt::Frame> frames = rt::FrameSink::Instance().Frames(global);
    // frames[0] exists because the wait above saw at least 30 video frames on this channel.
    ExpectHead(frames[0], STREAMDATA_HEADER);
    size_t firstRecord = 1;
    // Main capture was started before sub capture, so the main head is expected first and the sub
    // head second, both ahead of any record.
    if (global == 4) {
      ExpectHead(frames[1], STREAMDATA_SUB_HEADER);
      firstRecord = 2;
    }
    // firstRecord is also the number of heads expected, 1 or 2, so this shows that no head is
    // repeated later in the stream.
    EXPECT_EQ(rt::FrameSink::Instance().Count(global, STREAMDATA_HEADER | STREAMDATA_SUB_HEADER),
              firstRecord);
    for (size_t i = firstRecord; i < frames.size(); ++i) {
      const uint32_t t = frames[i].type;
      EXPECT_TRUE(t == STREAMDATA_I || t == STREAMDATA_P || t == STREAMDATA_AUDIO || t == STREAMDATA_SUB_I ||
                  t == STREAMDATA_SUB_P || t == STREAMDATA_SUB_AUDIO)
          << std::hex << t;
    }
    EXPECT_GT(rt::FrameSink::Instance().Count(global, STREAMDATA_AUDIO), 10u);
    // The loop belongs to the DSP's own channel number, so global channel 4 is checked against
    // loop 0, counters 0 to 49.
    ExpectPattern(rt::DecodeCounters(frames, kVideoMain), 25, global < 4 ? global : global - 4);
  }
  ExpectPattern(rt::DecodeCounters(rt::FrameSink::Instance().Frames(4), kVideoSub), 25, 0);
  EXPECT_EQ(Device(0)->GetRingParser().m_dwGapCount, 0u) << "no record was lost";
  EXPECT_GE(Device(0)->GetDeliveredFrames(0), rt::FrameSink::Instance().Frames(0).size());
  EXPECT_GT(g_pDeviceManager->GetRate(0) + 1, 0u);
}

TEST_F(Streams, ASecondStartSendsNothingAndKeepsTheHead) {
  ASSERT_EQ(Device(0)->StartCapture(2), 0);
  // Discards the requests of the first start; the trace taken below then covers just the second
  // start and the two stops.
  rt::TakeTrace();
  ASSERT_EQ(Device(0)->StartCapture(2), 0);
  ASSERT_TRUE(WaitVideo(2, kVideoMain, 5));
  ASSERT_EQ(Device(0)->StopCapture(2), 0);
  EXPECT_EQ(Device(0)->StopCapture(2), 0) << "a stopped channel stops without a request";
  const auto captures = rt::Only(rt::TakeTrace(), {IOCTL_SET_CH_CAPTURE});
  // The single request must be the first stop's: the second start and the second stop send none.
  // Its block is the channel followed by 0 for off.
  ASSERT_EQ(captures.size(), 1u);
  const uint32_t off[2] = {2, 0};
  EXPECT_EQ(std::memcmp(captures[0].input.data(), off, sizeof off), 0);
  EXPECT_EQ(rt::FrameSink::Instance().Count(2, STREAMDATA_HEADER), 1u);
  // The last capture block kept for a replay is the "off" block.
  const std::vector<uint8_t> cached = Device(0)->GetCommandCache()->StoredBlock(IOCTL_SET_CH_CAPTURE, 2);
  ASSERT_EQ(cached.size(), sizeof off);
  EXPECT_EQ(std::memcmp(cached.data(), off, sizeof off), 0);
}

TEST_F(Streams, MotionMapsReachTheUserOnlyWhileDetectionIsOnAndMergedMapsFollowKeyFrames) {
  // Channel 1: motion detection; channel 3: intelligent search alone.
  ASSERT_EQ(Device(0)->StartMotionDetection(1), 0);
  ASSERT_EQ(Device(0)->StartIntelligentSearch(3), 0);
  ASSERT_EQ(Device(0)->StartCapture(1), 0);
  ASSERT_EQ(Device(0)->StartCapture(3), 0);
  ASSERT_TRUE(rt::FrameSink::Instance().WaitFor(
      3,
      [](const std::vector<rt::Frame>& f) {
        for (const rt::Frame& x : f)
          if (x.type == STREAMDATA_MOTION_MAP) return true;
        return false;
      },
      kWaitMs));
  ASSERT_TRUE(rt::FrameSink::Instance().WaitFor(
      1,
      [](const std::vector<rt::Frame>& f) {
        for (const rt::Frame& x : f)
          if (x.type == STREAMDATA_MOTION) return true;
        return false;
      },
      kWaitMs));
  Device(0)->StopCapture(1);
  Device(0)->StopCapture(3);
  Device(0)->StopMotionDetection(1);
  Device(0)->StopIntelligentSearch(3);

  EXPECT_EQ(rt::FrameSink::Instance().Count(3, STREAMDATA_MOTION), 0u) << "detection is off on channel 3";
  EXPECT_EQ(rt::FrameSink::Instance().Count(1, STREAMDATA_MOTION_MAP), 0u) << "search is off on channel 1";
  const std::vector<rt::Frame> frames = rt::FrameSink::Instance().Frames(3);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type != STREAMDATA_MOTION_MAP) continue;
    ASSERT_GT(i, 0u);
    // The sink keeps each channel's frames in delivery order, so the entry before a map is the
    // frame handed out just before it.
    EXPECT_EQ(frames[i - 1].type, static_cast<uint32_t>(STREAMDATA_I)) << "right after a main key frame";
    // Hi3520 motion frames: "VXAV" head, a 22 x 18 map, trailer; the moving column reads 64.
    ASSERT_EQ(frames[i].data.size(), 24u + 396u + 8u);
    EXPECT_EQ(std::memcmp(frames[i].data.data(), VXSTD_MAGIC, 4), 0);
    int raised = 0;
    for (size_t b = 24; b < 24 + 396; ++b) raised += frames[i].data[b] == 64;
    // A column crosses all 18 rows of the map, so at least 18 cells must read 64.
    EXPECT_GE(raised, 18);
  }
}

// Atomic because the callback may run on another thread while the test polls. The length is stored
// before the count goes up, so a test that sees a picture counted also finds its length.
std::atomic<int> g_images{0};
std::atomic<uint32_t> g_imageLength{0};
int ImageCallback(UINT channel, UINT length, void*) {
  if (channel == 4) {
    g_imageLength = length;
    ++g_images;
  }
  return 0;
}

TEST_F(Streams, ImageStreamPicturesAndRawPicturesReachTheCaller) {
  ASSERT_EQ(g_pDeviceManager->RegisterImageStreamCallback(&ImageCallback, nullptr), 0);
  // CIF pictures of DSP channel 0 of the DM642 (global channel 4), planar 4:2:0.
  constexpr uint32_t kWidth = 352, kHeight = 288, kSize = kWidth * kHeight * 3 / 2;
  std::vector<uint8_t> pictures(kSize, 0);
  // Goes in as the room in `pictures`, here 352 x 288 x 3 / 2 = 152064 bytes; the same call with a
  // size of 0 is refused further down.
  uint32_t size = kSize;
  ASSERT_EQ(Device(1)->SetImageStream(0, 1, 10, 2, kWidth, kHeight, pictures.data(), &size), 0);
  // Polls for three pictures, for about 4 s at most (400 x 10 ms).
  for (int i = 0; i < 400 && g_images < 3; ++i) usleep(10000);
  // The stream is switched off before the counter is read out of `pictures`.
  ASSERT_EQ(Device(1)->SetImageStream(0, 0, 0, 0, 0, 0, nullptr, nullptr), 0);
  EXPECT_GE(g_images.load(), 3) << "the image callback ran";
  EXPECT_EQ(g_imageLength.load(), kSize);
  EXPECT_GE(vx_clip_read_counter(pictures.data(), kWidth, kWidth, kHeight), 0)
      << "the firmware's pattern arrived";
  size = 0;
  EXPECT_EQ(Device(1)->SetImageStream(0, 1, 10, 2, kWidth, kHeight, pictures.data(), &size), -1) << "no room";

  // One raw full-size picture.
  std::vector<uint8_t> raw(1024 * 1024, 0);
  uint32_t flag = 7;
  // The size is both input and output, so the room is set again before every attempt; otherwise a
  // retry would start from whatever the last attempt left there.
  const auto rawPicture = [&](uint32_t room, uint32_t* size) {
    return rt::FetchPicture([&] {
      *size = room;
      return Device(1)->GetOriginalImage(0, raw.data(), size, &flag, 80);
    });
  };
  uint32_t rawSize = 0;
  ASSERT_EQ(rawPicture(static_cast<uint32_t>(raw.size()), &rawSize), 0);
  // A full 704 x 576 picture takes 608256 bytes, which fits the 1 MiB buffer, so this size is not
  // cut short.
  EXPECT_EQ(rawSize, 704u * 576u * 3 / 2);
  uint32_t tooSmall = 0;
  // A buffer that is too small is no error: the call still returns 0 and the size stays at the
  // room given.
  EXPECT_EQ(rawPicture(1000, &tooSmall), 0);
  EXPECT_EQ(tooSmall, 1000u) << "never more than the caller's buffer holds";
}

TEST_F(Streams, ResetDspRestartsReplaysAndStreamsAgain) {
  ASSERT_EQ(Device(1)->StartCapture(1), 0);
  ASSERT_TRUE(WaitVideo(5, kVideoMain, 5));
  // With the watchdog flag cleared nothing is restarted.
  Device(1)->SetDebugFlag(0x100);
  rt::TakeTrace();
  EXPECT_EQ(g_cBoardManager.RestartDSP(1), 0);
  EXPECT_TRUE(rt::Only(rt::TakeTrace(), {IOCTL_RESET_DSP}).empty());
  Device(1)->SetDebugFlag(0x101);

  EXPECT_EQ(g_cBoardManager.RestartDSP(2), 0) << "no such DSP";
  // A restart whose DMA set-up is refused reports the failure.
  rt::FailRequest(1, IOCTL_SET_DMA_VADDR);
  EXPECT_EQ(g_cBoardManager.RestartDSP(1), -1);
  rt::ClearFailures();
  // Drops the requests of the refused restart, so the step list below comes from the successful
  // one alone.
  rt::TakeTrace();
  // Marks where the old stream ends; it counts every frame on the channel, the head and audio
  // included.
  const size_t before = rt::FrameSink::Instance().Frames(5).size();
  ASSERT_EQ(g_cBoardManager.RestartDSP(1), 1);
  const auto trace = rt::TakeTrace();
  const auto restart = rt::Only(trace, {IOCTL_RESET_DSP, IOCTL_INT_TO_DSP, IOCTL_SET_DMA_VADDR,
                                        IOCTL_SET_DMA_OADDR, IOCTL_SET_NOSIGNAL_PIC, IOCTL_SET_DSP_PARAM});
  std::vector<uint32_t> steps;
  for (const rt::TracedRequest& r : restart) {
    EXPECT_EQ(r.node, 1);
    steps.push_back(r.nr);
  }
  EXPECT_EQ(steps, (std::vector<uint32_t>{IOCTL_RESET_DSP, IOCTL_INT_TO_DSP, IOCTL_SET_DMA_VADDR,
                                          IOCTL_SET_DMA_OADDR, IOCTL_SET_NOSIGNAL_PIC, IOCTL_SET_DSP_PARAM}));
  // The replay: the standard of every channel first, then the capture blocks by channel word,
  // each four times; channel 0's main and sub capture were switched off by the first case.
  const auto replay = rt::Only(trace, {IOCTL_SET_CH_VTYPE, IOCTL_SET_CH_CAPTURE});
  ASSERT_EQ(replay.size(), 4u * 4 + 3u * 4);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(replay[i].nr, static_cast<uint32_t>(IOCTL_SET_CH_VTYPE)) << i;
    // The first input byte is the channel, and i / 4 gives each of the four channels four requests
    // in a row: 0 to 3 for channel 0, 4 to 7 for channel 1.
    EXPECT_EQ(replay[i].input[0], i / 4) << i;
  }
  // Pairs of channel word and on/off, in replay order: channel 0's main capture off, channel 1's
  // on as started above, and word 16, channel 0's sub capture, off. Requests 16 to 19 match the
  // first row, 20 to 23 the second and 24 to 27 the third.
  const uint32_t captures[3][2] = {{0, 0}, {1, 1}, {16, 0}};
  for (size_t i = 16; i < replay.size(); ++i) {
    ASSERT_EQ(replay[i].input.size(), 8u);
    EXPECT_EQ(std::memcmp(replay[i].input.data(), captures[(i - 16) / 4], 8), 0) << i;
  }

  // `before` includes frames that are not video, so this waits for at least 30 new pictures. With
  // 100 old frames, 80 of them video, it waits for 130 video frames, 50 of them new.
  ASSERT_TRUE(WaitVideo(5, kVideoMain, before + 30)) << "frames flow again";
  Device(1)->StopCapture(1);
  // The restarted DSP's stream begins with a key frame and decodes on from there.
  std::vector<rt::Frame> frames = rt::FrameSink::Instance().Frames(5);
  frames.erase(frames.begin(), frames.begin() + static_cast<long>(before));
  auto key =
      std::find_if(frames.begin(), frames.end(), [](const rt::Frame& f) { return f.type == STREAMDATA_I; });
  ASSERT_NE(key, frames.end());
  // ExpectPattern wants a key frame first, so whatever was recorded between the mark and that key
  // frame is dropped.
  frames.erase(frames.begin(), key);
  ExpectPattern(rt::DecodeCounters(frames, kVideoMain), 25, 1);
  // The sink was not cleared during the case, so the one head counted is the one from
  // StartCapture.
  EXPECT_EQ(rt::FrameSink::Instance().Count(5, STREAMDATA_HEADER), 1u) << "a restart starts no new stream";
}

}  // namespace
