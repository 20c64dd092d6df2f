// The client against the server library on loopback: every pushed frame reaches the data
// callback in order over TCP, UDP and dial-up, TCP previews of one server share one data
// connection, and in each of those modes the player shows every frame exactly as a reference
// decoder does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <map>
#include <string>

#include "ClientGlobals.h"
#include "LoopbackFixture.h"
#include "PlayerPictures.h"
#include "VXReceive.h"

namespace {

using cfix::Clip;
using cfix::Loopback;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

TEST_F(Loopback, EveryModeDeliversEveryFrameInOrder) {
  const Clip clip(40);
  ASSERT_TRUE(clip.ok);
  struct Case {
    const char* what;
    int mode, channel;
  };
  const Case cases[] = {{"TCP", NET_MODE_TCP, 1}, {"UDP", NET_MODE_UDP, 2}, {"dial-up", NET_MODE_DIAL, 5}};
  for (const Case& c : cases) {
    const int h = Start(c.channel, c.mode);
    ASSERT_GE(h, 0) << c.what << " error " << Net_ClientGetLastErrorNum();
    EXPECT_TRUE(cfix::IsRunning(Net_ClientGetState(h))) << c.what << ": state " << Net_ClientGetState(h);
    ASSERT_EQ(Net_ClientStartCapture(h), 0);
    ASSERT_TRUE(WaitServing(c.channel)) << c.what;
    for (uint32_t i = 0; i < clip.Count(); ++i) {
      ASSERT_EQ(clip.Push(c.channel, i), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // UDP: no burst beyond the socket buffer
    }
    const Bytes want = clip.Bytes(0, clip.Count());
    EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(c.channel).size() >= want.size(); }))
        << c.what << ": " << Seen::Get().Data(c.channel).size() << " of " << want.size();
    EXPECT_TRUE(Seen::Get().Data(c.channel) == want) << c.what;
    EXPECT_EQ(Net_ClientStop(h), 0) << c.what;
    EXPECT_EQ(Net_ClientGetState(h), -1) << c.what;
  }
  EXPECT_EQ(Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END), 0);
}

TEST_F(Loopback, TwoTcpPreviewsShareOneReceiverAndEachGetsItsChannel) {
  const Clip a(20, 0), b(20, 1000);
  ASSERT_TRUE(a.ok && b.ok);
  const int h1 = Start(1, NET_MODE_TCP);
  const int h3 = Start(3, NET_MODE_TCP);
  ASSERT_GE(h1, 0);
  ASSERT_GE(h3, 0);
  int receivers = 0;
  for (auto& r : queltan::g_ReceiveArray) receivers += r.load() != nullptr;
  EXPECT_EQ(receivers, 1);
  EXPECT_EQ(Start(1, NET_MODE_UDP), -1);  // that channel of that server is previewed already
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
  ASSERT_EQ(Net_ClientStartCapture(h1), 0);
  ASSERT_EQ(Net_ClientStartCapture(h3), 0);
  ASSERT_TRUE(WaitServing(1) && WaitServing(3));
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(a.Push(1, i), 0);
    ASSERT_EQ(b.Push(3, i), 0);
  }
  EXPECT_TRUE(WaitFor([&] {
    return Seen::Get().Data(1).size() >= a.Bytes(0, 20).size() &&
           Seen::Get().Data(3).size() >= b.Bytes(0, 20).size();
  }));
  EXPECT_TRUE(Seen::Get().Data(1) == a.Bytes(0, 20));
  EXPECT_TRUE(Seen::Get().Data(3) == b.Bytes(0, 20));

  // Stopping one leaves the other's receiver running.
  ASSERT_EQ(Net_ClientStop(h1), 0);
  EXPECT_TRUE(cfix::IsRunning(Net_ClientGetState(h3))) << "state " << Net_ClientGetState(h3);
  ASSERT_EQ(b.Push(3, 0), 0);
  const size_t want = b.Bytes(0, 20).size() + b.Bytes(0, 1).size();
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(3).size() == want; }));
  EXPECT_EQ(Net_ClientStop(h3), 0);
}

