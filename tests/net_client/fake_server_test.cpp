// The client against a scripted control server: reply matching, server messages of every length,
// the loss of the server, and the error number of every export's refusal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "ClientGlobals.h"
#include "FakeServer.h"

namespace {

using cfix::FakeServer;
using cfix::Reply4;
using cfix::Seen;
using cfix::SilentPort;
using cfix::WaitFor;
using wire::Bytes;

class Fake : public cfix::ClientTest {
 protected:
  void SetUp() override { StartClient(server.port); }
  // Opens the control connection and takes it on the fake's side.
  void Connect() {
    char ip[] = "127.0.0.1";
    char* p = ip;
    std::thread t([&] { EXPECT_EQ(Net_ClientConnectServer(&p), 0); });
    ASSERT_TRUE(server.Accept());
    t.join();
  }
  // Sets an error number the next check can tell from the one it waits for.
  static void MarkError() { queltan::g_errornum = 0; }
  FakeServer server;
};

TEST_F(Fake, TwoRepliesInOneSegmentAreBothMatched) {
  Connect();
  std::atomic<int> results[2] = {{-2}, {-2}};
  std::thread a([&] { results[0] = Net_ClientGetServerChanNum("127.0.0.1"); });
  std::thread b([&] { results[1] = Net_ClientGetServerChanNum("127.0.0.1"); });
  wire::Reply r1, r2;
  ASSERT_TRUE(server.ReadCommand(4, 12, r1));
  ASSERT_TRUE(server.ReadCommand(4, 12, r2));
  Bytes both = Reply4(4, 13, r2.sequence, 0, static_cast<uint16_t>(r2.sequence + 100));
  const Bytes first = Reply4(4, 13, r1.sequence, 0, static_cast<uint16_t>(r1.sequence + 100));
  both.insert(both.end(), first.begin(), first.end());
  ASSERT_TRUE(server.Send(both));
  a.join();
  b.join();
  EXPECT_EQ(std::set<int>({results[0], results[1]}), std::set<int>({r1.sequence + 100, r2.sequence + 100}));
}

TEST_F(Fake, AReplyWithAnotherSequenceOrTooLateIsDropped) {
  ASSERT_EQ(Net_ClientSetTimeout(1), 0);
  Connect();
  std::atomic<int> result{-2};
  std::thread t([&] { result = Net_ClientGetServerChanNum("127.0.0.1"); });
  wire::Reply r;
  ASSERT_TRUE(server.ReadCommand(4, 12, r));
  ASSERT_TRUE(server.Send(Reply4(4, 13, static_cast<uint16_t>(r.sequence + 1), 0, 5)));
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_SEND);
  // The right reply, after the wait ended, then the next request's own reply.
  ASSERT_TRUE(server.Send(Reply4(4, 13, r.sequence, 0, 5)));
  std::thread u([&] { result = Net_ClientGetServerChanNum("127.0.0.1"); });
  wire::Reply next;
  ASSERT_TRUE(server.ReadCommand(4, 12, next));
  EXPECT_NE(next.sequence, r.sequence);
  ASSERT_TRUE(server.Send(Reply4(4, 13, next.sequence, 0, 9)));
  u.join();
  EXPECT_EQ(result, 9);
  // A refusal of the request.
  std::thread v([&] { result = Net_ClientGetServerChanNum("127.0.0.1"); });
  ASSERT_TRUE(server.ReadCommand(4, 12, next));
  ASSERT_TRUE(server.Send(Reply4(4, 13, next.sequence, 1, 9)));
  v.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_REFUSED);
}

Bytes UserData(size_t payload, uint8_t fill) {
  const uint32_t total = static_cast<uint32_t>(payload + 8);
  Bytes m{11, 1};
  wire::Put16(m, static_cast<uint16_t>(total >> 16));
  wire::Put16(m, static_cast<uint16_t>(total & 0xFFFF));
  wire::Put16(m, 0);
  m.insert(m.end(), payload, fill);
  return m;
}

