// The call order of the exported API through one life of the SDK against the simulated boards
// (the default machine: a DM642 board of two four-channel DSPs and an eight-channel Hi3520
// board): before bring-up, bring-up twice, opening and closing channels, tear-down.
#include <gtest/gtest.h>

#include <marvane.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api_probe.h"
#include "marvane/ApiCall.h"
#include "ketra_ioctl.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("", "")

namespace {

constexpr int kChannels = 16;

std::vector<uint32_t> HandleTable() {
  const api::Answer answer = api::Command(CARDDBG_BUF_HANDLES);
  std::vector<uint32_t> words(answer.length / 4);
  memcpy(words.data(), answer.bytes.data(), 4 * words.size());
  return words;
}

// One test: the steps depend on each other as the SDK's states do.
TEST(ApiLifecycle, CallOrderThroughOneLifeOfTheSdk) {
  // Before bring-up nothing is found and every channel is not initialised.
  {
    const api::Snapshot before = api::Take(API_GetTotalChannels);
    EXPECT_EQ(Card_GetTotalChannels(), 0);
    EXPECT_EQ(api::CallsSince(before, api::Take(API_GetTotalChannels), FUNC_STATE_BADARG), 1);
    EXPECT_EQ(Card_GetBoardCount(), 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(g_iChannelState[i].load(), CHANNEL_STATE_NOT_INITIALISED) << i;

    const api::Snapshot open = api::Take(API_ChannelOpen);
    EXPECT_EQ(Card_ChannelOpen(0), 0xFFFFFFFFu);
    const api::Snapshot opened = api::Take(API_ChannelOpen);
    EXPECT_EQ(api::CallsSince(open, opened, FUNC_STATE_FAIL), 1);
    EXPECT_EQ(api::CallsSince(open, opened, FUNC_STATE_BADARG), 0) << "performed: default flags";

    const api::Snapshot save = api::Take(API_SaveYUVToBmpFile);
    uint8_t picture[16 * 16 * 2] = {};
    EXPECT_EQ(Card_SaveYUVToBmpFile("never.bmp", picture, 16, 16), -1);
    EXPECT_EQ(api::CallsSince(save, api::Take(API_SaveYUVToBmpFile), FUNC_STATE_FAIL), 1);

    for (uint32_t word : {CARDDBG_GET_DISPLAY_MEMORY << 24, CARDDBG_GET_DEVICE_MEMORY << 24}) {
      EXPECT_EQ(api::Command(word).length, 0xFFFFFFFFu) << "no engine or device: nothing written";
    }
    EXPECT_EQ(api::Command(CARDDBG_GET_CHANNEL_MEMORY << 24).length, 0u) << "no board: an empty answer";
  }

  // Bring-up sets the states of the channels it created.
  rt::TakeTrace();
  ASSERT_EQ(Card_InitDSPs(), 2);
  EXPECT_EQ(Card_GetTotalChannels(), kChannels);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(g_iChannelState[i].load(), i < kChannels ? CHANNEL_STATE_CLOSED : CHANNEL_STATE_NOT_INITIALISED)
        << i;
  }
  size_t resets = rt::Only(rt::TakeTrace(), {IOCTL_RESET_DSP}).size();
  EXPECT_EQ(resets, 3u);

  // A second bring-up while the boards are up touches no DSP (the device threads' own requests
  // go on meanwhile) and answers with the boards; its order error counts only when asked to.
  {
    const api::Snapshot before = api::Take(API_InitDSPs);
    EXPECT_EQ(Card_InitDSPs(), 2);
    EXPECT_TRUE(rt::FromThisThread(rt::TakeTrace()).empty());
    EXPECT_EQ(api::Take(API_InitDSPs).orderErrors, before.orderErrors);

    api::SetFlags(API_InitDSPs, 3 | APIMON_COUNT_ORDER | APIMON_MSG_ORDER);
    const api::Snapshot counted = api::Take(API_InitDSPs);
    EXPECT_EQ(Card_InitDSPs(), 2);
    EXPECT_EQ(api::Take(API_InitDSPs).orderErrors, counted.orderErrors + 1);
    EXPECT_EQ(api::RingSince(counted), std::vector<std::string>{"Function 0 call order error!"});

    api::SetFlags(API_InitDSPs, 3 | APIMON_REFUSE_ORDER);
    const api::Snapshot refused = api::Take(API_InitDSPs);
    EXPECT_EQ(Card_InitDSPs(), -1);
    EXPECT_EQ(api::CallsSince(refused, api::Take(API_InitDSPs), FUNC_STATE_BADARG), 1);
    EXPECT_TRUE(rt::FromThisThread(rt::TakeTrace()).empty());
    api::SetFlags(API_InitDSPs, 3);
  }

  // Open, close, close again; 256 and channels beyond those made.
  {
    EXPECT_EQ(Card_ChannelOpen(3), 3u);
    EXPECT_EQ(g_iChannelState[3].load(), CHANNEL_STATE_OPEN);
    EXPECT_EQ(Card_ChannelOpen(3), 3u) << "an open channel opens again";
    std::vector<uint32_t> handles = HandleTable();
    ASSERT_EQ(handles.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(handles[i] != 0xFFFFFFFFu, i == 3) << i;

    EXPECT_EQ(Card_ChannelClose(3), 0);
    EXPECT_EQ(g_iChannelState[3].load(), CHANNEL_STATE_CLOSED);
    EXPECT_EQ(HandleTable()[3], 0xFFFFFFFFu);
    const api::Snapshot again = api::Take(API_ChannelClose);
    EXPECT_EQ(Card_ChannelClose(3), -1);
    EXPECT_EQ(api::CallsSince(again, api::Take(API_ChannelClose), FUNC_STATE_FAIL), 1);

    const api::Snapshot wide = api::Take(API_ChannelOpen);
    EXPECT_EQ(Card_ChannelOpen(256), 0xFFFFFFFFu);
    EXPECT_EQ(api::Take(API_ChannelOpen).paramErrors, wide.paramErrors + 1);
    EXPECT_NE(api::LogSince(wide).find("Function 11 Parameter 1 error value:\r\n"), std::string::npos);

    const api::Snapshot beyond = api::Take(API_ChannelOpen);
    EXPECT_EQ(Card_ChannelOpen(kChannels), 0xFFFFFFFFu);
    const api::Snapshot after = api::Take(API_ChannelOpen);
    EXPECT_EQ(api::CallsSince(beyond, after, FUNC_STATE_FAIL), 1);
    EXPECT_EQ(after.paramErrors, beyond.paramErrors);
    EXPECT_EQ(g_iChannelState[kChannels].load(), CHANNEL_STATE_NOT_INITIALISED);

    ASSERT_EQ(Card_ChannelOpen(5), 5u);
  }

  // Tear-down: every state back to not initialised, the handle table as it was.
  ASSERT_EQ(Card_DeInitDSPs(), 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(g_iChannelState[i].load(), CHANNEL_STATE_NOT_INITIALISED) << i;
  EXPECT_NE(HandleTable()[5], 0xFFFFFFFFu);
  {
    const api::Snapshot close = api::Take(API_ChannelClose);
    EXPECT_EQ(Card_ChannelClose(5), -1);
    EXPECT_EQ(api::Take(API_ChannelClose).paramErrors, close.paramErrors + 1) << "no channel is in range";
    const api::Snapshot open = api::Take(API_ChannelOpen);
    EXPECT_EQ(Card_ChannelOpen(5), 0xFFFFFFFFu);
    EXPECT_EQ(api::CallsSince(open, api::Take(API_ChannelOpen), FUNC_STATE_FAIL), 1);
  }

  // The SDK comes up again after a tear-down.
  ASSERT_EQ(Card_InitDSPs(), 2);
  EXPECT_EQ(g_iChannelState[0].load(), CHANNEL_STATE_CLOSED);

  // The monitor's debug thread asks for views of the objects while they are deleted and made
  // again: it never reaches one that is being deleted (AddressSanitizer and ThreadSanitizer
  // watch). Views of the engine, a device, a board's channels, and a device flag set.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> badSettingReplies{0};
  std::thread asker([&] {
    while (!stop.load()) {
      for (uint32_t word :
           {CARDDBG_GET_DEVICE_MEMORY << 24 | 2 << 16, CARDDBG_GET_DISPLAY_MEMORY << 24 | 9 << 8,
            CARDDBG_GET_CHANNEL_MEMORY << 24 | 1 << 20, CARDDBG_SET_DEVICE_FLAG << 24 | 0x0101}) {
        const api::Answer answer = api::Command(word);
        // A setting replies nothing when applied and the busy word when not: neither is a view.
        if ((word >> 24) == CARDDBG_SET_DEVICE_FLAG) {
          const uint32_t busyWord = CARDDBG_RESULT_BUSY;
          const bool busyReply = answer.length == sizeof busyWord &&
                                 std::memcmp(answer.bytes.data(), &busyWord, sizeof busyWord) == 0;
          if (answer.length != 0 && !busyReply) badSettingReplies.fetch_add(1);
          continue;
        }
        if (answer.length != 0 && answer.length != 0xFFFFFFFFu) answered.fetch_add(1);
      }
    }
  });
  // A view that comes while the bring-up or tear-down holds the objects is answered empty at once,
  // so each life of the objects lasts until a view of them was answered.
  const auto answeredAgain = [&answered] {
    const int before = answered.load();
    for (int i = 0; i < 1000 && answered.load() == before; ++i) usleep(5000);
    return answered.load() != before;
  };
  bool cycled = answeredAgain();
  for (int round = 0; round < 3 && cycled; ++round)
    cycled = Card_DeInitDSPs() == 0 && Card_InitDSPs() == 2 && answeredAgain();
  const int down = Card_DeInitDSPs();
  stop = true;
  asker.join();
  ASSERT_TRUE(cycled);
  ASSERT_EQ(down, 0);
  EXPECT_GT(answered.load(), 0) << "views of live objects were answered meanwhile";
  EXPECT_EQ(badSettingReplies.load(), 0) << "a setting replies nothing or the busy word";
  EXPECT_EQ(api::Command(CARDDBG_GET_DEVICE_MEMORY << 24 | 2 << 16).length, 0xFFFFFFFFu) << "gone again";
}

}  // namespace
