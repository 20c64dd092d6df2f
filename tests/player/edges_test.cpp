// Files at their edges, played through Strell_*: files of every layout still being written, the
// written part ending between frames, inside a head or inside a frame; one stepped to its last
// picture; files stepped forward past their end and back to their start across damage or a
// change of picture size; jumps about an open GOP; packet files cut anywhere; start-code files
// holding bytes that look like a head; damaged heads of frames and of the file. Every picture
// shown is compared with ffmpeg's (or libavcodec's) decoding of the same stream.
#include "player_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace vxtest {
namespace {

std::atomic<int> g_ends{0};
void OnEnd(int) { ++g_ends; }

// 60 frames, two B frames between references, a key frame every 20.
const X264Clip& BFrames() {
  static const X264Clip* made = EncodeX264("edges-b", 60, "-bf 2 -g 20").release();
  return *made;
}
// The same with open GOPs: the I-pictures after the first are no IDR pictures, and the B
// pictures that follow one in the file but come before it refer to the GOP before.
const X264Clip& OpenGop() {
  static const X264Clip* made = EncodeX264("edges-open", 60, "-bf 2 -g 20", "open-gop=1").release();
  return *made;
}

enum class Scenario {
  kGrowing,     // two thirds on disk as it starts to play, the rest appended later; `at`
                // bytes into a frame (a data packet) the first part ends
  kStepToEnd,   // paused at the start, stepped forward to the last picture
  kGrowingStep,  // stepped to the end of a file still being written, `at` bytes into a frame
                 // (a data packet), and on to the last picture once the rest is appended
  kJumps,       // paused, jumps to a list of frames and steps back
  kStepAcross,  // stepped from the first picture past the last and back past the first, across
                // damage between two frames (`at` 0) or a change of picture size (`at` 1)
  kPacketCut,   // a packet file cut `at` bytes into a packet (UINT32_MAX: where a frame ends)
  kDamage,      // damage holding 00 00 01 `at` between two frames
  kHeadDamage,  // a damaged head: of frame 15 (`at` a HeadDamage), of the file, of the first frame
};

// The damaged heads of kHeadDamage.
enum HeadDamage : uint32_t {
  kDeclaresTooMuch,  // frame 15's head declares 600000 payload bytes
  kKeyDeclaresTooMuch,  // so does the head of the key frame 20
  kWrongChecksum,    // frame 15's 24-byte head has a wrong checksum
  kFileHeadOverwritten,  // the 128-byte file head is all 0xFF
  kFirstStartCodeHit,    // the first frame's start code reads 00 00 02
};

struct Case {
  const char* name;
  Scenario scenario;
  vxrec::Layout layout;
  uint32_t at = 0;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"GrowingFileWithBFrames", Scenario::kGrowing, vxrec::Layout::kStartCode},
    {"GrowingFileCutInsideAFrameStartCode", Scenario::kGrowing, vxrec::Layout::kStartCode, 700},
    {"GrowingFileCutInsideAHead24ByteHeads", Scenario::kGrowing, vxrec::Layout::kVxStd, 10},
    {"GrowingFileCutInsideAFrame24ByteHeads", Scenario::kGrowing, vxrec::Layout::kVxStd, 700},
    {"GrowingFileCutInsideAFrameAve0Heads", Scenario::kGrowing, vxrec::Layout::kAve0, 700},
    {"GrowingPacketFileCutInsideAPacketHead", Scenario::kGrowing, vxrec::Layout::kPacket, 9},
    {"GrowingPacketFileCutInsideAPacket", Scenario::kGrowing, vxrec::Layout::kPacket, 600},
    {"GrowingFileCutInsideAFrameWithoutRecorderHeads", Scenario::kGrowing, vxrec::Layout::kStandard, 700},
    {"StepThroughAGrowingFileStartCode", Scenario::kGrowingStep, vxrec::Layout::kStartCode, 700},
    {"StepThroughAGrowingFile24ByteHeads", Scenario::kGrowingStep, vxrec::Layout::kVxStd, 10},
    {"StepToTheLastPictureStartCode", Scenario::kStepToEnd, vxrec::Layout::kStartCode},
    {"StepToTheLastPicture24ByteHeads", Scenario::kStepToEnd, vxrec::Layout::kVxStd},
    {"StepToTheLastPictureAve0Heads", Scenario::kStepToEnd, vxrec::Layout::kAve0},
    {"StepToTheLastPicturePacketFile", Scenario::kStepToEnd, vxrec::Layout::kPacket},
    {"StepToTheLastPictureWithoutRecorderHeads", Scenario::kStepToEnd, vxrec::Layout::kStandard},
    {"StepAcrossDamageStartCode", Scenario::kStepAcross, vxrec::Layout::kStartCode, 0},
    {"StepAcrossDamage24ByteHeads", Scenario::kStepAcross, vxrec::Layout::kVxStd, 0},
    {"StepAcrossASizeChangeStartCode", Scenario::kStepAcross, vxrec::Layout::kStartCode, 1},
    {"StepAcrossASizeChange24ByteHeads", Scenario::kStepAcross, vxrec::Layout::kVxStd, 1},
    {"JumpsInAnOpenGopStartCode", Scenario::kJumps, vxrec::Layout::kStartCode},
    {"JumpsInAnOpenGop24ByteHeads", Scenario::kJumps, vxrec::Layout::kVxStd},
    {"PacketFileCutAtAWholePacket", Scenario::kPacketCut, vxrec::Layout::kPacket, 0},
    {"PacketFileCutInsideAPacketHead", Scenario::kPacketCut, vxrec::Layout::kPacket, 9},
    {"PacketFileCutJustAfterAFrameInsideAPacket", Scenario::kPacketCut, vxrec::Layout::kPacket, UINT32_MAX},
    {"PacketFileCutOneByteShortOfAPacket", Scenario::kPacketCut, vxrec::Layout::kPacket, 1039},
    {"HeadDeclaringTooMuchStartCode", Scenario::kHeadDamage, vxrec::Layout::kStartCode, kDeclaresTooMuch},
    {"KeyHeadDeclaringTooMuchStartCode", Scenario::kHeadDamage, vxrec::Layout::kStartCode, kKeyDeclaresTooMuch},
    {"HeadDeclaringTooMuch24ByteHeads", Scenario::kHeadDamage, vxrec::Layout::kVxStd, kDeclaresTooMuch},
    {"HeadWithAWrongChecksum24ByteHeads", Scenario::kHeadDamage, vxrec::Layout::kVxStd, kWrongChecksum},
    {"HeadWithAWrongChecksumAve0Heads", Scenario::kHeadDamage, vxrec::Layout::kAve0, kWrongChecksum},
    {"FileHeadOverwritten", Scenario::kHeadDamage, vxrec::Layout::kStartCode, kFileHeadOverwritten},
    {"FirstStartCodeHit", Scenario::kHeadDamage, vxrec::Layout::kStartCode, kFirstStartCodeHit},
    {"DamageHoldingF0", Scenario::kDamage, vxrec::Layout::kStartCode, 0xF0},
    {"DamageHoldingF1", Scenario::kDamage, vxrec::Layout::kStartCode, 0xF1},
    {"DamageHoldingF2", Scenario::kDamage, vxrec::Layout::kStartCode, 0xF2},
    {"DamageHoldingF3", Scenario::kDamage, vxrec::Layout::kStartCode, 0xF3},
    {"DamageHoldingFD", Scenario::kDamage, vxrec::Layout::kStartCode, 0xFD},
};

