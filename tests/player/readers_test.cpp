// The record-file readers and the media source: format detection, index building over the
// generator's layouts and damage cases, frame ends, file information, key-frame searches, the
// index blob, and the callbacks that must not deadlock on the API mutex.
#include "player_fixture.h"

#include "data.h"
#include "newstreamfileopr.h"
#include "playmanage.h"
#include "shstreamfileopr.h"
#include "standardstreamfiropr.h"
#include "vxstdstreamfileopr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

namespace vxtest {
namespace {

// Results of one CreateIndex call, and the owner of the entries the reader allocated: the
// destructor deletes them. Copying an Index would make two owners delete the same pointers, so it
// is handed on by address. result starts at -1, which differs from the 0 of a finished build and
// the 1 the tests expect from a failed one.
struct Index {
  IndexVector entries;
  uint32_t total = 0;
  _VXTIME start = 0, end = 0;
  int64_t dataEnd = 0;
  int result = -1;
  ~Index() {
    for (_INDEX_INFO* e : entries) delete e;
  }
  // Frame numbers of the key entries alone. The entry that closes an index has length 0 and is
  // left out, so 50 frames with a key frame every 10 give 0, 10, 20, 30, 40 and not the closing
  // 50.
  std::vector<uint32_t> KeyNumbers() const {
    std::vector<uint32_t> n;
    for (const _INDEX_INFO* e : entries)
      if (e->dwFrameLen) n.push_back(e->dwFrameNum);
    return n;
  }
};

// dataEnd goes in as the given size and may come back changed, so it is set before the call. The
// result is stored rather than asserted because several tests expect the build to fail.
void Build(IFileOperator& reader, const std::string& path, uint64_t dataStart, size_t size, Index* ix) {
  ix->dataEnd = static_cast<int64_t>(size);
  ix->result =
      reader.CreateIndex(path.c_str(), dataStart, ix->entries, ix->total, ix->start, ix->end, ix->dataEnd);
}

// Offset just after written frame n, counting only frames the index numbers.
std::vector<uint64_t> FrameEnds(const vxrec::Record& r, bool (*counts)(const vxrec::WrittenFrame&)) {
  // The position in ends is the frame number, so ends[14] is where frame 14 stops. Frames the
  // filter rejects and damaged ones take no number, and neither do pictures ahead of the first key
  // frame; once keySeen is set it stays set.
  std::vector<uint64_t> ends;
  bool keySeen = false;
  for (const vxrec::WrittenFrame& f : r.frames) {
    if (!counts(f) || !f.intact) continue;
    keySeen = keySeen || f.key;
    if (keySeen) ends.push_back(f.offset + f.length);
  }
  return ends;
}

struct StartCodeCase {
  const char* name;
  vxrec::Options options;
  uint32_t total;
  std::vector<uint32_t> keys;
  int64_t dataEndFromSize;  // expected data end minus the file size
};

vxrec::Options StartCode(std::function<void(vxrec::Options&)> change) {
  vxrec::Options o;
  o.audio = true;
  change(o);
  return o;
}

TEST(StartCodeReader, IndexOverLayoutsAndDamage) {
  // The base record has 50 pictures and a key frame every 10. Only accepted pictures take a
  // number: with key frame 20 refused for its length, the later ones move down by one, so the key
  // frames at 30 and 40 become 29 and 39 and the total is 49. Leading P frames take none, so the
  // first key frame is still 0. Garbage in the middle costs no frame, while garbage at the tail is
  // cut off the data end.
  const StartCodeCase cases[] = {
      {"intact", StartCode([](vxrec::Options&) {}), 50, {0, 10, 20, 30, 40}, 0},
      {"P frames before the first key frame",
       StartCode([](vxrec::Options& o) { o.damage.leadingFrames = 3; }),
       40,
       {0, 10, 20, 30},
       0},
      {"5000 bytes of garbage in the middle",
       StartCode([](vxrec::Options& o) { o.damage.garbageAfterFrame = 24, o.damage.garbageMiddle = 5000; }),
       50,
       {0, 10, 20, 30, 40},
       0},
      {"500 bytes of garbage at the tail",
       StartCode([](vxrec::Options& o) { o.damage.garbageTail = 500; }),
       50,
       {0, 10, 20, 30, 40},
       -500},
      {"truncated last frame",
       StartCode([](vxrec::Options& o) { o.damage.truncateLast = true; }),
       49,
       {0, 10, 20, 30, 40},
       0},
      {"key frame declaring 600000 bytes",
       StartCode([](vxrec::Options& o) { o.damage.oversizeFrame = 20; }),
       49,
       {0, 10, 29, 39},
       0},
      {"no file head, no audio",
       StartCode([](vxrec::Options& o) { o.fileHead = false, o.audio = false; }),
       50,
       {0, 10, 20, 30, 40},
       0},
  };
  for (const StartCodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    vxrec::Record rec;
    const std::string path = WriteRecord("sc.rec", c.options, &rec);
    NewStreamFileOpr reader;
    Index ix;
    Build(reader, path, c.options.fileHead ? 128 : 0, rec.bytes.size(), &ix);
    ASSERT_EQ(ix.result, 0);
    EXPECT_EQ(ix.total, c.total);
    EXPECT_EQ(ix.KeyNumbers(), c.keys);
    EXPECT_EQ(ix.dataEnd - static_cast<int64_t>(rec.bytes.size()), c.dataEndFromSize);
    // The end entry closes the index at the end of the data with the total.
    ASSERT_FALSE(ix.entries.empty());
    EXPECT_EQ(ix.entries.back()->dwFrameLen, 0u);
    EXPECT_EQ(ix.entries.back()->dwFrameNum, c.total);
    EXPECT_EQ(ix.entries.back()->dwFilePos, static_cast<uint32_t>(ix.dataEnd));
    EXPECT_EQ(ix.entries.front()->dwFrameRate, 50u);
  }
}

TEST(StartCodeReader, FrameEndsAgreeWithTheIndex) {
  vxrec::Options o;
  o.audio = true;
  // The garbage follows frame 14, so for targets 15 to 19 the walk from key frame 10 has to get
  // across 3000 foreign bytes.
  o.damage.garbageAfterFrame = 14;
  o.damage.garbageMiddle = 3000;
  vxrec::Record rec;
  const std::string path = WriteRecord("ends.rec", o, &rec);
  NewStreamFileOpr reader;
  Index ix;
  Build(reader, path, 128, rec.bytes.size(), &ix);
  ASSERT_EQ(ix.result, 0);
  const std::vector<uint64_t> ends = FrameEnds(rec, [](const vxrec::WrittenFrame&) { return true; });
  ASSERT_EQ(ends.size(), 50u);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  for (uint32_t target = 0; target < 50; ++target) {
    const _INDEX_INFO* key = nullptr;
    // Entries ascend by frame number, so the last match is the nearest key frame at or before the
    // target: 23 starts from key frame 20. The length test keeps the closing entry from being
    // taken as a key frame.
    for (const _INDEX_INFO* e : ix.entries)
      if (e->dwFrameLen && e->dwFrameNum <= target) key = e;
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(reader.GetFrameEndPos(f, key->dwFrameNum, key->dwFilePos, target),
              static_cast<int64_t>(ends[target]))
        << "frame " << target;
  }
  EXPECT_EQ(reader.GetFrameEndPos(f, 40, ix.entries[4]->dwFilePos, 50), -1) << "past the end";
  std::fclose(f);
}

TEST(StartCodeReader, EndTimeCarriesMinuteAndHour) {
  // Last key frame stamped 10:59:58 as frame 100 of 160 at 25 fps: the end is 11:00:00.
  std::vector<uint8_t> bytes;
  // Appends a zeroed head with start code 00 00 01 and 8 payload bytes of 0x11, which cannot be
  // mistaken for another start code. num only labels the call: the head is given no number, so the
  // reader has to count.
  auto key = [&](uint32_t num, _VXTIME t) {
    NEW_FRAME_HEAD h{};
    h.byStartCode[2] = 1;
    h.byFrameType = I_Frame;
    h.byFrameRate = 25;
    h.stFrameTime = t;
    h.dwFrameLen = 8;
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    bytes.insert(bytes.end(), p, p + sizeof h);
    bytes.insert(bytes.end(), 8, 0x11);
    (void)num;
  };
  // P frames get the short head, which is given neither time nor rate here, so the end time has to
  // come from the last key frame and the count of pictures from there on.
  auto picture = [&]() {
    NEW_SHORT_HEAD h{};
    h.byStartCode[2] = 1;
    h.byFrameType = P_Frame;
    h.dwFrameLen = 8;
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    bytes.insert(bytes.end(), p, p + sizeof h);
    bytes.insert(bytes.end(), 8, 0x22);
  };
  key(0, VxTimePack(2026, 3, 4, 10, 59, 54));
  for (int i = 1; i < 100; ++i) picture();
  const size_t secondKey = bytes.size();
  key(100, VxTimePack(2026, 3, 4, 10, 59, 58));
  for (int i = 101; i < 160; ++i) picture();
  const std::string path = TempPath("endtime.rec");
  ASSERT_TRUE(vxrec::WriteFile(path, bytes));
  NewStreamFileOpr reader;
  Index ix;
  Build(reader, path, 0, bytes.size(), &ix);
  ASSERT_EQ(ix.result, 0);
  EXPECT_EQ(ix.total, 160u);
  // Frames 100 to 159 are 60 pictures, 2.4 s at 25 fps, of which the whole 2 s are added to
  // 10:59:58. The carry passes through both the minute and the hour.
  EXPECT_EQ(ix.end, VxTimePack(2026, 3, 4, 11, 0, 0));
  EXPECT_EQ(ix.start, VxTimePack(2026, 3, 4, 10, 59, 54));

  // A last key frame without a frame rate makes the build fail.
  bytes[secondKey + offsetof(NEW_FRAME_HEAD, byFrameRate)] = 0;
  ASSERT_TRUE(vxrec::WriteFile(path, bytes));
  Index bad;
  Build(reader, path, 0, bytes.size(), &bad);
  EXPECT_EQ(bad.result, 1);
}

TEST(StartCodeReader, StoppedBuildAndFileInfo) {
  vxrec::Record rec;
  const std::string path = WriteRecord("info.rec", vxrec::Options{}, &rec);
  NewStreamFileOpr reader;
  // The stop is asked for before the build starts and still holds when CreateIndex is called, so
  // no entry is made.
  reader.EndCreateIndex();
  Index ix;
  Build(reader, path, 128, rec.bytes.size(), &ix);
  EXPECT_EQ(ix.result, 1) << "a stopped build reads nothing";
  EXPECT_TRUE(ix.entries.empty());

  FILE* f = std::fopen(path.c_str(), "rb");
  _VXTIME start = 1, end = 1;
  uint32_t w = 0, h = 0;
  reader.GetFileInfo(f, nullptr, &start, &end, w, h);
  std::fclose(f);
  EXPECT_EQ(start, VxTimePack(2026, 1, 2, 10, 0, 0));
  // Key frame 40 lies 0.8 s into the record at 50 fps, so its whole-second stamp is still
  // 10:00:00.
  EXPECT_EQ(end, VxTimePack(2026, 1, 2, 10, 0, 1)) << "one second after the last key frame";
  EXPECT_EQ(w, 352u);
  EXPECT_EQ(h, 288u);

  // A 6000-byte file holding a key frame: start time 0 afterwards, end time untouched.
  const std::string small = TempPath("small.rec");
  ASSERT_TRUE(
      vxrec::WriteFile(small, std::vector<uint8_t>(rec.bytes.begin() + 128, rec.bytes.begin() + 6128)));
  f = std::fopen(small.c_str(), "rb");
  start = 1, end = 7;
  reader.GetFileInfo(f, nullptr, &start, &end, w, h);
  std::fclose(f);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 7u);
}

TEST(VxStdReader, IndexFilterChecksumAndFrameEnds) {
  // Each channel has 50 frames, so filter 1 on two channels leaves 50, while -1 lets both through
  // and gives 100. A P frame with a wrong checksum is passed over and the frames behind it move
  // down by one, leaving 49.
  struct Case {
    const char* name;
    uint32_t channels;
    int filter;
    uint32_t badChecksum;
    uint32_t total;
  } cases[] = {
      {"intact", 1, -1, vxrec::kNone, 50},
      {"wrong checksum on a P frame", 1, -1, 15, 49},
      {"two channels, filter 1", 2, 1, vxrec::kNone, 50},
      {"two channels, no filter", 2, -1, vxrec::kNone, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxrec::Options o;
    o.layout = vxrec::Layout::kVxStd;
    o.fileHead = false;
    o.audio = true;
    o.channels = c.channels;
    o.damage.badChecksumFrame = c.badChecksum;
    vxrec::Record rec;
    const std::string path = WriteRecord("vxav.rec", o, &rec);
    VXSTDStreamFileOpr reader;
    // Set before the build, because the filter decides which frames are numbered, and
    // GetFrameEndPos on the same reader must later count the same ones.
    reader.SetChannel(c.filter);
    Index ix;
    Build(reader, path, 0, rec.bytes.size(), &ix);
    ASSERT_EQ(ix.result, 0);
    EXPECT_EQ(ix.total, c.total);
    EXPECT_EQ(ix.entries.back()->dwFrameNum, c.total);

    // FrameEnds takes a plain function pointer, so the lambda may capture nothing; a static is
    // reachable without a capture. It is assigned on its own line because a static's initialiser
    // would run in the first pass only and keep the first case's filter.
    static int filter;
    filter = c.filter;
    const std::vector<uint64_t> ends = FrameEnds(rec, [](const vxrec::WrittenFrame& f) {
      return filter < 0 || f.channel == static_cast<uint32_t>(filter);
    });
    ASSERT_EQ(ends.size(), c.total);
    FILE* f = std::fopen(path.c_str(), "rb");
    for (uint32_t target = 0; target < c.total; ++target) {
      const _INDEX_INFO* key = nullptr;
      for (const _INDEX_INFO* e : ix.entries)
        if (e->dwFrameLen && e->dwFrameNum <= target) key = e;
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(reader.GetFrameEndPos(f, key->dwFrameNum, key->dwFilePos, target),
                static_cast<int64_t>(ends[target]))
          << "frame " << target;
    }
    _VXTIME start = 0, end = 0;
    uint32_t w = 0, h = 0;
    reader.GetFileInfo(f, nullptr, &start, &end, w, h);
    std::fclose(f);
    EXPECT_EQ(start, VxTimePack(2026, 1, 2, 10, 0, 0));
    EXPECT_EQ(w, 352u);
    EXPECT_EQ(h, 288u);
  }
}

TEST(Ave0Reader, NumbersFromTheFirstKeyFrameAndWritesTotalsTimesAndAnEndEntry) {
  vxrec::Options o;
  o.layout = vxrec::Layout::kAve0;
  o.fileHead = false;
  o.repeat = 2;  // 100 frames at 50 fps: the last one stamped a second after the first
  vxrec::Record rec;
  const std::string path = WriteRecord("ave0.rec", o, &rec);
  AVSISTDStreamFileOpr reader;
  Index ix;
  Build(reader, path, 0, rec.bytes.size(), &ix);
  ASSERT_EQ(ix.result, 0);
  // The first key frame has sequence 0 and is frame 0; so is nothing else.
  std::vector<uint32_t> nums;
  for (const _INDEX_INFO* e : ix.entries) nums.push_back(e->dwFrameNum);
  EXPECT_EQ(nums, (std::vector<uint32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(ix.total, 100u);
  EXPECT_EQ(ix.start, VxTimePack(2026, 1, 2, 10, 0, 0));
  // Frame 99 lies 1.98 s in at 50 fps, and stamps keep whole seconds, so the end is 1 s after the
  // start and not 2.
  EXPECT_EQ(ix.end, VxTimePack(2026, 1, 2, 10, 0, 1));
  const _INDEX_INFO& last = *ix.entries.back();
  EXPECT_EQ(last.dwFilePos, rec.bytes.size());
  EXPECT_EQ(last.dwFrameLen, 0u);

  // Pictures before the first key frame are not numbered.
  o.damage.leadingFrames = 3;
  vxrec::Record late;
  const std::string latePath = WriteRecord("ave0late.rec", o, &late);
  Index lx;
  AVSISTDStreamFileOpr lateReader;
  Build(lateReader, latePath, 0, late.bytes.size(), &lx);
  ASSERT_EQ(lx.result, 0);
  EXPECT_EQ(lx.entries.front()->dwFrameNum, 0u);
  EXPECT_EQ(lx.total, 90u);
}

// A packet file from its parts: data packets stamped in seconds, audio packets by length,
// any other type byte.
std::vector<uint8_t> Packets(std::initializer_list<std::pair<uint8_t, uint32_t>> items) {
  std::vector<uint8_t> b;
  for (const auto& [type, value] : items) {
    // Each head is 16 bytes: 00 00 01, the type at byte 3, then for audio the payload length at
    // bytes 6 and 7, low byte first, otherwise the stamp in seconds at byte 8. Payloads other than
    // audio are 1024 bytes, so such a packet takes 1040; audio of 100 bytes takes 116. The 0x55
    // filler holds no start code.
    uint8_t head[16] = {0, 0, 1, type};
    const uint32_t payload = type == SH_AUDIO_PACKET ? value : 1024;
    if (type == SH_AUDIO_PACKET) {
      head[6] = static_cast<uint8_t>(value);
      head[7] = static_cast<uint8_t>(value >> 8);
    } else {
      std::memcpy(head + 8, &value, 4);
    }
    b.insert(b.end(), head, head + 16);
    b.insert(b.end(), payload, 0x55);
  }
  return b;
}

TEST(PacketReader, TimeIndexOfDataPackets) {
  constexpr uint32_t t0 = 1000000000;  // 2001-09-09 01:46:40 UTC
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t tail;  // bytes of damage appended
    int result;
    std::vector<uint32_t> positions;
  };
  // Positions count from the data start: packets of 1040 bytes put the third at 2080, and 1040 +
  // 116 puts the one behind the audio packet at 1156. A type other than data or audio fails the
  // build, as does a file with no data packet. Damage is tolerated while fewer than 1024 bytes
  // remain, so 1023 passes and 1024 fails.
  const Case cases[] = {
      {"three data packets", Packets({{0xF2, t0}, {0xF2, t0 + 1}, {0xF2, t0 + 2}}), 0, 0, {0, 1040, 2080}},
      {"an audio packet between", Packets({{0xF2, t0}, {0xF0, 100}, {0xF2, t0 + 2}}), 0, 0, {0, 1156}},
      {"a packet of another type", Packets({{0xF2, t0}, {0xF3, t0}, {0xF2, t0 + 2}}), 0, 1, {}},
      {"damage in the last 1023 bytes", Packets({{0xF2, t0}, {0xF2, t0 + 2}}), 1023, 0, {0, 1040}},
      {"damage further from the end", Packets({{0xF2, t0}, {0xF2, t0 + 2}}), 1024, 1, {}},
      {"no data packet", Packets({{0xF0, 20}}), 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(100 + c.bytes.size() + c.tail, 0x11);
    std::fill_n(bytes.begin(), 100, 0x77);  // the data starts at 100
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + 100);
    const std::string path = TempPath("packets.rec");
    ASSERT_TRUE(vxrec::WriteFile(path, bytes));
    ShStreamFileOpr reader;
    Index ix;
    Build(reader, path, 100, 5, &ix);  // the given data end is not used
    EXPECT_EQ(ix.result, c.result);
    EXPECT_EQ(ix.dataEnd, 5) << "the data end is left as it is";
    if (c.result != 0) continue;
    std::vector<uint32_t> pos;
    for (const _INDEX_INFO* e : ix.entries) {
      pos.push_back(e->dwFilePos - 100);
      // The length is that of the payload without the 16-byte head. Number and rate stay 0,
      // because the packets here are given neither.
      EXPECT_EQ(e->dwFrameLen, 1024u);
      EXPECT_EQ(e->dwFrameNum, 0u);
      EXPECT_EQ(e->dwFrameRate, 0u);
    }
    EXPECT_EQ(pos, c.positions);
    EXPECT_EQ(ix.total, 0u);
    EXPECT_EQ(ix.start, VxTimePack(2001, 9, 9, 1, 46, 40));
    EXPECT_EQ(ix.end, VxTimePack(2001, 9, 9, 1, 46, 42));
  }
  StandardStreamFirOpr standard;
  Index none;
  Build(standard, "/nonexistent", 0, 100, &none);
  EXPECT_EQ(none.result, 1);
  EXPECT_TRUE(none.entries.empty());
}

TEST(FileShims, SizesBeyondTwoGigabytes) {
  const std::string path = TempPath("sparse.bin");
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 3 GiB + 100 is 3221225572, above the largest signed 32-bit value of 2147483647. The shift is
  // done in off_t because 3 << 30 overflows an int.
  const off_t size = (off_t{3} << 30) + 100;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "VXAV", 4, size - 4), 4);
  ::close(fd);
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(GetFileSize(f, nullptr), static_cast<int64_t>(size));
  CFileWindow w(f);
  const uint8_t* p = w.At(size - 4, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "VXAV", 4), 0);
  EXPECT_EQ(w.Find(size - 100, size, reinterpret_cast<const uint8_t*>("VXAV"), 4), size - 4);
  std::fclose(f);
  std::remove(path.c_str());
}

