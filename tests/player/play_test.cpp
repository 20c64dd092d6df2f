// Playback end to end through Strell_*: the decoder stand-in decodes a generated record file and
// the null renderer records what is shown, compared with libavcodec decoding the same stream.
#include "player_fixture.h"

#include <random>
#include <thread>

namespace vxtest {
namespace {

std::atomic<int> g_fileEnds{0};
void OnFileEnd(int) { ++g_fileEnds; }

// A clip with B frames: 100 frames, two B frames between references, a key frame every 25.
const X264Clip& BFrames() {
  static const X264Clip* made = EncodeX264("bframes", 100, "-bf 2 -g 25").release();
  return *made;
}

class PlayTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    g_fileEnds = 0;
    vxrec::Options o;
    o.audio = true;
    path_ = WriteRecord("play.rec", o);
    o.repeat = 3;
    long_ = WriteRecord("play3.rec", o);
  }
  // Plays the file, paused on its first picture. The picture the decoder had paced as the pause
  // came may still be on its way to the renderer; a jump shows its frame only once the decoder
  // has delivered everything before it, so once frame 0 shows again nothing else is coming.
  void PlayPaused(const std::string& path) {
    OpenIndexed(kPort, path);
    ASSERT_EQ(Strell_Play(kPort, kRect), 0);
    ASSERT_TRUE(log_.WaitBeyond(0));
    ASSERT_EQ(Strell_Pause(kPort, 1), 0);
    const size_t before = log_.Count();
    ASSERT_EQ(Strell_SetCurrentFrameNum(kPort, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count() > before && log_.Last().counter == 0; }));
  }
  // Jumps and returns the first picture shown after the jump.
  RenderLog::Shown Seek(unsigned long frame) {
    const size_t before = log_.Count();
    EXPECT_EQ(Strell_SetCurrentFrameNum(kPort, frame), 0);
    EXPECT_TRUE(log_.WaitBeyond(before)) << "nothing shown for frame " << frame;
    const RenderLog::Shown s = log_.At(before);
    EXPECT_EQ(s.counter, static_cast<int32_t>(frame % TestClip().clip.frame_count))
        << ::testing::PrintToString(Tail(before));
    return s;
  }
  std::vector<int32_t> Tail(size_t from) {
    const std::vector<int32_t> all = log_.Counters();
    return std::vector<int32_t>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                all.end());
  }
  static constexpr int kPort = 3;
  std::string path_, long_;
  RenderLog log_;
};

TEST_F(PlayTest, PlaysEveryFrameInOrderAndReportsTheEndOnce) {
  ASSERT_EQ(Strell_SetFileEndCallBack(kPort, OnFileEnd), 0);
  OpenIndexed(kPort, path_);
  EXPECT_EQ(Strell_GetFileFrames(kPort), 50);
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(WaitFor([] { return g_fileEnds > 0; })) << "no file end";
  // The end is reported while the decoder holds at most the last frame.
  ASSERT_TRUE(WaitFor([&] { return log_.Count() >= 50; }));
  const std::vector<int32_t> shown = log_.Counters();
  ASSERT_EQ(shown.size(), 50u);
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(shown[static_cast<size_t>(i)], i);
  EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), 49);
  EXPECT_EQ(Strell_GetPlayedFrames(kPort), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_fileEnds, 1) << "the end is reported once";

  // A jump back makes data flow again, so the next end is reported again.
  Seek(40);
  ASSERT_TRUE(WaitFor([] { return g_fileEnds == 2; })) << "no second file end";
  EXPECT_TRUE(WaitFor([&] { return log_.Last().counter == 49; }));
}

