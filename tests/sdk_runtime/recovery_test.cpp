// A DSP that goes silent for longer than the watchdog waits, on a bus of a DM642 board (node 0,
// channels 0-3) and a Hi3520 board (node 1, channels 4-7). The fault is switched through the
// simulation's fault FIFO; the suite counts the SDK's requests per node (the heartbeat watch asks
// for the DSP's debug text once a second, a restart polls its state), so that each step waits on
// what the SDK did rather than on the clock.
//
// First case: silent through a failed watchdog restart, the DSP is restarted later by the
// watchdog on its own: both capturing channels stream again without a Card_ResetDSP,
// Card_GetVideoSignal reports no video while the DSP is silent and video once it answers again,
// and a buffer preview whose stop the silent DSP refused comes back with the restart. Then a
// table of what may happen once a restart has failed, or while one waits for the DSP.
#include <gtest/gtest.h>
#include <marvane.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fault_fifo.h"
#include "ketra_ioctl.h"
#include "marvane/ApiMonitor.h"
#include "marvane/CommandCache.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:1:4;hi3520:0x70:1:4", "")

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

size_t Video(HANDLE ch) { return rt::FrameSink::Instance().Count(ch, STREAMDATA_I | STREAMDATA_P); }

// Posts of a buffer preview's semaphore within `limit`, up to `enough`.
int Posts(sem_t* ready, int enough, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int posts = 0;
  while (posts < enough && Clock::now() < deadline) {
    if (sem_trywait(ready) == 0)
      ++posts;
    else
      std::this_thread::sleep_for(milliseconds(10));
  }
  return posts;
}

