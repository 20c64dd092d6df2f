// The command set on the wire: exact replies, the messages the server sends on its own,
// admission through the application's callbacks, session limits and session ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerFixture.h"

namespace {

using fixture::Events;
using fixture::ServerTest;
using fixture::WaitFor;
using wire::Bytes;

constexpr int kChannels = 4;
const Bytes kLoopbackHostOrder{0x01, 0x00, 0x00, 0x7F};

Bytes Reply(uint8_t main, uint8_t sub, uint16_t seq, const Bytes& payload) {
  Bytes b{main, sub, 1, 0};
  wire::Put16(b, static_cast<uint16_t>(8 + payload.size()));
  wire::Put16(b, seq);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Ack(uint16_t result) {
  Bytes b;
  wire::Put16(b, result);
  wire::Put16(b, 0);
  return b;
}

Bytes StartAck(uint16_t result, uint16_t mode, uint16_t port, const Bytes& address) {
  Bytes b;
  for (uint16_t v : {result, mode, port, uint16_t{0}}) wire::Put16(b, v);
  b.insert(b.end(), address.begin(), address.end());
  return b;
}

class Commands : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(kChannels);
    Connect(a);
  }
  Bytes RequestRaw(wire::Control& c, uint8_t main, uint8_t sub, uint16_t seq, const Bytes& p) {
    wire::Reply r;
    EXPECT_TRUE(c.Request(main, sub, seq, p, r)) << int(main) << "/" << int(sub);
    return r.raw;
  }
  wire::Control a;
};

TEST_F(Commands, PreviewStartAndEndRepliesByMode) {
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  EXPECT_EQ(RequestRaw(a, 5, 0, 0x1234, wire::PrevStart(1, wire::kUdp, 0, udp.port())),
            Reply(5, 1, 0x1234, StartAck(0, wire::kUdp, udp.port(), kLoopbackHostOrder)));
  ASSERT_TRUE(WaitPreviews(1, 1, 0));
  EXPECT_EQ(RequestRaw(a, 5, 0, 2, wire::PrevStart(2, wire::kMulticast, 1, 0)),
            Reply(5, 1, 2, StartAck(0, wire::kMulticast, 9000 + 5, {0, 0, 0, 234})));
  ASSERT_TRUE(WaitPreviews(2, 1, 2));
  EXPECT_EQ(RequestRaw(a, 5, 2, 3, wire::PrevEnd(1, wire::kUdp, 0, udp.port())), Reply(5, 3, 3, Ack(0)));
  EXPECT_EQ(RequestRaw(a, 5, 2, 4, wire::PrevEnd(1, wire::kUdp, 0, udp.port())),
            Reply(5, 3, 4, Ack(1)));  // no such preview any more
  EXPECT_EQ(RequestRaw(a, 5, 2, 5, wire::PrevEnd(128, wire::kUdp, 0, udp.port())), Reply(5, 3, 5, Ack(1)));
  EXPECT_TRUE(Events::Get().Has("start 2"));
  EXPECT_TRUE(Events::Get().Has("stop 2"));
  EXPECT_TRUE(Events::Get().Has("disconnect 1 127.0.0.1"));
}

TEST_F(Commands, TcpPreviewIsToldTheDataPort) {
  const Bytes raw = RequestRaw(a, 5, 0, 9, wire::PrevStart(0, wire::kTcp, 0, 1111));
  EXPECT_EQ(raw, Reply(5, 1, 9, StartAck(0, wire::kTcp, dataPort, kLoopbackHostOrder)));
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(dataPort));
  EXPECT_TRUE(WaitPreviews(0, 1, 1));
}

TEST_F(Commands, PreviewStartRefusedForChannelCountEchoesModeAndPort) {
  EXPECT_EQ(RequestRaw(a, 5, 0, 6, wire::PrevStart(kChannels, wire::kTcp, 0, 4321)),
            Reply(5, 1, 6, StartAck(1, wire::kTcp, 4321, kLoopbackHostOrder)));
}

