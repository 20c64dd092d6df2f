// The decoder stand-in through its calls: frames found across any split of the input, video and
// audio decoded, output paced and stepped, the bounded queue, resets and the end of callbacks
// at dec_stop and dec_close.
#include "player_fixture.h"

#include <vxdec.h>

#include <random>
#include <thread>

namespace vxtest {
namespace {

struct Sink {
  std::mutex lock;
  std::vector<int32_t> counters;
  std::vector<int16_t> pcm;
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  std::atomic<bool> slow{false};  // each callback takes 5 ms
  std::atomic<int> inside{0};     // callbacks running
};
Sink* g_sink = nullptr;

int OnDecoded(int, uint8_t* data, unsigned len, int type, int a, int b, void*) {
  if (g_sink->closed) ++g_sink->afterClose;
  ++g_sink->inside;
  struct Leave {
    ~Leave() { --g_sink->inside; }
  } leave;
  if (g_sink->slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> g(g_sink->lock);
  if (type == DEC_OUT_VIDEO) {
    EXPECT_EQ(len, static_cast<unsigned>(a * b * 3 / 2));
    g_sink->counters.push_back(vx_clip_read_counter(data, static_cast<size_t>(a), static_cast<uint32_t>(a),
                                                    static_cast<uint32_t>(b)));
  } else if (type == DEC_OUT_AUDIO) {
    EXPECT_EQ(a, 16);
    EXPECT_EQ(b, 8000);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    g_sink->pcm.insert(g_sink->pcm.end(), s, s + len / 2);
  }
  return 1;
}

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClip();
    g_sink = &sink_;
  }
  void TearDown() override {
    if (handle_) dec_close(handle_);
    g_sink = nullptr;
  }
  void Open(int channel = -1, int buffers = 4) {
    DEC_OPEN_PARAM p{};
    p.nPort = 7;
    p.pCallback = OnDecoded;
    p.nBufferCount = buffers;
    p.nChannel = channel;
    ASSERT_EQ(dec_open(&p, &handle_), 0);
    ASSERT_NE(handle_, 0);
  }
  size_t Pictures() {
    std::lock_guard<std::mutex> g(sink_.lock);
    return sink_.counters.size();
  }
  int Held() {
    int held = -1;
    dec_ctrl(handle_, DEC_CTRL_HELD_FRAMES, &held);
    return held;
  }
  Sink sink_;
  int handle_ = 0;
};

TEST_F(DecoderTest, FindsFramesAcrossAnySplit) {
  struct Case {
    const char* name;
    vxrec::Layout layout;
    size_t maxPiece;
  } cases[] = {
      {"start code, byte by byte", vxrec::Layout::kStartCode, 1},
      {"start code, random pieces", vxrec::Layout::kStartCode, 5000},
      {"VXAV, random pieces", vxrec::Layout::kVxStd, 700},
      {"AVE0, 64 KiB pieces", vxrec::Layout::kAve0, 65536},
      {"packets, random pieces", vxrec::Layout::kPacket, 3000},
  };
  std::mt19937 rng(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxrec::Options o;
    o.layout = c.layout;
    o.fileHead = c.layout != vxrec::Layout::kPacket;
    o.audio = true;
    o.damage.garbageAfterFrame = 20;
    o.damage.garbageMiddle = 3000;
    vxrec::Record rec;
    std::string error;
    ASSERT_TRUE(vxrec::Build(TestClip().clip, o, &rec, &error)) << error;
    sink_.counters.clear();
    Open();
    ASSERT_EQ(dec_change_rate(handle_, 1000), 0);
    ASSERT_EQ(dec_start(handle_), 0);
    std::uniform_int_distribution<size_t> piece(1, c.maxPiece);
    for (size_t pos = 0; pos < rec.bytes.size();) {
      const size_t n = std::min(c.maxPiece == 1 ? 1 : piece(rng), rec.bytes.size() - pos);
      ASSERT_EQ(dec_write(handle_, rec.bytes.data() + pos, static_cast<int>(n), 0), static_cast<int>(n));
      pos += n;
    }
    ASSERT_TRUE(WaitFor([&] { return Pictures() == 50; })) << Pictures();
    std::vector<int32_t> expected(50);
    for (int32_t i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(sink_.counters, expected);
    dec_close(handle_);
    handle_ = 0;
  }
}

TEST_F(DecoderTest, ChannelFilterAndAudio) {
  vxrec::Options o;
  o.layout = vxrec::Layout::kVxStd;
  o.audio = true;
  o.channels = 2;
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, o, &rec, &error));
  Open(1, 50);
  int on = 1;
  ASSERT_EQ(dec_ctrl(handle_, DEC_CTRL_AUDIO, &on), 0);
  ASSERT_EQ(dec_change_rate(handle_, 1000), 0);
  ASSERT_EQ(dec_start(handle_), 0);
  ASSERT_EQ(dec_write(handle_, rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0),
            static_cast<int>(rec.bytes.size()));
  ASSERT_TRUE(WaitFor([&] { return Pictures() == 50 && Held() == 0; }));
  std::lock_guard<std::mutex> g(sink_.lock);
  EXPECT_EQ(sink_.counters.size(), 50u) << "channel 1 only";
  const vx_clip& clip = TestClip().clip;
  ASSERT_EQ(sink_.pcm.size(), size_t{clip.frame_count} * clip.audio_bytes_per_frame);
  for (size_t i = 0; i < 400; ++i)
    EXPECT_EQ(
        sink_.pcm[i],
        vx_ulaw_decode(clip.frames[i / clip.audio_bytes_per_frame].audio[i % clip.audio_bytes_per_frame]));
}

