// Callbacks run with no library lock: a data callback that blocks holds up no other preview of
// the same receiver, and one that calls the exports on its own preview (clean, state, stop,
// clean-up) returns. Datagrams from another address than the server's are not taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "ClientGlobals.h"
#include "LoopbackFixture.h"
#include "MediaBytes.h"
#include "VXPreview.h"
#include "VXReceive.h"

namespace {

using cfix::Clip;
using cfix::Loopback;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

std::atomic<bool> g_release{false};
std::atomic<int> g_blocked{0};
// Channel 1 blocks in its first call until released; the others record.
void BlockingData(int channel, char* data, int len) {
  if (channel == 1 && g_blocked++ == 0) {
    for (int i = 0; i < 2000 && !g_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cfix::OnData(channel, data, len);
}

TEST_F(Loopback, ABlockedDataCallbackHoldsUpNoOtherPreviewOfItsReceiver) {
  const Clip a(10, 0), b(10, 500);
  ASSERT_TRUE(a.ok && b.ok);
  g_release = false;
  g_blocked = 0;
  CLIENT_START_PARAM p1 = cfix::Param(1, NET_MODE_TCP), p3 = cfix::Param(3, NET_MODE_TCP);
  const int h1 = Net_ClientStart(&p1, BlockingData);
  const int h3 = Net_ClientStart(&p3, BlockingData);
  ASSERT_GE(h1, 0);
  ASSERT_GE(h3, 0);
  ASSERT_EQ(Net_ClientStartCapture(h1), 0);
  ASSERT_EQ(Net_ClientStartCapture(h3), 0);
  ASSERT_TRUE(WaitServing(1) && WaitServing(3));
  ASSERT_EQ(a.Push(1, 0), 0);
  ASSERT_TRUE(WaitFor([] { return g_blocked > 0; }));
  // Channel 1's callback now blocks; channel 3 shares its receiver.
  for (uint32_t i = 1; i < 10; ++i) ASSERT_EQ(a.Push(1, i), 0);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(b.Push(3, i), 0);
  const bool others = WaitFor([&] { return Seen::Get().Data(3).size() == b.Bytes(0, 10).size(); });
  const bool stillBlocked = g_blocked == 1 && !g_release;
  g_release = true;
  EXPECT_TRUE(others);
  EXPECT_TRUE(stillBlocked);
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(1).size() == a.Bytes(0, 10).size(); }));
  EXPECT_TRUE(Seen::Get().Data(1) == a.Bytes(0, 10));
}

std::atomic<int> g_handle{-1};
std::atomic<int> g_results[4];
void SelfStoppingData(int, char*, int) {
  const int h = g_handle.exchange(-1);
  if (h < 0) return;
  g_results[0] = Net_ClientCleanBuffer(h, 0);
  g_results[1] = Net_ClientGetState(h);
  g_results[2] = Net_ClientCleanup();  // refused: it would wait for this very thread
  g_results[3] = Net_ClientStop(h);
}

TEST_F(Loopback, ADataCallbackMayCleanStateAndStopItsOwnPreview) {
  const Clip clip(3);
  ASSERT_TRUE(clip.ok);
  for (auto& r : g_results) r = -9;
  CLIENT_START_PARAM p = cfix::Param(2, NET_MODE_TCP);
  const int h = Net_ClientStart(&p, SelfStoppingData);
  ASSERT_GE(h, 0);
  g_handle = h;
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  ASSERT_TRUE(WaitServing(2));
  ASSERT_EQ(clip.Push(2, 0), 0);
  ASSERT_TRUE(WaitFor([] { return g_results[3] != -9; }));
  EXPECT_EQ(g_results[0], 0);
  EXPECT_EQ(g_results[1], CLIENT_STATE_RUNNING);
  EXPECT_EQ(g_results[2], -1);
  EXPECT_EQ(g_results[3], 0);
  EXPECT_TRUE(WaitFor([&] { return Net_ClientGetState(h) == -1; }));
  // The library goes on: the channel can be previewed again.
  const int again = Start(2, NET_MODE_TCP);
  EXPECT_GE(again, 0);
  EXPECT_EQ(Net_ClientStop(again), 0);
}

// The port the receiver of preview h bound. Its first choice is the client base + 10 + 2 x its
// slot, but another suite may hold that port, and the receiver then takes the next of its choices.
uint16_t ReceiverPort(int h) {
  const queltan::CPreview* p = queltan::g_PreviewArray[h];
  const int slot = p ? p->m_receiverSlot.load() : -1;
  const queltan::CReceive* r =
      slot >= 0 && slot < queltan::kSlots ? queltan::g_ReceiveArray[slot].load() : nullptr;
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (!r || getsockname(r->m_socket, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
  return ntohs(at.sin_port);
}

TEST_F(Loopback, DatagramsFromAnotherAddressAreDropped) {
  const Clip clip(2);
  ASSERT_TRUE(clip.ok);
  const int h = Start(4, NET_MODE_UDP);
  ASSERT_GE(h, 0);
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  const uint16_t port = ReceiverPort(h);
  ASSERT_NE(port, 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const Bytes d = media::Datagram(0, wire::Record(4, 1, clip.Bytes(0, 1)));
  const uint64_t before = queltan::g_Drops.foreignDatagrams;
  ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return queltan::g_Drops.foreignDatagrams == before + 1; }));
  ASSERT_TRUE(WaitServing(4));
  ASSERT_EQ(clip.Push(4, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(4) == clip.Bytes(0, 1); }));
  EXPECT_EQ(Net_ClientStop(h), 0);
}

}  // namespace