// Where the damage goes, and how long it is.
constexpr uint32_t kDamagedAfter = 10, kDamageLen = 600, kStrayHeadAt = 292;

class EdgesTest : public PlayerTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    g_ends = 0;
    ASSERT_EQ(Strell_SetFileEndCallBack(kPort, OnEnd), 0);
  }

  static vxrec::Record Build(const vx_clip& clip, vxrec::Layout layout, const vxrec::Damage& damage = {}) {
    vxrec::Options o;
    o.layout = layout;
    o.fileHead = layout == vxrec::Layout::kStartCode;
    o.audio = layout == vxrec::Layout::kPacket;
    o.damage = damage;
    vxrec::Record rec;
    std::string error;
    EXPECT_TRUE(vxrec::Build(clip, o, &rec, &error)) << error;
    return rec;
  }
  static std::string Write(const std::vector<uint8_t>& bytes, size_t len) {
    const std::string path = TempPath("edges.rec");
    EXPECT_TRUE(vxrec::WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + len)));
    return path;
  }
  // What ffmpeg decodes from a stream of start codes.
  static std::vector<PlaneHashes> Ffmpeg(const std::vector<uint8_t>& stream) {
    const std::string path = TempPath("edges.264");
    EXPECT_TRUE(vxrec::WriteFile(path, stream));
    return FfmpegPictures(path, 352, 288);
  }

  // Plays the file, paused on its first picture; returns where in the log that picture is. The
  // picture the decoder had paced as the pause came may still be on its way to the renderer; a
  // jump shows its frame only once the decoder has delivered everything before it, so once
  // frame 0 shows again nothing else is coming.
  size_t PlayPaused(const std::string& path) {
    OpenIndexed(kPort, path);
    EXPECT_EQ(Strell_Play(kPort, kRect), 0);
    EXPECT_TRUE(log_.WaitBeyond(0));
    EXPECT_EQ(Strell_Pause(kPort, 1), 0);
    const size_t before = log_.Count();
    EXPECT_EQ(Strell_SetCurrentFrameNum(kPort, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return log_.Count() > before && log_.Last().counter == 0; }));
    return log_.Count() - 1;
  }
  // Plays the file to its end and returns how many pictures were shown: the end is reported
  // while the decoder holds at most one more.
  size_t PlayToTheEnd(const std::string& path, size_t expected) {
    OpenIndexed(kPort, path);
    EXPECT_EQ(Strell_Play(kPort, kRect), 0);
    EXPECT_TRUE(WaitFor([] { return g_ends > 0; }, std::chrono::seconds(30))) << "no file end";
    return Settled(expected);
  }
  // Waits for the expected count of pictures and a moment longer for any beyond it.
  size_t Settled(size_t expected) {
    WaitFor([&] { return log_.Count() >= expected; }, std::chrono::seconds(5));
    WaitFor([&] { return log_.Count() > expected; }, std::chrono::milliseconds(200));
    return log_.Count();
  }
  // The pictures shown from `from` on are the expected ones, in that order.
  void ExpectShown(size_t from, const std::vector<PlaneHashes>& expected) {
    EXPECT_EQ(log_.Count() - from, expected.size()) << "shown: " << ::testing::PrintToString(Tail(from));
    for (size_t i = 0; i < expected.size() && from + i < log_.Count(); ++i)
      EXPECT_EQ(log_.At(from + i).planes, expected[i])
          << "picture " << i << " (counter " << log_.At(from + i).counter << ") differs from ffmpeg's";
  }
  std::vector<int32_t> Tail(size_t from) {
    const std::vector<int32_t> all = log_.Counters();
    return std::vector<int32_t>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  void Growing(vxrec::Layout layout, uint32_t at);
  void StepToEnd(vxrec::Layout layout);
  void GrowingStep(vxrec::Layout layout, uint32_t at);
  void ExpectEveryPictureOnce(const X264Clip& c, size_t from);
  void Jumps(vxrec::Layout layout);
  void StepAcross(vxrec::Layout layout, bool sizeChange);
  void PacketCut(uint32_t at);
  void Damage(uint8_t type);
  void DamagedHead(vxrec::Layout layout, HeadDamage what);

  static constexpr int kPort = 5;
  RenderLog log_;
};