void Drain(sem_t* ready) {
  while (sem_trywait(ready) == 0) {
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Frames that count as a stream again: a few seconds' worth at 25 frames a second.
constexpr size_t kStreaming = 50;

// The SDK's requests per node, counted as the driver answers them.
struct NodeCounts {
  std::atomic<uint32_t> watchPasses{0};  // IOCTL_GET_DSP_DEBUG: one per second of the heartbeat watch
  std::atomic<uint32_t> statePolls{0};   // IOCTL_GET_DSP_STATE: a restart waiting for the DSP
  std::atomic<uint32_t> resets{0};       // IOCTL_RESET_DSP: a restart begins
  std::atomic<uint32_t> captures{0};     // IOCTL_SET_CH_CAPTURE: a capture switch, or its replay
  std::atomic<uint32_t> passesAtPoll{0};  // watch passes at the last state poll
  // Watch passes since the last restart polled the DSP's state: the watch's silent seconds while
  // a failed restart is due again.
  uint32_t PassesSinceRestart() const { return watchPasses - passesAtPoll; }
};
NodeCounts g_counts[2];

void CountRequest(const rt::TracedRequest& request) {
  if (request.node < 0 || request.node > 1) return;
  NodeCounts& counts = g_counts[request.node];
  switch (request.nr) {
    case IOCTL_GET_DSP_DEBUG:
      ++counts.watchPasses;
      break;
    case IOCTL_GET_DSP_STATE:
      ++counts.statePolls;
      counts.passesAtPoll = counts.watchPasses.load();
      break;
    case IOCTL_RESET_DSP:
      ++counts.resets;
      break;
    case IOCTL_SET_CH_CAPTURE:
      ++counts.captures;
      break;
    default:
      break;
  }
}

// The monitoring tool's debug request `word`, as the SDK's debug thread answers it: the reply
// length.
uint32_t DebugRequest(uint32_t word) {
  DebugInfo info{};
  memcpy(info.pcInBuf, &word, sizeof word);
  info.dwInLen = sizeof word;
  info.dwOutLen = sizeof info.pcOutBuf;
  db_sdkcallback(&info);
  return info.dwRetNum;
}

// One bring-up of both boards per case, with the fault FIFO the bus reads for the whole process;
// log lines are counted from the case's bring-up on.
class Recovery : public ::testing::Test {
 protected:
  static const FaultFifo& Faults() {
    static const FaultFifo fifo;
    return fifo;
  }
  static void SetUpTestSuite() {
    // Read when the bus starts, at the first bring-up of the process.
    if (!Faults().path.empty()) setenv("KETRASIM_FAULTS_FIFO", Faults().path.c_str(), 1);
  }

  void SetUp() override {
    ASSERT_FALSE(Faults().path.empty());
    rt::AfterEachRequest(&CountRequest);
    ASSERT_EQ(Card_InitDSPs(), 2);
    m_initialised = true;
    m_logAtStart = rt::ReadSdkLog();
    ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
  }
  void TearDown() override {
    Faults().Write("");
    if (m_initialised) Card_DeInitDSPs();
    rt::AfterEachRequest(nullptr);
  }

  // Times `what` was logged since the case's bring-up.
  size_t Logged(const std::string& what) const {
    return Count(rt::ReadSdkLog(), what) - Count(m_logAtStart, what);
  }
  bool WaitForLog(const std::string& what, size_t times, Clock::duration limit) const {
    return WaitUntil([&] { return Logged(what) >= times; }, limit);
  }
  void DeInit() {
    m_initialised = false;
    ASSERT_EQ(Card_DeInitDSPs(), 0);
  }

 private:
  bool m_initialised = false;
  std::string m_logAtStart;
};

// Silent for 18 s: the watchdog's first restart comes while the DSP still does not answer and
// fails; the DSP answers again after the clear, and a later attempt of the watchdog restarts
// it and replays both captures.
TEST_F(Recovery, ADspSilentThroughAFailedRestartStreamsAgainAndReportsNoVideoMeanwhile) {
  constexpr HANDLE kChannels[] = {0, 2};
  for (HANDLE ch : kChannels) ASSERT_EQ(Card_ChannelOpen(ch), ch);
  for (HANDLE ch : kChannels) ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  for (HANDLE ch : kChannels) {
    ASSERT_TRUE(WaitUntil([&] { return Video(ch) >= kStreaming; }, seconds(10))) << "channel " << ch;
    EXPECT_EQ(Card_GetVideoSignal(ch), 0) << "video on channel " << ch << " before the fault";
  }
  sem_t ready;
  sem_init(&ready, 0, 0);
  PREVIEW_BUFFER_DESC preview{0, 176, 144, nullptr, &ready, 0};
  ASSERT_EQ(Card_StartVideoPreviewEx(0, &preview, &ready, 3, 25), 0);
  ASSERT_EQ(Posts(&ready, 10, seconds(5)), 10);

  ASSERT_TRUE(Faults().Write("0:silent"));
  const auto silentFrom = Clock::now();
  // The watchdog acts some 3 to 13 s into the silence (as far as its count had got); from then
  // on the channels report no video.
  std::this_thread::sleep_until(silentFrom + milliseconds(17500));
  int lateSignal[2];
  for (int i = 0; i < 2; ++i) lateSignal[i] = Card_GetVideoSignal(kChannels[i]);
  // A stop that the silent DSP cannot take is refused and leaves the preview on.
  const int stopped = Card_StopVideoPreview(0);
  std::this_thread::sleep_until(silentFrom + seconds(18));
  ASSERT_TRUE(Faults().Write(""));
  const auto clearedAt = Clock::now();
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(lateSignal[i], 0) << "channel " << kChannels[i] << " late in the silence";
  EXPECT_GE(Logged("device0 CheckWatchDog!"), 1u) << "the watchdog acted during the silence";
  EXPECT_EQ(stopped, static_cast<int>(CARD_ERR_PREVIEW)) << "the silent DSP took the preview's stop";

  size_t atClear[2];
  for (int i = 0; i < 2; ++i) atClear[i] = Video(kChannels[i]);
  for (int i = 0; i < 2; ++i) {
    const HANDLE ch = kChannels[i];
    const auto left = clearedAt + seconds(35) - Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return Video(ch) >= atClear[i] + kStreaming; }, left))
        << "channel " << ch << ": " << Video(ch) - atClear[i] << " frames in the 35 s after the clear";
  }
  for (HANDLE ch : kChannels) {
    EXPECT_TRUE(WaitUntil([&] { return Card_GetVideoSignal(ch) == 0; }, seconds(5)))
        << "channel " << ch << " reports video again once the DSP answers: " << Card_GetVideoSignal(ch);
  }
  // The restart's replay brings the preview, still on after its refused stop, back by itself; a
  // start then returns 0 at once and the frames come.
  Drain(&ready);
  EXPECT_EQ(Posts(&ready, 10, seconds(10)), 10) << "the preview shows again after the restart";
  EXPECT_EQ(Card_StartVideoPreviewEx(0, &preview, &ready, 3, 25), 0);
  EXPECT_EQ(Posts(&ready, 10, seconds(10)), 10) << "a preview started after the restart shows";
  EXPECT_EQ(Card_StopVideoPreview(0), 0);
  sem_destroy(&ready);
  // Every attempt is logged, and so is its result.
  const std::string log = rt::ReadSdkLog();
  EXPECT_GE(Logged("device0 CheckWatchDog!"), 2u) << log;
  EXPECT_GE(Logged("device0: restart failed"), 1u) << log;
  EXPECT_EQ(Logged("device0: restart done"), 1u) << log;
}

// ---- After a failed restart, and during an attempt: one case per row -------------------------

// A setting of the monitoring tool: device index 0-31, bits 0-15 of CARDDBG_SET_DEVICE_FLAG.
constexpr uint32_t DeviceFlag(int device, uint32_t setting) {
  return CARDDBG_SET_DEVICE_FLAG << 24 | static_cast<uint32_t>(device) << 16 | setting;
}
constexpr uint32_t kWatchdogOff = 0x0100;
constexpr uint32_t kWatchdogOn = 0x0101;