TEST_F(Commands, CleanChannelBufferByStreamState) {
  EXPECT_EQ(RequestRaw(a, 2, 10, 1, wire::ChanBuf(0, 0)), Reply(2, 11, 1, Ack(1)));  // idle
  EXPECT_EQ(RequestRaw(a, 2, 10, 2, wire::ChanBuf(128, 0)), Reply(2, 11, 2, Ack(1)));
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  StartPreview(a, 0, wire::kUdp, 1, udp.port());
  ASSERT_TRUE(WaitPreviews(0, 1));
  // Waiting for its first frame: no queue yet, but the request is done.
  EXPECT_EQ(RequestRaw(a, 2, 10, 3, wire::ChanBuf(0, 1)), Reply(2, 11, 3, Ack(0)));
}

TEST_F(Commands, InitChannelNotifiesEveryOtherClientOnly) {
  wire::Control b;
  Connect(b);
  ASSERT_TRUE(WaitSessions(2));
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  StartPreview(b, 3, wire::kUdp, 0, udp.port());
  ASSERT_TRUE(WaitPreviews(3, 1));
  EXPECT_EQ(RequestRaw(a, 2, 8, 11, wire::InitChannel(3)), Reply(2, 9, 11, Ack(0)));
  wire::Reply notice;
  ASSERT_TRUE(b.Read(notice));
  EXPECT_EQ(notice.raw, (Bytes{2, 8, 1, 0, 10, 0, 0, 0, 3, 0}));
  EXPECT_TRUE(a.Quiet(100));
  EXPECT_TRUE(WaitPreviews(3, 0));
  EXPECT_TRUE(Events::Get().Has("stop 6"));
  EXPECT_TRUE(Events::Get().Has("stop 7"));
  // A channel beyond the 128: refused, nobody told.
  EXPECT_EQ(RequestRaw(a, 2, 8, 12, wire::InitChannel(128)), Reply(2, 9, 12, Ack(1)));
  EXPECT_TRUE(b.Quiet(100));
}

TEST_F(Commands, RequestsWithoutReply) {
  ASSERT_TRUE(a.Send(wire::Message(10, 0, 0)));               // keep-alive
  ASSERT_TRUE(a.Send(wire::Message(5, 6, 3, Bytes(10, 1))));  // set video parameters
  ASSERT_TRUE(a.Send(wire::Message(5, 0, 4, Bytes(4, 0))));   // short preview start
  wire::Reply r;
  ASSERT_TRUE(a.Read(r));  // only the preview start answers: a short payload reads as zeros
  EXPECT_EQ(r.raw, Reply(5, 1, 4, StartAck(0, wire::kUdp, 0, kLoopbackHostOrder)));
  EXPECT_TRUE(a.Quiet(100));
}

TEST_F(Commands, PreviewCleanEndsTheSessionWithItsPreviews) {
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  StartPreview(a, 1, wire::kUdp, 0, udp.port());
  ASSERT_TRUE(WaitPreviews(1, 1));
  ASSERT_TRUE(a.Send(wire::Message(5, 8, 1)));
  EXPECT_TRUE(a.ClosedByServer(2000));
  EXPECT_TRUE(WaitSessions(0));
  EXPECT_TRUE(WaitPreviews(1, 0));
  EXPECT_TRUE(Events::Get().Has("disconnect 1 127.0.0.1"));
  EXPECT_TRUE(Events::Get().Has("disconnect -1 127.0.0.1"));
}

TEST_F(Commands, PeerThatClosesIsRemovedWithItsSinksAtOnce) {
  wire::TcpMedia media;
  StartPreview(a, 2, wire::kTcp);
  ASSERT_TRUE(media.Connect(dataPort));
  ASSERT_TRUE(WaitPreviews(2, 1));
  a.Close();
  // Far below the one-minute idle time.
  EXPECT_TRUE(WaitSessions(0, 1000));
  EXPECT_TRUE(WaitPreviews(2, 0, 3, 1000));
  EXPECT_TRUE(Events::Get().Has("disconnect -1 127.0.0.1"));
  Bytes rest = media.Drain(500);
  EXPECT_TRUE(rest.empty());  // the data connection was closed
}