// The file holds its first two thirds as it starts to play (up to the key frame at 40, or a
// data packet, and `at` bytes into it); once that is played (the end of the file for now), the rest is
// appended. Every picture comes, as ffmpeg decodes it; the pictures kept back for reordering
// at the first end are shown then, before those of the frames appended behind them.
void EdgesTest::Growing(vxrec::Layout layout, uint32_t at) {
  const X264Clip& c = BFrames();
  ASSERT_EQ(c.pictures.size(), 60u);
  const vxrec::Record rec = Build(c.clip, layout);
  const vxrec::WrittenFrame& cut = rec.frames[rec.frames.size() * 2 / 3];
  ASSERT_LT(at, cut.length);
  const size_t part = cut.offset + at;
  const std::string path = Write(rec.bytes, part);
  if (layout == vxrec::Layout::kStandard) {
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    ASSERT_EQ(Strell_OpenFile(kPort, p.data()), 0);
  } else {
    OpenIndexed(kPort, path);
  }
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  const size_t first = layout == vxrec::Layout::kPacket ? 5 : 29;
  ASSERT_TRUE(WaitFor([&] { return g_ends > 0 && log_.Count() >= first; }))
      << "the first end: " << ::testing::PrintToString(Tail(0));
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(&rec.bytes[part], 1, rec.bytes.size() - part, f), rec.bytes.size() - part);
  ASSERT_EQ(std::fclose(f), 0);
  ASSERT_TRUE(WaitFor([] { return g_ends > 1; }, std::chrono::seconds(30))) << "no second end";
  Settled(60);
  ExpectEveryPictureOnce(c, 0);
}