// A stream with B frames: libavcodec keeps the last pictures back for reordering until the input
// ends. Every one is shown, in ffmpeg's order and as ffmpeg decodes it, before the file end.
TEST_F(PlayTest, BFramesPlayToTheLastPictureBeforeTheFileEnd) {
  const X264Clip& b = BFrames();
  ASSERT_EQ(b.probed, 100);
  ASSERT_EQ(b.pictures.size(), 100u);
  ASSERT_EQ(b.clip.frame_count, 100u);
  ASSERT_EQ(Strell_SetFileEndCallBack(kPort, OnFileEnd), 0);
  for (const vxrec::Layout layout : {vxrec::Layout::kStartCode, vxrec::Layout::kVxStd}) {
    SCOPED_TRACE(layout == vxrec::Layout::kStartCode ? "start-code heads" : "24-byte heads");
    vxrec::Options o;
    o.layout = layout;
    o.fileHead = layout == vxrec::Layout::kStartCode;
    vxrec::Record rec;
    std::string error;
    ASSERT_TRUE(vxrec::Build(b.clip, o, &rec, &error)) << error;
    const std::string path = TempPath("bframes.rec");
    ASSERT_TRUE(vxrec::WriteFile(path, rec.bytes));
    g_fileEnds = 0;
    const size_t first = log_.Count();
    OpenIndexed(kPort, path);
    EXPECT_EQ(Strell_GetFileFrames(kPort), 100);
    ASSERT_EQ(Strell_Play(kPort, kRect), 0);
    ASSERT_TRUE(WaitFor([] { return g_fileEnds > 0; }, std::chrono::seconds(30))) << "no file end";
    // The end is reported while the decoder holds at most the last picture.
    EXPECT_GE(log_.Count() - first, 99u) << "the file end came before the last pictures";
    ASSERT_TRUE(WaitFor([&] { return log_.Count() - first >= 100; })) << log_.Count() - first << " shown";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(log_.Count() - first, 100u);
    for (size_t i = 0; i < 100; ++i)
      EXPECT_EQ(log_.At(first + i).planes, b.pictures[i]) << "picture " << i << " differs from ffmpeg's";
    ASSERT_EQ(Strell_Stop(kPort), 0);
    ASSERT_EQ(Strell_CloseFile(kPort), 0);
  }

  // From a jump's picture on, the pictures follow in display order up to the last, each as
  // ffmpeg decodes it.
  auto followOn = [&](size_t from) {
    const std::vector<int32_t> shown = Tail(from);
    ASSERT_FALSE(shown.empty());
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i], shown[0] + static_cast<int32_t>(i)) << ::testing::PrintToString(shown);
      if (shown[i] >= 0 && shown[i] < 100) {
        EXPECT_EQ(log_.At(from + i).planes, b.pictures[static_cast<size_t>(shown[i])])
            << "picture " << shown[i];
      }
    }
    EXPECT_EQ(shown.back(), 99);
  };
  vxrec::Record rec;
  std::string error;
  ASSERT_TRUE(vxrec::Build(b.clip, vxrec::Options{}, &rec, &error)) << error;
  const std::string path = TempPath("bframes.rec");
  ASSERT_TRUE(vxrec::WriteFile(path, rec.bytes));
  PlayPaused(path);
  // Onto the last frame: the jump shows its picture, and each step one of those libavcodec held
  // back.
  ASSERT_EQ(b.shownOf.size(), 100u);
  size_t before = log_.Count();
  ASSERT_EQ(Strell_SetCurrentFrameNum(kPort, 99), 0);
  ASSERT_TRUE(log_.WaitBeyond(before)) << "nothing shown for the jump";
  EXPECT_EQ(log_.Last().counter, b.shownOf[99]) << "the picture of the last frame in the file";
  while (log_.Last().counter < 99) {
    const size_t at = log_.Count();
    ASSERT_EQ(Strell_OneByOne(kPort), 0);
    ASSERT_TRUE(log_.WaitBeyond(at)) << "a step after picture " << log_.Last().counter << " shows nothing";
  }
  followOn(before);
  // Into the middle, then playing on: the frames after the jump decode on from its picture.
  before = log_.Count();
  ASSERT_EQ(Strell_SetCurrentFrameNum(kPort, 60), 0);
  ASSERT_TRUE(log_.WaitBeyond(before)) << "nothing shown for the jump";
  EXPECT_EQ(log_.Last().counter, b.shownOf[60]) << "the picture of frame 60 in the file";
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_EQ(Strell_Pause(kPort, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Last().counter == 99; })) << ::testing::PrintToString(Tail(before));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  followOn(before);
}

