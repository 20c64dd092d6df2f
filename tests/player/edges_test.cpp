// Files at their edges, played through Strell_*: one still being written, one stepped to its
// last picture, jumps about an open GOP, packet files cut anywhere, start-code files holding
// bytes that look like a head. Every picture shown is compared with ffmpeg's decoding of the
// same stream.
#include "player_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  kGrowing,     // its first frames on disk as it starts to play, the rest appended later
  kStepToEnd,   // paused at the start, stepped forward to the last picture
  kJumps,       // paused, jumps to a list of frames and steps back
  kPacketCut,   // a packet file cut `at` bytes into a packet (UINT32_MAX: where a frame ends)
  kDamage,      // damage holding 00 00 01 `at` between two frames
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
    {"StepToTheLastPictureStartCode", Scenario::kStepToEnd, vxrec::Layout::kStartCode},
    {"StepToTheLastPicture24ByteHeads", Scenario::kStepToEnd, vxrec::Layout::kVxStd},
    {"JumpsInAnOpenGopStartCode", Scenario::kJumps, vxrec::Layout::kStartCode},
    {"JumpsInAnOpenGop24ByteHeads", Scenario::kJumps, vxrec::Layout::kVxStd},
    {"PacketFileCutAtAWholePacket", Scenario::kPacketCut, vxrec::Layout::kPacket, 0},
    {"PacketFileCutInsideAPacketHead", Scenario::kPacketCut, vxrec::Layout::kPacket, 9},
    {"PacketFileCutJustAfterAFrameInsideAPacket", Scenario::kPacketCut, vxrec::Layout::kPacket, UINT32_MAX},
    {"PacketFileCutOneByteShortOfAPacket", Scenario::kPacketCut, vxrec::Layout::kPacket, 1039},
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

  void Growing();
  void StepToEnd(vxrec::Layout layout);
  void Jumps(vxrec::Layout layout);
  void PacketCut(uint32_t at);
  void Damage(uint8_t type);

  static constexpr int kPort = 5;
  RenderLog log_;
};

// The file holds its first 30 frames as it starts to play; once their pictures are shown (the
// end of the file for now), the rest is appended. Every picture comes, as ffmpeg decodes it;
// the pictures kept back for reordering at the first end are shown then, before those of the
// frames appended behind them.
void EdgesTest::Growing() {
  const X264Clip& c = BFrames();
  ASSERT_EQ(c.pictures.size(), 60u);
  const vxrec::Record rec = Build(c.clip, vxrec::Layout::kStartCode);
  const size_t part = rec.frames[30].offset;
  const std::string path = Write(rec.bytes, part);
  OpenIndexed(kPort, path);
  ASSERT_EQ(Strell_Play(kPort, kRect), 0);
  ASSERT_TRUE(WaitFor([&] { return g_ends > 0 && log_.Count() >= 30; }))
      << "the first end: " << ::testing::PrintToString(Tail(0));
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(&rec.bytes[part], 1, rec.bytes.size() - part, f), rec.bytes.size() - part);
  ASSERT_EQ(std::fclose(f), 0);
  ASSERT_TRUE(WaitFor([] { return g_ends > 1; }, std::chrono::seconds(30))) << "no second end";
  Settled(60);
  std::vector<std::pair<int32_t, PlaneHashes>> shown;
  for (size_t i = 0; i < log_.Count(); ++i) shown.emplace_back(log_.At(i).counter, log_.At(i).planes);
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(shown.size(), 60u) << "shown: " << ::testing::PrintToString(Tail(0));
  for (size_t i = 0; i < 60; ++i) {
    EXPECT_EQ(shown[i].first, static_cast<int32_t>(i)) << ::testing::PrintToString(Tail(0));
    EXPECT_EQ(shown[i].second, c.pictures[i]) << "picture " << i << " differs from ffmpeg's";
  }
}

// Paused on the first picture, each step shows the next one, up to the last: those libavcodec
// keeps back for reordering at the end of the input included.
void EdgesTest::StepToEnd(vxrec::Layout layout) {
  const X264Clip& c = BFrames();
  ASSERT_EQ(c.pictures.size(), 60u);
  const vxrec::Record rec = Build(c.clip, layout);
  const size_t from = PlayPaused(Write(rec.bytes, rec.bytes.size()));
  for (int step = 1; step < 60; ++step) {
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

TEST_P(EdgesTest, ShowsEveryPictureAsFfmpegDecodesIt) {
  const Case& c = GetParam();
  switch (c.scenario) {
    case Scenario::kGrowing:
      Growing();
      break;
    case Scenario::kStepToEnd:
      StepToEnd(c.layout);
      break;
    case Scenario::kJumps:
      Jumps(c.layout);
      break;
    case Scenario::kPacketCut:
      PacketCut(c.at);
      break;
    case Scenario::kDamage:
      Damage(static_cast<uint8_t>(c.at));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, EdgesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vxtest
