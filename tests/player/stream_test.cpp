// Stream ports: the ring of the media source on its own (the accept and wrap rules, eight
// writers beside a reader), and streams fed through Strell_Input* played frame-exact, with
// refused blocks counted, faults in the caller's buffer caught and closes racing the feeders.
#include "player_fixture.h"

#include "apimon.h"
#include "data.h"
#include "playmanage.h"
#include "vxzorplay.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxtest {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A fresh stream source of the given ring size.
std::unique_ptr<CVXAVData> Ring(unsigned long size) {
  auto d = std::make_unique<CVXAVData>();
  EXPECT_EQ(d->OpenStream(nullptr, 0, size), 0);
  return d;
}

TEST(StreamRing, AcceptsABlockOnlyWhenItIsShorterThanTheFreeSpace) {
  struct Case {
    const char* name;
    uint32_t waiting;  // bytes written at the start of the ring first
    uint32_t len;
    int result;
  };
  const Case cases[] = {
      {"empty, one short of the size", 0, 51199, 0}, {"empty, the whole size", 0, 51200, 1},
      {"longer than the ring", 0, 51201, 1},         {"100 waiting, fills the ring", 100, 51100, 1},
      {"100 waiting, one short", 100, 51099, 0},     {"zero length", 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Ring(51200);
    const std::vector<uint8_t> head = Pattern(c.waiting, 1), block = Pattern(c.len, 2);
    ASSERT_EQ(d->InputData(head.data(), c.waiting), 0);
    EXPECT_EQ(d->InputData(block.data(), c.len), c.result);
    EXPECT_EQ(d->GetBufferRemain(), c.waiting + (c.result == 0 ? c.len : 0));
  }
  // Once size - 1 bytes wait, nothing but an empty block fits until the reader takes data.
  auto d = Ring(51200);
  const std::vector<uint8_t> full = Pattern(51199, 3);
  ASSERT_EQ(d->InputData(full.data(), full.size()), 0);
  const uint8_t one = 0;
  EXPECT_EQ(d->InputData(&one, 1), 1);
  EXPECT_EQ(d->InputData(&one, 0), 0);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(d->Read(out.data(), 10), 10);
  EXPECT_EQ(d->InputData(&one, 1), 0);
  EXPECT_EQ(d->GetBufferRemain(), 51190u);
}

TEST(StreamRing, ReadsBackInOrderAcrossTheEndAndDeliversWhatWaits) {
  auto d = Ring(51200);
  std::vector<uint8_t> out(65536);
  EXPECT_EQ(d->Read(out.data(), 100), 0) << "empty ring";
  // Move both indices to 50,000, then write a block that crosses the end.
  const std::vector<uint8_t> lead = Pattern(50000, 4);
  ASSERT_EQ(d->InputData(lead.data(), lead.size()), 0);
  ASSERT_EQ(d->Read(out.data(), 65536), 50000) << "more asked than waits";
  const std::vector<uint8_t> cross = Pattern(3000, 5);
  ASSERT_EQ(d->InputData(cross.data(), cross.size()), 0);
  EXPECT_EQ(d->GetBufferRemain(), 3000u);
  // Read in pieces that split at and beside the wrap.
  std::vector<uint8_t> got;
  for (uint32_t piece : {1000u, 200u, 65536u}) {
    const int n = d->Read(out.data(), piece);
    ASSERT_GT(n, 0);
    got.insert(got.end(), out.begin(), out.begin() + n);
  }
  EXPECT_EQ(got, cross);
  EXPECT_EQ(d->Read(out.data(), 0), 0);
}

TEST(StreamRing, OpenCloseResetAndModes) {
  CVXAVData file;  // nothing open: none of the ring calls apply
  EXPECT_EQ(file.GetBufferRemain(), 0u);
  EXPECT_EQ(file.ResetRemainData(), 0);
  EXPECT_EQ(file.GetBuffSize(), 0u);
  EXPECT_EQ(file.CloseStream(), 1);
  const uint8_t b[4] = {};
  EXPECT_EQ(file.InputData(b, 4), 1);

  for (unsigned long bad : {51199ul, 102400001ul}) EXPECT_EQ(CVXAVData().OpenStream(nullptr, 0, bad), 1);
  auto d = Ring(51200);
  EXPECT_EQ(d->GetBuffSize(), 51200u);
  ASSERT_EQ(d->InputData(b, 4), 0);
  // A second open empties the ring and fails; size and mode stay.
  EXPECT_EQ(d->OpenStream(nullptr, 0, 80000), 1);
  EXPECT_EQ(d->GetBufferRemain(), 0u);
  EXPECT_EQ(d->GetBuffSize(), 51200u);
  ASSERT_EQ(d->InputData(b, 4), 0);
  EXPECT_EQ(d->ResetRemainData(), 1);
  EXPECT_EQ(d->GetBufferRemain(), 0u);
  ASSERT_EQ(d->InputData(b, 4), 0);
  EXPECT_EQ(d->ResetBuff(), 0);
  EXPECT_EQ(d->GetBufferRemain(), 0u);
  EXPECT_EQ(d->CloseStream(), 0);
  EXPECT_EQ(d->InputData(b, 4), 1) << "no ring after close";
  EXPECT_EQ(Ring(102400000)->GetBuffSize(), 102400000u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child whose address space cannot hold the ring.
void OpenWithoutMemory() {
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = 64u << 20;
  setrlimit(RLIMIT_AS, &lim);
  CVXAVData d;
  const uint8_t b[16] = {};
  uint8_t out[16];
  const bool ok = d.OpenStream(nullptr, 0, 102400000) == 1 && d.GetBuffSize() == 0 &&
                  d.InputData(b, 16) == 1 && d.Read(out, 16) == 0 && d.GetBufferRemain() == 0 &&
                  d.ResetRemainData() == 1;
  std::_Exit(ok ? 0 : 1);
}

TEST(StreamRing, AFailedAllocationLeavesNoRingToWorkOn) {
  EXPECT_EXIT(OpenWithoutMemory(), ::testing::ExitedWithCode(0), "");
}
#endif

// Eight writers push self-describing blocks beside one reader: every block arrives whole, each
// writer's in order, and nothing is lost or made up.
TEST(StreamRing, EightWritersAndAReader) {
  auto d = Ring(51200);
  constexpr int kWriters = 8, kBlocks = 400;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 0; seq < kBlocks; ++seq) {
        const uint16_t len = static_cast<uint16_t>(8 + (seq * 37 + w * 11) % 900);
        std::vector<uint8_t> block(len);
        block[0] = static_cast<uint8_t>(w);
        std::memcpy(&block[1], &seq, 4);
        std::memcpy(&block[5], &len, 2);
        for (uint16_t i = 7; i < len; ++i) block[i] = static_cast<uint8_t>(w + seq + i);
        while (d->InputData(block.data(), len) != 0) std::this_thread::yield();
      }
      ++done;
    });
  }
  std::vector<uint8_t> stream, piece(4096);
  for (;;) {
    const bool last = done == kWriters;
    const int n = d->Read(piece.data(), static_cast<uint32_t>(1 + stream.size() % 4096));
    stream.insert(stream.end(), piece.begin(), piece.begin() + n);
    if (n == 0 && last) break;
  }
  for (auto& t : writers) t.join();
  int next[kWriters] = {};
  size_t at = 0, blocks = 0;
  while (at + 7 <= stream.size()) {
    const int w = stream[at];
    int seq;
    uint16_t len;
    std::memcpy(&seq, &stream[at + 1], 4);
    std::memcpy(&len, &stream[at + 5], 2);
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(seq, next[w]) << "writer " << w;
    ASSERT_LE(at + len, stream.size());
    for (uint16_t i = 7; i < len; ++i) ASSERT_EQ(stream[at + i], static_cast<uint8_t>(w + seq + i));
    ++next[w];
    ++blocks;
    at += len;
  }
  EXPECT_EQ(at, stream.size());
  EXPECT_EQ(blocks, size_t{kWriters} * kBlocks);
}

