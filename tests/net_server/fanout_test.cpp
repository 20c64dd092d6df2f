// Frames pushed by a recorder reach the clients intact over TCP and UDP: records, datagram
// chunks and sequence numbers, the stream state machine, the queue's overflow rule, slow and
// vanished sinks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "Monitor.h"
#include "../wire/NetDebug.h"
#include "MonitorAsk.h"
#include "Preview.h"
#include "Queue.h"
#include "ServerFixture.h"
#include "vexlo/MediaFormats.h"

namespace {

using fixture::Events;
using fixture::ServerTest;
using fixture::WaitFor;
using wire::Bytes;

constexpr int kChannels = 4;

// A frame payload that says which frame it is: its index in the first four bytes.
Bytes Payload(uint32_t index, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(index * 31 + i);
  if (size >= 4) memcpy(b.data(), &index, 4);
  return b;
}

uint32_t IndexOf(const wire::Frame& f) {
  uint32_t index = 0;
  if (f.payload.size() >= 4) memcpy(&index, f.payload.data(), 4);
  return index;
}

int Push(int channel, const Bytes& payload, int type, int sub = 0) {
  return Net_ServerWriteDataEx(channel, reinterpret_cast<const char*>(payload.data()),
                               static_cast<unsigned>(payload.size()), type, 0, sub);
}

// Every intact record of a byte stream in which records may have been cut short.
std::vector<wire::Frame> Resync(const Bytes& stream, bool* sawCut) {
  std::vector<wire::Frame> frames;
  size_t at = 0;
  while (at + 16 <= stream.size()) {
    Bytes rest(stream.begin() + at, stream.end());
    wire::Frame f;
    const int cut = wire::CutRecord(rest, f);
    if (cut > 0) {
      frames.push_back(f);
      at += cut;
    } else if (cut == 0) {
      break;
    } else {
      if (sawCut) *sawCut = true;
      ++at;
    }
  }
  return frames;
}

// The index of the last intact record of such a byte stream; none when there is none.
std::optional<uint32_t> LastIndex(const Bytes& stream) {
  const std::vector<wire::Frame> frames = Resync(stream, nullptr);
  if (frames.empty()) return std::nullopt;
  return IndexOf(frames.back());
}

class FanOut : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(kChannels);
  }
  // A session with a TCP preview of the channel and its data connection.
  void OpenTcp(wire::Control& c, wire::TcpMedia& m, int channel, int sub = 0, int rcvbuf = 0) {
    Connect(c);
    ASSERT_EQ(StartPreview(c, channel, wire::kTcp, sub).result, 0);
    ASSERT_TRUE(m.Connect(dataPort, rcvbuf));
  }
  void OpenUdp(wire::Control& c, wire::UdpMedia& u, int channel, int sub = 0) {
    Connect(c);
    ASSERT_TRUE(u.Open());
    ASSERT_EQ(StartPreview(c, channel, wire::kUdp, sub, u.port()).result, 0);
  }
};

TEST_F(FanOut, RecorderFramesReachTcpAndUdpClientsIntact) {
  wire::Control ca, cb, cc;
  wire::TcpMedia ta, tb;
  wire::UdpMedia uc;
  OpenTcp(ca, ta, 2);
  OpenTcp(cb, tb, 2);
  OpenUdp(cc, uc, 2);
  ASSERT_TRUE(WaitPreviews(2, 3));
  EXPECT_TRUE(Events::Get().Has("start 4"));
  EXPECT_TRUE(Events::Get().Has("iframe 4"));

  struct Pushed {
    int type;
    uint16_t wireType;
    size_t size;
  };
  const Pushed frames[] = {{STREAMDATA_I, 1, 30000},     {STREAMDATA_P, 2, 5000}, {STREAMDATA_AUDIO, 8, 320},
                           {STREAMDATA_MOTION, 16, 100}, {STREAMDATA_4, 4, 10},   {STREAMDATA_P, 2, 204782}};
  std::vector<Bytes> expected;
  for (uint32_t i = 0; i < std::size(frames); ++i) {
    const Bytes payload = Payload(i, frames[i].size);
    ASSERT_EQ(Push(2, payload, frames[i].type), 0);
    expected.push_back(wire::Record(2, frames[i].wireType, payload));
  }
  for (const Bytes& record : expected) {
    wire::Frame f;
    for (wire::TcpMedia* t : {&ta, &tb}) {
      ASSERT_TRUE(t->ReadFrame(f));
      EXPECT_EQ(wire::Record(f.channel, f.type, f.payload), record);
    }
    std::vector<wire::Datagram> datagrams;
    ASSERT_TRUE(uc.ReadFrame(f, &datagrams));
    EXPECT_EQ(wire::Record(f.channel, f.type, f.payload), record);
  }
}