// ---- Through the API -----------------------------------------------------------------------

class SourceTest : public PlayerTest {};

TEST_F(SourceTest, FormatDetection) {
  // Builds size bytes of 0x11, in which no marker can occur by chance, then copies each given byte
  // string to its offset.
  auto with = [](size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> at) {
    std::vector<uint8_t> b(size, 0x11);
    for (const auto& [pos, bytes] : at)
      std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(pos));
    return b;
  };
  // The data start is the first recognised head, not the first key frame: with audio at 40 and a
  // key frame at 100 it is 40. A tag need not sit at 0, as AVE0 at 10 shows. A lone VOP start code
  // gives the standard format with a data start of 0, although the code itself is at 500.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int format;
    uint32_t dataStart;
  } cases[] = {
      {"P frame at 128", with(1000, {{128, {0, 0, 1, 0xFC}}}), FILE_FORMAT_NEW, 128},
      {"audio at 40, key at 100", with(1000, {{40, {0, 0, 1, 0xF0}}, {100, {0, 0, 1, 0xFD}}}),
       FILE_FORMAT_NEW, 40},
      {"VXAV at 0", with(1000, {{0, {'V', 'X', 'A', 'V'}}}), FILE_FORMAT_VXSTD, 0},
      {"AVE0 at 10", with(1000, {{10, {'A', 'V', 'E', '0'}}}), FILE_FORMAT_AVSISTD, 10},
      {"VOP only", with(1000, {{500, {0, 0, 1, 0xB6}}}), FILE_FORMAT_STANDARD, 0},
      {"short file scanned", with(100, {{20, {0, 0, 1, 0xFD}}}), FILE_FORMAT_NEW, 20},
      {"nothing", with(1000, {}), FILE_FORMAT_NONE, 0},
  };
  int port = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempPath("detect.bin");
    ASSERT_TRUE(vxrec::WriteFile(path, c.bytes));
    ASSERT_EQ(Strell_OpenFile(port, const_cast<char*>(path.c_str())), 0);
    const CVXAVData* data = g_cVXPlayManage.Data(port);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetFileFormat(), c.format);
    EXPECT_EQ(data->GetDataStart(), c.dataStart);
    EXPECT_EQ(Strell_CloseFile(port), 0);
    ++port;
  }

  const std::string empty = TempPath("empty.bin");
  ASSERT_TRUE(vxrec::WriteFile(empty, {}));
  EXPECT_EQ(Strell_OpenFile(port, const_cast<char*>(empty.c_str())), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_OPEN_FILE);

  // Paths of 319 characters open, of 320 do not.
  std::string dir = TempPath("");
  // Each step adds 61 characters, and mkdir makes one level at a time. Starting below 250, the
  // loop stops at 310 at most, which leaves at least 9 characters for the file name, while a name
  // of 70 at most stays under the usual limit of 255 for one component.
  while (dir.size() < 250) {
    dir += std::string(60, 'd') + "/";
    ::mkdir(dir.c_str(), 0700);
  }
  for (size_t len : {319u, 320u}) {
    const std::string name = dir + std::string(len - dir.size(), 'p');
    ASSERT_TRUE(vxrec::WriteFile(name, std::vector<uint8_t>(200, 0x11)));
    EXPECT_EQ(Strell_OpenFile(port, const_cast<char*>(name.c_str())), len == 319 ? 0 : -1) << len;
    Strell_CloseFile(port);
    std::remove(name.c_str());
  }

  // Files of 4 GiB and more are refused, not misread.
  const std::string huge = TempPath("huge.bin");
  const int fd = ::open(huge.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // 5 GiB cut to 32 bits would be 1 GiB, a plausible size, so the refusal shows that the full
  // length was looked at. The file is sparse and takes hardly any disk space.
  ASSERT_EQ(::ftruncate(fd, off_t{5} << 30), 0);
  ::close(fd);
  EXPECT_EQ(Strell_OpenFile(port, const_cast<char*>(huge.c_str())), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_OPEN_FILE);
  std::remove(huge.c_str());
}

class IndexTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    vxrec::Options o;
    o.repeat = 3;
    path_ = WriteRecord("index3.rec", o, &rec_);
  }
  std::string path_;
  vxrec::Record rec_;
};

TEST_F(IndexTest, KeyFrameSearchesByFrameAndTime) {
  OpenIndexed(1, path_);
  // Stamps are whole seconds, so several key frames share one: 50 to 90 are all at 1000 ms and 100
  // to 140 at 2000 ms. For 1500 ms the search therefore takes the last of the earlier group, 90,
  // and the next search the first of the later one, 100. Frame 150, the total, is still within
  // range; the closing entry answers a next search from 149 but is not returned as a key frame at
  // or before 150.
  struct Case {
    const char* name;
    bool next;
    unsigned long value, type;
    int result;
    uint32_t frame, ms;
  } cases[] = {
      {"frame 25: key at or before", false, 25, KEYFRAME_BY_FRAME, 0, 20, 0},
      {"frame 25: next key", true, 25, KEYFRAME_BY_FRAME, 0, 30, 0},
      {"frame 149: last real key", false, 149, KEYFRAME_BY_FRAME, 0, 140, 2000},
      {"frame 149: next is the end entry", true, 149, KEYFRAME_BY_FRAME, 0, 150, 2000},
      {"frame 150 passes the range, finds nothing", false, 150, KEYFRAME_BY_FRAME, -1, 0, 0},
      {"frame 151 out of range", true, 151, KEYFRAME_BY_FRAME, -1, 0, 0},
      {"1500 ms: key at or before", false, 1500, KEYFRAME_BY_TIME, 0, 90, 1000},
      {"1500 ms: next key", true, 1500, KEYFRAME_BY_TIME, 0, 100, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FRAME_POS pos{};
    const int r = c.next ? Strell_GetNextKeyFramePos(1, c.value, c.type, &pos)
                         : Strell_GetKeyFramePos(1, c.value, c.type, &pos);
    EXPECT_EQ(r, c.result);
    if (r != 0) continue;
    EXPECT_EQ(pos.dwFrameNum, c.frame);
    EXPECT_EQ(pos.dwFrameTime, c.ms);
    const uint32_t clipIndex = c.frame;
    if (clipIndex < 150)
      EXPECT_EQ(pos.dwFilePos, rec_.frames[clipIndex].offset);
    else
      EXPECT_EQ(pos.dwFilePos, rec_.bytes.size());
  }
}

std::atomic<int> g_refCalls{0};
// -2 is neither a frame count nor the -1 of a failed call, so it shows whether the callback ran.
// Atomic, as a callback can come from another thread.
std::atomic<int> g_refFrames{-2};
void OnFileRefQuery(int port) {
  ++g_refCalls;
  g_refFrames = Strell_GetFileFrames(port);  // the API from inside the callback
}

TEST_F(IndexTest, ExportAndImportRoundTrip) {
  OpenIndexed(1, path_);
  unsigned long len = 0;
  // A null buffer asks for the size alone. The blob is a 16-byte head and 20 bytes an entry, so 16
  // entries make 336 bytes.
  ASSERT_EQ(Strell_GetRefValue(1, nullptr, &len), 0);
  const unsigned long n = (len - 16) / 20;
  EXPECT_EQ(len, 16 + 20 * 16ul) << "15 key frames and the end entry";

  // A buffer smaller than the blob is left alone.
  std::vector<uint8_t> small(len - 1, 0xAA);
  unsigned long smallLen = small.size();
  EXPECT_EQ(Strell_GetRefValue(1, small.data(), &smallLen), -1);
  EXPECT_EQ(smallLen, len);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xAA; }));

  std::vector<uint8_t> blob(len);
  unsigned long blobLen = blob.size();
  ASSERT_EQ(Strell_GetRefValue(1, blob.data(), &blobLen), 0);
  uint32_t head[4];
  std::memcpy(head, blob.data(), sizeof head);
  EXPECT_EQ(head[2], 150u);
  EXPECT_EQ(head[3], 128u);

  FRAME_POS before{};
  ASSERT_EQ(Strell_GetKeyFramePos(1, 77, KEYFRAME_BY_FRAME, &before), 0);
  ASSERT_EQ(Strell_CloseFile(1), 0);

  // Imported on an idle port: the open builds nothing and calls the file-reference callback
  // before it returns; the callback may use the API.
  g_refCalls = 0;
  ASSERT_EQ(Strell_SetRefValue(2, blob.data(), blob.size()), 0);
  unsigned long importedLen = 0;
  EXPECT_EQ(Strell_GetRefValue(2, nullptr, &importedLen), -1) << "no file open yet";
  ASSERT_EQ(Strell_SetFileRefCallBack(2, OnFileRefQuery), 0);
  ASSERT_EQ(Strell_OpenFile(2, const_cast<char*>(path_.c_str())), 0);
  // No wait is needed: the count is already 1 when the open returns. The 150 frames read from
  // inside the callback show that the imported index was in place by then.
  EXPECT_EQ(g_refCalls, 1);
  EXPECT_EQ(g_refFrames, 150);
  FRAME_POS after{};
  ASSERT_EQ(Strell_GetKeyFramePos(2, 77, KEYFRAME_BY_FRAME, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  ASSERT_EQ(Strell_GetRefValue(2, nullptr, &importedLen), 0);
  EXPECT_EQ(importedLen, 16 + 20 * n);
  Strell_SetFileRefCallBack(2, nullptr);
  Strell_CloseFile(2);

  // A partial entry is ignored; a second import appends.
  ASSERT_EQ(Strell_SetRefValue(3, blob.data(), 35), 0);
  // 35 bytes are the head and 19 of an entry, so that import adds nothing; 36 add one entry each
  // time. The index of the opened file then has two entries, 56 bytes.
  ASSERT_EQ(Strell_SetRefValue(3, blob.data(), 36), 0);
  ASSERT_EQ(Strell_SetRefValue(3, blob.data(), 36), 0);
  ASSERT_EQ(Strell_OpenFile(3, const_cast<char*>(path_.c_str())), 0);
  ASSERT_EQ(Strell_GetRefValue(3, nullptr, &importedLen), 0);
  EXPECT_EQ(importedLen, 16 + 20 * 2ul);
  EXPECT_EQ(Strell_SetRefValue(4, blob.data(), 15), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
}

std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_closing{false};
std::atomic<int> g_callbackResult{0};
// Holds the build at its callback until the close is under way. The 50 ms give Strell_CloseFile
// time to reach its wait for the build; only then is the API called. A close that kept the mutex
// while waiting would never end, as each side would wait for the other.
void OnFileRefDuringClose(int port) {
  g_inCallback = true;
  WaitFor([] { return g_closing.load(); }, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_callbackResult = Strell_GetFileFrames(port);  // needs the API mutex while the close waits
}

TEST_F(IndexTest, BuildFinishingDuringCloseDoesNotDeadlock) {
  ASSERT_EQ(Strell_SetFileRefCallBack(5, OnFileRefDuringClose), 0);
  ASSERT_EQ(Strell_OpenFile(5, const_cast<char*>(path_.c_str())), 0);
  ASSERT_TRUE(WaitFor([] { return g_inCallback.load(); }));
  g_closing = true;
  EXPECT_EQ(Strell_CloseFile(5), 0);
  // Read without waiting, so the close must not return before the callback has finished. The start
  // value 0 tells a refused call from a callback that did not get that far.
  EXPECT_EQ(g_callbackResult, -1) << "the port is closed by the time the callback asks";
  Strell_SetFileRefCallBack(5, nullptr);
}

TEST_F(IndexTest, PlayedTimeDoesNotWrapOn32Bits) {
  // Two entries 20 days apart, 1000 frames between them: the millisecond products exceed
  // 32 bits.
  std::vector<uint8_t> blob(16 + 2 * 20, 0);
  const _VXTIME t0 = VxTimePack(2026, 1, 1, 0, 0, 0), t1 = VxTimePack(2026, 1, 21, 0, 0, 0);
  const uint32_t head[4] = {t0, t1, 1000, 128};
  std::memcpy(blob.data(), head, sizeof head);
  // Same layout as an exported blob: the head, then entries at offsets 16 and 36. e1 has length 0
  // and so closes the index at frame 1000.
  const _INDEX_INFO e0{128, 100, 0, 25, t0}, e1{200000, 0, 1000, 0, t1};
  std::memcpy(blob.data() + 16, &e0, sizeof e0);
  std::memcpy(blob.data() + 36, &e1, sizeof e1);
  ASSERT_EQ(Strell_SetRefValue(6, blob.data(), blob.size()), 0);
  ASSERT_EQ(Strell_OpenFile(6, const_cast<char*>(path_.c_str())), 0);
  CVXAVData* data = g_cVXPlayManage.Data(6);
  // Frame 500: ten days = 864000 s.
  EXPECT_EQ(data->GetPlayedTime(500), 864000u);
  // Frame 500 of 1000 is half of the 1728000 s. The result of 864000000 ms still fits 32 bits;
  // only the product before the division by 1000 frames does not.
  EXPECT_EQ(data->GetPlayedTimeEx(500), 864000000u) << "500 x 1728000 s x 1000 exceeds 32 bits";
}

}  // namespace

// OnEnd is handed over as a plain function pointer, so it counts in a static. That counter
// outlives each test, so a test sets it to 0 before registering the callback. log_ is made anew
// with each fixture and holds the pictures shown.
class LegacyTest : public PlayerTest {
 protected:
  std::atomic<int> ends_{0};
  static void OnEnd(int) { ++s_ends; }
  static std::atomic<int> s_ends;
  RenderLog log_;
};
std::atomic<int> LegacyTest::s_ends{0};

// A file without the recorder's heads plays without an index to its end, every frame shown.
TEST_F(LegacyTest, StandardFilePlaysToItsEnd) {
  vxrec::Options o;
  o.layout = vxrec::Layout::kStandard;
  o.fileHead = false;
  o.audio = true;
  const std::string path = WriteRecord("standard.rec", o);
  const int port = 12;
  s_ends = 0;
  ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
  std::vector<char> p(path.begin(), path.end());
  p.push_back(0);
  ASSERT_EQ(Strell_OpenFile(port, p.data()), 0);
  EXPECT_EQ(g_cVXPlayManage.Data(port)->GetFileFormat(), FILE_FORMAT_STANDARD);
  ASSERT_EQ(Strell_Play(port, kRect), 0);
  ASSERT_TRUE(WaitFor([] { return s_ends > 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(g_cVXPlayManage.Data(port)->IsIndexCreated());
  const std::vector<int32_t> shown = log_.Counters();
  ASSERT_EQ(shown.size(), 50u);
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(shown[static_cast<size_t>(i)], i);
  unsigned long len = 0;
  EXPECT_EQ(Strell_GetRefValue(port, nullptr, &len), -1) << "no index";
}

// A packet file's index has times but no frame numbers: positions go by bytes and the played
// time comes from the decoder's clock.
TEST_F(LegacyTest, PacketFileIndexesByTimeAndPositionsByBytes) {
  vxrec::Options o;
  o.layout = vxrec::Layout::kPacket;
  o.fileHead = false;
  o.repeat = 3;
  vxrec::Record rec;
  const std::string path = WriteRecord("packet.rec", o, &rec);
  const int port = 13;
  OpenIndexed(port, path);
  CVXAVData* data = g_cVXPlayManage.Data(port);
  EXPECT_EQ(data->GetFileFormat(), FILE_FORMAT_SH);
  EXPECT_EQ(Strell_GetFileFrames(port), 0);
  // Frame 149 lies 2.98 s in, and stamps keep whole seconds, so the first and last differ by 2.
  EXPECT_EQ(Strell_GetFileTime(port), 2) << "150 frames at 50 fps";
  unsigned long len = 0;
  ASSERT_EQ(Strell_GetRefValue(port, nullptr, &len), 0);
  EXPECT_EQ(len, 16 + 20 * rec.frames.size());
  ASSERT_EQ(Strell_Play(port, kRect), 0);
  ASSERT_EQ(Strell_Pause(port, 1), 0);
  EXPECT_EQ(Strell_SetCurrentFrameNum(port, 0), -1) << "no frame numbers";
  // A paused play thread may hold a read from before a seek: each seek is checked playing,
  // where the position is the new one plus at most two reads.
  const float slack = 2.0f * 65536.0f / static_cast<float>(rec.bytes.size());
  auto nearMiddle = [&] {
    const float pos = Strell_GetPlayPos(port);
    return pos >= 0.49f && pos <= 0.5f + slack;
  };
  ASSERT_EQ(Strell_SetPlayPos(port, 0.5f), 0);
  ASSERT_EQ(Strell_Pause(port, 0), 0);
  EXPECT_TRUE(WaitFor(nearMiddle)) << Strell_GetPlayPos(port);
  ASSERT_EQ(Strell_Pause(port, 1), 0);
  // Going back to the start between the two seeks gives the last check its meaning: without it the
  // position could still be near the middle from the first seek.
  ASSERT_EQ(Strell_SetPlayPos(port, 0.0f), 0);
  ASSERT_EQ(Strell_Pause(port, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return Strell_GetPlayPos(port) < 0.49f; })) << Strell_GetPlayPos(port);
  ASSERT_EQ(Strell_Pause(port, 1), 0);
  ASSERT_EQ(Strell_SetPlayedTimeEx(port, 1000), 0);
  ASSERT_EQ(Strell_Pause(port, 0), 0);
  EXPECT_TRUE(WaitFor(nearMiddle)) << "1 s of 2 s is the middle: " << Strell_GetPlayPos(port);
  EXPECT_TRUE(WaitFor([&] { return Strell_GetPlayedTimeEx(port) > 0; })) << "the decoder's clock";
}

// A packet file carries a start-code stream in 1024-byte pieces between audio packets: what is
// shown is what ffmpeg decodes from the carried stream, with no head of a packet in it.
TEST_F(LegacyTest, PacketFileShowsWhatFfmpegDecodesFromTheCarriedStream) {
  vxrec::Options o;
  o.layout = vxrec::Layout::kPacket;
  o.fileHead = false;
  o.audio = true;
  vxrec::Record rec;
  const std::string path = WriteRecord("carried.rec", o, &rec);
  // The carried stream, cut out of the packets by their heads alone.
  std::vector<uint8_t> carried;
  // Walks from head to head by the lengths they state: data packets are 1040 bytes, audio 16 plus
  // the length in bytes 6 and 7, low byte first. An unknown head ends the test at once, since
  // every later step would start from a wrong offset.
  for (size_t at = 0; at + 16 <= rec.bytes.size();) {
    const uint8_t* h = &rec.bytes[at];
    ASSERT_TRUE(h[0] == 0 && h[1] == 0 && h[2] == 1) << "no packet at " << at;
    if (h[3] == 0xF2) {
      carried.insert(carried.end(), h + 16, h + 1040);
      at += 1040;
    } else {
      ASSERT_EQ(h[3], 0xF0) << "at " << at;
      at += 16 + size_t{static_cast<uint16_t>(h[6] | h[7] << 8)};
    }
  }
  const std::string carriedPath = TempPath("carried.264");
  ASSERT_TRUE(vxrec::WriteFile(carriedPath, carried));
  const std::vector<PlaneHashes> expected = FfmpegPictures(carriedPath, 352, 288);
  ASSERT_EQ(expected.size(), 50u);

  const int port = 14;
  s_ends = 0;
  ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
  OpenIndexed(port, path);
  AvErrorCount errors;
  ASSERT_EQ(Strell_Play(port, kRect), 0);
  ASSERT_TRUE(WaitFor([] { return s_ends > 0; }, std::chrono::seconds(30)));
  // The end is reported while the decoder holds at most the last frame.
  ASSERT_TRUE(WaitFor([&] { return log_.Count() >= expected.size(); })) << log_.Count() << " shown";
  ASSERT_EQ(log_.Count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(log_.At(i).planes, expected[i]) << "picture " << i << " differs from ffmpeg's";
  EXPECT_EQ(errors.Count(), 0) << "libavcodec found errors in what it was given";
}

}  // namespace vxtest