// ---- Through the exports -------------------------------------------------------------------

class StreamTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    vxrec::Options o;
    o.fileHead = false;
    o.audio = true;
    vxrec::Record rec;
    ASSERT_TRUE(vxrec::Build(TestClip().clip, o, &rec, &error_)) << error_;
    stream_ = rec.bytes;
    for (auto& c : g_DataFluency) c[0] = c[1] = 0;
  }
  void TearDown() override {
    ResetFunctionRecords();
    for (int port = 0; port < STRELL_MAX_PORT; ++port) {
      Strell_Stop(port);
      Strell_CloseStream(port);
    }
    PlayerTest::TearDown();
  }
  void OpenAndPlay(int port, unsigned long ring = 1 << 20) {
    ASSERT_EQ(Strell_OpenStream(port, nullptr, 0, ring), 0) << Strell_GetLastErrorCode();
    ASSERT_EQ(Strell_Play(port, kRect), 0) << Strell_GetLastErrorCode();
  }
  // Feeds bytes in chunks, retrying a refused chunk until the play thread made room.
  bool Feed(int port, const std::vector<uint8_t>& bytes, size_t chunk) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min(chunk, bytes.size() - at);
      if (Strell_InputData(port, const_cast<uint8_t*>(&bytes[at]), n) == 0) {
        at += n;
      } else {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  // Every clip frame shown once, in order, with libavcodec's pixels in all three planes. A
  // loaded machine under a sanitizer may take many seconds for the clip's one.
  void ExpectFrameExact(size_t from) {
    const size_t frames = TestClip().clip.frame_count;
    ASSERT_TRUE(WaitFor([&] { return log_.Count() >= from + frames; }, std::chrono::seconds(60)))
        << log_.Count() - from << " of " << frames << " shown";
    for (size_t i = 0; i < frames; ++i) {
      const RenderLog::Shown s = log_.At(from + i);
      ASSERT_EQ(s.counter, static_cast<int32_t>(i));
      ASSERT_EQ(s.planes, HashPlanes(TestClip().reference[i])) << "frame " << i;
    }
  }
  static std::string LogText() {
    std::ifstream f("StrellkitError.LOG");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static constexpr int kPort = 6;
  std::vector<uint8_t> stream_;
  std::string error_;
  RenderLog log_;
};

TEST_F(StreamTest, PlaysFrameExactWhateverTheChunkSize) {
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    const size_t from = log_.Count();
    OpenAndPlay(kPort, std::max<unsigned long>(51200, chunk * 2));
    ASSERT_TRUE(Feed(kPort, stream_, chunk));
    ExpectFrameExact(from);
    EXPECT_EQ(g_DataFluency[kPort][1].load(), stream_.size());
    EXPECT_EQ(Strell_GetSourceBufferRemain(kPort), 0);
    ASSERT_EQ(Strell_Stop(kPort), 0);
    ASSERT_EQ(Strell_CloseStream(kPort), 0);
    g_DataFluency[kPort][0] = g_DataFluency[kPort][1] = 0;
  }
}