TEST_F(FanOut, SubStreamFramesCarryTheChannelAndMainStreamTypes) {
  wire::Control c;
  wire::TcpMedia t;
  OpenTcp(c, t, 1, 1);
  ASSERT_TRUE(WaitPreviews(1, 1, 1));
  ASSERT_EQ(Push(1, Payload(0, 100), STREAMDATA_SUB_I, 1), 0);
  ASSERT_EQ(Push(1, Payload(1, 50), STREAMDATA_SUB_AUDIO, 1), 0);
  ASSERT_EQ(Push(1, Payload(2, 50), STREAMDATA_I, 1), 0);  // a main code on the sub stream
  ASSERT_EQ(Push(1, Payload(3, 60), STREAMDATA_SUB_P, 1), 0);
  wire::Frame f;
  const std::pair<uint16_t, uint32_t> want[] = {{1, 0}, {8, 1}, {2, 3}};
  for (auto [type, index] : want) {
    ASSERT_TRUE(t.ReadFrame(f));
    EXPECT_EQ(f.channel, 1);
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(IndexOf(f), index);
  }
}

TEST_F(FanOut, DatagramsAreChunkedAt4090BytesWithPerSinkSequences) {
  wire::Control c1, c2;
  wire::UdpMedia u1, u2;
  OpenUdp(c1, u1, 0);
  OpenUdp(c2, u2, 0);
  ASSERT_TRUE(WaitPreviews(0, 2));
  // Records of 4090 and 4091 bytes: one full datagram, then one of 4096 and one of 7 bytes.
  ASSERT_EQ(Push(0, Payload(0, 4090 - 18), STREAMDATA_I), 0);
  ASSERT_EQ(Push(0, Payload(1, 4091 - 18), STREAMDATA_P), 0);
  for (wire::UdpMedia* u : {&u1, &u2}) {
    std::vector<wire::Datagram> d;
    wire::Frame f;
    ASSERT_TRUE(u->ReadFrame(f, &d));
    ASSERT_TRUE(u->ReadFrame(f, &d));
    ASSERT_EQ(d.size(), 3u);
    const size_t sizes[] = {4096, 4096, 7};
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(d[i].sequence, i);
      EXPECT_EQ(d[i].size, sizes[i]);
      EXPECT_EQ(d[i].chunkLength, sizes[i] - 6);
    }
  }
}

TEST_F(FanOut, OneSessionSharesOneUdpSocketAcrossStreams) {
  wire::Control c;
  wire::UdpMedia u;
  Connect(c);
  ASSERT_TRUE(u.Open());
  for (uint16_t ch : {0, 1, 2}) ASSERT_EQ(StartPreview(c, ch, wire::kUdp, 0, u.port(), ch).result, 0);
  ASSERT_TRUE(WaitPreviews(2, 1));
  auto pushAll = [&](uint32_t index) {
    for (int ch : {0, 1, 2}) Push(ch, Payload(index, 200), STREAMDATA_I);
  };
  pushAll(0);
  std::vector<uint16_t> sources;
  for (int i = 0; i < 3; ++i) {
    wire::Datagram d;
    ASSERT_TRUE(u.ReadDatagram(d));
    sources.push_back(d.sourcePort);
  }
  EXPECT_EQ(sources[0], sources[1]);
  EXPECT_EQ(sources[1], sources[2]);
  wire::Reply r;
  ASSERT_TRUE(c.Request(5, 2, 9, wire::PrevEnd(1, wire::kUdp, 0, u.port()), r));
  pushAll(1);
  std::vector<uint16_t> channels;
  wire::Frame f;
  while (u.ReadFrame(f, nullptr, 300)) channels.push_back(f.channel);
  EXPECT_EQ(channels, (std::vector<uint16_t>{0, 2}));  // the shared socket stayed open
}

