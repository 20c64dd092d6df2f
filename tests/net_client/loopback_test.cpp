// The client against the server library on loopback: every pushed frame reaches the data
// callback in order over TCP, UDP and dial-up, TCP previews of one server share one data
// connection, and in each of those modes the player shows every frame exactly as a reference
// decoder does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

// The server's datagrams go out through sendto: while g_dropEvery is set, every g_dropEvery-th
// of them is lost on the way, reported as sent.
std::atomic<uint32_t> g_dropEvery{0}, g_datagrams{0}, g_droppedDatagrams{0};

}  // namespace

// Visible, so that it stands in front of the C library's for the server library as well.
extern "C" __attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t toLen) {
  using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendto"));
  const uint32_t every = g_dropEvery;
  if (every && ++g_datagrams % every == 0) {
    ++g_droppedDatagrams;
    return static_cast<ssize_t>(len);
  }
  return real(fd, buf, len, flags, to, toLen);
}

namespace {

// A frame of len bytes that carries its number and length behind the 24 bytes a board's head
// takes; with a sequence, that head carries the number as well.
Bytes NumberedFrame(uint32_t number, uint32_t len, bool sequenced) {
  Bytes f = sequenced ? HeadedFrame(number, len) : Bytes(len, 0x5A);
  memcpy(f.data() + sizeof(VXSTD_FRAME_HEAD), &number, 4);
  memcpy(f.data() + sizeof(VXSTD_FRAME_HEAD) + 4, &len, 4);
  return f;
}

// The numbers of the frames that bytes hold back to back, each checked whole against what was
// sent; -1 for bytes that are no such frame.
std::vector<int64_t> FrameNumbers(const Bytes& bytes, bool sequenced) {
  std::vector<int64_t> seen;
  for (size_t at = 0; at + sizeof(VXSTD_FRAME_HEAD) + 8 <= bytes.size();) {
    uint32_t number, len;
    memcpy(&number, bytes.data() + at + sizeof(VXSTD_FRAME_HEAD), 4);
    memcpy(&len, bytes.data() + at + sizeof(VXSTD_FRAME_HEAD) + 4, 4);
    const Bytes want = NumberedFrame(number, len, sequenced);
    if (len > bytes.size() - at || !std::equal(want.begin(), want.end(), bytes.begin() + at)) {
      seen.push_back(-1);
      break;
    }
    seen.push_back(number);
    at += len;
  }
  return seen;
}

// Datagrams the kernel dropped at the local UDP socket on port, its receive buffer full: the
// last column of its line in /proc/net/udp.
uint32_t SocketDrops(uint16_t port) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // column names
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    const size_t colon = f.size() > 1 ? f[1].find(':') : std::string::npos;
    if (colon != std::string::npos && std::stoul(f[1].substr(colon + 1), nullptr, 16) == port)
      return static_cast<uint32_t>(std::stoul(f.back()));
  }
  return 0;
}

// A UDP preview over a path that loses every 40th datagram: each frame that did not arrive is
// found in the preview's losses, once, whether or not its head carries a sequence number that
// shows the gap as well; the frames that arrived are whole and in order.
TEST_F(Loopback, EveryFrameLostToAMissingDatagramIsCounted) {
  struct Case {
    const char* what;
    int channel;
    bool sequenced;
  };
  const Case cases[] = {{"frames without a sequence", 2, false}, {"frames with a sequence", 3, true}};
  // Records of one to four datagrams, one of exactly one and one of exactly two whole chunks.
  const uint32_t kSizes[] = {300, 4072, 4073, 9000, 12252, 15000, 700, 8162};
  const CaseSettings settings;
  for (const Case& c : cases) {
    const int h = Start(c.channel, NET_MODE_UDP);
    ASSERT_GE(h, 0) << c.what << ": error " << Net_ClientGetLastErrorNum();
    ASSERT_EQ(Net_ClientStartCapture(h), 0);
    ASSERT_TRUE(WaitServing(c.channel)) << c.what;
    const uint16_t receiverPort =
        queltan::g_ReceiveArray[queltan::g_PreviewArray[h].load()->m_receiverSlot.load()].load()->m_port;
    uint32_t number = 0;
    auto push = [&](uint32_t len) {
      const Bytes f = NumberedFrame(number++, len, c.sequenced);
      ASSERT_EQ(Net_ServerWriteDataEx(c.channel, reinterpret_cast<const char*>(f.data()), len, STREAMDATA_I, 0, 0), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(6));  // one frame per pass of the sender
    };
    g_datagrams = g_droppedDatagrams = 0;
    g_dropEvery = 40;
    for (int i = 0; i < 200; ++i) push(kSizes[i % 8]);
    // The server sends behind the writes: the path loses datagrams until the last of these
    // frames has gone out, 17 datagrams for each round of the sizes.
    constexpr uint32_t kDatagrams = 200 / 8 * 17;
    EXPECT_TRUE(WaitFor([&] { return g_datagrams >= kDatagrams; })) << c.what << ": " << g_datagrams << " sent";
    g_dropEvery = 0;
    // Small frames after the last loss flush the reorder window.
    for (int i = 0; i < 20; ++i) push(500);
    const uint32_t total = number;
    std::vector<uint32_t> losses;
    std::vector<int64_t> got;
    // Until each frame arrived or was counted lost, or the last frame arrived (the frames come in
    // order, and a loss is counted before the frame behind it is handed on).
    WaitFor([&] {
      losses = monask::Ask(monask::SlotOf("queltan.so"), netwire::DBG_GET_DROPS, static_cast<uint8_t>(h));
      got = FrameNumbers(Seen::Get().Data(c.channel), c.sequenced);
      return losses.size() == 3 && (got.size() + losses[0] >= total || (!got.empty() && got.back() == total - 1));
    });
    ASSERT_EQ(losses.size(), 3u) << c.what;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && (got.empty() || got[0] >= 0)) << c.what;
    EXPECT_EQ(g_droppedDatagrams, kDatagrams / 40) << c.what;
    const uint32_t lost = total - static_cast<uint32_t>(got.size());
    if (SocketDrops(receiverPort) == 0) {
      // A lost datagram takes one frame with it.
      EXPECT_EQ(lost, g_droppedDatagrams) << c.what;
      EXPECT_EQ(losses[0], lost) << c.what;
    } else {
      // A loaded machine dropped more at the socket: gaps of several datagrams may have held
      // more frames than they show.
      EXPECT_LE(losses[0], lost) << c.what;
      EXPECT_GE(losses[0], 1u) << c.what;
    }
    EXPECT_EQ(losses[1], 0u) << c.what;
    EXPECT_EQ(losses[2], 0u) << c.what;
    EXPECT_EQ(Net_ClientStop(h), 0) << c.what;
  }
}

}  // namespace