TEST_F(Commands, MessagesToClientsBySessionAndByChannel) {
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  StartPreview(a, 1, wire::kUdp, 0, udp.port(), 1);
  StartPreview(a, 1, wire::kUdp, 1, udp.port(), 2);
  ASSERT_TRUE(WaitPreviews(1, 2));
  wire::Reply r;
  // User command: to every session on the main stream, then on the sub stream.
  EXPECT_EQ(Net_ServerCommandToClient(1, 0x1FF), 0);
  for (int copy = 0; copy < 2; ++copy) {
    ASSERT_TRUE(a.Read(r));
    EXPECT_EQ(r.raw, (Bytes{11, 2, 0, 0, 9, 0, 0, 0, 0xFF}));
  }
  // User data by channel: twice as well.
  EXPECT_EQ(Net_ServerStringToClient_other(1, "hello", 5), 0);
  for (int copy = 0; copy < 2; ++copy) {
    ASSERT_TRUE(a.Read(r));
    EXPECT_EQ(r.raw, (Bytes{11, 1, 0, 0, 13, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
  }
  EXPECT_EQ(Net_ServerStringToClient_other(kChannels, "x", 1), -1);
  // An empty message, which no client takes, is refused as the other bad arguments are.
  EXPECT_EQ(Net_ServerStringToClient_other(1, "x", 0), -1);
  EXPECT_EQ(Net_ServerStringToClient("127.0.0.1", "x", 0), -1);
  EXPECT_TRUE(a.Quiet(200));
  // User data by address, with a length beyond 16 bits.
  const std::string big(70000, 'q');
  EXPECT_EQ(Net_ServerStringToClient("127.0.0.1", big.data(), big.size()), 0);
  ASSERT_TRUE(a.Read(r));
  EXPECT_EQ(r.main, 11);
  EXPECT_EQ(r.sub, 1);
  EXPECT_EQ(r.lengthHigh, 1);
  EXPECT_EQ(r.length, 70008 & 0xFFFF);
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), big);
  EXPECT_EQ(Net_ServerStringToClient("127.0.0.9", "x", 1), -1);
  EXPECT_EQ(Net_ServerStringToClient(nullptr, "x", 1), -1);
  EXPECT_EQ(Net_ServerStringToClient("127.0.0.1", "x", 512001), -1);
}

TEST_F(Commands, ResetAndDisconnectFromTheApplication) {
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  StartPreview(a, 2, wire::kUdp, 0, udp.port());
  ASSERT_TRUE(WaitPreviews(2, 1));
  EXPECT_EQ(Net_ServerDisconnectClient(2, "127.0.0.1"), 0);
  wire::Reply r;
  ASSERT_TRUE(a.Read(r));
  EXPECT_EQ(r.raw, (Bytes{2, 8, 1, 0, 10, 0, 0, 0, 2, 0}));
  EXPECT_TRUE(WaitPreviews(2, 0));
  EXPECT_EQ(Net_ServerDisconnectClient(2, "127.0.0.2"), -1);
  EXPECT_EQ(Net_ServerDisconnectClient(128, "127.0.0.1"), -1);

  EXPECT_EQ(Net_ServerResetChannel(3), 0);
  ASSERT_TRUE(a.Read(r));
  EXPECT_EQ(r.raw, (Bytes{2, 8, 1, 0, 10, 0, 0, 0, 3, 0}));
  EXPECT_TRUE(Events::Get().Has("stop 6"));
  EXPECT_EQ(Net_ServerResetChannel(128), -1);
}

TEST_F(Commands, ResetChannelWithoutClientsResetsNothing) {
  ASSERT_TRUE(WaitSessions(1));  // the session's end, and its event, come before the count of 0
  a.Close();
  ASSERT_TRUE(WaitSessions(0));
  Events::Get().Take();
  EXPECT_EQ(Net_ServerResetChannel(1), 0);
  EXPECT_TRUE(Events::Get().Take().empty());
}

TEST_F(Commands, MulticastGroupTakesSixteenSharersAndNoMore) {
  std::vector<std::unique_ptr<wire::Control>> clients;
  for (int i = 0; i < 17; ++i) {
    clients.push_back(std::make_unique<wire::Control>());
    Connect(*clients.back());
    const wire::PrevStartAck ack = StartPreview(*clients.back(), 0, wire::kMulticast);
    EXPECT_EQ(ack.result, i < 16 ? 0 : 1) << "sharer " << i;
  }
  int out = -1;
  EXPECT_EQ(Net_ServerGetChannelPreviewNum(0, 2, &out), 0);
  EXPECT_EQ(out, 16);
  EXPECT_EQ(Net_ServerGetTotalPreviewNum(&out), 0);
  EXPECT_EQ(out, 16);
  // A session that never joined cannot take a sharer's place.
  wire::Reply r;
  ASSERT_TRUE(a.Request(5, 2, 1, wire::PrevEnd(0, wire::kMulticast, 0, 9000), r));
  EXPECT_EQ(r.raw, Reply(5, 3, 1, Ack(1)));
  EXPECT_EQ(Net_ServerGetChannelPreviewNum(0, 2, &out), 0);
  EXPECT_EQ(out, 16);
}

// Admission at preview start through the three callbacks.
struct Verdicts {
  bool setIp, setPassword, setBoth;
  int ip, password, both;  // what each callback answers (non-zero refuses)
  const char* asked;       // callbacks asked, in order
  int result;              // PREVSTART_ACK result
};

std::string g_asked;
int g_ipVerdict, g_passwordVerdict, g_bothVerdict;
std::string g_user;
int g_userLen;

int CheckIp(int channel, const char* ip) {
  if (channel >= 0) g_asked += std::string("I") + (std::string(ip) == "127.0.0.1" ? "" : "?");
  return channel >= 0 ? g_ipVerdict : 0;
}
int CheckPassword(const char* user, int userLen, const char*, int) {
  g_asked += "P";
  g_user = user;
  g_userLen = userLen;
  return g_passwordVerdict;
}
int CheckBoth(int channel, const char* user, int userLen, const char*, int, const char*) {
  if (channel < 0) return 0;
  g_asked += "B";
  g_user = user;
  g_userLen = userLen;
  return g_bothVerdict;
}

class Admission : public Commands, public ::testing::WithParamInterface<Verdicts> {};

TEST_P(Admission, CallbacksDecide) {
  const Verdicts& v = GetParam();
  g_asked.clear();
  g_ipVerdict = v.ip;
  g_passwordVerdict = v.password;
  g_bothVerdict = v.both;
  Net_ServerCheckIP(v.setIp ? CheckIp : nullptr);
  Net_ServerCheckPassword(v.setPassword ? CheckPassword : nullptr);
  Net_ServerCheckIPandPassword(v.setBoth ? CheckBoth : nullptr);
  wire::Reply r;
  ASSERT_TRUE(a.Request(5, 0, 1, wire::PrevStart(1, wire::kMulticast, 0, 0, "user", "pw"), r));
  EXPECT_EQ(wire::ParsePrevStartAck(r).result, v.result);
  EXPECT_EQ(g_asked, v.asked);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Admission,
                         ::testing::Values(Verdicts{false, false, false, 0, 0, 0, "", 0},
                                           Verdicts{true, false, false, 0, 0, 0, "I", 0},
                                           Verdicts{true, false, false, 1, 0, 0, "I", 1},
                                           Verdicts{false, true, false, 0, 1, 0, "P", 1},
                                           Verdicts{true, true, false, 0, 0, 0, "IP", 0},
                                           Verdicts{true, true, false, 1, 0, 0, "I", 1},
                                           Verdicts{true, true, false, 0, 1, 0, "IP", 1},
                                           Verdicts{false, false, true, 0, 0, 0, "B", 0},
                                           Verdicts{false, false, true, 0, 0, 1, "B", 1},
                                           Verdicts{true, true, true, 1, 1, 0, "B", 0}));

TEST_F(Commands, FiftyCharacterUserNameWithoutNulReachesTheCallbackWhole) {
  Net_ServerCheckPassword(CheckPassword);
  g_passwordVerdict = 0;
  const std::string name(50, 'n');
  wire::Reply r;
  ASSERT_TRUE(a.Request(5, 0, 1, wire::PrevStart(1, wire::kMulticast, 0, 0, name, "pw"), r));
  EXPECT_EQ(g_userLen, 50);
  EXPECT_EQ(g_user, name);
}

int RefuseAll(int, const char*) { return 1; }

TEST_F(Commands, ConnectionRefusedAtAcceptIsClosed) {
  ASSERT_TRUE(WaitSessions(1));
  Net_ServerCheckIP(RefuseAll);
  wire::Control b;
  Connect(b);
  EXPECT_TRUE(b.ClosedByServer(2000));
  EXPECT_EQ(Net_ServerGetState(), 1);
}

class Limits : public ServerTest {};

TEST_F(Limits, The129thConnectionIsClosedAndAFreedSlotIsTaken) {
  StartServer(1);
  std::vector<std::unique_ptr<wire::Control>> clients;
  for (int i = 0; i < 128; ++i) {
    clients.push_back(std::make_unique<wire::Control>());
    Connect(*clients.back());
  }
  ASSERT_TRUE(WaitSessions(128, 10000));
  wire::Control extra;
  Connect(extra);
  EXPECT_TRUE(extra.ClosedByServer(2000));
  clients[5]->Close();
  ASSERT_TRUE(WaitSessions(127));
  wire::Control again;
  Connect(again);
  ASSERT_TRUE(WaitSessions(128));
  wire::Reply r;
  ASSERT_TRUE(again.Request(4, 12, 1, {}, r));
  EXPECT_EQ(r.sequence, 1);
}

TEST_F(Limits, IdleSessionEndsAfterItsTimeout) {
  StartServer(2, 0);  // 0 minutes: ends once the seconds clock moves on
  // The session lives until the server's wall-clock second changes: it connects and starts its
  // preview at the start of a second, so that the server has not ended it before it answers.
  const time_t second = time(nullptr);
  while (time(nullptr) == second) usleep(1000);
  wire::Control c;
  Connect(c);
  wire::UdpMedia udp;
  ASSERT_TRUE(udp.Open());
  StartPreview(c, 0, wire::kUdp, 0, udp.port());
  EXPECT_TRUE(c.ClosedByServer(3000));
  EXPECT_TRUE(WaitSessions(0));
  EXPECT_TRUE(WaitPreviews(0, 0));
}

TEST_F(Limits, ChannelCountZeroRefusesEveryPreview) {
  StartServer(0);
  wire::Control c;
  Connect(c);
  wire::Reply r;
  ASSERT_TRUE(c.Request(4, 12, 3, {}, r));
  EXPECT_EQ(r.payload, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(StartPreview(c, 0, wire::kUdp).result, 1);
}

// Data connections go only to the registration waiting for them.
TEST_F(Limits, DataConnectionsOnlyForTheWaitingRegistration) {
  StartServer(2);
  wire::Control c;
  Connect(c);
  // A connection made before any registration waits is not taken for the next one.
  wire::TcpMedia stray;
  ASSERT_TRUE(stray.Connect(dataPort));
  ASSERT_TRUE(WaitFor([&] { return fixture::ListenBacklog(dataPort) == 1; }));
  EXPECT_EQ(StartPreview(c, 0, wire::kTcp).result, 0);
  // One from another address is closed while the registration goes on waiting.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(dataPort);
  ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(fixture::WaitClosedByPeer(other));  // taken and closed by the registration
  close(other);
  int previews = -1;
  ASSERT_EQ(Net_ServerGetChannelPreviewNum(0, 1, &previews), 0);
  EXPECT_EQ(previews, 0);
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(dataPort));
  EXPECT_TRUE(WaitPreviews(0, 1, 1));
  EXPECT_TRUE(stray.Drain(300).empty());
}

TEST_F(Limits, LateDataConnectionIsNeverHandedToTheNextRegistration) {
  StartServer(2);
  wire::Control c;
  Connect(c);
  // A reply shows the session's receive thread runs (the slot is taken just before that thread
  // starts), so the count below is the one the registration thread comes back to.
  wire::Reply r;
  ASSERT_TRUE(c.Request(4, 12, 1, {}, r));
  const int threads = fixture::ThreadCount();
  EXPECT_EQ(StartPreview(c, 0, wire::kTcp).result, 0);  // admitted, but nobody connects
  // The registration gives up after its wait and its thread ends.
  ASSERT_TRUE(WaitFor([&] { return fixture::ThreadCount() <= threads; }, 15000));
  EXPECT_TRUE(WaitPreviews(0, 0, 1, 10));
  wire::TcpMedia late;
  ASSERT_TRUE(late.Connect(dataPort));  // waits in the backlog
  wire::Control d;
  Connect(d);
  EXPECT_EQ(StartPreview(d, 1, wire::kTcp).result, 0);
  EXPECT_FALSE(WaitPreviews(1, 1, 1, 300));
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(dataPort));
  EXPECT_TRUE(WaitPreviews(1, 1, 1));
  EXPECT_TRUE(late.Drain(300).empty());
}