TEST_F(FanOut, OneSessionCarriesAllItsTcpStreamsOnOneDataConnection) {
  wire::Control c;
  wire::TcpMedia t;
  OpenTcp(c, t, 1);
  ASSERT_TRUE(WaitPreviews(1, 1, 1));
  ASSERT_EQ(StartPreview(c, 3, wire::kTcp, 0, 0, 2).result, 0);  // no second connection
  ASSERT_TRUE(WaitPreviews(3, 1, 1));
  ASSERT_EQ(Push(1, Payload(10, 500), STREAMDATA_I), 0);
  ASSERT_EQ(Push(3, Payload(30, 700), STREAMDATA_I), 0);
  std::vector<std::pair<uint16_t, uint32_t>> got;
  wire::Frame f;
  while (got.size() < 2 && t.ReadFrame(f)) got.emplace_back(f.channel, IndexOf(f));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint32_t>>{{1, 10}, {3, 30}}));
  // Ending one of them leaves the shared connection to the other.
  wire::Reply r;
  ASSERT_TRUE(c.Request(5, 2, 3, wire::PrevEnd(1, wire::kTcp, 0, dataPort), r));
  EXPECT_EQ(r.payload, (Bytes{0, 0, 0, 0}));
  ASSERT_EQ(Push(3, Payload(31, 700), STREAMDATA_P), 0);
  ASSERT_TRUE(t.ReadFrame(f));
  EXPECT_EQ(IndexOf(f), 31u);
}

