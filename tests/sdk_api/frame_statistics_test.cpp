// Card_GetFramesStatistics against the simulated boards (the default machine): the counts the
// DSP reports match what the stream callback received.
#include <gtest/gtest.h>

#include <marvane.h>

#include "api_probe.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("", "")

namespace {

uint32_t Received(HANDLE ch, uint32_t types) {
  return static_cast<uint32_t>(rt::FrameSink::Instance().Count(ch, types));
}
constexpr uint32_t kVideo = STREAMDATA_I | STREAMDATA_P;

class FrameStatistics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Card_InitDSPs(), 2);
    for (UINT ch = 0; ch < 16; ++ch) ASSERT_EQ(Card_ChannelOpen(ch), static_cast<HANDLE>(ch));
    ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
  }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }

  // Counts of the channel once the DSP's report has caught up with what the callback received
  // (the report answers the query the call before sent); the last one read when it never does.
  static FRAMES_STATISTICS Settled(HANDLE ch) {
    FRAMES_STATISTICS stats{};
    api::WaitUntil([&] {
      return Card_GetFramesStatistics(ch, &stats) == 0 && stats.VideoFrames == Received(ch, kVideo) &&
             stats.AudioFrames == Received(ch, STREAMDATA_AUDIO);
    });
    return stats;
  }
};

// Frames the callback may lag behind the DSP's count, or the count behind the callback: the
// count is the DSP's last report (sent with every heartbeat, 250 ms), the frames are read from
// the ring a moment after they were written. Two seconds' frames, for a loaded machine; a
// count that was never reported (0 against 75) is still far outside.
constexpr uint32_t kInFlight = 50;

uint32_t Apart(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// A DM642 channel and a Hi3520 channel: with 75 video and 75 audio frames received, the first
// call already reports about as many; once capture stopped and the frames in flight have
// arrived, the counts equal what arrived.
TEST_F(FrameStatistics, CountsMatchWhatTheStreamCallbackReceived) {
  for (HANDLE ch : {1u, 9u}) {
    SCOPED_TRACE(ch);
    ASSERT_EQ(Card_StartVideoCapture(ch), 0);
    ASSERT_TRUE(api::WaitUntil([&] { return Received(ch, kVideo) >= 75 && Received(ch, STREAMDATA_AUDIO) >= 75; }));
    FRAMES_STATISTICS first{};
    ASSERT_EQ(Card_GetFramesStatistics(ch, &first), 0);
    EXPECT_LE(Apart(first.VideoFrames, Received(ch, kVideo)), kInFlight) << first.VideoFrames;
    EXPECT_LE(Apart(first.AudioFrames, Received(ch, STREAMDATA_AUDIO)), kInFlight) << first.AudioFrames;
    ASSERT_EQ(Card_StopVideoCapture(ch), 0);
    const FRAMES_STATISTICS stats = Settled(ch);
    EXPECT_EQ(stats.VideoFrames, Received(ch, kVideo));
    EXPECT_EQ(stats.AudioFrames, Received(ch, STREAMDATA_AUDIO));
    EXPECT_GE(stats.VideoFrames, 75u);
    EXPECT_EQ(stats.FramesLost, 0u);
  }
}

}  // namespace