TEST_F(StreamTest, ExportArgumentsStatesAndCounters) {
  uint8_t b[64] = {};
  // Ring sizes at and beside the limits.
  EXPECT_EQ(Strell_OpenStream(kPort, nullptr, 0, 51199), -1);
  EXPECT_EQ(Strell_OpenStream(kPort, nullptr, 0, 102400001), -1);
  EXPECT_EQ(Strell_OpenStream(-1, nullptr, 0, 51200), -1);
  ASSERT_EQ(Strell_OpenStreamEx(kPort, b, sizeof b, 102400000), 0);
  ASSERT_EQ(Strell_CloseStreamEx(kPort), 0);
  ASSERT_EQ(Strell_OpenStream(kPort, nullptr, 0, 51200), 0);
  // A second open (order not enforced) is refused by the source: 1, the state stays.
  EXPECT_EQ(Strell_OpenStream(kPort, nullptr, 0, 51200), 1);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_STREAM_OPENED);

  // Opened but not playing: an order violation, refused by the engine and counted.
  g_FunDebugCtrl[26].dwFlags |= APIMON_COUNT_ORDER;
  const uint32_t orderBefore = g_FunDebugCtrl[26].dwOrderErrors;
  EXPECT_EQ(Strell_InputData(kPort, b, 40), -1);
  EXPECT_EQ(g_FunDebugCtrl[26].dwOrderErrors, orderBefore + 1);
  EXPECT_EQ(g_DataFluency[kPort][0].load(), 40u);
  EXPECT_EQ(g_DataFluency[kPort][1].load(), 0u);

  // Parameter errors are not counted.
  EXPECT_EQ(Strell_InputData(kPort, nullptr, 4), -1);
  EXPECT_EQ(Strell_InputData(kPort, b, static_cast<unsigned long>(-1)), -1);
  EXPECT_EQ(Strell_InputData(kPort, b, 102400001), -1);
  EXPECT_EQ(g_DataFluency[kPort][0].load(), 40u);
  // No engine on the port: NO_PORT, not counted.
  EXPECT_EQ(Strell_InputData(kPort + 1, b, 4), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NO_PORT);
  EXPECT_EQ(g_DataFluency[kPort + 1][0].load(), 0u);

  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_STREAM_PLAYING);
  EXPECT_EQ(Strell_GetStreamMode(kPort), 0);
  ASSERT_EQ(Strell_Pause(kPort, 1), 0);
  // Paused, the decoder stops taking data and the ring fills up to a refused block.
  // The play thread may still hand the decoder what its queue takes before the pause holds, so
  // the ring is topped up again until a refusal finds it as full as the last one did.
  size_t at = 0;
  int remain = -1;
  for (int round = 0; round < 200; ++round) {
    while (at + 4096 <= stream_.size() && Strell_InputData(kPort, &stream_[at], 4096) == 0) at += 4096;
    ASSERT_LT(at + 4096, stream_.size()) << "the ring never filled";
    const int now = Strell_GetSourceBufferRemain(kPort);
    if (now == remain) break;
    remain = now;
    usleep(10000);
  }
  EXPECT_GT(remain, 51199 - 4096);
  EXPECT_LE(remain, 51199);
  EXPECT_EQ(Strell_ResetSourceBuffer(kPort), 0);
  EXPECT_EQ(Strell_GetSourceBufferRemain(kPort), 0);

  // Stop empties the ring; the next play reuses it and plays the whole stream again.
  ASSERT_EQ(Strell_Stop(kPort), 0);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_STREAM_STOPPED);
  EXPECT_EQ(Strell_GetSourceBufferRemain(kPort), 0);
  const size_t from = log_.Count();
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(Feed(kPort, stream_, 4096));
  ExpectFrameExact(from);
  ASSERT_EQ(Strell_Stop(kPort), 0);
  ASSERT_EQ(Strell_CloseStream(kPort), 0);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_IDLE);
  EXPECT_EQ(Strell_CloseStream(kPort), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NO_PORT);
}