TEST_F(FanOut, StreamStateMachineFromIdleToRunningAndBack) {
  // No client: the frame costs the copy and nothing else.
  EXPECT_EQ(Push(3, Payload(0, 10), STREAMDATA_I), 0);
  wire::Control c;
  wire::TcpMedia t;
  OpenTcp(c, t, 3);
  ASSERT_TRUE(WaitPreviews(3, 1, 1));
  EXPECT_TRUE(Events::Get().Has("start 6"));
  // Requested: P-frames before the first other frame are not queued.
  EXPECT_EQ(Push(3, Payload(1, 10), STREAMDATA_P), 0);
  EXPECT_EQ(Push(3, Payload(2, 10), STREAMDATA_AUDIO), 0);
  EXPECT_EQ(Push(3, Payload(3, 10), STREAMDATA_P), 0);
  wire::Frame f;
  ASSERT_TRUE(t.ReadFrame(f));
  EXPECT_EQ(IndexOf(f), 2u);
  ASSERT_TRUE(t.ReadFrame(f));
  EXPECT_EQ(IndexOf(f), 3u);
  // The last client leaves: the stream stops.
  wire::Reply r;
  ASSERT_TRUE(c.Request(5, 2, 2, wire::PrevEnd(3, wire::kTcp, 0, dataPort), r));
  EXPECT_EQ(r.payload, (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(Events::Get().Has("stop 6"));
}

TEST_F(FanOut, QueueOverflowDropsEverythingUntilTheNextKeyFrame) {
  ASSERT_EQ(Net_ServerSetBufNum(0, 10), 0);  // 81920 bytes
  wire::Control c;
  wire::TcpMedia t;
  OpenTcp(c, t, 0);
  ASSERT_TRUE(WaitPreviews(0, 1, 1));
  uint32_t index = 0;
  ASSERT_EQ(Push(0, Payload(index++, 10000), STREAMDATA_I), 0);
  for (int i = 0; i < 20; ++i) Push(0, Payload(index++, 10000), STREAMDATA_P);  // overflows
  // Once the queue has room again, only a key frame is taken.
  ASSERT_TRUE(WaitFor([] { return hoxen::QueueGetScale(0) == 0; }, 5000));
  const uint32_t audio = index;
  ASSERT_EQ(Push(0, Payload(index++, 100), STREAMDATA_AUDIO), 0);
  EXPECT_EQ(Push(0, Payload(index++, 100), STREAMDATA_P), 0);  // dropped: result 0
  const uint32_t key = index;
  ASSERT_EQ(Push(0, Payload(index++, 10000), STREAMDATA_I), 0);
  ASSERT_EQ(Push(0, Payload(index++, 100), STREAMDATA_P), 0);
  std::vector<uint32_t> got;
  wire::Frame f;
  while (t.ReadFrame(f, 500)) got.push_back(IndexOf(f));
  ASSERT_GE(got.size(), 3u);
  // A run of the first frames, then the key frame and what follows it.
  size_t run = 0;
  while (run < got.size() && got[run] == run) ++run;
  EXPECT_LT(run, 21u);  // the queue did overflow
  EXPECT_EQ(std::vector<uint32_t>(got.begin() + run, got.end()), (std::vector<uint32_t>{key, key + 1}));
  EXPECT_EQ(std::count(got.begin(), got.end(), audio), 0);
}

TEST_F(FanOut, SlowTcpSinkDoesNotDelayTheOthersAndResyncsOnAKeyFrame) {
  wire::Control slowCtl, fastCtl;
  wire::TcpMedia slow, fast;
  OpenTcp(slowCtl, slow, 1, 0, 4096);
  OpenTcp(fastCtl, fast, 1);
  ASSERT_TRUE(WaitPreviews(1, 2, 1));
  const int kFrames = 60;
  const size_t kSize = 20000;
  std::vector<uint32_t> fastGot;
  std::atomic<size_t> fastCount{0};
  std::thread reader([&] {
    wire::Frame f;
    while (fastGot.size() < kFrames + 2 && fast.ReadFrame(f, 30000)) {
      fastGot.push_back(IndexOf(f));
      ++fastCount;
    }
  });
  Bytes slowBytes;
  std::thread slowReader;
  ASSERT_EQ(Push(1, Payload(0, kSize), STREAMDATA_I), 0);
  for (uint32_t i = 1; i < kFrames; ++i) {
    if (i == 40) {
      // The fast client has every frame pushed so far while the slow one, whose buffers were
      // full after a few of them, has read nothing: a sender held up by the slow sink would
      // hold them back until it reads again.
      EXPECT_TRUE(WaitFor([&] { return fastCount >= i; }, 30000)) << fastCount << " of " << i << " frames";
      // It reads again long after it fell behind, until the last frame has come: the pushes
      // meanwhile go on at the pace a loaded machine gives them.
      slowReader = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
          const Bytes more = slow.Drain(100);
          slowBytes.insert(slowBytes.end(), more.begin(), more.end());
        } while (!(fastCount == kFrames + 2 && LastIndex(slowBytes) == kFrames + 1) &&
                 std::chrono::steady_clock::now() < until);
      });
    }
    Push(1, Payload(i, kSize), STREAMDATA_P);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  // The key frame goes to the slow client once it has taken in all it was sent before it fell
  // behind, on a loaded machine too, where its reader may get the processor only now and then.
  EXPECT_TRUE(
      WaitFor([&] { return fixture::Unacknowledged(dataPort, fixture::LocalPort(slow.fd())) == 0; }, 30000))
      << "the slow client reads again";
  Push(1, Payload(kFrames, kSize), STREAMDATA_I);
  std::this_thread::sleep_for(std::chrono::milliseconds(8));
  Push(1, Payload(kFrames + 1, kSize), STREAMDATA_P);
  reader.join();
  slowReader.join();
  ASSERT_EQ(fastGot.size(), size_t{kFrames + 2});
  for (uint32_t i = 0; i < fastGot.size(); ++i) EXPECT_EQ(fastGot[i], i);

  // The slow sink fell behind, then skipped to the key frame.
  bool cut = false;
  const std::vector<wire::Frame> slowGot = Resync(slowBytes, &cut);
  ASSERT_FALSE(slowGot.empty());
  size_t run = 0;
  while (run < slowGot.size() && IndexOf(slowGot[run]) == run) ++run;
  ASSERT_LT(run, slowGot.size());
  EXPECT_EQ(IndexOf(slowGot[run]), uint32_t{kFrames});
  EXPECT_EQ(slowGot.size(), run + 2);
}