// From `from` on, each picture of the clip was shown once, as ffmpeg decodes it, in whatever
// order.
void EdgesTest::ExpectEveryPictureOnce(const X264Clip& c, size_t from) {
  std::vector<std::pair<int32_t, PlaneHashes>> shown;
  for (size_t i = from; i < log_.Count(); ++i) shown.emplace_back(log_.At(i).counter, log_.At(i).planes);
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(shown.size(), 60u) << "shown: " << ::testing::PrintToString(Tail(from));
  for (size_t i = 0; i < 60; ++i) {
    EXPECT_EQ(shown[i].first, static_cast<int32_t>(i)) << ::testing::PrintToString(Tail(from));
    EXPECT_EQ(shown[i].second, c.pictures[i]) << "picture " << i << " differs from ffmpeg's";
  }
}

// Paused on the first picture of a file whose first two thirds are written, each step shows a
// picture until the written part is used up (the pictures kept back for reordering included);
// once the rest is appended, the steps go on to the last picture.
void EdgesTest::GrowingStep(vxrec::Layout layout, uint32_t at) {
  const X264Clip& c = BFrames();
  ASSERT_EQ(c.pictures.size(), 60u);
  const vxrec::Record rec = Build(c.clip, layout);
  const vxrec::WrittenFrame& cut = rec.frames[rec.frames.size() * 2 / 3];
  const size_t part = cut.offset + at;
  const std::string path = Write(rec.bytes, part);
  const size_t from = PlayPaused(path);
  auto stepShows = [&](std::chrono::milliseconds within) {
    const size_t before = log_.Count();
    EXPECT_EQ(Strell_OneByOne(kPort), 0);
    return log_.WaitBeyond(before, within);
  };
  int steps = 0;
  while (steps < 60 && stepShows(std::chrono::milliseconds(1000))) ++steps;
  EXPECT_GE(log_.Count() - from, 38u) << "the written part: " << ::testing::PrintToString(Tail(from));
  EXPECT_LT(log_.Count() - from, 60u);
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(&rec.bytes[part], 1, rec.bytes.size() - part, f), rec.bytes.size() - part);
  ASSERT_EQ(std::fclose(f), 0);
  while (log_.Count() - from < 60) {
    ASSERT_TRUE(stepShows(std::chrono::seconds(5)))
        << "a step after the file grew shows nothing: " << ::testing::PrintToString(Tail(from));
  }
  Settled(from + 60);
  ExpectEveryPictureOnce(c, from);
}