// A client may stop a TCP preview before it makes the data connection its start was told of:
// the stop ends the waiting registration, so a connection that comes after it feeds no sink.
TEST_F(Limits, StopBeforeTheDataConnectionEndsTheWaitingRegistration) {
  StartServer(4);
  wire::Control c;
  Connect(c);
  EXPECT_EQ(StartPreview(c, 1, wire::kTcp, 0, 0, 1).result, 0);
  wire::Reply r;
  ASSERT_TRUE(c.Request(5, 2, 2, wire::PrevEnd(1, wire::kTcp, 0, dataPort), r));
  EXPECT_EQ(r.payload, Ack(0));
  wire::TcpMedia stale;
  ASSERT_TRUE(stale.Connect(dataPort));
  // The next start's registration waits its turn behind any registration still holding the
  // address, so once its preview runs, the stopped one has either registered or given up.
  EXPECT_EQ(StartPreview(c, 2, wire::kTcp, 0, 0, 3).result, 0);
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(dataPort));
  ASSERT_TRUE(WaitPreviews(2, 1, 1));
  int previews = -1;
  ASSERT_EQ(Net_ServerGetChannelPreviewNum(1, 1, &previews), 0);
  EXPECT_EQ(previews, 0);
  EXPECT_TRUE(fixture::WaitClosedByPeer(stale.fd()));
}

