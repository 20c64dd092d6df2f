// The client against the server library on loopback: every pushed frame reaches the data
// callback in order over TCP, UDP and dial-up, TCP previews of one server share one data
// connection, and in each of those modes the player shows every frame exactly as a reference
// decoder does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <map>
#include <string>

#include "../wire/NetDebug.h"
#include "ClientGlobals.h"
#include "LoopbackFixture.h"
#include "MonitorAsk.h"
#include "PlayerPictures.h"
#include "VXPreview.h"
#include "VXReceive.h"
#include "strell.h"
#include "vexlo/MediaFormats.h"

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

// A video frame of len bytes as the boards deliver it: the 24-byte head carries its sequence.
Bytes HeadedFrame(uint32_t sequence, uint32_t len) {
  Bytes f(len, 0x5A);
  VXSTD_FRAME_HEAD head{};
  memcpy(head.byMagic, VXSTD_MAGIC, 4);
  head.dwSequence = sequence;
  head.dwFrameLen = len;
  head.byChecksum = VxStdHeadChecksum(&head);
  memcpy(f.data(), &head, sizeof head);
  return f;
}

// The sequence numbers of the headed frames that bytes hold back to back.
std::vector<uint32_t> Sequences(const Bytes& bytes) {
  std::vector<uint32_t> seen;
  for (size_t at = 0; at + sizeof(VXSTD_FRAME_HEAD) <= bytes.size();) {
    VXSTD_FRAME_HEAD head;
    memcpy(&head, bytes.data() + at, sizeof head);
    if (memcmp(head.byMagic, VXSTD_MAGIC, 4) != 0 || head.dwFrameLen < sizeof head) break;
    seen.push_back(head.dwSequence);
    at += head.dwFrameLen;
  }
  return seen;
}