TEST_F(Fake, UserMessagesOfEveryLengthReachTheCallback) {
  Connect();
  struct Case {
    const char* what;
    size_t payload;
  };
  const Case cases[] = {
      {"one byte", 1}, {"70,008-byte message: length high half 1", 70000}, {"the largest message", 512000}};
  uint8_t fill = 1;
  for (const Case& c : cases) {
    Seen::Get().Clear();
    ASSERT_TRUE(server.Send(UserData(c.payload, fill)));
    ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_DATA, 0) == 1; })) << c.what;
    const cfix::Message m = Seen::Get().Messages()[0];
    EXPECT_EQ(m.data, Bytes(c.payload, fill)) << c.what;
    EXPECT_EQ(m.ip, "127.0.0.1");
    ++fill;
  }
  // A user command byte 0xFF is code -1.
  Seen::Get().Clear();
  ASSERT_TRUE(server.Send(wire::Message(11, 2, 0, Bytes{0xFF})));
  ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_CMD, -1) == 1; }));
}

TEST_F(Fake, HeadsOfImpossibleLengthEmptyTheBufferAndTheConnectionGoesOn) {
  Connect();
  struct Case {
    const char* what;
    uint16_t high, low;
  };
  // 512009 as a user message; 0..7 (shorter than a head) as a reply.
  std::vector<Case> cases = {{"512009", 7, 0xD009}};
  for (uint16_t n = 0; n < 8; ++n) cases.push_back({"shorter than a head", 0, n});
  for (const Case& c : cases) {
    MarkError();
    Bytes bad{static_cast<uint8_t>(c.high ? 11 : 4), static_cast<uint8_t>(c.high ? 1 : 13)};
    wire::Put16(bad, c.high);
    wire::Put16(bad, c.low);
    wire::Put16(bad, 0);
    bad.insert(bad.end(), 8, 0x33);
    ASSERT_TRUE(server.Send(bad));
    ASSERT_TRUE(WaitFor([] { return Net_ClientGetLastErrorNum() == NET_ERR_DATA; }))
        << c.what << " " << c.low;
    Seen::Get().Clear();
    ASSERT_TRUE(server.Send(UserData(3, 7)));
    ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_DATA, 0) == 1; }))
        << c.what << " " << c.low;
  }
  EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST), 0);
}

TEST_F(Fake, AChannelResetWithoutPayloadOrPreviewChangesNothing) {
  Connect();
  ASSERT_TRUE(server.Send(wire::Message(2, 8, 0)));
  ASSERT_TRUE(server.Send(wire::Message(2, 8, 0, Bytes{3, 0})));
  Seen::Get().Clear();
  ASSERT_TRUE(server.Send(UserData(2, 1)));
  ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_DATA, 0) == 1; }));
  EXPECT_EQ(Seen::Get().Messages().size(), 1u);
}

TEST_F(Fake, ALostServerIsReportedOnceAndAClosedOneNever) {
  Connect();
  server.Drop();
  ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) == 1; }));
  EXPECT_EQ(Seen::Get().Messages()[0].ip, "127.0.0.1");
  // Reported by the housekeeping thread; a message it delivers on the next connection comes
  // after anything it could still report of the lost one.
  Connect();
  ASSERT_TRUE(server.Send(UserData(1, 1)));
  ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_DATA, 0) == 1; }));
  EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST), 1);

  // Closed by the application: the server is told (preview clean), nothing is reported.
  EXPECT_EQ(Net_ClientDisconnectServer("127.0.0.1"), 0);
  wire::Reply r;
  EXPECT_TRUE(server.ReadCommand(5, 8, r));
  EXPECT_TRUE(server.ClientClosed(3000));
  Connect();
  ASSERT_TRUE(server.Send(UserData(1, 2)));
  ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_DATA, 0) == 2; }));
  EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST), 1);

  // Closed by the library's clean-up.
  ASSERT_EQ(Net_ClientCleanup(), 0);
  clientStarted = false;
  EXPECT_TRUE(server.ClientClosed(3000));
  EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST), 1);
}

