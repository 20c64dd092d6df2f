// Frames the SDK loses are counted where the application reads its losses: a stream callback
// that blocks for a while lets the board write its ring over records not read yet. Each video
// frame of the simulated firmware carries its stream's frame number (frame_mark.h): the numbers
// missing from what the callback received are the frames lost, which Card_GetFramesStatistics must
// report, and its VideoFrames must count only the frames handed over. Four video-only streams of
// full-size pictures per DSP, so that every lost record is a marked frame and the ring overruns
// within 2 s on the DM642 and within 6 s on the Hi3520 (whose ring holds more than 2 s: nothing
// lost, nothing reported). A DM642 board (node 0, channels 0-3) and a Hi3520 board (node 1,
// channels 4-7).
#include <gtest/gtest.h>
#include <marvane.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_probe.h"
#include "frame_mark.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:1:4;hi3520:0x70:1:4", "")

namespace {

using std::chrono::milliseconds;

constexpr uint32_t kVideo = STREAMDATA_I | STREAMDATA_P;

// What the callback received per channel: the frame numbers of the marks, in arrival order.
struct Received {
  std::mutex lock;
  std::map<HANDLE, std::vector<uint32_t>> numbers;
  std::map<HANDLE, uint32_t> videoFrames;
  std::atomic<int> blockMs{0};  // the next callback blocks this long
  std::atomic<bool> blocked{false};
};
Received g_received;

int Callback(UINT channel, BYTE* data, UINT type, UINT length, void*) {
  if ((type & kVideo) != 0) {
    const std::vector<ketrasim::FrameMark> marks = ketrasim::FindMarks(data, length);
    std::lock_guard<std::mutex> l(g_received.lock);
    ++g_received.videoFrames[channel];
    for (const ketrasim::FrameMark& m : marks) g_received.numbers[channel].push_back(m.number);
  }
  if (const int ms = g_received.blockMs.exchange(0)) {
    std::this_thread::sleep_for(milliseconds(ms));
    g_received.blocked = true;
  }
  return 0;
}

uint32_t VideoReceived(HANDLE ch) {
  std::lock_guard<std::mutex> l(g_received.lock);
  return g_received.videoFrames[ch];
}

// Frame numbers missing between the first and the last received; each number arrives once, in
// order.
uint32_t Missing(HANDLE ch) {
  std::vector<uint32_t> n;
  {
    std::lock_guard<std::mutex> l(g_received.lock);
    n = g_received.numbers[ch];
  }
  EXPECT_GE(n.size(), 2u);
  if (n.size() < 2) return 0;
  uint32_t missing = 0;
  for (size_t i = 1; i < n.size(); ++i) {
    EXPECT_GT(n[i], n[i - 1]) << "channel " << ch << ": frame " << n[i] << " after frame " << n[i - 1];
    if (n[i] > n[i - 1]) missing += n[i] - n[i - 1] - 1;
  }
  return missing;
}

struct Case {
  const char* name;
  std::vector<HANDLE> channels;
  int blockMs;  // how long the callback blocks once the stream runs
};

class FramesLost : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { Card_DeInitDSPs(); }
};

TEST_P(FramesLost, TheFramesMissingFromTheCallbackAreTheFramesReportedLost) {
  const Case& c = GetParam();
  ASSERT_EQ(Card_InitDSPs(), 2);
  ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&Callback, nullptr), 0);
  for (HANDLE ch : c.channels) {
    ASSERT_EQ(Card_ChannelOpen(ch), ch);
    ASSERT_EQ(Card_SetStreamType(ch, 1), 0);
    ASSERT_EQ(Card_SetEncoderPictureFormat(ch, 7), 0);
    ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  }
  for (HANDLE ch : c.channels) ASSERT_TRUE(api::WaitUntil([&] { return VideoReceived(ch) >= 50; }));

  g_received.blocked = false;
  g_received.blockMs = c.blockMs;
  ASSERT_TRUE(api::WaitUntil([&] { return g_received.blocked.load(); }));
  // Some more frames, then the end of the stream; the counts settle once the DSP has reported
  // its last frames and the callback has received them.
  for (HANDLE ch : c.channels) {
    const uint32_t now = VideoReceived(ch);
    ASSERT_TRUE(api::WaitUntil([&] { return VideoReceived(ch) >= now + 25; }));
  }
  for (HANDLE ch : c.channels) ASSERT_EQ(Card_StopVideoCapture(ch), 0);
  for (HANDLE ch : c.channels) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    FRAMES_STATISTICS stats{};
    const uint32_t missing = Missing(ch);
    const bool settled = api::WaitUntil([&] {
      return Card_GetFramesStatistics(ch, &stats) == 0 && stats.VideoFrames == VideoReceived(ch) &&
             stats.FramesLost == missing;
    });
    printf("%s channel %u: %u frames received, %u missing by their marks; reported %u video frames, %u lost\n",
           c.name, ch, VideoReceived(ch), missing, stats.VideoFrames, stats.FramesLost);
    EXPECT_TRUE(settled);
    EXPECT_EQ(stats.VideoFrames, VideoReceived(ch)) << "video frames handed over";
    EXPECT_EQ(stats.FramesLost, missing) << "frames lost";
  }
}

const Case kCases[] = {
    {"DM642Blocked2s", {0, 1, 2, 3}, 2000},
    {"DM642Blocked6s", {0, 1, 2, 3}, 6000},
    {"Hi3520Blocked2s", {4, 5, 6, 7}, 2000},
    {"Hi3520Blocked6s", {4, 5, 6, 7}, 6000},
};

INSTANTIATE_TEST_SUITE_P(Cases, FramesLost, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
