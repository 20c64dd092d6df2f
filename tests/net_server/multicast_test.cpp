// Multicast media to a receiver in another network namespace, joined to the group over a veth
// pair. The server runs in a namespace of its own; both are made here and removed afterwards.
// Skipped where network namespaces cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "NetNamespaces.h"
#include "ServerFixture.h"
#include "vexlo/MediaFormats.h"

namespace {

using fixture::ServerTest;
using wire::Bytes;

class Multicast : public ServerTest {
 protected:
  void SetUp() override {
    if (!ns_.Create() || !ns_.Enter(ns_.receiver())) {
      GTEST_SKIP() << "network namespaces are not available here (ip netns add failed); "
                      "multicast delivery is not tested";
    }
    ASSERT_TRUE(first_.Open(9400, "239.10.0.1"));
    ASSERT_TRUE(moved_.Open(9500, "239.10.0.2"));
    ASSERT_TRUE(ns_.Enter(ns_.server()));
    ServerTest::SetUp();
    StartServer(2);
    ASSERT_EQ(Net_ServerSetMultiCast(0, "239.10.0.1", 9400), 0);
  }
  void TearDown() override {
    ServerTest::TearDown();
    ns_.Home();
    Net_ServerSetMultiCast(0, "234.0.0.0", 9000);
  }
  wire::Namespaces ns_{"hx", "10.231.7"};
  wire::UdpMedia first_, moved_;
};

int Push(const Bytes& payload, int type) {
  return Net_ServerWriteDataEx(0, reinterpret_cast<const char*>(payload.data()),
                               static_cast<unsigned>(payload.size()), type, 0, 0);
}

TEST_F(Multicast, GroupReceiverGetsIntactRecordsFromOneSinkForAllSharers) {
  wire::Control a, b;
  Connect(a);
  Connect(b);
  const wire::PrevStartAck ack = StartPreview(a, 0, wire::kMulticast);
  ASSERT_EQ(ack.result, 0);
  EXPECT_EQ(ack.port, 9400);
  EXPECT_EQ(ack.address, 0xEF0A0001u);  // 239.10.0.1 in host order
  ASSERT_EQ(StartPreview(b, 0, wire::kMulticast).result, 0);
  ASSERT_TRUE(WaitPreviews(0, 2, 2));

  const Bytes key(9000, 0x42), audio(320, 0x07);
  ASSERT_EQ(Push(key, STREAMDATA_I), 0);
  ASSERT_EQ(Push(audio, STREAMDATA_AUDIO), 0);
  std::vector<wire::Datagram> d;
  wire::Frame f;
  ASSERT_TRUE(first_.ReadFrame(f, &d));
  EXPECT_EQ(wire::Record(f.channel, f.type, f.payload), wire::Record(0, 1, key));
  ASSERT_TRUE(first_.ReadFrame(f, &d));
  EXPECT_EQ(wire::Record(f.channel, f.type, f.payload), wire::Record(0, 8, audio));
  ASSERT_EQ(d.size(), 4u);  // 9018 bytes in three datagrams, then the audio record
  for (uint32_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].sequence, i);

  // The group moves: the same sink now sends to the new group and port.
  ASSERT_EQ(Net_ServerSetMultiCast(0, "239.10.0.2", 9500), 0);
  ASSERT_EQ(Push(key, STREAMDATA_I), 0);
  ASSERT_TRUE(moved_.ReadFrame(f));
  EXPECT_EQ(f.payload, key);
  wire::Datagram stray;
  EXPECT_FALSE(first_.ReadDatagram(stray, 200));
}

}  // namespace
