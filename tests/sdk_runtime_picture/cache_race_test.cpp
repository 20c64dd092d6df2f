// Two threads setting one request of a channel, and a DSP restart meanwhile: the block the
// device's command cache keeps for the replay is always the one the DSP was given last, and so is
// the block the restart gives back. The request trace widens the windows between a request and
// what its sender does next: one setter's answers come late, and a setter runs while the restart
// replays the channel's block.
#include <gtest/gtest.h>

#include <marvane.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "marvane/DspDevice.h"
#include "picture_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:1:4", "")

namespace {

constexpr HANDLE kChannel = 0;
constexpr HANDLE kMarker = 1;  // a channel of the same DSP: its requests follow the others in order
constexpr int kSlow = 4;       // word 1 of the block of the setter whose answers come late
constexpr int kFast = 6;

// A request of the channel whose word 1 is the value given (in range for both requests).
struct Setting {
  const char* name;
  uint32_t nr;
  std::function<int(int value)> set;
};

const Setting kSettings[] = {
    // The channel control keeps this block and sends it.
    {"picture adjustment", IOCTL_SET_CH_VPARA,
     [](int value) { return Card_SetVideoPara(kChannel, value, 1, 2, 3); }},
    // This block is built for each call.
    {"capture window", IOCTL_SET_CH_INPUTPOS,
     [](int value) { return Card_SetInputVideoPosition(kChannel, static_cast<UINT>(value), 1); }},
};

class CacheRace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GT(Card_InitDSPs(), 0);
    ASSERT_EQ(Card_ChannelOpen(kChannel), kChannel);
    ASSERT_EQ(Card_ChannelOpen(kMarker), kMarker);
  }
  static void TearDownTestSuite() {
    Card_ChannelClose(kMarker);
    Card_ChannelClose(kChannel);
    Card_DeInitDSPs();
  }
  void TearDown() override { rt::AfterEachRequest(nullptr); }

  static int Dsp() { return pc::Channel(kChannel)->GetDspIndex(); }
  static std::vector<uint8_t> Cached(const Setting& s) {
    return g_pDeviceManager->GetDevice(Dsp())->GetCommandCache()->StoredBlock(s.nr,
                                                                              pc::DspChannelOf(kChannel));
  }
  static std::vector<uint8_t> DspHas(const Setting& s) {
    return pc::Fw(kChannel)->LastBlock(static_cast<uint8_t>(s.nr), pc::DspChannelOf(kChannel));
  }
  // Sets the marker channel and waits until its DSP took it: every earlier request of the DSP has
  // reached the firmware then.
  static bool Settled() {
    static int mark = 0;
    mark = (mark + 1) % 256;
    if (Card_SetVideoPara(kMarker, mark, 0, 0, 0) != 0) return false;
    const uint32_t dsp = pc::DspChannelOf(kMarker);
    return pc::FirmwareHas(kMarker, IOCTL_SET_CH_VPARA, dsp, pc::Words({dsp, uint32_t(mark), 0, 0, 0}));
  }
  static int ReportedBrightness() {
    VideoStandard_t standard{};
    int brightness = -1, contrast, saturation, hue;
    Card_GetVideoPara(kChannel, &standard, &brightness, &contrast, &saturation, &hue);
    return brightness;
  }
};

TEST_F(CacheRace, TwoSettersLeaveTheCacheWithTheBlockTheDspGotLast) {
  const int node = pc::NodeOf(kChannel);
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    rt::AfterEachRequest([&s, node](const rt::TracedRequest& r) {
      if (r.node == node && r.nr == s.nr && pc::WordAt(r.input, 1) == kSlow)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    for (int round = 0; round < 40; ++round) {
      std::atomic<int> ready{0};
      auto setter = [&](int value) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        EXPECT_EQ(s.set(value), 0);
      };
      std::thread slow(setter, kSlow), fast(setter, kFast);
      slow.join();
      fast.join();
      ASSERT_TRUE(Settled());
      const std::vector<uint8_t> dsp = DspHas(s);
      ASSERT_EQ(Cached(s), dsp) << "round " << round << ": the DSP got " << pc::WordAt(dsp, 1) << " last";
      if (s.nr == IOCTL_SET_CH_VPARA) {
        ASSERT_EQ(ReportedBrightness(), int(pc::WordAt(dsp, 1))) << round;
      }
    }
    rt::AfterEachRequest(nullptr);

    // The firmware forgets everything at the reset; the replay gives the cached block back.
    ASSERT_EQ(Card_ResetDSP(Dsp()), 1);
    ASSERT_TRUE(Settled());
    EXPECT_FALSE(DspHas(s).empty());
    EXPECT_EQ(DspHas(s), Cached(s));
  }
}

TEST_F(CacheRace, ASettingDuringTheReplayIsWhatTheRestartedDspKeeps) {
  const int node = pc::NodeOf(kChannel);
  const std::thread::id restarting = std::this_thread::get_id();
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.set(kSlow), 0);
    // When the restart sends the channel's block the first time, another thread sets a new one.
    std::mutex lock;
    std::condition_variable woken;
    bool go = false, quit = false;
    std::thread setter([&] {
      std::unique_lock<std::mutex> hold(lock);
      woken.wait(hold, [&] { return go || quit; });
      const bool set = go;
      hold.unlock();  // the restart's sender takes it while it holds the device's requests
      if (set) {
        EXPECT_EQ(s.set(kFast), 0);
      }
    });
    rt::AfterEachRequest([&](const rt::TracedRequest& r) {
      if (r.node != node || r.nr != s.nr || r.thread != restarting ||
          pc::WordAt(r.input, 0) != pc::DspChannelOf(kChannel))
        return;
      {
        std::lock_guard<std::mutex> hold(lock);
        go = true;
      }
      woken.notify_one();
    });
    const int restarted = Card_ResetDSP(Dsp());
    rt::AfterEachRequest(nullptr);
    {
      std::lock_guard<std::mutex> hold(lock);
      quit = true;
    }
    woken.notify_one();
    setter.join();
    ASSERT_EQ(restarted, 1);
    ASSERT_TRUE(go) << "the restart sent the channel's block";
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pc::WordAt(Cached(s), 1), uint32_t(kFast));
    EXPECT_EQ(DspHas(s), Cached(s));
    if (s.nr == IOCTL_SET_CH_VPARA) {
      EXPECT_EQ(ReportedBrightness(), kFast);
    }
  }
}

}  // namespace
