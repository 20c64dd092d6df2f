// Cutting control messages: coalesced and split requests, framing errors, user messages.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ServerFixture.h"

namespace {

using fixture::ServerTest;
using wire::Bytes;

// The query reply carries this count in a single byte, so it has to stay below 256.
constexpr int kChannels = 6;

// A request with no payload, so it is just the 8-byte head.
Bytes Query(uint16_t seq) { return wire::Message(4, 12, seq); }

// The reply's sub command is the request's 12 plus one. Bytes 4 and 5 hold the reply's own size,
// 12, and the sequence goes low byte first: 0xBEEF becomes EF BE.
Bytes ExpectedQueryReply(uint16_t seq) {
  return Bytes{4, 13, 1,         0, 12, 0, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
               0, 0,  kChannels, 0};
}

// Joined parts go out in one Send, which lets the server find several messages in one read.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class Framing : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(kChannels);
    Connect(client);
  }
  // Takes the next reply whatever it is, so successive calls also check the order and that no
  // unexpected reply comes between. A failed ASSERT leaves only this helper, not the calling test.
  void ExpectQueryReply(uint16_t seq) {
    wire::Reply r;
    ASSERT_TRUE(client.Read(r)) << "no reply for sequence " << seq;
    EXPECT_EQ(r.raw, ExpectedQueryReply(seq));
  }
  wire::Control client;
};

TEST_F(Framing, CoalescedRequestsAreAnsweredInOrderWithTheirSequences) {
  ASSERT_TRUE(client.Send(Concat({Query(7), Query(8), Query(0xBEEF)})));
  ExpectQueryReply(7);
  ExpectQueryReply(8);
  ExpectQueryReply(0xBEEF);
}

TEST_F(Framing, SplitRequestIsAnsweredWhenItsLastByteArrives) {
  const Bytes q = Query(42);
  // Stops one byte short of the end; the pauses make it likely that the server reads each byte
  // separately.
  for (size_t i = 0; i + 1 < q.size(); ++i) {
    ASSERT_TRUE(client.Send(Bytes{q[i]}));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_TRUE(client.Quiet(100));
  ASSERT_TRUE(client.Send(Bytes{q.back()}));
  ExpectQueryReply(42);
}

// The first reply must be the query's, so an answer to the keep-alive would fail here.
TEST_F(Framing, KeepAliveAndRequestInOneReadAreBothHandled) {
  ASSERT_TRUE(client.Send(Concat({wire::Message(10, 0, 0), Query(5)})));
  ExpectQueryReply(5);
}

TEST_F(Framing, OddSubCommandIsTakenAsTheEvenRequest) {
  ASSERT_TRUE(client.Send(wire::Message(4, 13, 9)));
  ExpectQueryReply(9);
}

// A bad message between two good ones. When the head itself is unusable (no length can be
// trusted), everything behind it is lost; a message of a type without handler has a length and
// is dropped alone.
struct BadHead {
  const char* name;
  Bytes message;
  // True when Query(2), sent right behind the bad message, must still be answered.
  bool laterRequestSurvives;
};

class FramingErrors : public Framing, public ::testing::WithParamInterface<BadHead> {};

TEST_P(FramingErrors, DropOnlyWhatIsInError) {
  ASSERT_TRUE(client.Send(Concat({Query(1), GetParam().message, Query(2)})));
  ExpectQueryReply(1);
  if (GetParam().laterRequestSurvives) {
    ExpectQueryReply(2);
  } else {
    // Silence rules out both an answer to Query(2) and an error reply.
    EXPECT_TRUE(client.Quiet(200));
  }
  // The session goes on with the next bytes.
  ASSERT_TRUE(client.Send(Query(3)));
  ExpectQueryReply(3);
}

// The length is high << 16 | low, each half stored low byte first. Only the head changes, not the
// number of bytes sent.
Bytes WithLength(Bytes m, uint16_t high, uint16_t low) {
  m[2] = high & 0xFF;
  m[3] = high >> 8;
  m[4] = low & 0xFF;
  m[5] = low >> 8;
  return m;
}

// Length 7 is one less than the head itself, and 512009 is one more than the largest user message,
// 512000 + 8. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Heads, FramingErrors,
    ::testing::Values(BadHead{"Length7", WithLength(wire::Message(4, 12, 0), 0, 7), false},
                      // 512009 = 7 << 16 | 0xD009, only a user message uses the high half
                      BadHead{"Length512009", WithLength(wire::Message(11, 0, 0), 7, 0xD009), false},
                      BadHead{"MainOutOfRange", wire::Message(12, 0, 0), false},
                      BadHead{"SubOutOfRange", wire::Message(4, 32, 0), false},
                      BadHead{"TypeWithoutHandler", wire::Message(5, 4, 0, Bytes(6, 0)), true},
                      BadHead{"NoCommandType", wire::Message(0, 6, 0), true},
                      BadHead{"KeepAlive", wire::Message(10, 0, 0), true}),
    [](const ::testing::TestParamInfo<BadHead>& i) { return i.param.name; });