TEST_F(PlayTest, PlaysOneChannelOfATwoChannelFile) {
  vxrec::Options o;
  o.layout = vxrec::Layout::kVxStd;
  o.fileHead = false;
  o.audio = true;
  o.channels = 2;
  const std::string path = WriteRecord("two.rec", o);
  // The channel filter is set on the port's objects before the file is opened.
  ASSERT_EQ(Strell_SetDisplayFrames(kPort, 8), 0);
  int channel = 1;
  ASSERT_EQ(Strell_DoCustomCmd(kPort, CUSTOM_CMD_SET_CHANNEL, &channel, 4), 1);
  ASSERT_EQ(Strell_SetFileEndCallBack(kPort, OnFileEnd), 0);
  OpenIndexed(kPort, path);
  EXPECT_EQ(Strell_GetFileFrames(kPort), 50) << "channel 1 only";
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(WaitFor([] { return g_fileEnds > 0; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Count() >= 50; }));
  std::vector<int32_t> expected(50);
  for (int32_t i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(log_.Counters(), expected);
  const RenderLog::Shown s = Seek(27);
  EXPECT_EQ(s.planes, HashPlanes(TestClip().reference[27]));
}

TEST_F(PlayTest, SeekShowsTheDecodedFrame) {
  PlayPaused(path_);
  const ClipSet& clip = TestClip();
  for (unsigned long frame : {0ul, 7ul, 10ul, 33ul, 49ul, 20ul, 19ul}) {
    const RenderLog::Shown s = Seek(frame);
    EXPECT_EQ(s.planes, HashPlanes(clip.reference[frame])) << "frame " << frame << " differs";
    EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), static_cast<int>(frame));
  }
  EXPECT_EQ(Strell_SetCurrentFrameNum(kPort, 50), -1) << "beyond the last frame";
}

TEST_F(PlayTest, ManySeeksWhilePausedEachShowTheirFrame) {
  // The play thread is mostly inside dec_write, held by the paused decoder: every jump must
  // still get through.
  PlayPaused(long_);
  std::mt19937 rng(5);
  std::uniform_int_distribution<unsigned long> frame(0, 149);
  for (int i = 0; i < 60; ++i) Seek(frame(rng));
}

TEST_F(PlayTest, StepsForwardAndBack) {
  PlayPaused(path_);
  Seek(12);
  size_t before = log_.Count();
  ASSERT_EQ(Strell_OneByOne(kPort), 0);
  ASSERT_TRUE(log_.WaitBeyond(before));
  EXPECT_EQ(log_.Last().counter, 13);
  ASSERT_TRUE(WaitFor([&] { return Strell_GetCurrentFrameNum(kPort) == 13; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.Count(), before + 1) << "one step shows one frame";

  for (int expected : {12, 11, 10, 9}) {
    before = log_.Count();
    ASSERT_EQ(Strell_OneByOneBack(kPort), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count() > before && log_.Last().counter == expected; }))
        << "step back to " << expected << ", shown " << log_.Last().counter;
    EXPECT_EQ(log_.Last().planes, HashPlanes(TestClip().reference[static_cast<size_t>(expected)]));
    EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), expected);
  }
  Seek(0);
  EXPECT_EQ(Strell_OneByOneBack(kPort), -1) << "no frame before 0";

  // Play ends step mode: the frames after the current one follow.
  before = log_.Count();
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_EQ(Strell_Pause(kPort, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Last().counter >= 5; }));
}

TEST_F(PlayTest, SpeedTableAndNormalSpeedRestoresTheFilesRate) {
  PlayPaused(path_);
  EXPECT_EQ(Strell_GetCurrentFrameRate(kPort), 50) << "the file's own rate";
  for (int rate : {30, 40, 60, 125}) {
    ASSERT_EQ(Strell_Fast(kPort), 0);
    EXPECT_EQ(Strell_GetCurrentFrameRate(kPort), rate);
  }
  EXPECT_EQ(Strell_Fast(kPort), -1);
  EXPECT_EQ(Strell_GetCurrentFrameRate(kPort), 125);
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  EXPECT_EQ(Strell_GetCurrentFrameRate(kPort), 50);
  for (int rate : {12, 6, 3, 1}) {
    ASSERT_EQ(Strell_Slow(kPort), 0);
    EXPECT_EQ(Strell_GetCurrentFrameRate(kPort), rate);
  }
  EXPECT_EQ(Strell_Slow(kPort), -1);
}

