// A server that vanishes without a word: the fake server sits in a network namespace of its own
// across a veth pair, and its end of the link goes down under a running connection with a TCP
// and a UDP preview. No FIN or reset ever reaches the client; its unanswered keep-alive fails
// the connection, which is reported lost once and takes its previews along. Skipped where
// network namespaces cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ClientFixture.h"
#include "FakeServer.h"
#include "NetNamespaces.h"

namespace {

using cfix::FakeServer;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

constexpr const char* kSubnet = "10.231.10";
constexpr const char* kServerIp = "10.231.10.1";
constexpr uint32_t kServerAddr = (10u << 24) | (231u << 16) | (10u << 8) | 1u;

class HalfOpen : public cfix::ClientTest {
 protected:
  void SetUp() override {
    if (!ns_.Create()) GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
    ASSERT_TRUE(ns_.Enter(ns_.server()));
    control_ = std::make_unique<FakeServer>(kServerAddr);
    data_ = std::make_unique<FakeServer>(kServerAddr);
    // The client and every thread it starts live in the other namespace.
    ASSERT_TRUE(ns_.Enter(ns_.receiver()));
  }
  void TearDown() override {
    cfix::ClientTest::TearDown();
    control_.reset();
    data_.reset();
    ns_.Home();
  }
  // Answers the preview request of a Net_ClientStart in another thread; its handle, or -1.
  int StartPreview(int channel, int mode) {
    std::atomic<int> h{-2};
    std::thread t([&] { h = Start(channel, mode, 0, kServerIp); });
    wire::Reply r;
    const bool asked = control_->ReadCommand(5, 0, r);
    if (asked) {
      EXPECT_TRUE(control_->Send(cfix::PrevStartAck(r.sequence, static_cast<uint16_t>(mode), data_->port)));
      if (mode == NET_MODE_TCP) {
        EXPECT_TRUE(data_->Accept()) << "the TCP receiver did not connect";
      }
    }
    t.join();
    return asked ? h.load() : -1;
  }
  bool LinkDown() { return std::system(("ip -n " + ns_.server() + " link set qhv0 down").c_str()) == 0; }
  wire::Namespaces ns_{"qh", kSubnet};
  std::unique_ptr<FakeServer> control_, data_;
};

TEST_F(HalfOpen, ADeadPeerIsReportedLostOnceAndItsPreviewsEnd) {
  StartClient(control_->port);
  char ip[16];
  snprintf(ip, sizeof ip, "%s", kServerIp);
  char* p = ip;
  std::thread connect([&] { EXPECT_EQ(Net_ClientConnectServer(&p), 0); });
  ASSERT_TRUE(control_->Accept());
  connect.join();
  const int tcp = StartPreview(0, NET_MODE_TCP), udp = StartPreview(1, NET_MODE_UDP);
  ASSERT_GE(tcp, 0) << Net_ClientGetLastErrorNum();
  ASSERT_GE(udp, 0) << Net_ClientGetLastErrorNum();
  ASSERT_TRUE(Seen::Get().Messages().empty());

  ASSERT_TRUE(LinkDown());
  const auto down = std::chrono::steady_clock::now();
  // Without a user timeout the kernel would retry for a quarter of an hour; with it the next
  // keep-alive (at most 30 s away) fails the connection a minute later.
  ASSERT_TRUE(
      WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) == 1; }, 120000))
      << "no loss reported within 120 s of the link going down";
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - down;
  printf("reported lost %.1f s after the link went down\n", took.count());

  // Its previews went with it.
  EXPECT_TRUE(WaitFor([&] { return Net_ClientGetState(tcp) == -1 && Net_ClientGetState(udp) == -1; }));
  EXPECT_EQ(Seen::Get().Messages()[0].ip, kServerIp);

  // The exports refuse what is gone, at once, and the library closes down.
  EXPECT_EQ(Net_ClientStop(tcp), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
  EXPECT_EQ(Net_ClientShut(kServerIp, 1), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
  EXPECT_EQ(Net_ClientCleanup(), 0);
  clientStarted = false;
  // With the housekeeping thread joined by the clean-up, nothing more can be reported.
  EXPECT_EQ(Seen::Get().Messages().size(), 1u);
  EXPECT_TRUE(Seen::Get().Data(0).empty() && Seen::Get().Data(1).empty());
}

}  // namespace