// A TCP start answered and ended before its data connection came, by a preview end or by the
// end of its session: the application hears of its end once, as of a preview that had its sink.
TEST_F(Limits, AStartEndedBeforeItsDataConnectionIsReportedOnce) {
  StartServer(4);
  auto disconnects = [](const std::vector<std::string>& events, const std::string& of) {
    return std::count(events.begin(), events.end(), "disconnect " + of + " 127.0.0.1");
  };
  for (bool bySession : {false, true}) {
    SCOPED_TRACE(bySession ? "session end" : "preview end");
    Events::Get().Take();
    wire::Control c;
    Connect(c);
    EXPECT_EQ(StartPreview(c, 1, wire::kTcp, 0, 0, 1).result, 0);
    if (bySession) {
      c.Close();
      ASSERT_TRUE(WaitSessions(0));
    } else {
      wire::Reply r;
      ASSERT_TRUE(c.Request(5, 2, 2, wire::PrevEnd(1, wire::kTcp, 0, dataPort), r));
      EXPECT_EQ(r.payload, Ack(0));
      // A second end finds nothing to end.
      ASSERT_TRUE(c.Request(5, 2, 3, wire::PrevEnd(1, wire::kTcp, 0, dataPort), r));
      EXPECT_EQ(r.payload, Ack(1));
      c.Close();
      ASSERT_TRUE(WaitSessions(0));
    }
    // The session's own end comes last.
    ASSERT_TRUE(fixture::WaitFor([] { return Events::Get().Has("disconnect -1 127.0.0.1"); }));
    const std::vector<std::string> events = Events::Get().Take();
    EXPECT_EQ(disconnects(events, "1"), 1);
    EXPECT_EQ(disconnects(events, "-1"), 1);
  }
}