// Paused on the first picture, each step shows the next one, up to the last: those libavcodec
// keeps back for reordering at the end of the input included.
// A file without frame numbers (packets, no heads of the recorder's) is stepped from where
// the play was as the first step came.
void EdgesTest::StepToEnd(vxrec::Layout layout) {
  const X264Clip& c = BFrames();
  ASSERT_EQ(c.pictures.size(), 60u);
  const vxrec::Record rec = Build(c.clip, layout);
  const std::string path = Write(rec.bytes, rec.bytes.size());
  size_t from = 0;
  int step = 1;
  if (layout == vxrec::Layout::kPacket || layout == vxrec::Layout::kStandard) {
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    ASSERT_EQ(Strell_OpenFile(kPort, p.data()), 0);
    ASSERT_EQ(Strell_Play(kPort, kRect), 0);
    ASSERT_TRUE(log_.WaitBeyond(0));
    ASSERT_EQ(Strell_OneByOne(kPort), 0);
    // The pictures already on their way to the renderer still come.
    for (size_t seen = 0; seen != log_.Count();) {
      seen = log_.Count();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    step = log_.Last().counter + 1;
    ASSERT_LT(step, 50) << "the play had come too far";
  } else {
    from = PlayPaused(path);
  }
  for (; step < 60; ++step) {
    const size_t at = log_.Count();
    ASSERT_EQ(Strell_OneByOne(kPort), 0);
    ASSERT_TRUE(log_.WaitBeyond(at, std::chrono::seconds(5)))
        << "step " << step << " shows nothing: " << ::testing::PrintToString(Tail(from));
  }
  Settled(from + 60);
  ExpectShown(from, c.pictures);
}

// Paused, each jump shows the picture of its frame, the leading B pictures of an I-picture
// included (decoded from the key frame before it); so does each step back.
void EdgesTest::Jumps(vxrec::Layout layout) {
  const X264Clip& c = OpenGop();
  ASSERT_EQ(c.pictures.size(), 60u);
  ASSERT_EQ(c.shownOf.size(), 60u);
  int keys = 0, idr = 0;
  for (const vx_clip_frame& f : c.frames) {
    keys += f.key;
    for (uint32_t i = 0; i + 4 <= f.length; ++i)
      if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 && (f.data[i + 3] & 0x1F) == 5) ++idr;
  }
  ASSERT_EQ(keys, 3) << "an I-picture every 20 frames";
  ASSERT_EQ(idr, 1) << "open GOPs after the first";
  const vxrec::Record rec = Build(c.clip, layout);
  const size_t from = PlayPaused(Write(rec.bytes, rec.bytes.size()));
  std::vector<PlaneHashes> expected{c.pictures[0]};
  for (const unsigned long frame : {30ul, 41ul, 21ul, 22ul, 20ul, 59ul, 42ul, 1ul, 23ul}) {
    const size_t before = log_.Count();
    ASSERT_EQ(Strell_SetCurrentFrameNum(kPort, frame), 0);
    EXPECT_TRUE(log_.WaitBeyond(before, std::chrono::seconds(5))) << "nothing shown for frame " << frame;
    expected.push_back(c.pictures[static_cast<size_t>(c.shownOf[frame])]);
  }
  // From 23 back to 19: the leading pictures of the I-picture at 20, the I-picture, and the
  // last frame of the GOP before.
  for (int frame = 22; frame >= 19; --frame) {
    const size_t before = log_.Count();
    ASSERT_EQ(Strell_OneByOneBack(kPort), 0);
    EXPECT_TRUE(log_.WaitBeyond(before, std::chrono::seconds(5))) << "nothing shown for frame " << frame;
    expected.push_back(c.pictures[static_cast<size_t>(c.shownOf[static_cast<size_t>(frame)])]);
  }
  Settled(from + expected.size());
  ExpectShown(from, expected);
}