TEST_F(DecoderTest, PacesAtTheGivenRateAndSteps) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  Open(-1, 50);
  int rate = 0;
  ASSERT_EQ(dec_change_rate(handle_, 100), 0);
  dec_ctrl(handle_, DEC_CTRL_FRAME_RATE, &rate);
  EXPECT_EQ(rate, 100);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(dec_start(handle_), 0);
  std::thread writer([&] { dec_write(handle_, rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0); });
  ASSERT_TRUE(WaitFor([&] { return Pictures() >= 21; }));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, std::chrono::milliseconds(190)) << "21 pictures at 100 fps";
  ASSERT_EQ(dec_pause(handle_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t paused = Pictures();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Pictures(), paused) << "nothing while paused";
  ASSERT_EQ(dec_step_go(handle_), 0);
  ASSERT_TRUE(WaitFor([&] { return Pictures() == paused + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Pictures(), paused + 1) << "one step, one picture";
  ASSERT_EQ(dec_start(handle_), 0);
  writer.join();
  ASSERT_TRUE(WaitFor([&] { return Pictures() == 50; }));
  // Pictures decoded ahead of a pause and a step come out once each, in order.
  std::lock_guard<std::mutex> g(sink_.lock);
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(sink_.counters[static_cast<size_t>(i)], i);
}

// What a hand-over test sees of each picture: its port, when and on which thread it came, and its
// planes.
struct HandOver {
  int port;
  std::chrono::steady_clock::time_point at;
  std::thread::id thread;
  PlaneHashes planes;
};
std::mutex g_handOverLock;
std::vector<HandOver> g_handOvers;

int OnHandOver(int port, uint8_t* data, unsigned len, int type, int a, int b, void*) {
  const auto at = std::chrono::steady_clock::now();
  const uint32_t w = static_cast<uint32_t>(a), h = static_cast<uint32_t>(b);
  PlaneHashes planes{};
  if (type == DEC_OUT_VIDEO_PLANES) {
    EXPECT_EQ(len, sizeof(DEC_PLANES));
    const auto* p = reinterpret_cast<const DEC_PLANES*>(data);
    const uint8_t* const rows[3] = {p->plane[0], p->plane[1], p->plane[2]};
    planes = HashPlanes(FromPlanes(rows, p->stride, w, h));
  } else if (type == DEC_OUT_VIDEO) {
    EXPECT_EQ(len, w * h * 3 / 2);
    planes = HashPlanes(data, data + w * h, data + w * h * 5 / 4, w, h);
  } else {
    return 1;
  }
  std::lock_guard<std::mutex> g(g_handOverLock);
  g_handOvers.push_back({port, at, std::this_thread::get_id(), planes});
  return 1;
}

// Only when each picture came, for cases that look at the instants alone: a callback that does
// no work of its own keeps the output threads on time on a loaded machine, where copying and
// hashing every picture under a sanitizer took longer than the interval and every picture was
// then handed over late, whenever its thread got to it.
int OnInstant(int port, uint8_t*, unsigned, int type, int, int, void*) {
  const auto at = std::chrono::steady_clock::now();
  if (type != DEC_OUT_VIDEO_PLANES && type != DEC_OUT_VIDEO) return 1;
  std::lock_guard<std::mutex> g(g_handOverLock);
  g_handOvers.push_back({port, at, std::this_thread::get_id(), {}});
  return 1;
}

void ClearHandOvers() {
  std::lock_guard<std::mutex> g(g_handOverLock);
  g_handOvers.clear();
}

// When the port's pictures came. Under g_handOverLock.
std::vector<std::chrono::steady_clock::time_point> InstantsOf(int port) {
  std::vector<std::chrono::steady_clock::time_point> instants;
  for (const HandOver& h : g_handOvers)
    if (h.port == port) instants.push_back(h.at);
  return instants;
}

// At a rate whose pictures fall due within one hand-over window, as planes with their strides
// and as one block: every picture is the reference decode, in order, none before its time, all
// on the handle's own thread.
TEST_F(DecoderTest, HandsPicturesOverInOrderEachAtOrAfterItsTimeOnItsOwnThread) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  constexpr int kRate = 250;
  constexpr auto kInterval = std::chrono::microseconds(1000000 / kRate);
  for (int planes : {1, 0}) {
    SCOPED_TRACE(planes ? "planes" : "one block");
    ClearHandOvers();
    DEC_OPEN_PARAM p{};
    p.nPort = 7;
    p.pCallback = OnHandOver;
    p.nBufferCount = 4;
    p.nPlanes = planes;
    p.nChannel = -1;
    ASSERT_EQ(dec_open(&p, &handle_), 0);
    ASSERT_EQ(dec_change_rate(handle_, kRate), 0);
    ASSERT_EQ(dec_start(handle_), 0);
    std::thread::id writerThread;
    std::chrono::steady_clock::time_point written;
    std::thread writer([&] {
      writerThread = std::this_thread::get_id();
      written = std::chrono::steady_clock::now();
      dec_write(handle_, rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0);
    });
    writer.join();
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(g_handOverLock);
      return g_handOvers.size() == 50;
    }));
    dec_close(handle_);
    handle_ = 0;
    const std::vector<Picture>& ref = TestClip().reference;
    std::lock_guard<std::mutex> g(g_handOverLock);
    ASSERT_EQ(g_handOvers.size(), 50u);
    const HandOver& first = g_handOvers[0];
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_NE(first.thread, writerThread);
    for (size_t i = 0; i < g_handOvers.size(); ++i) {
      const HandOver& h = g_handOvers[i];
      EXPECT_EQ(h.planes, HashPlanes(ref[i])) << "picture " << i;
      EXPECT_EQ(h.thread, first.thread) << "picture " << i;
      // The clock starts at the first picture's hand-over, which comes after its frame was
      // written, and may only start later again. The first callback's own instant is no anchor:
      // a loaded machine may hold the output thread for intervals between the decoder's look at
      // the clock and the callback, and the pictures after it then rightly follow at once.
      EXPECT_GE(h.at - written, kInterval * static_cast<int>(i)) << "picture " << i;
    }
  }
}

