// A DSP that goes silent for longer than the watchdog waits, and answers again only after the
// watchdog's restart failed, is restarted by the watchdog later on its own: both capturing
// channels stream again without a Card_ResetDSP, and Card_GetVideoSignal reports no video while
// the DSP is silent and video once it answers again. A buffer preview whose stop the silent DSP
// refused comes back with the restart. The fault is switched through the simulation's fault
// FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <marvane.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "fault_fifo.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:1:4", "")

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

constexpr HANDLE kChannels[] = {0, 2};
// Frames that count as a stream again: a few seconds' worth at 25 frames a second.
constexpr size_t kStreaming = 50;

// Silent for 18 s: the watchdog's first restart comes while the DSP still does not answer and
// fails; the DSP answers again after the clear, and a later attempt of the watchdog restarts
// it and replays both captures.
TEST(Recovery, ADspSilentThroughAFailedRestartStreamsAgainAndReportsNoVideoMeanwhile) {
  const FaultFifo fifo;
  ASSERT_FALSE(fifo.path.empty());
  setenv("KETRASIM_FAULTS_FIFO", fifo.path.c_str(), 1);  // read when the bus starts
  ASSERT_EQ(Card_InitDSPs(), 1);
  unsetenv("KETRASIM_FAULTS_FIFO");
  for (HANDLE ch : kChannels) ASSERT_EQ(Card_ChannelOpen(ch), ch);
  ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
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

  ASSERT_TRUE(fifo.Write("0:silent"));
  const auto silentFrom = Clock::now();
  // The watchdog acts some 3 to 13 s into the silence (as far as its count had got); from then
  // on the channels report no video.
  std::this_thread::sleep_until(silentFrom + milliseconds(17500));
  int lateSignal[2];
  for (int i = 0; i < 2; ++i) lateSignal[i] = Card_GetVideoSignal(kChannels[i]);
  // A stop that the silent DSP cannot take is refused and leaves the preview on.
  const int stopped = Card_StopVideoPreview(0);
  std::this_thread::sleep_until(silentFrom + seconds(18));
  ASSERT_TRUE(fifo.Write(""));
  const auto clearedAt = Clock::now();
  const std::string silentLog = rt::ReadSdkLog();
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(lateSignal[i], 0) << "channel " << kChannels[i] << " late in the silence";
  EXPECT_GE(Count(silentLog, "device0 CheckWatchDog!"), 1u) << "the watchdog acted during the silence";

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
  // The restart's replay brings a preview that is still on back by itself; a start then returns
  // 0 at once and the frames come.
  Drain(&ready);
  if (stopped == static_cast<int>(CARD_ERR_PREVIEW)) {
    EXPECT_EQ(Posts(&ready, 10, seconds(10)), 10) << "the preview shows again after the restart";
  }
  EXPECT_EQ(Card_StartVideoPreviewEx(0, &preview, &ready, 3, 25), 0);
  EXPECT_EQ(Posts(&ready, 10, seconds(10)), 10) << "a preview started after the restart shows";
  EXPECT_EQ(Card_StopVideoPreview(0), 0);
  sem_destroy(&ready);
  // Every attempt is logged, and so is its result.
  const std::string log = rt::ReadSdkLog();
  EXPECT_GE(Count(log, "device0 CheckWatchDog!"), 2u) << log;
  EXPECT_GE(Count(log, "device0: restart failed"), 1u) << log;
  EXPECT_EQ(Count(log, "device0: restart done"), 1u) << log;
  Card_DeInitDSPs();
}

}  // namespace