// The control connection and a preview on descriptor numbers past what an fd_set holds.
TEST_F(Fake, ConnectsOnDescriptorNumbersAbove1024) {
  constexpr int kAbove = 1100;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kAbove + 64) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  const rlimit saved = lim;
  if (lim.rlim_cur < kAbove + 64) lim.rlim_cur = kAbove + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> taken;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < kAbove;
       fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    taken.push_back(fd);
  FakeServer data;
  Connect();
  std::atomic<int> h{-2};
  std::thread t([&] { h = Start(2, NET_MODE_TCP); });
  wire::Reply r;
  ASSERT_TRUE(server.ReadCommand(5, 0, r));
  ASSERT_TRUE(server.Send(cfix::PrevStartAck(r.sequence, NET_MODE_TCP, data.port)));
  EXPECT_TRUE(data.Accept());
  t.join();
  EXPECT_GE(h, 0) << Net_ClientGetLastErrorNum();
  ASSERT_EQ(Net_ClientCleanup(), 0);
  clientStarted = false;
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Every reply comes twice, the repeat with other values: the first is the answer, and the
// requester's copy is never rewritten under it.
TEST_F(Fake, ARepeatedReplyIsDropped) {
  Connect();
  FakeServer data;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> count{-2};
    std::thread ask([&] { count = Net_ClientGetServerChanNum("127.0.0.1"); });
    wire::Reply r;
    ASSERT_TRUE(server.ReadCommand(4, 12, r));
    Bytes twice = Reply4(4, 13, r.sequence, 0, 7);
    // The repeat is longer than the awaited reply, too.
    const Bytes repeat = wire::Message(4, 13, r.sequence, Bytes(12, 0x5A));
    twice.insert(twice.end(), repeat.begin(), repeat.end());
    ASSERT_TRUE(server.Send(twice));
    ask.join();
    ASSERT_EQ(count, 7) << "round " << round;
  }
  std::atomic<int> h{-2};
  std::thread start([&] { h = Start(3, NET_MODE_TCP); });
  wire::Reply r;
  ASSERT_TRUE(server.ReadCommand(5, 0, r));
  Bytes twice = cfix::PrevStartAck(r.sequence, NET_MODE_TCP, data.port);
  const Bytes refusal = cfix::PrevStartAck(r.sequence, NET_MODE_TCP, data.port, 1);
  twice.insert(twice.end(), refusal.begin(), refusal.end());
  ASSERT_TRUE(server.Send(twice));
  EXPECT_TRUE(data.Accept());
  start.join();
  ASSERT_GE(h, 0) << Net_ClientGetLastErrorNum();
  std::atomic<int> stopped{-2};
  std::thread stop([&] { stopped = Net_ClientStop(h); });
  ASSERT_TRUE(server.ReadCommand(5, 2, r));
  const Bytes end = Reply4(5, 3, r.sequence, 0, 0);
  Bytes ends = end;
  ends.insert(ends.end(), end.begin(), end.end());
  ASSERT_TRUE(server.Send(ends));
  stop.join();
  EXPECT_EQ(stopped, 0);
}