// A CIF clip and a QCIF clip whose counters go on from the first one's, and their pictures as
// libavcodec decodes them.
struct SizedClip {
  vx_clip clip{};
  std::vector<PlaneHashes> pictures;
};
const SizedClip& Sized(uint32_t width, uint32_t height, uint32_t firstCounter) {
  // Kept for the whole run, as the test clip is.
  static auto* made = new std::map<uint32_t, SizedClip*>;
  SizedClip*& s = (*made)[width];
  if (s) return *s;
  s = new SizedClip;
  vx_clip_params p{width, height, 50, 20, 10, firstCounter};
  if (vx_clip_generate(&p, &s->clip) != 0) std::abort();
  RefDecoder dec;
  std::vector<Picture> decoded;
  for (uint32_t i = 0; i < s->clip.frame_count; ++i)
    dec.Decode(s->clip.frames[i].data, s->clip.frames[i].length, &decoded);
  dec.Flush(&decoded);
  for (const Picture& picture : decoded) s->pictures.push_back(HashPlanes(picture));
  return *s;
}

// Paused on the first picture, each step forward shows the next one, a step past the last
// shows nothing, and each step back shows the one before, down to the first; a step back from
// there is refused. The file holds 600 bytes of damage after its 15th frame, or 20 CIF frames
// followed by 20 QCIF frames.
void EdgesTest::StepAcross(vxrec::Layout layout, bool sizeChange) {
  std::vector<PlaneHashes> pictures;
  vxrec::Record rec;
  if (sizeChange) {
    const SizedClip& cif = Sized(352, 288, 0);
    const SizedClip& qcif = Sized(176, 144, 20);
    rec = Build(cif.clip, layout);
    vxrec::Options o;
    o.layout = layout;
    o.fileHead = false;
    o.startTime = VxTimePack(2026, 1, 2, 10, 0, 1);  // where the CIF frames end
    vxrec::Record tail;
    std::string error;
    ASSERT_TRUE(vxrec::Build(qcif.clip, o, &tail, &error)) << error;
    rec.bytes.insert(rec.bytes.end(), tail.bytes.begin(), tail.bytes.end());
    pictures = cif.pictures;
    pictures.insert(pictures.end(), qcif.pictures.begin(), qcif.pictures.end());
  } else {
    vxrec::Damage damage;
    damage.garbageAfterFrame = 15;
    damage.garbageMiddle = kDamageLen;
    rec = Build(TestClip().clip, layout, damage);
    for (const Picture& picture : TestClip().reference) pictures.push_back(HashPlanes(picture));
  }
  const size_t n = pictures.size();
  const size_t from = PlayPaused(Write(rec.bytes, rec.bytes.size()));
  ASSERT_EQ(Strell_GetFileFrames(kPort), static_cast<int>(n));
  std::vector<PlaneHashes> expected{pictures[0]};
  for (size_t frame = 1; frame < n; ++frame) {
    const size_t before = log_.Count();
    ASSERT_EQ(Strell_OneByOne(kPort), 0);
    ASSERT_TRUE(log_.WaitBeyond(before, std::chrono::seconds(5)))
        << "step to " << frame << " shows nothing: " << ::testing::PrintToString(Tail(from));
    expected.push_back(pictures[frame]);
  }
  Settled(from + n);
  ASSERT_EQ(Strell_OneByOne(kPort), 0);
  EXPECT_FALSE(log_.WaitBeyond(from + n, std::chrono::milliseconds(300))) << "a step past the last";
  for (size_t frame = n - 1; frame-- > 0;) {
    const size_t before = log_.Count();
    ASSERT_EQ(Strell_OneByOneBack(kPort), 0) << "back to " << frame;
    ASSERT_TRUE(log_.WaitBeyond(before, std::chrono::seconds(5)))
        << "back to " << frame << " shows nothing: " << ::testing::PrintToString(Tail(from));
    expected.push_back(pictures[frame]);
  }
  EXPECT_EQ(Strell_GetCurrentFrameNum(kPort), 0);
  EXPECT_EQ(Strell_OneByOneBack(kPort), -1) << "a step back from the first";
  Settled(from + expected.size());
  ExpectShown(from, expected);
}

