// The control connection over half a minute and more, against a scripted server: a keep-alive
// head every 30 s, server messages that wait past 10 s expire at that pass, a request waiting
// longer than 10 s is not expired under its requester, and a connection's queue is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ClientFixture.h"
#include "ClientGlobals.h"
#include "VXClientNetCommon.h"
#include "FakeServer.h"

namespace {

using cfix::FakeServer;
using cfix::WaitFor;
using wire::Bytes;

std::atomic<bool> g_release{false};
std::atomic<int> g_userData{0};
void Blocking(int type, int, const char*, int, const char*) {
  if (type != NET_MSGTYPE_USER_DATA) return;
  if (g_userData++ == 0)
    for (int i = 0; i < 9000 && !g_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Server messages the open connection holds for the housekeeping thread.
uint32_t Queued() {
  for (queltan::tagCSCTRLCONNECT* c : queltan::g_pCSCTtLConnectHandle) {
    if (!c || c->nUseCount <= 0) continue;
    std::lock_guard<std::mutex> l(c->hListMutex);
    return c->queuedMessages;
  }
  return 0;
}

TEST(KeepAlive, HeadsEveryHalfMinuteExpiryAndTheBoundedQueue) {
  FakeServer server;
  ASSERT_EQ(Net_ClientSetNetPort(server.port, wire::FreePort()), 0);
  ASSERT_EQ(Net_ClientSetTimeout(10), 0);  // reply waits of 20 s
  ASSERT_EQ(Net_ClientStartup(352, 288, Blocking), 0);
  char ip[] = "127.0.0.1";
  char* p = ip;
  std::thread connect([&] { EXPECT_EQ(Net_ClientConnectServer(&p), 0); });
  ASSERT_TRUE(server.Accept());
  connect.join();
  const auto opened = std::chrono::steady_clock::now();

  // The first message blocks the housekeeping thread in the callback; 100 more are sent.
  Bytes one{11, 1, 0, 0, 9, 0, 0, 0, 0x55};
  ASSERT_TRUE(server.Send(one));
  ASSERT_TRUE(WaitFor([] { return g_userData == 1; }));
  const uint64_t overflow = queltan::g_Drops.queueOverflow;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.Send(one));
  EXPECT_TRUE(WaitFor([&] { return queltan::g_Drops.queueOverflow - overflow == 100 - 64; }));

  // A request at 20 s waits up to 40 s, past the expiry pass at 30 s.
  std::this_thread::sleep_for(std::chrono::seconds(20) - (std::chrono::steady_clock::now() - opened));
  std::atomic<int> count{-2};
  std::thread request([&] { count = Net_ClientGetServerChanNum("127.0.0.1"); });
  wire::Reply r, keepAlive;
  ASSERT_TRUE(server.ReadCommand(4, 12, r));
  ASSERT_TRUE(server.ReadCommand(10, 0, keepAlive, 15000));
  const auto at = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(at, std::chrono::seconds(29));
  EXPECT_EQ(keepAlive.raw, (Bytes{10, 0, 0, 0, 8, 0, 0, 0}));
  // The expiry pass follows the head: the queued messages, older than 10 s, go with it.
  EXPECT_TRUE(WaitFor([] { return Queued() == 0; }));
  ASSERT_TRUE(server.Send(cfix::Reply4(4, 13, r.sequence, 0, 12)));
  request.join();
  EXPECT_EQ(count, 12);  // its node outlived the expiry

  // The 64 queued messages were older than 10 s at that pass: gone. A message sent now is the
  // next one the callback gets.
  g_release = true;
  ASSERT_TRUE(server.Send(one));
  EXPECT_TRUE(WaitFor([] { return g_userData >= 2; }));
  EXPECT_EQ(g_userData, 2);
  ASSERT_EQ(Net_ClientCleanup(), 0);
}

}  // namespace