std::mutex g_messagesLock;
std::vector<std::pair<std::string, std::string>> g_messages;

void OnMessage(const char* data, int len, const char* ip) {
  // The test polls the list while messages arrive, so both sides take this lock.
  std::lock_guard<std::mutex> l(g_messagesLock);
  // Copied by length, because a payload may contain zero bytes.
  g_messages.emplace_back(std::string(data, data + len), ip);
}

class UserMessages : public Framing {
 protected:
  // The list is emptied and the callback set before the server starts, so no earlier message is
  // counted and none is missed. The inner block releases the lock before that start.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_messagesLock);
      g_messages.clear();
    }
    Net_ServerSetMessage(OnMessage);
    Framing::SetUp();
  }
  // Locks for itself, so a caller must not already hold g_messagesLock; the tests lock only after
  // their wait has ended.
  size_t Count() {
    std::lock_guard<std::mutex> l(g_messagesLock);
    return g_messages.size();
  }
};

TEST_F(UserMessages, LargeMessageUsesTheHighLengthHalfAndArrivesWhole) {
  Bytes payload(70000);
  // The pattern repeats only every 256 bytes, so misplaced pieces show up unless shifted by a
  // multiple of that.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes m = wire::UserMessage(3, payload);
  ASSERT_EQ(m[2], 1);  // 70008 = 1 << 16 | 4472
  ASSERT_EQ(wire::Get16(&m[4]), 4472);
  ASSERT_TRUE(client.Send(Concat({m, Query(4)})));
  ExpectQueryReply(4);  // no reply for the message itself; the request behind it is answered
  ASSERT_TRUE(fixture::WaitFor([&] { return Count() == 1; }));
  std::lock_guard<std::mutex> l(g_messagesLock);
  EXPECT_EQ(g_messages[0].first, std::string(payload.begin(), payload.end()));
  EXPECT_EQ(g_messages[0].second, "127.0.0.1");
}

// With its head this is 512008 bytes, one below the length that FramingErrors expects to be
// refused.
TEST_F(UserMessages, LargestMessageIsTaken) {
  const Bytes payload(512000, 0x5A);
  ASSERT_TRUE(client.Send(wire::UserMessage(1, payload)));
  ASSERT_TRUE(fixture::WaitFor([&] { return Count() == 1; }));
  std::lock_guard<std::mutex> l(g_messagesLock);
  EXPECT_EQ(g_messages[0].first.size(), 512000u);
}

TEST_F(Framing, NextClientInASlotIsParsedFromACleanBuffer) {
  ASSERT_TRUE(WaitSessions(1));
  const Bytes q = Query(1);
  ASSERT_TRUE(client.Send(Bytes(q.begin(), q.begin() + 5)));  // half a head
  // Gives the server time to read the five bytes before the connection closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Close();
  // The slot must be free before the next client connects, or that client would get another slot
  // and the test would prove nothing. Five leftover bytes in front of Query(77) would shift its
  // head and spoil the reply.
  ASSERT_TRUE(WaitSessions(0));
  wire::Control next;
  Connect(next);
  ASSERT_TRUE(next.Send(Query(77)));
  wire::Reply r;
  ASSERT_TRUE(next.Read(r));
  EXPECT_EQ(r.raw, ExpectedQueryReply(77));
}

}  // namespace