// The application's rate-control callback, called on the server's send thread: held there while
// the suite asks, it stops the sender as a stopped server process would.
std::atomic<bool> g_holdSender{false}, g_senderHeld{false};
void HoldSender(int, int) {
  g_senderHeld = true;
  while (g_holdSender) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Settings of a case that the cases after it must not inherit, however it ends.
struct CaseSettings {
  CaseSettings() {
    Net_ClientSetDecoder(0);  // the bytes are no pictures
    Net_ServerSetIBPMode(HoldSender);
  }
  ~CaseSettings() {
    g_holdSender = false;
    Net_ServerSetIBPMode(nullptr);
    Net_ClientSetDecoder(1);
  }
};

// A preview stops reading (its receiver waits for the ring), then the server's sender stops, so
// that the recorder's pushes meet a full queue. Every frame the preview and a good client of the
// same channel did not get is found in the server's counts, and the preview's own losses in the
// client's.
TEST_F(Loopback, EveryFrameAStalledPreviewMissedIsCounted) {
  ASSERT_EQ(Net_ServerSetBufNum(0, 10), 0);  // 81920 bytes
  ASSERT_EQ(Net_ServerSetBufNum(5, 10), 0);
  const CaseSettings settings;
  const int h = Start(0, NET_MODE_TCP);
  ASSERT_GE(h, 0) << Net_ClientGetLastErrorNum();
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  ASSERT_TRUE(WaitServing(0));  // the preview's sink takes slot 0
  wire::Control goodCtl, dialCtl;
  wire::TcpMedia good, dial;
  wire::Reply r;
  ASSERT_TRUE(goodCtl.Connect(server.control));
  ASSERT_TRUE(goodCtl.Request(5, 0, 1, wire::PrevStart(0, wire::kTcp, 0, 0), r));
  ASSERT_TRUE(good.Connect(server.data));
  ASSERT_TRUE(dialCtl.Connect(server.control));
  ASSERT_TRUE(dialCtl.Request(5, 0, 1, wire::PrevStart(5, wire::kDial, 0, 0), r));
  ASSERT_TRUE(dial.Connect(server.data));
  ASSERT_TRUE(WaitFor([] {
    int zero = 0, five = 0;
    Net_ServerGetChannelPreviewNum(0, 3, &zero);
    Net_ServerGetChannelPreviewNum(5, 3, &five);
    return zero == 2 && five == 1;
  }));

  std::atomic<bool> reading{true};
  std::vector<uint32_t> goodGot;
  std::mutex goodLock;
  std::thread reader([&] {
    wire::Frame f;
    while (reading) {
      if (!good.ReadFrame(f, 200) || f.payload.size() < sizeof(VXSTD_FRAME_HEAD)) continue;
      std::lock_guard<std::mutex> l(goodLock);
      goodGot.push_back(Sequences(f.payload).at(0));
    }
  });
  uint32_t index = 0;
  auto push = [&](int type) {
    const Bytes f = HeadedFrame(index++, 10000);
    Net_ServerWriteDataEx(0, reinterpret_cast<const char*>(f.data()), 10000, type, 0, 0);
  };
  auto paced = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      push(i % 20 == 0 ? STREAMDATA_I : STREAMDATA_P);
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
    }
  };
  paced(10);
  {
    // The preview's receiver waits for its ring: its socket is not read. More than the socket
    // buffers of both ends hold is pushed meanwhile.
    std::unique_lock<std::mutex> stall(queltan::g_PreviewArray[h].load()->m_ring.lock);
    paced(200);
    // A burst on the dial-up channel fills its queue past half, and the sender, asking the
    // application for a lower rate, is held there.
    g_holdSender = true;
    const Bytes d = HeadedFrame(0, 8000);
    for (int i = 0; i < 9; ++i) {
      const int type = i ? STREAMDATA_P : STREAMDATA_I;
      Net_ServerWriteDataEx(5, reinterpret_cast<const char*>(d.data()), 8000, type, 0, 0);
    }
    EXPECT_TRUE(WaitFor([] { return g_senderHeld.load(); }));
    for (int i = 0; i < 16; ++i) push(i == 0 ? STREAMDATA_I : STREAMDATA_P);
    g_holdSender = false;
  }
  // Key frames until the preview and the good client both got the last one.
  bool caughtUp = false;
  for (int round = 0; round < 20 && !caughtUp; ++round) {
    const uint32_t key = index;
    paced(5);
    caughtUp = WaitFor(
        [&] {
          const std::vector<uint32_t> seen = Sequences(Seen::Get().Data(0));
          std::lock_guard<std::mutex> l(goodLock);
          return !seen.empty() && seen.back() >= key && !goodGot.empty() && goodGot.back() >= key;
        },
        1000);
  }
  // What the pushes after the last key frame left behind settles within the wait below; the good
  // client's reader runs until then, or its last frames would never be seen.
  const uint32_t last = index - 1;
  const bool settled = caughtUp && WaitFor([&] {
    const std::vector<uint32_t> seen = Sequences(Seen::Get().Data(0));
    std::lock_guard<std::mutex> l(goodLock);
    return seen.back() == last && goodGot.back() == last;
  });
  reading = false;
  reader.join();
  ASSERT_TRUE(caughtUp);
  ASSERT_TRUE(settled) << "preview's last " << Sequences(Seen::Get().Data(0)).back() << ", good client's last "
                      << goodGot.back() << ", pushed last " << last;

  const uint32_t serverSlot = monask::SlotOf("hoxen.so"), clientSlot = monask::SlotOf("queltan.so");
  const std::vector<uint32_t> drops = monask::Ask(serverSlot, netwire::DBG_GET_DROPS, 0);
  const std::vector<uint32_t> sinks = monask::Ask(serverSlot, netwire::DBG_GET_SINK_DROPS, 0);
  const std::vector<uint32_t> losses =
      monask::Ask(clientSlot, netwire::DBG_GET_DROPS, static_cast<uint8_t>(h));
  ASSERT_EQ(drops.size(), 4u);
  ASSERT_EQ(sinks.size(), 256u);
  ASSERT_EQ(losses.size(), 3u);
  const uint32_t atQueue = drops[0] + drops[1];
  EXPECT_GE(drops[0], 1u);  // the burst while the sender was held
  EXPECT_GE(drops[1], 1u);
  EXPECT_GE(sinks[0], 1u);  // the preview's sends were cut, and it skipped to key frames
  EXPECT_GE(sinks[1], 1u);
  EXPECT_EQ(index - goodGot.size(), atQueue + sinks[2] + sinks[3]);
  // The preview got its frames in order; each it missed is a gap or a refusal of its ring.
  const std::vector<uint32_t> seen = Sequences(Seen::Get().Data(0));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(losses[2], 0u);  // nothing went to the player
  EXPECT_EQ(index - seen.size(), losses[0] + losses[1]);
  // Every frame the server did not send it left a gap; the client may lose more on the way.
  EXPECT_GE(losses[0], atQueue + sinks[0] + sinks[1]);
}

// Bytes the player refuses (here its port was stopped under the preview) count as its frames;
// the P-frames the ring then drops up to the next key frame count as the ring's.
TEST_F(Loopback, FramesThePlayerRefusedAreCounted) {
  const Clip clip(30);  // key frames 0, 10 and 20
  ASSERT_TRUE(clip.ok);
  const int h = Start(1, NET_MODE_TCP);
  ASSERT_GE(h, 0) << Net_ClientGetLastErrorNum();
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  ASSERT_TRUE(WaitServing(1));
  auto push = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      ASSERT_EQ(clip.Push(1, i), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  push(0, 10);
  ASSERT_TRUE(WaitFor([&] { return Seen::Get().Data(1) == clip.Bytes(0, 10); }));
  ASSERT_EQ(Strell_Stop(h), 0);
  push(10, 30);
  const queltan::PreviewLosses& counted = queltan::g_PreviewLosses[h];
  EXPECT_TRUE(WaitFor([&] { return counted.player + counted.ring == 20; }));
  const std::vector<uint32_t> losses =
      monask::Ask(monask::SlotOf("queltan.so"), netwire::DBG_GET_DROPS, static_cast<uint8_t>(h));
  ASSERT_EQ(losses.size(), 3u);
  EXPECT_EQ(losses[0], 0u);  // these frames carry no sequence numbers
  EXPECT_GE(losses[1], 1u);
  EXPECT_GE(losses[2], 2u);  // each key frame reaches the player
  EXPECT_EQ(losses[1] + losses[2], 20u);
}

}  // namespace
