// Card_DeInitDSPs while a slow stream callback runs, on a DM642 board (node 0, channels 0-3) and a
// Hi3520 board (node 1, channels 4-7): once a device's stop has begun its stream thread hands out
// no further record, however many the ring holds. A device's stop is seen by the suite as its
// IOCTL_SET_DMA_CLOSE, which the stop sends after it ended the device's threads' work and before
// it waits for them; records handed out to the callback after it count against the device.
#include <gtest/gtest.h>
#include <marvane.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ketra_ioctl.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:1:4;hi3520:0x70:1:4", "")

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  std::vector<HANDLE> channels;  // capturing, each with the slow callback
  int callbackMs;
};

constexpr int kNodes = 2;
int NodeOf(HANDLE ch) { return static_cast<int>(ch / 4); }

std::atomic<int> g_callbackMs{0};
std::atomic<bool> g_stopped[kNodes];      // the node's stop has begun
std::atomic<uint32_t> g_after[kNodes];    // records handed out after that
std::atomic<uint32_t> g_handedOut{0};

int SlowCallback(UINT channel, BYTE*, UINT, UINT, void*) {
  const int node = NodeOf(channel);
  if (node < kNodes && g_stopped[node]) ++g_after[node];
  ++g_handedOut;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_callbackMs.load()));
  return 0;
}

void NoteStop(const rt::TracedRequest& request) {
  if (request.nr == IOCTL_SET_DMA_CLOSE && request.node >= 0 && request.node < kNodes)
    g_stopped[request.node] = true;
}

class SlowCallbackStop : public ::testing::TestWithParam<Case> {};

TEST_P(SlowCallbackStop, NoRecordReachesTheCallbackOnceTheDevicesStopBegan) {
  const Case& c = GetParam();
  for (int n = 0; n < kNodes; ++n) {
    g_stopped[n] = false;
    g_after[n] = 0;
  }
  g_callbackMs = c.callbackMs;
  g_handedOut = 0;
  ASSERT_EQ(Card_InitDSPs(), 2);
  ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&SlowCallback, nullptr), 0);
  for (HANDLE ch : c.channels) ASSERT_EQ(Card_ChannelOpen(ch), ch);
  for (HANDLE ch : c.channels) ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  // Long enough for the board to fill the ring far ahead of the slow reader.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (g_handedOut < 20 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(g_handedOut.load(), 20u);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  rt::AfterEachRequest(&NoteStop);
  const auto from = Clock::now();
  EXPECT_EQ(Card_DeInitDSPs(), 0);
  const double took = std::chrono::duration<double>(Clock::now() - from).count();
  rt::AfterEachRequest(nullptr);
  printf("%s: Card_DeInitDSPs took %.3f s, records after the stop began: node 0 %u, node 1 %u\n", c.name, took,
         g_after[0].load(), g_after[1].load());
  for (int n = 0; n < kNodes; ++n) {
    EXPECT_TRUE(g_stopped[n]) << "node " << n << " was stopped";
    // The record whose callback the stop found about to begin may still go out.
    EXPECT_LE(g_after[n].load(), 1u) << "records of node " << n << " after its stop began";
  }
  // A failure bound only: the stop waits for one callback per device, not for a ring lap.
  EXPECT_LT(took, 10.0);
}

const Case kCases[] = {
    {"DM642FourChannels50ms", {0, 1, 2, 3}, 50},
    {"DM642OneChannel200ms", {0}, 200},
    {"Hi3520FourChannels50ms", {4, 5, 6, 7}, 50},
    {"BothBoards50ms", {0, 1, 4, 5}, 50},
};

INSTANTIATE_TEST_SUITE_P(Cases, SlowCallbackStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