// The ends of the frames of a start-code stream, up to the first frame cut short.
std::vector<size_t> FrameEnds(const std::vector<uint8_t>& stream) {
  std::vector<size_t> ends;
  for (size_t pos = 0; pos + 16 <= stream.size();) {
    const uint8_t* h = &stream[pos];
    if (!(h[0] == 0 && h[1] == 0 && h[2] == 1)) break;  // the filler after the last frame
    uint32_t payload = 0;
    std::memcpy(&payload, h + (h[3] == I_Frame ? 12 : 4), 4);
    pos += payload + (h[3] == I_Frame ? 16u : 8u);
    if (pos > stream.size()) break;
    ends.push_back(pos);
  }
  return ends;
}

// The carried stream of a packet file's first `len` bytes: the payloads of its data packets,
// a cut one's as far as it goes.
std::vector<uint8_t> Carried(const std::vector<uint8_t>& file, size_t len) {
  std::vector<uint8_t> carried;
  for (size_t pos = 0; pos + 16 <= len;) {
    const uint8_t* h = &file[pos];
    if (h[3] == 0xF2) {
      carried.insert(carried.end(), h + 16, h + std::min<size_t>(1040, len - pos));
      pos += 1040;
    } else {
      pos += 16 + size_t{static_cast<uint16_t>(h[6] | h[7] << 8)};
    }
  }
  return carried;
}

// Cut `at` bytes into a data packet: every frame whose bytes are in the file is shown.
void EdgesTest::PacketCut(uint32_t at) {
  const vxrec::Record rec = Build(TestClip().clip, vxrec::Layout::kPacket);
  // The packet: the first from the middle of the file on in which a frame ends, 16 bytes or
  // more before the packet's end.
  const std::vector<uint8_t> all = Carried(rec.bytes, rec.bytes.size());
  size_t packet = 0, end = 0;
  for (const size_t e : FrameEnds(all)) {
    if (e >= all.size() / 2 && e % 1024 < 1008) {
      packet = e / 1024, end = e % 1024;
      break;
    }
  }
  ASSERT_GT(packet, 0u) << "no frame ends in a packet";
  ASSERT_GT(rec.frames.size(), packet + 1);
  const size_t cut = rec.frames[packet].offset + (at == UINT32_MAX ? 16 + end : at);
  std::vector<uint8_t> carried = Carried(rec.bytes, cut);
  const std::vector<size_t> ends = FrameEnds(carried);
  ASSERT_FALSE(ends.empty());
  carried.resize(ends.back());
  const std::vector<PlaneHashes> expected = Ffmpeg(carried);
  ASSERT_EQ(expected.size(), ends.size());
  const std::string path = Write(rec.bytes, cut);
  PlayToTheEnd(path, expected.size());
  ExpectShown(0, expected);
}

// 600 bytes of damage between two frames hold a stray head, 00 00 01 and a type byte, its
// other twelve bytes 0: what the damage costs is at most the frames it hits, here none.
void EdgesTest::Damage(uint8_t type) {
  const ClipSet& clip = TestClip();
  vxrec::Damage damage;
  damage.garbageAfterFrame = kDamagedAfter;
  damage.garbageMiddle = kDamageLen;
  vxrec::Record rec = Build(clip.clip, vxrec::Layout::kStartCode, damage);
  const vxrec::WrittenFrame& before = rec.frames[kDamagedAfter];
  const size_t stray = before.offset + before.length + kStrayHeadAt;
  ASSERT_EQ(rec.frames[kDamagedAfter + 1].offset, before.offset + before.length + kDamageLen);
  std::fill(&rec.bytes[stray], &rec.bytes[stray + 16], 0);
  rec.bytes[stray + 2] = 1;
  rec.bytes[stray + 3] = type;
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < clip.clip.frame_count; ++i)
    stream.insert(stream.end(), clip.clip.frames[i].data, clip.clip.frames[i].data + clip.clip.frames[i].length);
  const std::vector<PlaneHashes> expected = Ffmpeg(stream);
  ASSERT_EQ(expected.size(), clip.clip.frame_count);
  PlayToTheEnd(Write(rec.bytes, rec.bytes.size()), expected.size());
  ExpectShown(0, expected);
}