class Silence;

struct Case {
  const char* name;
  int node;  // also the device index; its first channel is 4 x node
  // What follows once the DSP went silent, with the channel's capture running.
  void (Silence::*then)();
};

class Silence : public Recovery, public ::testing::WithParamInterface<Case> {
 public:
  // The monitoring tool turns the device's watchdog flag off after the failed restart, then the
  // DSP answers again.
  void WatchdogOffThenAnswer() {
    size_t attempts = 0;
    ASSERT_NO_FATAL_FAILURE(FailedRestart(&attempts));
    EXPECT_EQ(DebugRequest(DeviceFlag(Node(), kWatchdogOff)), 0u) << "a setting applied replies nothing";
    ASSERT_TRUE(Faults().Write(""));
    EXPECT_TRUE(WaitUntil([&] { return Card_GetVideoSignal(Channel()) == 0; }, seconds(20)))
        << "the channel reports what the DSP answers: " << Card_GetVideoSignal(Channel());
    // Past the pass at which the retry was due.
    ASSERT_TRUE(WaitForPasses(16, seconds(30)));
    EXPECT_EQ(Logged(Device() + " CheckWatchDog!"), attempts) << "no restart with the watchdog off";
    EXPECT_EQ(Card_GetVideoSignal(Channel()), 0);
  }

  // As above, and the flag is turned on again: the DSP answers, but what its failed restart
  // started has not been set up (no DMA set-up, no settings, and the driver never saw it report
  // its start), so it streams nothing until the watchdog's retry restarts it; then it streams.
  void WatchdogOnAgainAfterTheAnswer() {
    size_t attempts = 0;
    ASSERT_NO_FATAL_FAILURE(FailedRestart(&attempts));
    EXPECT_EQ(DebugRequest(DeviceFlag(Node(), kWatchdogOff)), 0u);
    ASSERT_TRUE(Faults().Write(""));
    EXPECT_TRUE(WaitUntil([&] { return Card_GetVideoSignal(Channel()) == 0; }, seconds(20)));
    const size_t atAnswer = Video(Channel());
    std::this_thread::sleep_for(seconds(3));
    printf("frames in the 3 s after the DSP answered with the watchdog off: %zu\n", Video(Channel()) - atAnswer);
    EXPECT_EQ(DebugRequest(DeviceFlag(Node(), kWatchdogOn)), 0u);
    EXPECT_TRUE(WaitForLog(Device() + ": restart done", 1, seconds(30))) << rt::ReadSdkLog();
    EXPECT_EQ(Logged(Device() + " CheckWatchDog!"), attempts + 1);
    const size_t atRestart = Video(Channel());
    EXPECT_TRUE(WaitUntil([&] { return Video(Channel()) >= atRestart + kStreaming; }, seconds(15)));
    EXPECT_TRUE(WaitUntil([&] { return Card_GetVideoSignal(Channel()) == 0; }, seconds(10)));
  }

  // The DSP answers again after the failed restart; late in the count towards the watchdog's
  // retry Card_ResetDSP restarts it, and its heartbeat moves only five seconds after that.
  void ResetDspWhileARetryIsDue() {
    size_t attempts = 0;
    ASSERT_NO_FATAL_FAILURE(FailedRestart(&attempts));
    ASSERT_TRUE(Faults().Write(""));
    ASSERT_TRUE(WaitForPasses(10, seconds(20)));
    ASSERT_TRUE(Faults().Write(std::to_string(Node()) + ":hbstop=0"));  // stopped from the next start on
    const uint32_t capturesBefore = Counts().captures;
    const size_t doneBefore = Logged(Device() + ": restart done");
    ASSERT_EQ(Card_ResetDSP(Node()), 1);
    const size_t afterReset = Logged(Device() + " CheckWatchDog!");
    EXPECT_EQ(afterReset, attempts + 1);
    ASSERT_TRUE(WaitForPasses(5, seconds(15)));
    ASSERT_TRUE(Faults().Write(""));
    EXPECT_TRUE(WaitUntil([&] { return Card_GetVideoSignal(Channel()) == 0; }, seconds(20)))
        << "video once the heartbeat moves: " << Card_GetVideoSignal(Channel());
    ASSERT_TRUE(WaitForPasses(14, seconds(20)));
    EXPECT_EQ(Logged(Device() + " CheckWatchDog!"), afterReset) << "no second restart";
    EXPECT_EQ(Logged(Device() + ": restart done"), doneBefore + 1);
    EXPECT_EQ(Counts().captures - capturesBefore, static_cast<uint32_t>(CCommandCache::kReplaySends))
        << "the capture was replayed once";
  }