// Threads of this process, the server's registration threads among them.
size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// What the sharing above relies on at the server, seen on its wire: the client sends its second
// TCP start as soon as the first is answered, and its receiver may connect only later. The
// second start then comes while the first one's registration still waits for the data
// connection; it must share that connection once it is accepted, not wait for one of its own
// that never comes.
TEST(LoopbackServer, ATcpStartWhileTheSessionsDataConnectionIsAwaitedSharesIt) {
  cfix::Server server;
  ASSERT_TRUE(server.Start(8)) << server.why;
  const Clip clip(1);
  ASSERT_TRUE(clip.ok);
  wire::Control control;
  ASSERT_TRUE(control.Connect(server.control));
  wire::Reply reply;
  ASSERT_TRUE(control.Request(5, 0, 1, wire::PrevStart(1, wire::kTcp, 0, 0), reply));
  EXPECT_EQ(wire::ParsePrevStartAck(reply).result, 0);
  // The first registration waits for the data connection; the second one's thread starts.
  const size_t before = Threads();
  ASSERT_TRUE(control.Send(wire::Message(5, 0, 2, wire::PrevStart(3, wire::kTcp, 0, 0))));
  ASSERT_TRUE(WaitFor([&] { return Threads() > before; }));
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(server.data));
  ASSERT_TRUE(control.Read(reply, 5000));
  EXPECT_EQ(wire::ParsePrevStartAck(reply).result, 0);
  const auto serving = [](int channel) {
    return WaitFor([&] {
      int n = 0;
      return Net_ServerGetChannelPreviewNum(channel, 3, &n) == 0 && n == 1;
    });
  };
  EXPECT_TRUE(serving(1));
  EXPECT_TRUE(serving(3));
  // Both streams ride the one connection.
  ASSERT_EQ(clip.Push(1, 0), 0);
  ASSERT_EQ(clip.Push(3, 0), 0);
  std::map<int, Bytes> got;
  wire::Frame f;
  while (got.size() < 2 && media.ReadFrame(f)) got[f.channel] = f.payload;
  EXPECT_TRUE(got[1] == clip.Bytes(0, 1));
  EXPECT_TRUE(got[3] == clip.Bytes(0, 1));
}

// The sound exports reach the player's port of the preview: one owner, then the mix.
TEST_F(Loopback, SoundOfAPreviewGoesThroughItsPlayerPort) {
  const int h = Start(1, NET_MODE_TCP);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(WaitServing(1));
  EXPECT_EQ(Net_ClientAudioStart(h), 0);
  EXPECT_EQ(Net_ClientAudioVolume(h, 60), 0);
  EXPECT_EQ(Net_ClientAudioVolume(h, 101), -1) << "volume is 0..100";
  EXPECT_EQ(Net_ClientAudioStop(), 0);
  EXPECT_EQ(Net_ClientBeginMix(), 0);
  EXPECT_EQ(Net_ClientAudioStart(h), -1) << "no single owner while mixing";
  EXPECT_EQ(Net_ClientMixAudioStart(h), 0);
  EXPECT_EQ(Net_ClientMixAudioStop(h), 0);
  EXPECT_EQ(Net_ClientStopMix(), 0);
}

// Each mode's preview played by the player: every picture it shows equals, in all three planes,
// the picture a reference decoder makes of the pushed frame.
struct PlayCase {
  const char* what;
  int mode, channel;
};

class LoopbackPlayer : public Loopback, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(LoopbackPlayer, ShowsEveryFrameAsAReferenceDecoderDoes) {
  const PlayCase& c = GetParam();
  const Clip clip(30);
  ASSERT_TRUE(clip.ok);
  const std::vector<vxtest::Picture> ref = cfix::ShownPictures::Reference(clip, 0, 30);
  ASSERT_EQ(ref.size(), 30u);
  cfix::ShownPictures shown;
  const int h = Start(c.channel, c.mode);
  ASSERT_GE(h, 0) << "error " << Net_ClientGetLastErrorNum();
  ASSERT_TRUE(WaitServing(c.channel));
  for (uint32_t i = 0; i < clip.Count(); ++i) {
    ASSERT_EQ(clip.Push(c.channel, i), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // The decoder may hold the last picture until more input comes.
  shown.Expect(ref, ref.size() - 1, 0);
  EXPECT_EQ(Net_ClientStop(h), 0);
}

const PlayCase kPlayCases[] = {
    {"TCP", NET_MODE_TCP, 2}, {"UDP", NET_MODE_UDP, 3}, {"DialUp", NET_MODE_DIAL, 5}};
INSTANTIATE_TEST_SUITE_P(Modes, LoopbackPlayer, ::testing::ValuesIn(kPlayCases),
                         [](const ::testing::TestParamInfo<PlayCase>& i) {
                           return std::string(i.param.what);
                         });

}  // namespace