TEST_F(FanOut, ResetPeersDoNotEndTheProcess) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would now end the test process
  wire::Control c;
  wire::TcpMedia t;
  OpenTcp(c, t, 0);
  ASSERT_TRUE(WaitPreviews(0, 1, 1));
  const linger reset{1, 0};
  setsockopt(t.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  t.Close();
  for (uint32_t i = 0; i < 20; ++i) {
    Push(0, Payload(i, 5000), i == 0 ? STREAMDATA_I : STREAMDATA_P);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The control connection too: a request whose reply meets a reset connection.
  ASSERT_TRUE(c.Send(wire::Message(4, 12, 1)));
  setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.Close();
  ASSERT_TRUE(WaitSessions(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  signal(SIGPIPE, SIG_IGN);
  SUCCEED();
}

TEST_F(FanOut, ClosedSinkSocketNumberReusedByAnotherClientGetsOnlyItsOwnMedia) {
  // Channel 0 keeps running for a UDP watcher while TCP clients of channel 0 come and go, and a
  // client of channel 1 connects right after each one left, often on the freed socket number.
  wire::Control watcherCtl;
  wire::UdpMedia watcher;
  OpenUdp(watcherCtl, watcher, 0);
  std::atomic<bool> pushing{true};
  std::thread recorder([&] {
    for (uint32_t i = 0; pushing; ++i) {
      Push(0, Payload(i, 3000), i % 10 ? STREAMDATA_P : STREAMDATA_I);
      Push(1, Payload(i, 3000), i % 10 ? STREAMDATA_P : STREAMDATA_I);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 10; ++round) {
    auto leaving = std::make_unique<wire::Control>();
    auto leavingMedia = std::make_unique<wire::TcpMedia>();
    OpenTcp(*leaving, *leavingMedia, 0);
    ASSERT_TRUE(WaitPreviews(0, 2));
    leaving->Close();
    leavingMedia.reset();
    wire::Control c;
    wire::TcpMedia t;
    OpenTcp(c, t, 1);
    wire::Frame f;
    for (int i = 0; i < 20 && t.ReadFrame(f, 500); ++i) ASSERT_EQ(f.channel, 1) << "round " << round;
    c.Close();
    ASSERT_TRUE(WaitPreviews(1, 0));
  }
  pushing = false;
  recorder.join();
}

// A sink stops reading, then the sender stops for a while, so that the recorder's pushes meet a
// full queue: every frame a sink did not get is counted, by its cause, for the stream and for
// the sink, answered to the monitor's requests and reported to it as failures.
TEST_F(FanOut, EveryFrameASinkMissedIsCountedByItsCause) {
  ASSERT_EQ(Net_ServerSetBufNum(1, 10), 0);  // 81920 bytes
  constexpr int kStream = 2;
  wire::Control goodCtl, stalledCtl;
  wire::TcpMedia good, stalled;
  OpenTcp(goodCtl, good, 1);
  ASSERT_TRUE(WaitPreviews(1, 1, 1));        // the good sink takes slot 0
  OpenTcp(stalledCtl, stalled, 1, 0, 4096);  // slot 1, not read until the end
  ASSERT_TRUE(WaitPreviews(1, 2, 1));
  std::atomic<uint32_t> last{UINT32_MAX};
  std::vector<uint32_t> goodGot;
  std::thread reader([&] {
    wire::Frame f;
    while (good.ReadFrame(f, 3000)) {
      goodGot.push_back(IndexOf(f));
      if (IndexOf(f) == last) break;
    }
  });
  uint32_t index = 0;
  int dropped = 0;  // pushes answered -1
  auto push = [&](int type) {
    const int result = Push(1, Payload(index++, 10000), type);
    dropped += result == -1;
    return result;
  };
  auto paced = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      push(i % 20 == 0 ? STREAMDATA_I : STREAMDATA_P);
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
    }
  };
  // More than the stalled sink's socket buffers hold: its sends are cut, and it skips P-frames
  // up to each key frame.
  paced(120);
  {
    // The sender waits for the stream meanwhile, as if the server had been stopped.
    std::lock_guard<std::recursive_mutex> stall(hoxen::CPreview::Instance().SinkLock(kStream));
    const int before = dropped;
    for (int i = 0; i < 16; ++i) push(i == 0 ? STREAMDATA_I : STREAMDATA_P);
    EXPECT_EQ(dropped, before + 1);        // the push that found no room; those after it are refused
    EXPECT_EQ(push(STREAMDATA_AUDIO), 0);  // refused until the next key frame, as the P-frames are
  }
  EXPECT_TRUE(WaitFor([] { return hoxen::QueueGetScale(kStream) == 0; }, 5000));
  paced(10);
  last = index;
  push(STREAMDATA_I);
  reader.join();
  const std::vector<wire::Frame> stalledGot = Resync(stalled.Drain(1500), nullptr);

  const uint32_t slot = static_cast<uint32_t>(hoxen::g_TestHandle.load());
  const std::vector<uint32_t> drops = monask::Ask(slot, netwire::DBG_GET_DROPS, kStream);
  const std::vector<uint32_t> sinks = monask::Ask(slot, netwire::DBG_GET_SINK_DROPS, kStream);
  ASSERT_EQ(drops.size(), 4u);
  ASSERT_EQ(sinks.size(), 256u);
  const uint32_t overflow = drops[0], refused = drops[1];
  EXPECT_EQ(overflow, static_cast<uint32_t>(dropped));
  EXPECT_GE(refused, 8u);
  EXPECT_EQ(drops[2], sinks[0] + sinks[2]);
  EXPECT_EQ(drops[3], sinks[1] + sinks[3]);
  EXPECT_GE(sinks[2], 1u);
  EXPECT_GE(sinks[3], 1u);
  EXPECT_EQ(index - goodGot.size(), overflow + refused + sinks[0] + sinks[1]);
  EXPECT_EQ(index - stalledGot.size(), overflow + refused + sinks[2] + sinks[3]);
  EXPECT_EQ(monask::Calls(slot, hoxen::MON_QUEUE_PUSH, FUNC_STATE_FAIL), (overflow + refused) % 256);
  EXPECT_EQ(monask::Calls(slot, hoxen::MON_WRITE_FRAME_DATA, FUNC_STATE_FAIL), (drops[2] + drops[3]) % 256);

  // A new sink in the stalled one's slot starts from no losses; the stream keeps its counts.
  wire::Reply r;
  ASSERT_TRUE(stalledCtl.Request(5, 2, 2, wire::PrevEnd(1, wire::kTcp, 0, dataPort), r));
  ASSERT_TRUE(WaitPreviews(1, 1, 1));
  wire::Control nextCtl;
  wire::TcpMedia next;
  OpenTcp(nextCtl, next, 1);
  ASSERT_TRUE(WaitPreviews(1, 2, 1));
  const std::vector<uint32_t> after = monask::Ask(slot, netwire::DBG_GET_SINK_DROPS, kStream);
  ASSERT_EQ(after.size(), 256u);
  EXPECT_EQ(after[2], 0u);
  EXPECT_EQ(after[3], 0u);
  EXPECT_EQ(monask::Ask(slot, netwire::DBG_GET_DROPS, kStream), drops);
}

TEST_F(FanOut, DialUpSinkReceivesRecordsLikeTcp) {
  wire::Control c;
  wire::TcpMedia t;
  Connect(c);
  const wire::PrevStartAck ack = StartPreview(c, 2, wire::kDial);
  ASSERT_EQ(ack.result, 0);
  EXPECT_EQ(ack.port, dataPort);
  ASSERT_TRUE(t.Connect(dataPort));
  ASSERT_TRUE(WaitPreviews(2, 1));
  const Bytes payload = Payload(5, 3000);
  ASSERT_EQ(Push(2, payload, STREAMDATA_I), 0);
  wire::Frame f;
  ASSERT_TRUE(t.ReadFrame(f));
  EXPECT_EQ(f.payload, payload);
}

}  // namespace