// A data port that drops every connection attempt: the receiver's connect neither holds up a
// stop (the kernel would retry for two minutes) nor waits past the connect timeout.
TEST_F(Fake, ASilentDataPortNeitherHoldsAStopNorWaitsForever) {
  struct Case {
    const char* what;
    int mode;
    bool stop;  // stopped while connecting, else left to give up
  };
  const Case cases[] = {{"TCP, stopped", NET_MODE_TCP, true},
                        {"dial-up, stopped", NET_MODE_DIAL, true},
                        {"TCP, left alone", NET_MODE_TCP, false},
                        {"dial-up, left alone", NET_MODE_DIAL, false}};
  Connect();
  int channel = 0;
  for (const Case& c : cases) {
    SilentPort silent;
    ASSERT_TRUE(silent.ok) << c.what;
    // A connect wait of 20 s for a stop, of 2 s for the give-up.
    ASSERT_EQ(Net_ClientSetTimeout(c.stop ? 10 : 1), 0);
    Seen::Get().Clear();
    std::atomic<int> h{-2};
    std::thread start([&] { h = Start(channel, c.mode); });
    wire::Reply r;
    ASSERT_TRUE(server.ReadCommand(5, 0, r)) << c.what;
    ASSERT_TRUE(server.Send(cfix::PrevStartAck(r.sequence, static_cast<uint16_t>(c.mode), silent.port)));
    start.join();
    ASSERT_GE(h, 0) << c.what << ": error " << Net_ClientGetLastErrorNum();
    if (c.stop) {
      const auto asked = std::chrono::steady_clock::now();
      std::atomic<int> stopped{-2};
      std::thread stop([&] { stopped = Net_ClientStop(h); });
      ASSERT_TRUE(server.ReadCommand(5, 2, r)) << c.what;
      ASSERT_TRUE(server.Send(Reply4(5, 3, r.sequence, 0, 0)));
      stop.join();
      EXPECT_EQ(stopped, 0) << c.what;
      // Well inside the connect wait, let alone the kernel's retries.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << c.what;
      EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END), 0) << c.what;
    } else {
      EXPECT_TRUE(
          WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END) == 1; }, 30000))
          << c.what;
      EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_CONNECT_TIMEOUT) << c.what;
      EXPECT_EQ(Net_ClientGetState(h), -1) << c.what;
    }
    ++channel;
  }
}

// The server resets a channel: the data connection of its preview closes, and the client,
// seeing that first, starts the channel anew before the reset notice arrives, just ahead of the
// new start's answer. The notice was sent before the new preview existed and leaves it running.
TEST_F(Fake, AResetNoticeAheadOfAStartsAnswerLeavesTheNewPreview) {
  struct Case {
    const char* what;
    int mode, channel;
  };
  const Case cases[] = {{"TCP", NET_MODE_TCP, 1}, {"dial-up", NET_MODE_DIAL, 5}};
  Connect();
  for (const Case& c : cases) {
    FakeServer data;
    auto start = [&](const Bytes& before) {
      std::atomic<int> h{-2};
      std::thread t([&] { h = Start(c.channel, c.mode); });
      wire::Reply r;
      EXPECT_TRUE(server.ReadCommand(5, 0, r)) << c.what;
      Bytes out = before;
      const Bytes ack = cfix::PrevStartAck(r.sequence, static_cast<uint16_t>(c.mode), data.port);
      out.insert(out.end(), ack.begin(), ack.end());
      EXPECT_TRUE(server.Send(out)) << c.what;
      EXPECT_TRUE(data.Accept()) << c.what;
      t.join();
      return h.load();
    };
    Seen::Get().Clear();
    const int first = start({});
    ASSERT_GE(first, 0) << c.what << ": error " << Net_ClientGetLastErrorNum();
    data.Drop();
    ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END) == 1; }))
        << c.what;
    ASSERT_TRUE(WaitFor([&] { return Net_ClientGetState(first) == -1; })) << c.what;
    const int again = start(wire::Message(2, 8, 0, Bytes{static_cast<uint8_t>(c.channel), 0}));
    ASSERT_GE(again, 0) << c.what << ": error " << Net_ClientGetLastErrorNum();
    // A server message behind the notice and the answer has been delivered: the notice was
    // dealt with before it.
    ASSERT_TRUE(server.Send(UserData(1, 9)));
    ASSERT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_USER_DATA, 0) == 1; })) << c.what;
    EXPECT_NE(Net_ClientGetState(again), -1) << c.what;
    std::atomic<int> stopped{-2};
    std::thread stop([&] { stopped = Net_ClientStop(again); });
    wire::Reply r;
    ASSERT_TRUE(server.ReadCommand(5, 2, r)) << c.what;
    ASSERT_TRUE(server.Send(Reply4(5, 3, r.sequence, 0, 0)));
    stop.join();
    EXPECT_EQ(stopped, 0) << c.what;
    EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END), 1) << c.what;
  }
}