TEST_F(PlayTest, PositionAndTimeQueries) {
  // 150 frames at 50 fps, stamped in whole seconds: 10:00:00 for frames 0..49, :01, :02.
  PlayPaused(long_);
  EXPECT_EQ(Strell_GetFileFrames(kPort), 150);
  EXPECT_EQ(Strell_GetFileTime(kPort), 2) << "last key frame's second plus 10 / 50 s";
  Seek(74);
  EXPECT_FLOAT_EQ(Strell_GetPlayPos(kPort), 75.0f / 150.0f);
  EXPECT_EQ(Strell_GetPlayedTimeEx(kPort), 1000) << "played time steps at key frames";
  EXPECT_EQ(Strell_GetPlayedTime(kPort), 1);

  size_t before = log_.Count();
  ASSERT_EQ(Strell_SetPlayPos(kPort, 1.0f), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Count() > before && log_.Last().counter == 49; }));
  EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), 149);
  // 1200 ms: between key frame 90 (1000 ms) and 100 (2000 ms), so frame 92.
  before = log_.Count();
  ASSERT_EQ(Strell_SetPlayedTimeEx(kPort, 1200), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Count() > before; }));
  EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), 92);
  EXPECT_EQ(log_.Last().counter, 92 % 50);
  EXPECT_EQ(Strell_SetPlayPos(kPort, 1.5f), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
}

TEST_F(PlayTest, WithoutAnIndexPositionsGoByBytes) {
  // Key frames without a frame rate: the index build fails and the file plays on its fallbacks.
  vxrec::Options o;
  o.repeat = 3;
  vxrec::Record rec;
  WriteRecord("norate.rec", o, &rec);
  for (const vxrec::WrittenFrame& f : rec.frames)
    if (f.key) rec.bytes[f.offset + offsetof(NEW_FRAME_HEAD, byFrameRate)] = 0;
  const std::string path = TempPath("norate.rec");
  ASSERT_TRUE(vxrec::WriteFile(path, rec.bytes));
  ASSERT_EQ(Strell_OpenFile(kPort, const_cast<char*>(path.c_str())), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unsigned long len = 0;
  EXPECT_EQ(Strell_GetRefValue(kPort, nullptr, &len), -1) << "no index";
  EXPECT_EQ(Strell_GetFileFrames(kPort), 0);
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(log_.WaitBeyond(0));
  ASSERT_EQ(Strell_Pause(kPort, 1), 0);
  EXPECT_EQ(Strell_SetCurrentFrameNum(kPort, 10), -1) << "frames need the index";
  FRAME_POS pos{};
  EXPECT_EQ(Strell_GetKeyFramePos(kPort, 10, KEYFRAME_BY_FRAME, &pos), -1);

  // Half-way by bytes: the next picture read comes from the middle of the file.
  ASSERT_EQ(Strell_SetPlayPos(kPort, 0.5f), 0);
  EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), -1) << "the frame number is unknown now";
  const size_t before = log_.Count();
  ASSERT_EQ(Strell_Pause(kPort, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Count() > before + 30; }));
  EXPECT_GT(Strell_GetPlayPos(kPort), 0.5f);
  EXPECT_LT(Strell_GetPlayPos(kPort), 1.0f);
}

TEST_F(PlayTest, StopAndPlayAgainStartsFromTheBeginning) {
  PlayPaused(path_);
  Seek(30);
  ASSERT_EQ(Strell_Stop(kPort), 0);
  EXPECT_FALSE(render_null_is_open(0));
  const size_t before = log_.Count();
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(log_.WaitBeyond(before));
  EXPECT_EQ(log_.Counters()[before], 0);
}