// A damaged head costs at most the frames from the one it heads to the next key frame: every
// other picture is shown, once, as libavcodec decodes it.
void EdgesTest::DamagedHead(vxrec::Layout layout, HeadDamage what) {
  const ClipSet& clip = TestClip();
  vxrec::Damage damage;
  uint32_t hit = 0, next = 0;  // the clip frames the damage may cost: [hit, next)
  switch (what) {
    case kDeclaresTooMuch:
      damage.oversizeFrame = hit = 15, next = 20;
      break;
    case kKeyDeclaresTooMuch:
      damage.oversizeFrame = hit = 20, next = 30;
      break;
    case kWrongChecksum:
      damage.badChecksumFrame = hit = 15, next = 20;
      break;
    case kFileHeadOverwritten:
      break;
    case kFirstStartCodeHit:
      next = 10;
      break;
  }
  vxrec::Record rec = Build(clip.clip, layout, damage);
  if (what == kFileHeadOverwritten) std::fill(&rec.bytes[0], &rec.bytes[STREAM_FILE_HEAD_LEN], 0xFF);
  if (what == kFirstStartCodeHit) rec.bytes[rec.frames[0].offset + 2] = 2;
  // The pictures of the frames hit may be shown too (decoded from wrong references): the end
  // is the last frame's picture.
  const int32_t last = static_cast<int32_t>(clip.clip.frame_count) - 1;
  OpenIndexed(kPort, Write(rec.bytes, rec.bytes.size()));
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  EXPECT_TRUE(WaitFor([] { return g_ends > 0; }, std::chrono::seconds(30))) << "no file end";
  EXPECT_TRUE(WaitFor([&] { return log_.Count() > 0 && log_.Last().counter == last; }, std::chrono::seconds(5)));
  std::vector<int> times(clip.clip.frame_count);
  for (size_t i = 0; i < log_.Count(); ++i) {
    const RenderLog::Shown shown = log_.At(i);
    const int32_t counter = shown.counter;
    if (counter < 0 || counter >= static_cast<int32_t>(times.size())) {
      ADD_FAILURE() << "picture " << i << " shows counter " << counter;
      continue;
    }
    if (static_cast<uint32_t>(counter) >= hit && static_cast<uint32_t>(counter) < next) continue;
    ++times[static_cast<size_t>(counter)];
    EXPECT_EQ(shown.planes, HashPlanes(clip.reference[static_cast<size_t>(counter)]))
        << "picture " << i << " (counter " << counter << ") differs from libavcodec's";
  }
  for (uint32_t counter = 0; counter < times.size(); ++counter) {
    if (counter < hit || counter >= next) {
      EXPECT_EQ(times[counter], 1) << "counter " << counter << ": " << ::testing::PrintToString(Tail(0));
    }
  }
}

TEST_P(EdgesTest, ShowsEveryPictureAsFfmpegDecodesIt) {
  const Case& c = GetParam();
  switch (c.scenario) {
    case Scenario::kGrowing:
      Growing(c.layout, c.at);
      break;
    case Scenario::kStepToEnd:
      StepToEnd(c.layout);
      break;
    case Scenario::kGrowingStep:
      GrowingStep(c.layout, c.at);
      break;
    case Scenario::kJumps:
      Jumps(c.layout);
      break;
    case Scenario::kStepAcross:
      StepAcross(c.layout, c.at == 1);
      break;
    case Scenario::kPacketCut:
      PacketCut(c.at);
      break;
    case Scenario::kDamage:
      Damage(static_cast<uint8_t>(c.at));
      break;
    case Scenario::kHeadDamage:
      DamagedHead(c.layout, static_cast<HeadDamage>(c.at));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, EdgesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vxtest