// A start that waits its turn behind another start of its address is a command in use: its
// session's receive thread runs it and cannot end the session before it returns, also when the
// client is gone meanwhile. Once the start before it has its data connection, the waiting start
// is answered, deleted by that thread, and its session ends with it, the start reported ended.
TEST_F(Limits, AStartWaitingItsTurnEndsWithItsSession) {
  StartServer(4);
  wire::Control first, second;
  Connect(first);
  EXPECT_EQ(StartPreview(first, 1, wire::kTcp, 0, 0, 1).result, 0);  // waits for its connection
  Connect(second);
  ASSERT_TRUE(second.Send(wire::Message(5, 0, 1, wire::PrevStart(2, wire::kTcp, 0, 0))));
  EXPECT_TRUE(second.Quiet(300));  // not answered: its registration waits behind the first's
  second.Close();
  EXPECT_FALSE(WaitSessions(1, 300));  // its receive thread is still inside the start
  Events::Get().Take();
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(dataPort));
  ASSERT_TRUE(WaitPreviews(1, 1, 1));
  ASSERT_TRUE(WaitSessions(1));
  ASSERT_TRUE(WaitFor([] { return Events::Get().Has("disconnect -1 127.0.0.1"); }));
  const std::vector<std::string> events = Events::Get().Take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect 2 127.0.0.1"), 1);
  int previews = -1;
  ASSERT_EQ(Net_ServerGetChannelPreviewNum(2, 3, &previews), 0);
  EXPECT_EQ(previews, 0);
}