TEST_F(Fake, TheCredentialsGoOutInTheirFieldsAndARefusalIsReported) {
  Connect();
  const std::string user(50, 'u'), password = "pw";
  CLIENT_START_PARAM p = cfix::Param(4, NET_MODE_TCP);
  p.useAuth = 1;
  p.user = const_cast<char*>(user.c_str());
  p.password = const_cast<char*>(password.c_str());
  std::atomic<int> h{-2};
  std::thread t([&] { h = Net_ClientStart(&p, cfix::OnData); });
  wire::Reply r;
  ASSERT_TRUE(server.ReadCommand(5, 0, r));
  ASSERT_EQ(r.payload.size(), 110u);
  EXPECT_EQ(wire::Get16(&r.payload[0]), 4);
  EXPECT_EQ(wire::Get16(&r.payload[2]), NET_MODE_TCP);
  EXPECT_EQ(wire::Get16(&r.payload[8]), 1);
  EXPECT_EQ(std::string(r.payload.begin() + 10, r.payload.begin() + 60), user);  // no terminator
  EXPECT_EQ(std::string(r.payload.begin() + 60, r.payload.begin() + 62), password);
  EXPECT_EQ(r.payload[62], 0);
  Bytes ack;
  for (uint16_t v : {1, 1, 0, 0}) wire::Put16(ack, v);
  wire::Put32(ack, 0);
  ASSERT_TRUE(server.Send(wire::Message(5, 1, r.sequence, ack)));
  t.join();
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_REFUSED);
  EXPECT_EQ(Net_ClientGetState(0), -1);  // the preview was undone
  // 51 characters are refused before anything is sent.
  const std::string longer(51, 'u');
  p.user = const_cast<char*>(longer.c_str());
  EXPECT_EQ(Net_ClientStart(&p, cfix::OnData), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_PARAM);
}