TEST_F(StreamTest, CloseStreamOnAFilePortAndAutoCloseBeforeOpen) {
  const std::string path = WriteRecord("stream.rec", vxrec::Options{});
  OpenIndexed(kPort, path);
  // Not a stream port: the objects go, the result is 1, the state stays.
  EXPECT_EQ(Strell_CloseStream(kPort), 1);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_FILE_OPENED);
  EXPECT_EQ(Strell_GetFileFrames(kPort), -1);

  // With auto-close, opening a port that still plays a stream closes that stream first.
  g_dwFunDep[kPort] = PORT_IDLE;
  OpenAndPlay(kPort);
  g_FunDebugCtrl[25].dwFlags |= APIMON_AUTO_CLOSE;
  g_FunDebugCtrl[27].dwFlags |= APIMON_AUTO_CLOSE;
  ASSERT_EQ(Strell_OpenStream(kPort, nullptr, 0, 60000), 0);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_STREAM_OPENED);
  const CVXAVData* data = g_cVXPlayManage.Data(kPort);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetBuffSize(), 60000u) << "a new ring";
}

// A port keeps its source's kind: a stream opened on a file port and a file opened on a stream
// port are refused, and the port plays and closes as it would have without them.
TEST_F(StreamTest, MixedOpensAreRefusedAndLeaveThePortAsItWas) {
  std::string path = WriteRecord("mixed.rec", vxrec::Options{});
  // A file port: the stream open returns 1, the file plays on.
  OpenIndexed(kPort, path);
  EXPECT_EQ(Strell_OpenStream(kPort, nullptr, 0, 51200), 1);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_FILE_OPENED);
  EXPECT_EQ(Strell_GetFileFrames(kPort), 50);
  size_t from = log_.Count();
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ExpectFrameExact(from);
  ASSERT_EQ(Strell_Stop(kPort), 0);
  EXPECT_EQ(Strell_CloseFile(kPort), 0);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_IDLE);

  // A stream port: the file open fails as an open of a file that does not fit, the stream
  // plays on.
  OpenAndPlay(kPort);
  EXPECT_EQ(Strell_OpenFile(kPort, path.data()), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_OPEN_FILE);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_STREAM_PLAYING);
  from = log_.Count();
  ASSERT_TRUE(Feed(kPort, stream_, 4096));
  ExpectFrameExact(from);
  ASSERT_EQ(Strell_Stop(kPort), 0);
  EXPECT_EQ(Strell_CloseStream(kPort), 0);
  EXPECT_EQ(g_dwFunDep[kPort].load(), PORT_IDLE);
}

// The display callback closes its own stream port, once: what the close gave.
constexpr int kNotClosed = 99;
std::atomic<int> g_closeResult{kNotClosed};
void ClosesItsStream(int port, char*, long, long, long, long, long, long) {
  if (g_closeResult == kNotClosed) g_closeResult = Strell_CloseStream(port);
}

// The close would join the thread the callback runs on: refused, the stream plays to its end.
TEST_F(StreamTest, CloseStreamInsideTheDisplayCallbackIsRefused) {
  g_closeResult = kNotClosed;
  ASSERT_EQ(Strell_SetDisplayCallBack(kPort, ClosesItsStream), 0);
  OpenAndPlay(kPort);
  const size_t from = log_.Count();
  ASSERT_TRUE(Feed(kPort, stream_, 4096));
  ExpectFrameExact(from);
  EXPECT_EQ(g_closeResult, -1);
  ASSERT_EQ(Strell_SetDisplayCallBack(kPort, nullptr), 0);
  ASSERT_EQ(Strell_Stop(kPort), 0);
  EXPECT_EQ(Strell_CloseStream(kPort), 0);
}