  // The DSP answers again for two seconds after the failed restart, is silent again until late in
  // the count towards the retry, then answers for good: no video all along, and the retry
  // restarts it.
  void SilentAgainAfterAClear() {
    size_t attempts = 0;
    ASSERT_NO_FATAL_FAILURE(FailedRestart(&attempts));
    ASSERT_TRUE(Faults().Write(""));
    ASSERT_TRUE(WaitForPasses(2, seconds(10)));
    ASSERT_TRUE(Faults().Write(Silent()));
    while (Counts().PassesSinceRestart() < 9) {
      EXPECT_NE(Card_GetVideoSignal(Channel()), 0) << "at watch pass " << Counts().PassesSinceRestart();
      std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(Faults().Write(""));
    const size_t atClear = Video(Channel());
    EXPECT_TRUE(WaitForLog(Device() + ": restart done", 1, seconds(20)));
    EXPECT_TRUE(WaitUntil([&] { return Video(Channel()) >= atClear + kStreaming; }, seconds(15)));
    EXPECT_TRUE(WaitUntil([&] { return Card_GetVideoSignal(Channel()) == 0; }, seconds(10)));
    EXPECT_EQ(Logged(Device() + " CheckWatchDog!"), attempts + 1);
  }

  // Card_DeInitDSPs while the watchdog's attempt polls the silent DSP's state, up to 2,000 times
  // 10 ms on this chip: the attempt ends with the device.
  void DeInitDuringTheAttempt() {
    ASSERT_TRUE(WaitUntil([&] { return Counts().resets > m_resetsBefore; }, seconds(30)));
    const uint32_t pollsBefore = Counts().statePolls;
    ASSERT_TRUE(WaitUntil([&] { return Counts().statePolls >= pollsBefore + 100; }, seconds(10)));
    const auto from = Clock::now();
    DeInit();
    const double took = std::chrono::duration<double>(Clock::now() - from).count();
    const uint32_t polls = Counts().statePolls - pollsBefore;
    printf("Card_DeInitDSPs during the attempt: %.3f s, %u state polls after the first 100\n", took, polls);
    EXPECT_EQ(Logged(Device() + ": restart given up, the device stops"), 1u) << rt::ReadSdkLog();
    EXPECT_LT(polls, static_cast<uint32_t>(StartPollLimit(6)) - 100) << "the attempt ended with the device";
    EXPECT_EQ(Logged(Device() + ": restart failed"), 0u);
  }

 protected:
  int Node() const { return GetParam().node; }
  std::string Device() const { return "device" + std::to_string(Node()); }
  HANDLE Channel() const { return static_cast<HANDLE>(4 * Node()); }
  NodeCounts& Counts() const { return g_counts[Node()]; }
  std::string Silent() const { return std::to_string(Node()) + ":silent"; }
  bool WaitForPasses(uint32_t passes, Clock::duration limit) const {
    return WaitUntil([&] { return Counts().PassesSinceRestart() >= passes; }, limit);
  }
  // Waits for the watchdog's attempt some 13 s into the silence to fail: a retry is due 13 watch
  // passes after it, whatever the heartbeat does. `attempts`: the attempts logged so far.
  void FailedRestart(size_t* attempts) {
    ASSERT_TRUE(WaitForLog(Device() + ": restart failed", 1, seconds(40)));
    EXPECT_NE(Card_GetVideoSignal(Channel()), 0) << "no video after the failed restart";
    *attempts = Logged(Device() + " CheckWatchDog!");
  }

  uint32_t m_resetsBefore = 0;
};

const Case kCases[] = {
    {"WatchdogOffThenAnswer", 0, &Silence::WatchdogOffThenAnswer},
    {"WatchdogOnAgainAfterTheAnswer", 0, &Silence::WatchdogOnAgainAfterTheAnswer},
    {"ResetDspWhileARetryIsDue", 0, &Silence::ResetDspWhileARetryIsDue},
    {"SilentAgainAfterAClear", 0, &Silence::SilentAgainAfterAClear},
    {"DeInitDuringTheAttempt", 1, &Silence::DeInitDuringTheAttempt},
};

TEST_P(Silence, EachNeedGetsOneRestartAndTheChannelsReportWhatTheDspAnswers) {
  const HANDLE ch = Channel();
  ASSERT_EQ(Card_ChannelOpen(ch), ch);
  ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  ASSERT_TRUE(WaitUntil([&] { return Video(ch) >= kStreaming; }, seconds(10)));
  ASSERT_EQ(Card_GetVideoSignal(ch), 0) << "video before the fault";
  m_resetsBefore = Counts().resets;
  ASSERT_TRUE(Faults().Write(Silent()));
  (this->*GetParam().then)();
}

INSTANTIATE_TEST_SUITE_P(Cases, Silence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