TEST_F(Fake, ErrorNumbersOfRefusedCalls) {
  char data[4] = {1, 2, 3, 4};
  static std::vector<char> big(512001);
  CLIENT_START_PARAM badMode = cfix::Param(1, 4);
  struct Case {
    const char* what;
    std::function<int()> call;
    int result, error;
  };
  const std::vector<Case> started = {
      {"Stop of handle 128", [] { return Net_ClientStop(128); }, -1, NET_ERR_PARAM},
      {"Stop of handle -1", [] { return Net_ClientStop(-1); }, -1, NET_ERR_PARAM},
      {"GetState without preview", [] { return Net_ClientGetState(5); }, -1, NET_ERR_STATE},
      {"StartCapture of handle 128", [] { return Net_ClientStartCapture(128); }, -1, NET_ERR_PARAM},
      {"Start without parameters", [] { return Net_ClientStart(nullptr, nullptr); }, -1, NET_ERR_PARAM},
      {"Start in mode 4", [&] { return Net_ClientStart(&badMode, nullptr); }, -1, NET_ERR_PARAM},
      {"SetNetPort below 1024", [] { return Net_ClientSetNetPort(1023, 5000); }, -1, NET_ERR_PARAM},
      {"SetTimeout 11", [] { return Net_ClientSetTimeout(11); }, -1, NET_ERR_STATE},
      {"SetBufferSize 51", [] { return Net_ClientSetBufferSize(0, 51); }, -1, NET_ERR_PARAM},
      {"SetDelayBufferSize 601", [] { return Net_ClientSetDelayBufferSize(0, 601); }, -1, NET_ERR_PARAM},
      {"SetMulticast to no group", [] { return Net_ClientSetMulticast(0, "10.1.2.3", 5000); }, -1,
       NET_ERR_PARAM},
      {"SetMulticast to no text", [] { return Net_ClientSetMulticast(0, "239.1.2", 5000); }, -1,
       NET_ERR_PARAM},
      {"SetMulticast without preview", [] { return Net_ClientSetMulticast(0, "239.1.2.3", 5000); }, -1,
       NET_ERR_STATE},
      {"StartCaptureFile without path", [] { return Net_ClientStartCaptureFile(0, nullptr); }, -1,
       NET_ERR_PARAM},
      {"StartCaptureFile without preview",
       [] { return Net_ClientStartCaptureFile(0, const_cast<char*>("x")); }, -1, NET_ERR_STATE},
      {"CommandToServer of 512001 bytes",
       [] { return Net_ClientCommandToServer("127.0.0.1", big.data(), 512001); }, -1, NET_ERR_PARAM},
      {"CommandToServer without connection", [&] { return Net_ClientCommandToServer("127.0.0.1", data, 4); },
       -1, NET_ERR_STATE},
      {"CommandToServer_Handle without preview", [&] { return Net_ClientCommandToServer_Handle(3, data, 4); },
       -1, NET_ERR_STATE},
      {"Shut without address", [] { return Net_ClientShut(nullptr, 1); }, -1, NET_ERR_PARAM},
      {"Shut without connection", [] { return Net_ClientShut("127.0.0.1", 1); }, -1, NET_ERR_STATE},
      {"Disconnect of an address without connection", [] { return Net_ClientDisconnectServer("127.0.0.9"); },
       0, 0},
      {"ConnectServer without pointer", [] { return Net_ClientConnectServer(nullptr); }, -1, NET_ERR_PARAM},
      {"AudioStart without preview", [] { return Net_ClientAudioStart(2); }, -1, NET_ERR_STATE},
      {"Startup twice", [] { return Net_ClientStartup(1, 1, nullptr); }, -1, NET_ERR_STATE},
      {"SetTTL", [] { return Net_ClientSetTTL(300); }, 0, 0},
      {"GetSdkVersion", [] { return Net_ClientGetSdkVersion(); }, 0x02090519, 0},
  };
  for (const Case& c : started) {
    MarkError();
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(Net_ClientGetLastErrorNum(), c.error) << c.what;
  }
  // Where nothing listens: the connect is refused.
  const uint16_t closed = wire::FreePort();
  ASSERT_EQ(Net_ClientSetNetPort(closed, 5000), 0);
  MarkError();
  char ip[] = "127.0.0.1";
  char* p = ip;
  EXPECT_EQ(Net_ClientConnectServer(&p), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_CONNECT);
  EXPECT_EQ(Net_ClientGetServerChanNum("127.0.0.1"), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);

  ASSERT_EQ(Net_ClientCleanup(), 0);
  clientStarted = false;
  const std::vector<Case> stopped = {
      {"Start before start-up",
       [] {
         CLIENT_START_PARAM q = cfix::Param(1, 1);
         return Net_ClientStart(&q, nullptr);
       },
       -1, NET_ERR_STATE},
      {"Stop before start-up", [] { return Net_ClientStop(0); }, -1, NET_ERR_STATE},
      {"ConnectServer before start-up", [&] { return Net_ClientConnectServer(&p); }, -1, NET_ERR_PARAM},
      {"DisconnectServer before start-up", [] { return Net_ClientDisconnectServer("127.0.0.1"); }, -1,
       NET_ERR_PARAM},
      {"GetServerChanNum before start-up", [] { return Net_ClientGetServerChanNum("127.0.0.1"); }, -1,
       NET_ERR_STATE},
      {"Cleanup twice", [] { return Net_ClientCleanup(); }, -1, NET_ERR_STATE},
      {"SetNetPort before start-up", [] { return Net_ClientSetNetPort(2000, 3000); }, 0, 0},
  };
  for (const Case& c : stopped) {
    MarkError();
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(Net_ClientGetLastErrorNum(), c.error) << c.what;
  }
}

TEST_F(Fake, ALostConnectionEndsEveryWaitAtOnce) {
  ASSERT_EQ(Net_ClientSetTimeout(10), 0);  // a reply wait of 20 s
  Connect();
  std::atomic<int> result{-2};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { result = Net_ClientGetServerChanNum("127.0.0.1"); });
  wire::Reply r;
  ASSERT_TRUE(server.ReadCommand(4, 12, r));
  server.Drop();
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_SEND);
  // Ended by the teardown, well before its own wait would have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_TRUE(WaitFor([] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) == 1; }));
}