// Pause, a step, then play: the port leaves step mode and plays to the end, which is reported.
// Pause(0) after the step keeps the port on the stepped frame until the play.
TEST_F(PlayTest, AStepThenPlayPlaysToTheEndAndReportsIt) {
  ASSERT_EQ(Strell_SetFileEndCallBack(kPort, OnFileEnd), 0);
  for (const bool pauseOffFirst : {false, true}) {
    SCOPED_TRACE(pauseOffFirst ? "Pause(0) after the step" : "play straight after the step");
    g_fileEnds = 0;
    PlayPaused(path_);
    size_t before = log_.Count();
    ASSERT_EQ(Strell_OneByOne(kPort), 0);
    ASSERT_TRUE(log_.WaitBeyond(before));
    EXPECT_EQ(log_.Last().counter, 1);
    if (pauseOffFirst) {
      before = log_.Count();
      ASSERT_EQ(Strell_Pause(kPort, 0), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(log_.Count(), before) << "still on the stepped frame";
    }
    ASSERT_EQ(Strell_Play(kPort, kRect), 0);
    EXPECT_TRUE(WaitFor([&] { return log_.Last().counter == 49; })) << "shown last " << log_.Last().counter;
    EXPECT_TRUE(WaitFor([] { return g_fileEnds > 0; })) << "no file end";
    ASSERT_EQ(Strell_Stop(kPort), 0);
    ASSERT_EQ(Strell_CloseFile(kPort), 0);
  }
}

// A callback makes one call on its own port, once, beside a query; what the call gave.
std::atomic<int (*)(int)> g_ownCall{nullptr};
std::atomic<int> g_ownResult{0};
std::atomic<int> g_ownQuery{0};
constexpr int kNotCalled = 99;
void CallOnOwnPort(int port) {
  if (int (*call)(int) = g_ownCall.exchange(nullptr)) {
    g_ownQuery = Strell_GetFileFrames(port);
    g_ownResult = call(port);
  }
}
void DisplayCalls(int port, char*, long, long, long, long, long, long) { CallOnOwnPort(port); }
void DecodeCalls(int port, char*, int, FRAME_INFO*, long, long) { CallOnOwnPort(port); }
void FileEndCalls(int port) { CallOnOwnPort(port); }

// A stop or close of the port inside its display or decode callback, which run on the threads
// the stop joins, is refused and the port plays on; inside the file-end callback, which has a
// thread of its own, it is done.
TEST_F(PlayTest, CallsMadeInsideTheCallbacksOnTheirOwnPort) {
  enum Kind { kDisplay, kDecode, kFileEnd };
  const struct {
    const char* name;
    Kind kind;
    int (*call)(int);
    int result;
  } cases[] = {
      {"Strell_Stop in the display callback", kDisplay, Strell_Stop, -1},
      {"Strell_CloseFile in the display callback", kDisplay, Strell_CloseFile, -1},
      {"Strell_Stop in the decode callback", kDecode, Strell_Stop, -1},
      {"Strell_CloseFile in the decode callback", kDecode, Strell_CloseFile, -1},
      {"Strell_Stop in the file-end callback", kFileEnd, Strell_Stop, 0},
      {"Strell_CloseFile in the file-end callback", kFileEnd, Strell_CloseFile, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_ownResult = kNotCalled;
    g_ownQuery = 0;
    g_ownCall = c.call;
    ASSERT_EQ(Strell_SetDisplayCallBack(kPort, c.kind == kDisplay ? DisplayCalls : nullptr), 0);
    ASSERT_EQ(Strell_SetDecCallBack(kPort, c.kind == kDecode ? DecodeCalls : nullptr), 0);
    ASSERT_EQ(Strell_SetFileEndCallBack(kPort, c.kind == kFileEnd ? FileEndCalls : nullptr), 0);
    if (c.kind == kDecode) {
      ASSERT_EQ(Strell_SetDecCBStream(kPort, 1), 0);
    }
    OpenIndexed(kPort, c.kind == kFileEnd ? path_ : long_);
    ASSERT_EQ(Strell_Play(kPort, kRect), 0);
    ASSERT_TRUE(WaitFor([] { return g_ownResult != kNotCalled; }, std::chrono::seconds(30))) << "not called";
    EXPECT_EQ(g_ownResult, c.result);
    EXPECT_EQ(g_ownQuery, c.kind == kFileEnd ? 50 : 150) << "a query from the callback";
    if (c.result == 0) {
      // Stopped, the port closes; closed, it has nothing left to close.
      EXPECT_EQ(Strell_CloseFile(kPort), c.call == Strell_Stop ? 0 : -1);
      continue;
    }
    // Refused: the port still plays, and stops and closes from this thread.
    const int played = Strell_GetPlayedFrames(kPort);
    EXPECT_TRUE(WaitFor([&] { return Strell_GetPlayedFrames(kPort) > played + 5; })) << "the port stopped";
    ASSERT_EQ(Strell_Stop(kPort), 0);
    ASSERT_EQ(Strell_CloseFile(kPort), 0);
  }
}

// Armed, the display callback waits until another thread begins to stop the port, then calls
// the API while that stop holds the library's lock.
std::atomic<bool> g_armed{false}, g_stopping{false};
void DisplayQueriesDuringAStop(int port, char*, long, long, long, long, long, long) {
  if (!g_armed.exchange(false)) return;
  WaitFor([] { return g_stopping.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Strell_GetCurrentFrameNum(port);
}

// The stop waits for the callback to return, and the callback's call does not wait for the
// stop: it ends.
TEST_F(PlayTest, AStopEndsWhileTheDisplayCallbackCallsTheApi) {
  ASSERT_EQ(Strell_SetDisplayCallBack(kPort, DisplayQueriesDuringAStop), 0);
  OpenIndexed(kPort, long_);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Strell_Play(kPort, kRect), 0);
    g_stopping = false;
    g_armed = true;
    ASSERT_TRUE(WaitFor([] { return !g_armed; })) << "no picture";
    std::atomic<int> stopped{kNotCalled};
    std::thread stopper([&] {
      g_stopping = true;
      stopped = Strell_Stop(kPort);
    });
    if (!WaitFor([&] { return stopped != kNotCalled; }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "Strell_Stop does not end";
      std::abort();  // the stopper cannot be joined
    }
    stopper.join();
    ASSERT_EQ(stopped, 0);
  }
}

std::atomic<int> g_timed{0};
void OnDisplay(int, char*, long, long, long, long stamp, long, long) {
  if (stamp >= 0) ++g_timed;
}

// An index may be imported in any state. While the port plays, every picture for the display
// callback has its time looked up in the index on the play thread, beside the appends.
TEST_F(PlayTest, AnIndexImportedWhilePlayingIsSearchedWhole) {
  OpenIndexed(kPort, long_);
  unsigned long len = 0;
  ASSERT_EQ(Strell_GetRefValue(kPort, nullptr, &len), 0);
  std::vector<uint8_t> blob(len);
  ASSERT_EQ(Strell_GetRefValue(kPort, blob.data(), &len), 0);
  const unsigned long entries = (len - 16) / 20;
  g_timed = 0;
  ASSERT_EQ(Strell_SetDisplayCallBack(kPort, OnDisplay), 0);
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(WaitFor([] { return g_timed > 0; }));
  // Imports until ten more pictures were timed meanwhile (at most 20000, to bound the memory).
  const int from = g_timed;
  unsigned long imports = 0;
  while (g_timed < from + 10 && imports < 20000) {
    ASSERT_EQ(Strell_SetRefValue(kPort, blob.data(), blob.size()), 0);
    ++imports;
  }
  ASSERT_TRUE(WaitFor([&] { return g_timed >= from + 10; }));
  unsigned long grown = 0;
  ASSERT_EQ(Strell_GetRefValue(kPort, nullptr, &grown), 0);
  EXPECT_EQ(grown, 16 + 20 * entries * (imports + 1));
  ASSERT_EQ(Strell_Stop(kPort), 0);
}

}  // namespace
}  // namespace vxtest