// Two handles started half an interval apart at one rate: from their second picture on they hand
// over at the same instants, so that a core wakes once for both.
TEST_F(DecoderTest, HandlesAtOneRateHandOverAtTheSameInstants) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  constexpr int kRate = 25;
  constexpr size_t kLooked = 12;
  int handles[2] = {};
  std::vector<std::thread> writers;
  ClearHandOvers();
  for (int port : {0, 1}) {
    if (port == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    DEC_OPEN_PARAM p{};
    p.nPort = port;
    p.pCallback = OnInstant;
    p.nBufferCount = 4;
    p.nPlanes = 1;
    p.nChannel = -1;
    ASSERT_EQ(dec_open(&p, &handles[port]), 0);
    ASSERT_EQ(dec_change_rate(handles[port], kRate), 0);
    ASSERT_EQ(dec_start(handles[port]), 0);
    writers.emplace_back([&, port] {
      dec_write(handles[port], rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0);
    });
  }
  const bool came = WaitFor([&] {
    std::lock_guard<std::mutex> g(g_handOverLock);
    return InstantsOf(0).size() >= kLooked && InstantsOf(1).size() >= kLooked;
  });
  for (int h : handles) dec_close(h);
  for (std::thread& w : writers) w.join();
  ASSERT_TRUE(came);
  std::lock_guard<std::mutex> g(g_handOverLock);
  const auto first = InstantsOf(0), second = InstantsOf(1);
  // A picture of the second handle counts as together with the first's when one of those came
  // within a quarter of an interval of it, halfway to the start's offset: a late wake-up on a
  // loaded machine may part a few.
  size_t together = 0;
  for (size_t i = 2; i < kLooked; ++i) {
    auto nearest = std::chrono::steady_clock::duration::max();
    for (const auto& at : first) {
      const auto d = at > second[i] ? at - second[i] : second[i] - at;
      nearest = std::min(nearest, d);
    }
    together += nearest <= std::chrono::milliseconds(10) ? 1 : 0;
  }
  EXPECT_GE(together, (kLooked - 2) / 2) << "of " << kLooked - 2 << " pictures";
}

