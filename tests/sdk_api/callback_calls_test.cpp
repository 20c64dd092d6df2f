// Calls an application makes inside the SDK's stream callback, against the simulated boards (the
// default machine: a DM642 board of two four-channel DSPs and an eight-channel Hi3520 board).
// Bring-up and tear-down there would free the ring the calling thread is reading, or wait for
// that thread: they are refused, and the stream goes on.
#include <gtest/gtest.h>

#include <marvane.h>

#include <atomic>

#include "api_probe.h"
#include "marvane/ApiCall.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("", "")

namespace {

constexpr HANDLE kChannel = 1;
constexpr int kNoResult = -2;

struct CallbackCall {
  const char* name;
  ApiId id;
  int (*call)();
};

const CallbackCall* g_case = nullptr;
std::atomic<int> g_result{kNoResult};
std::atomic<uint32_t> g_frames{0};

// Makes the case's call once, from the first frame on; counts every frame.
int StreamCallback(UINT, BYTE*, UINT, UINT, void*) {
  if (g_frames.fetch_add(1) == 0) g_result = g_case->call();
  return 0;
}

TEST(CallbackCalls, BringUpAndTearDownInsideTheStreamCallbackAreRefused) {
  static const CallbackCall cases[] = {
      {"Card_InitDSPs", API_InitDSPs, [] { return Card_InitDSPs(); }},
      {"Card_DeInitDSPs", API_DeInitDSPs, [] { return Card_DeInitDSPs(); }},
  };
  for (const CallbackCall& c : cases) {
    SCOPED_TRACE(c.name);
    g_case = &c;
    g_result = kNoResult;
    g_frames = 0;
    ASSERT_EQ(Card_InitDSPs(), 2);
    ASSERT_EQ(Card_ChannelOpen(kChannel), kChannel);
    ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&StreamCallback, nullptr), 0);
    const api::Snapshot before = api::Take(c.id);
    ASSERT_EQ(Card_StartVideoCapture(kChannel), 0);

    ASSERT_TRUE(api::WaitUntil([] { return g_result != kNoResult; })) << "no frame reached the callback";
    EXPECT_EQ(g_result, -1);
    EXPECT_EQ(api::CallsSince(before, api::Take(c.id), FUNC_STATE_BADARG), 1) << "reported as a refusal";
    // The boards are still up and the stream goes on.
    const uint32_t seen = g_frames;
    EXPECT_TRUE(api::WaitUntil([seen] { return g_frames >= seen + 25; })) << "the stream stopped";
    EXPECT_EQ(Card_GetTotalChannels(), 16);

    EXPECT_EQ(Card_StopVideoCapture(kChannel), 0);
    EXPECT_EQ(Card_ChannelClose(kChannel), 0);
    EXPECT_EQ(Card_DeInitDSPs(), 0);
  }
}

}  // namespace