// Messages the application sends by address while clients of other addresses take over the
// session slots of those that leave: a client from 127.0.0.2 connects and leaves, one from
// 127.0.0.3 then connects (into the slot just freed), while the application keeps sending to
// 127.0.0.2.
class ByAddress : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(kChannels);
  }
  // Waits up to 5 s until the server counts n sessions, looking after 50 us, then twice as long
  // each time up to every millisecond: once none is left, the next client takes the slot the
  // last one left, as soon as it can, and a cycle costs about what its connections cost.
  static bool WaitCount(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::chrono::microseconds pause(50);
    while (Net_ServerGetState() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
    return true;
  }
  static bool WaitNoSession() { return WaitCount(0); }
  // Sends a channel-count request and reads up to its reply; the user data (11/1) read before
  // it are added to *userData.
  bool Served(wire::Control& c, uint16_t seq, int* userData) {
    if (!c.Send(wire::Message(4, 12, seq))) return false;
    wire::Reply r;
    while (c.Read(r, 5000)) {
      if (r.main == 11 && r.sub == 1) {
        ++*userData;
        continue;
      }
      return r.main == 4 && r.sub == 13 && r.sequence == seq;
    }
    return false;
  }
};

TEST_F(ByAddress, MessageReachesNoClientOfAnotherAddressThatTakesTheSlot) {
#if defined(__SANITIZE_THREAD__)
  // Every thread runs several times slower under ThreadSanitizer, which looks at these paths for
  // races in fewer cycles; the other builds run the 500 that show a misdelivery in a few seconds.
  constexpr int kCycles = 200;
#else
  constexpr int kCycles = 500;
#endif
  std::atomic<bool> sending{true};
  std::atomic<int> taken{0};
  std::thread application([&] {
    while (sending) {
      if (Net_ServerStringToClient("127.0.0.2", "for .2", 6) == 0) ++taken;
      std::this_thread::yield();  // the clients' threads and the server's run on two cores too
    }
  });
  int toOther = 0;
  for (int cycle = 0; cycle < kCycles && toOther == 0; ++cycle) {
    wire::Control leaving, next;
    ASSERT_TRUE(leaving.Connect(controlPort, 0, "127.0.0.2"));
    ASSERT_TRUE(WaitCount(1)) << "cycle " << cycle;
    leaving.Close();
    ASSERT_TRUE(WaitNoSession()) << "cycle " << cycle;
    ASSERT_TRUE(next.Connect(controlPort, 0, "127.0.0.3"));
    ASSERT_TRUE(Served(next, 1, &toOther)) << "cycle " << cycle;
    next.Close();
    ASSERT_TRUE(WaitNoSession()) << "cycle " << cycle;
    EXPECT_EQ(toOther, 0) << "127.0.0.3 got messages for 127.0.0.2 in cycle " << cycle;
  }
  sending = false;
  application.join();
  EXPECT_GT(taken, 0);  // the messages did reach 127.0.0.2 while it was there
}