TEST_F(DecoderTest, WriteWaitsOnlyWhileTheQueueIsFullAndResetReleasesIt) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  Open(-1, 4);
  // Not started: frames are queued, not output; the queue holds eight runs of four pictures.
  ASSERT_GT(rec.frames.size(), 32u);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    dec_write(handle_, rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0);
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return Held() == 32; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "the queue is full";
  ASSERT_EQ(dec_reset(handle_, DEC_RESET_INPUT), 0);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); })) << "a reset releases the writer";
  writer.join();
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(Pictures(), 0u);

  // A small write into a queue with room returns at once.
  ASSERT_EQ(dec_write(handle_, rec.bytes.data() + 128, static_cast<int>(rec.frames[1].offset - 128), 0),
            static_cast<int>(rec.frames[1].offset - 128));
  EXPECT_EQ(Held(), 1);
}

// Once dec_stop or dec_close has returned, no callback runs and none comes: neither one that
// had begun (each takes a while here) nor one of the pictures decoded ahead.
TEST_F(DecoderTest, NoCallbackAfterStopOrClose) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  const struct {
    const char* name;
    int (*call)(int);
  } cases[] = {{"dec_stop", dec_stop}, {"dec_close", dec_close}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.counters.clear();
    sink_.closed = false;
    sink_.afterClose = 0;
    sink_.slow = true;
    Open(-1, 8);
    ASSERT_EQ(dec_change_rate(handle_, 200), 0);
    ASSERT_EQ(dec_start(handle_), 0);
    std::thread writer([&] { dec_write(handle_, rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0); });
    ASSERT_TRUE(WaitFor([&] { return Pictures() >= 3; }));
    ASSERT_EQ(c.call(handle_), 0);
    sink_.closed = true;
    EXPECT_EQ(sink_.inside, 0) << "a callback still runs";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink_.afterClose, 0);
    EXPECT_LT(Pictures(), 50u);
    if (c.call == dec_close) {
      EXPECT_EQ(dec_start(handle_), -1) << "the handle is gone";
    }
    dec_close(handle_);  // a stopped decoder takes no more input: the writer is let go here
    handle_ = 0;
    writer.join();
  }
}

// A picture waiting for its time does not hold dec_close up: at one picture a second the second
// picture is due a second after the first, and the close wakes the output thread from that wait
// (a close left to the wait's end would take most of that second).
TEST_F(DecoderTest, CloseEndsTheWaitForAPicturesTime) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  Open(-1, 4);
  ASSERT_EQ(dec_change_rate(handle_, 1), 0);
  ASSERT_EQ(dec_start(handle_), 0);
  std::thread writer([&] { dec_write(handle_, rec.bytes.data(), static_cast<int>(rec.bytes.size()), 0); });
  ASSERT_TRUE(WaitFor([&] { return Pictures() >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  // The output thread has decoded its run and waits for the second picture's time.
  ASSERT_TRUE(WaitFor([&] { return Held() >= 4; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(dec_close(handle_), 0);
  const auto closed = std::chrono::steady_clock::now();
  handle_ = 0;
  writer.join();
  EXPECT_EQ(Pictures(), 1u);
  // Bounded only when the close began well before the second picture's time (a loaded machine
  // may come to it late).
  if (t0 - first < std::chrono::milliseconds(300)) {
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(closed - t0).count(), 600)
        << "ms of dec_close: it waited for the picture's time";
  }
}

TEST_F(DecoderTest, CurrentPictureAfterDecodingWithOutputOff) {
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(TestClip().clip, vxrec::Options{}, &rec, &error));
  Open(-1, 4);
  ASSERT_EQ(dec_pause(handle_), 0);
  int off = 0;
  ASSERT_EQ(dec_ctrl(handle_, DEC_CTRL_OUTPUT, &off), 0);
  // Frames 0..7: decoded though paused, nothing delivered.
  const size_t end = rec.frames[7].offset + rec.frames[7].length;
  ASSERT_EQ(dec_write(handle_, rec.bytes.data(), static_cast<int>(end), 0), static_cast<int>(end));
  std::vector<uint8_t> buf(sizeof(DEC_PICTURE) + 352 * 288 * 3 / 2);
  auto* pic = reinterpret_cast<DEC_PICTURE*>(buf.data());
  ASSERT_EQ(dec_ctrl(handle_, DEC_CTRL_CUR_PICTURE, pic), 0);
  EXPECT_EQ(pic->dwWidth, 352u);
  EXPECT_EQ(pic->dwHeight, 288u);
  EXPECT_EQ(vx_clip_read_counter(pic->byPlanes, 352, 352, 288), 7);
  EXPECT_TRUE(std::equal(pic->byPlanes, pic->byPlanes + 352 * 288, TestClip().reference[7].luma.begin()));
  EXPECT_EQ(Pictures(), 0u);
}

}  // namespace
}  // namespace vxtest