TEST_F(StreamTest, VideoAndAudioInputSwitchTheDecoder) {
  uint8_t b[16] = {};
  ASSERT_EQ(Strell_OpenStream(kPort, nullptr, 0, 51200), 0);
  // No decoder yet: refused.
  EXPECT_EQ(Strell_InputVideoData(kPort, b, 16), -1);
  EXPECT_EQ(Strell_InputAudioData(kPort, b, 16), -1);
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  const size_t from = log_.Count();
  // The whole stream through the video input plays as through the plain one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t at = 0; at < stream_.size() && std::chrono::steady_clock::now() < end;) {
    const size_t n = std::min<size_t>(4096, stream_.size() - at);
    if (Strell_InputVideoData(kPort, &stream_[at], n) == 0)
      at += n;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ExpectFrameExact(from);
  EXPECT_EQ(Strell_InputAudioData(kPort, b, 16), 0);
  EXPECT_EQ(g_DataFluency[kPort][1].load(), stream_.size() + 16);
}

#if defined(VX_SEGV_GUARD)
TEST_F(StreamTest, ABadBufferIsLoggedAndRefusedAndThePortPlaysOn) {
  OpenAndPlay(kPort, 51200);
  const long page = sysconf(_SC_PAGESIZE);
  void* bad = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(bad, MAP_FAILED);
  struct Input {
    const char* line;
    int (*fn)(int, unsigned char*, unsigned long);
  };
  // Audio first: the video input after it turns video decoding back on.
  for (const Input& in : {Input{"InputAudioData exception", Strell_InputAudioData},
                          Input{"InputVideoData exception", Strell_InputVideoData},
                          Input{"InputData exception", Strell_InputData}}) {
    SCOPED_TRACE(in.line);
    const uint32_t refused = g_DataFluency[kPort][0];
    EXPECT_EQ(in.fn(kPort, static_cast<uint8_t*>(bad), 1000), -1);
    EXPECT_EQ(g_DataFluency[kPort][0].load(), refused + 1000);
    EXPECT_NE(LogText().find(std::string(" : ") + in.line + "\r\n"), std::string::npos);
  }
  munmap(bad, static_cast<size_t>(page));
  // The ring's locks were released: the port takes and plays the stream.
  EXPECT_EQ(Strell_GetSourceBufferRemain(kPort), 0);
  const size_t from = log_.Count();
  ASSERT_TRUE(Feed(kPort, stream_, 4096));
  ExpectFrameExact(from);
}
#endif

// Feeders racing the close of their port: refused once it goes, never a touch of freed memory
// (ASan) or a decoder being closed.
TEST_F(StreamTest, CloseWhileFeeding) {
  for (int round = 0; round < 3; ++round) {
    OpenAndPlay(kPort, 51200);
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t) {
      feeders.emplace_back([&, t] {
        size_t at = 0;
        while (!stop) {
          const size_t n = std::min<size_t>(997, stream_.size() - at);
          auto fn = t == 0 ? Strell_InputData : t == 1 ? Strell_InputVideoData : Strell_InputAudioData;
          fn(kPort, &stream_[at], n);
          at = (at + n) % stream_.size();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Strell_Stop(kPort), 0);
    EXPECT_EQ(Strell_CloseStream(kPort), 0);
    uint8_t b[4] = {};
    EXPECT_EQ(Strell_InputData(kPort, b, 4), -1);
    stop = true;
    for (auto& t : feeders) t.join();
  }
}

// Eight threads feed one port at once: every byte is counted once, as accepted or refused.
TEST_F(StreamTest, EightFeedersAreCountedExactly) {
  OpenAndPlay(kPort, 51200);
  constexpr int kThreads = 8, kCalls = 300;
  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; ++t)
    feeders.emplace_back([&, t] {
      std::vector<uint8_t> junk(100 + t, 0);
      for (int i = 0; i < kCalls; ++i) Strell_InputData(kPort, junk.data(), junk.size());
    });
  for (auto& t : feeders) t.join();
  uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t) total += uint64_t{kCalls} * (100 + t);
  EXPECT_EQ(uint64_t{g_DataFluency[kPort][0]} + g_DataFluency[kPort][1], total);
}

}  // namespace
}  // namespace vxtest