// The session that a message waits on while its send buffer is full ends, and a client of
// another address takes its slot before the wait looks again: the message is dropped and the
// call reports it refused. The kernel may still take some of the session's output while it
// ends, and a call that finds room then has given its message to its own address's session:
// that is no fault, but such a cycle does not show the refusal, which the other cycles must.
TEST_F(ByAddress, MessageWaitingForRoomIsDroppedWhenItsSessionEnds) {
  constexpr int kCycles = 10;
  constexpr uint32_t kMessage = 100000;
  const std::string big(kMessage, 'b');
  std::atomic<bool> sending{true};
  std::atomic<int64_t> callStart{0};  // steady-clock ms of the call under way, 0 between calls
  std::mutex resultsLock;
  std::vector<int> results;  // of every call, in order
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto calls = [&] {
    std::lock_guard<std::mutex> l(resultsLock);
    return results.size();
  };
  std::thread application([&] {
    while (sending) {
      callStart = nowMs();
      const int result = Net_ServerStringToClient("127.0.0.2", big.data(), kMessage);
      callStart = 0;
      {
        std::lock_guard<std::mutex> l(resultsLock);
        results.push_back(result);
      }
      if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nobody there
    }
  });
  int toOther = 0, toOwn = 0, refused = 0;
  for (int cycle = 0; cycle < kCycles && toOther == 0; ++cycle) {
    wire::Control full, next;
    ASSERT_TRUE(full.Connect(controlPort, 4096, "127.0.0.2"));
    ASSERT_TRUE(Served(full, 1, &toOwn)) << "cycle " << cycle;
    // 127.0.0.2 reads nothing more: once its session's send buffer is full, a call waits for
    // room, up to 1.8 s. One that has taken 150 ms waits, also on a loaded machine.
    ASSERT_TRUE(WaitFor([&] {
      const int64_t start = callStart;
      return start != 0 && nowMs() - start > 150;
    })) << "cycle " << cycle;
    const size_t waiting = calls();  // the index of the call under way
    ASSERT_TRUE(full.Send(wire::Message(5, 8, 2)));  // preview clean: the session ends
    ASSERT_TRUE(WaitNoSession()) << "cycle " << cycle;
    ASSERT_TRUE(next.Connect(controlPort, 0, "127.0.0.3"));
    ASSERT_TRUE(WaitFor([&] { return calls() > waiting; })) << "cycle " << cycle;
    {
      std::lock_guard<std::mutex> l(resultsLock);
      EXPECT_TRUE(results[waiting] == -1 || results[waiting] == 0) << "cycle " << cycle;
      refused += results[waiting] == -1;
    }
    // Whatever the waiting call queued is read before this reply.
    ASSERT_TRUE(Served(next, 1, &toOther)) << "cycle " << cycle;
    EXPECT_EQ(toOther, 0) << "127.0.0.3 got the message for 127.0.0.2 in cycle " << cycle;
    next.Close();
    full.Close();
    ASSERT_TRUE(WaitNoSession()) << "cycle " << cycle;
  }
  sending = false;
  application.join();
  EXPECT_GT(refused, 0) << "no waiting message was refused";
}

}  // namespace