// The connection is lost while a start waits for its answer: the teardown of the connection
// removes the start's preview and receiver while the start undoes them, and the start fails
// with nothing left behind, again and again.
TEST_F(Fake, AStartWhoseConnectionIsLostLeavesNothingBehind) {
  for (int round = 0; round < 10; ++round) {
    Connect();
    std::atomic<int> h{-2};
    std::thread t([&] { h = Start(round % 4, round % 2 ? NET_MODE_UDP : NET_MODE_TCP); });
    wire::Reply r;
    ASSERT_TRUE(server.ReadCommand(5, 0, r)) << round;
    server.Drop();
    t.join();
    EXPECT_EQ(h, -1) << round;
    EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_SEND) << round;
    ASSERT_TRUE(WaitFor([&] {
      return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) == round + 1;
    })) << round;
    EXPECT_EQ(Net_ClientGetState(0), -1) << round;
  }
  EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END), 0);
}

// Holds UDP ports in child processes, each under its own descriptor limit, so that more ports
// can be taken than one process may have descriptors. Forked from the calling thread, the
// children share its network namespace.
class PortHolders {
 public:
  // Binds every port from `first` to 65535 in steps of 2; false if one cannot be taken.
  bool Take(uint32_t first) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const uint32_t each = static_cast<uint32_t>(lim.rlim_max) - 64;  // room for inherited ones
    if (pipe2(hold_, O_CLOEXEC) != 0) return false;
    for (uint32_t from = first; from < 65536; from += 2 * each) {
      int ready[2];
      if (pipe2(ready, O_CLOEXEC) != 0) return false;
      const pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) Hold(from, std::min<uint32_t>(65536, from + 2 * each), lim, ready[1], hold_);
      close(ready[1]);
      children_.push_back(pid);
      char ok = 0;
      const bool taken = read(ready[0], &ok, 1) == 1 && ok == 1;
      close(ready[0]);
      if (!taken) return false;
    }
    return true;
  }
  ~PortHolders() {
    if (hold_[1] >= 0) close(hold_[1]);  // each child reads the end of the pipe and exits
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    if (hold_[0] >= 0) close(hold_[0]);
  }

 private:
  // In the child: only system calls, as after a fork of a threaded process.
  [[noreturn]] static void Hold(uint32_t from, uint32_t to, rlimit lim, int ready, const int hold[2]) {
    close(hold[1]);
    lim.rlim_cur = lim.rlim_max;
    char ok = setrlimit(RLIMIT_NOFILE, &lim) == 0;
    for (uint32_t port = from; ok && port < to; port += 2) {
      if (port == 0) continue;  // binding port 0 takes none
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    char c;
    if (write(ready, &ok, 1) == 1 && ok) (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  int hold_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// In a network namespace of its own, so that taking every UDP port disturbs nobody.
TEST_F(Fake, TheUdpPortSearchEndsWhenEveryPortIsTaken) {
  std::atomic<int> result{-2}, error{0};
  std::string why;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up >/dev/null 2>&1") != 0) {
      why = "no network namespace";
      return;
    }
    FakeServer local;
    const uint16_t base = 2000;
    ASSERT_EQ(Net_ClientSetNetPort(local.port, base), 0);
    {
      // Every port of the search's parity, which is every port it can reach.
      PortHolders holders;
      ASSERT_TRUE(holders.Take((base + 10) % 2));
      std::thread start([&] {
        CLIENT_START_PARAM p = cfix::Param(1, NET_MODE_UDP);
        result = Net_ClientStart(&p, nullptr);
        error = Net_ClientGetLastErrorNum();
      });
      local.Accept();
      start.join();
    }
    Net_ClientDisconnectServer("127.0.0.1");
  });
  t.join();
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, NET_ERR_SOCKET);
}

}  // namespace
