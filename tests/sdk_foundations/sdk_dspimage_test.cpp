// The DSP image library: the directory chain of "DSPIMG.LIB", the descrambler, the three image
// parsers with every refusal, and the code download against a fake of the driver's node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DspImageBuilder.h"
#include "LibraryDescription.h"
#include "fake_ketra_node.h"
#include "ketra_ioctl.h"
#include "marvane/CardTypes.h"
#include "marvane/DspImage.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"

namespace {

using dspimg::ImageKind;
using dspimg::ImagePlan;
using dspimg::PatternBytes;
using dspimg::Section;

// Replaces the library in the working directory, the same relative name that TearDown() removes.
// The stream is closed on return, so all bytes are in the file before a test calls the loader.
void WriteLibrary(const std::vector<uint8_t>& bytes) {
  std::ofstream file("DSPIMG.LIB", std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes four bytes in host order without a range check, so `at` + 4 must not exceed the vector's
// size. Going through memcpy keeps odd offsets legal, which the section header patches behind the
// 22-byte COFF file header need.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { memcpy(bytes.data() + at, &value, 4); }

ImagePlan RecordImage(std::vector<uint32_t> chips, std::vector<Section> sections) {
  ImagePlan image;
  image.kind = ImageKind::kRecord;
  image.chipTypes = std::move(chips);
  image.sections = std::move(sections);
  return image;
}

// The image that LoadDspImage hands out must be the builder's image byte for byte.
class DspImageTest : public ::testing::Test {
 protected:
  // The directory has to be set before the log opens, or the log files would not land where Log()
  // and TearDown() look for them.
  void SetUp() override {
    SetSdkLogDirectory(".");
    OpenSdkLog();
  }
  // Leaves nothing behind for the next test: one that writes no library relies on DSPIMG.LIB being
  // absent, and a message left in an old log could satisfy a search in Log(). The node is closed
  // here as well, because the download fixture opens one but adds no TearDown() of its own.
  void TearDown() override {
    CloseSdkLog();
    unlink("ketra_sdka.log");
    unlink("ketra_sdkb.log");
    unlink("DSPIMG.LIB");
    CloseFakeNode();
  }
  // Both log files: two new files may start in either.
  std::string Log() {
    std::stringstream text;
    for (const char* name : {"ketra_sdka.log", "ketra_sdkb.log"})
      text << std::ifstream(name, std::ios::binary).rdbuf();
    return text.str();
  }
  // `size` is both input and output: it carries the buffer's capacity in and the image's size out.
  // Load() sets the capacity before each call, so whatever value the caller left in it has no
  // effect.
  int Load(uint32_t chipType, uint32_t* size, uint32_t* version = nullptr) {
    *size = kDspImageBufferSize;
    return LoadDspImage(chipType, buffer_.data(), size, version);
  }
  // One image buffer of the SDK's size for the whole suite.
  static std::vector<uint8_t> buffer_;
};

// The contents survive from one load to the next, so a test may compare bytes only after a
// successful result, and only the first `size` of them.
std::vector<uint8_t> DspImageTest::buffer_(kDspImageBufferSize);

TEST_F(DspImageTest, FindsEachChipTypesImageAndTheLibraryVersion) {
  dspimg::LibraryPlan plan;
  plan.version = 0x00020003;
  // One image serves two chip types, and the payloads differ in length (40 and 70 bytes), so
  // handing out the wrong image already shows in the size.
  plan.images.push_back(RecordImage({2, 3}, {Section{0x100, PatternBytes(1, 40), 0}}));
  plan.images.push_back(RecordImage({0}, {Section{0x200, PatternBytes(2, 70), 0}}));
  const dspimg::Directory directory = dspimg::MakeDirectory(plan);
  WriteLibrary(dspimg::BuildLibrary(directory));
  // Each pair is a chip type and the index of the image it must get: types 2 and 3 share image 0,
  // type 0 gets image 1.
  for (const auto& [chip, image] : std::vector<std::pair<uint32_t, int>>{{2, 0}, {3, 0}, {0, 1}}) {
    uint32_t size = 0, version = 0;
    ASSERT_EQ(Load(chip, &size, &version), 0) << "chip " << chip;
    const std::vector<uint8_t>& expected = *directory.images[image];
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(memcmp(buffer_.data(), expected.data(), size), 0);
    EXPECT_EQ(version, 0x00020003u);
  }
  uint32_t size = 0;
  EXPECT_EQ(Load(7, &size), -1) << "no pair for chip type 7";
}

TEST_F(DspImageTest, ChecksumOffByOneFailsEveryLoad) {
  dspimg::LibraryPlan plan;
  plan.images.push_back(RecordImage({2}, {Section{0x100, PatternBytes(1, 40), 0}}));
  std::vector<uint8_t> library = dspimg::BuildLibrary(dspimg::MakeDirectory(plan));
  uint32_t checksum;
  // Word 406, at byte 1624, holds the checksum of the first directory block.
  memcpy(&checksum, library.data() + 406 * 4, 4);
  // Here RewriteChecksum() is left out on purpose. The other tests that patch a directory call it,
  // so that the loader gets past the checksum and refuses the block for the reason under test.
  PutWord(library, 406 * 4, checksum + 1);
  WriteLibrary(library);
  uint32_t size = 0;
  EXPECT_EQ(Load(2, &size), -1);
  // Many refusals share the result -1; the log text shows that this one came from the checksum.
  EXPECT_NE(Log().find("checksum"), std::string::npos);
}

TEST_F(DspImageTest, NumberingAndPairsAcrossBlocks) {
  // 20 images over two blocks, with empty entries that take no number; image 17 (counted along
  // the chain) is listed by a pair of the first block, and chip type 5 has a pair in each block:
  // the first one in chain order wins.
  dspimg::Directory directory;
  directory.version = 9;
  // Entry i holds 32 + i bytes, so every image has its own size and the size alone tells which
  // entry was loaded. Entries 3 and 19 stay empty, which leaves 20 numbered images in 22 entries.
  for (int i = 0; i < 22; ++i) {
    if (i == 3 || i == 19) {
      directory.images.emplace_back();  // empty entry
    } else {
      directory.images.emplace_back(PatternBytes(static_cast<uint32_t>(i), 32 + static_cast<size_t>(i)));
    }
  }
  directory.pairs.push_back({6, 17});
  directory.pairs.push_back({5, 1});
  // Filler: with the two pairs before them these make 18, which pushes the next two pairs into the
  // second block.
  for (uint32_t i = 0; i < 16; ++i) directory.pairs.push_back({100 + i, 0});
  directory.pairs.push_back({5, 2});  // in the second block
  directory.pairs.push_back({8, 18});
  const std::vector<uint8_t> library = dspimg::BuildLibrary(directory);
  WriteLibrary(library);

  // Image number n is entry n when below 3, n + 1 up to 17 (entry 18), n + 2 above.
  const auto entryOf = [](uint32_t n) { return n < 3 ? n : (n < 18 ? n + 1 : n + 2); };
  uint32_t size = 0;
  ASSERT_EQ(Load(6, &size), 0);
  // Image 17 is entry 18, because one empty entry lies before it: 32 + 18 = 50 bytes.
  EXPECT_EQ(size, directory.images[entryOf(17)]->size());
  EXPECT_EQ(memcmp(buffer_.data(), directory.images[entryOf(17)]->data(), size), 0);
  ASSERT_EQ(Load(5, &size), 0);
  // Image 1 has 33 bytes. The later pair for chip type 5 names image 2 with 34 bytes, so a
  // last-match search would fail here.
  EXPECT_EQ(size, directory.images[entryOf(1)]->size()) << "the first pair in chain order wins";
  ASSERT_EQ(Load(8, &size), 0) << "a pair of the second block";
  // Image 18 is entry 20, with both empty entries skipped: 52 bytes.
  EXPECT_EQ(size, directory.images[entryOf(18)]->size());
}

TEST_F(DspImageTest, ImageNumberBeyondTheChainFails) {
  dspimg::Directory directory;
  directory.images.emplace_back(PatternBytes(1, 32));
  // The chip type is found, but its pair asks for image number 5 while the chain holds only number
  // 0.
  directory.pairs.push_back({2, 5});
  WriteLibrary(dspimg::BuildLibrary(directory));
  uint32_t size = 0;
  EXPECT_EQ(Load(2, &size), -1);
}

TEST_F(DspImageTest, ACycleInTheChainIsRefused) {
  dspimg::Directory directory;
  // Twenty images do not fit one block, so the builder chains a second one, whose link can then be
  // bent.
  for (int i = 0; i < 20; ++i) directory.images.emplace_back(PatternBytes(1, 8));
  std::vector<uint8_t> library = dspimg::BuildLibrary(directory);
  PutWord(library, dspimg::BlockOffset(1) + 4 * 4, 0);  // block 1 leads back to block 0
  // Without a matching checksum the block would be refused for its contents before its link is
  // followed.
  dspimg::RewriteChecksum(library, dspimg::BlockOffset(1));
  WriteLibrary(library);
  uint32_t size = 0;
  EXPECT_EQ(Load(2, &size), -1);
  // No pair was added, so chip type 2 would fail even with a sound chain. This message is what
  // proves that the loop was noticed.
  EXPECT_NE(Log().find("directory chain loops"), std::string::npos);
}

struct EntryFault {
  const char* name;
  uint32_t offsetDelta;  // added to the entry's file offset
  // Since 0 stands for "leave it alone", a size word of zero cannot be tested through this table.
  uint32_t size;         // the entry's size word (0: as built)
  int result;
};

class DspImageEntryFaults : public DspImageTest, public ::testing::WithParamInterface<EntryFault> {};

TEST_P(DspImageEntryFaults, EntryOutsideTheFileOrTooLarge) {
  const EntryFault& c = GetParam();
  dspimg::Directory directory;
  directory.images.emplace_back(PatternBytes(1, 100));
  directory.pairs.push_back({2, 0});
  std::vector<uint8_t> library = dspimg::BuildLibrary(directory);
  // Within an entry the file offset lies at byte 16 and the size at byte 20. Both are patched in
  // place in the first entry of block 0.
  const size_t entry = offsetof(DspImageDirBlock, entries);
  uint32_t offset;
  memcpy(&offset, library.data() + entry + 16, 4);
  PutWord(library, entry + 16, offset + c.offsetDelta);
  if (c.size != 0) PutWord(library, entry + 20, c.size);
  // The patched words are covered by the block's checksum, which must match again for the loader
  // to reach its checks of the entry.
  dspimg::RewriteChecksum(library, 0);
  WriteLibrary(library);
  uint32_t size = 7;
  EXPECT_EQ(Load(2, &size), c.result);
  // Load() put the full capacity into `size` before the call, so the zero was written by
  // LoadDspImage() itself: a failed load reports no bytes.
  EXPECT_EQ(size, 0u);
}

// 0x1000000 is one above the size limit and also runs past the small file, yet the size error is
// expected, so the limit is checked before the file range. 0xFFFFFF is within the limit and must
// fail on the range. A delta of 1 pushes just the last byte of the only image out of the file, and
// 0x7FFFFFF0 lifts the offset beyond the signed 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Faults, DspImageEntryFaults,
    ::testing::Values(EntryFault{"Larger16MiB", 0, 0x1000000, static_cast<int>(CARD_ERR_IMAGE_SIZE)},
                      EntryFault{"PastTheEnd", 1, 0, -1}, EntryFault{"OffsetFarAway", 0x7FFFFFF0, 0, -1},
                      EntryFault{"SizeWrapsTheOffset", 0, 0xFFFFFF, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DspImageTest, ArgumentsAndMissingFile) {
  uint32_t size = kDspImageBufferSize;
  EXPECT_EQ(LoadDspImage(2, nullptr, &size, nullptr), -1);
  EXPECT_EQ(LoadDspImage(2, buffer_.data(), nullptr, nullptr), -1);
  // The boundary itself: a capacity equal to the largest image size is still one byte too small.
  size = kMaxImageSize;
  EXPECT_EQ(LoadDspImage(2, buffer_.data(), &size, nullptr), -1) << "capacity must exceed 0xFFFFFF";
  // All arguments are valid this time, so the failure comes from the absent library, which this
  // test never writes.
  EXPECT_EQ(Load(2, &size), -1);
  EXPECT_NE(Log().find("Can not Open Lib file!\r\n"), std::string::npos);
}

TEST_F(DspImageTest, DescramblerUndoesTheBuildersScrambling) {
  // The last two starts lie 256 and 16 below 2^32, so a position counted per byte wraps to 0
  // inside the 700 bytes. Both directions must wrap alike.
  for (uint32_t start : {0u, 0x1234u, 0xFFFFFF00u, 0xFFFFFFF0u}) {
    std::vector<uint8_t> bytes = PatternBytes(start, 700);
    const std::vector<uint8_t> plain = bytes;
    dspimg::ScrambleImage(bytes.data(), 700, start);
    // Without this check a scrambler and a descrambler that both do nothing would pass.
    EXPECT_NE(bytes, plain);
    DescrambleImage(bytes.data(), 700, start);
    EXPECT_EQ(bytes, plain) << std::hex << start;
  }
}

TEST_F(DspImageTest, DescrambleBlocksStartsEachBlockAtTheSamePosition) {
  // 1,000 bytes: a 512-byte block and a 488-byte block, both from position 0x10000000.
  std::vector<uint8_t> bytes = PatternBytes(3, 1000);
  std::vector<uint8_t> byHand = bytes;
  DescrambleBlocks(bytes.data(), 1000, 0x10000000);
  DescrambleImage(byHand.data(), 512, 0x10000000);
  // The second block begins at 0x10000000 again, not at 0x10000200, where one continuous run over
  // the 1,000 bytes would have arrived.
  DescrambleImage(byHand.data() + 512, 488, 0x10000000);
  EXPECT_EQ(bytes, byHand);
}

// ---- record images ----

struct ParseResult {
  int result;
  // Filled only when the parser returns 0, so a refused image always shows an empty list here.
  std::vector<DspSection> sections;
};

// Runs one of the three parsers, which share this signature. The parser gets a writable pointer
// into the caller's vector, so each test passes an image of its own. The returned sections keep
// the parser's raw data pointers; the caller's vector has to stay alive and unresized while they
// are compared.
ParseResult Parse(int (*parser)(uint8_t*, uint32_t, DspSection*, int*), std::vector<uint8_t>& image) {
  DspSection sections[kMaxSections];
  int count = -1;
  ParseResult out;
  out.result = parser(image.data(), static_cast<uint32_t>(image.size()), sections, &count);
  if (out.result == 0) out.sections.assign(sections, sections + count);
  return out;
}

// A failed ASSERT leaves only this helper, not the test that called it, so a test that indexes the
// sections afterwards must check their number itself.
void ExpectSections(const ParseResult& parsed, const std::vector<Section>& expected) {
  ASSERT_EQ(parsed.result, 0);
  ASSERT_EQ(parsed.sections.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed.sections[i].address, expected[i].address) << i;
    ASSERT_EQ(parsed.sections[i].size, expected[i].data.size()) << i;
    // A section without bytes must come with a null pointer, not one to somewhere in the image.
    if (expected[i].data.empty()) {
      EXPECT_EQ(parsed.sections[i].data, nullptr) << i;
    } else {
      EXPECT_EQ(memcmp(parsed.sections[i].data, expected[i].data.data(), expected[i].data.size()), 0) << i;
    }
  }
}

TEST_F(DspImageTest, RecordImageGivesItsPayloadsInOrder) {
  // 1,000 bytes span two descrambler blocks, 512 bytes exactly one.
  const ImagePlan plan = RecordImage(
      {2}, {Section{0x10000000, PatternBytes(1, 1000), 0}, Section{0x20000000, PatternBytes(2, 512), 0},
            Section{0x30000000, PatternBytes(3, 1), 0}});
  std::vector<uint8_t> image = dspimg::BuildImage(plan);
  ExpectSections(Parse(ParseRecordImage, image), plan.sections);
}

struct RecordFault {
  const char* name;
  std::vector<uint8_t> image;
  int result;
};

// Builds a single record by hand: a 16-byte head with the address at byte 0 and the length at byte
// 4, then `payload` zero bytes. The announced length and the real payload are separate arguments
// so that they can contradict each other.
std::vector<uint8_t> RecordBytes(uint32_t length, size_t payload) {
  std::vector<uint8_t> image(16 + payload);
  PutWord(image, 0, 0x100);
  PutWord(image, 4, length);
  return image;
}

class RecordImageFaults : public DspImageTest, public ::testing::WithParamInterface<RecordFault> {};

TEST_P(RecordImageFaults, Refused) {
  // The parameter is const and the parser wants writable bytes, hence the copy.
  std::vector<uint8_t> image = GetParam().image;
  EXPECT_EQ(Parse(ParseRecordImage, image).result, GetParam().result);
}

// An image shorter than one 16-byte head is a size error; a head that describes no usable payload
// gives 1. In the last case 16 + 0xFFFFFFF8 is 8 in 32-bit arithmetic, which would seem to lie
// inside the 20-byte image, so the range check must not rely on a sum that wraps.
INSTANTIATE_TEST_SUITE_P(
    Faults, RecordImageFaults,
    ::testing::Values(RecordFault{"Fifteen", std::vector<uint8_t>(15), static_cast<int>(CARD_ERR_IMAGE_SIZE)},
                      RecordFault{"SixteenHasNoRecord", RecordBytes(0, 0), 1},
                      RecordFault{"ZeroLength", RecordBytes(0, 4), 1},
                      RecordFault{"PayloadPastTheEnd", RecordBytes(5, 4), 1},
                      RecordFault{"LengthWrapsThePosition", RecordBytes(0xFFFFFFF8u, 4), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DspImageTest, RecordImageWithMoreThan256RecordsIsRefused) {
  std::vector<Section> sections;
  for (uint32_t i = 0; i < 257; ++i) sections.push_back(Section{i * 16, PatternBytes(i, 4), 0});
  std::vector<uint8_t> image = dspimg::BuildImage(RecordImage({2}, sections));
  EXPECT_EQ(Parse(ParseRecordImage, image).result, static_cast<int>(CARD_ERR_TOO_MANY_SECTIONS));
  // Down to 256 records, the limit itself, which must still be accepted.
  sections.pop_back();
  image = dspimg::BuildImage(RecordImage({2}, sections));
  EXPECT_EQ(Parse(ParseRecordImage, image).sections.size(), 256u);
}

// ---- COFF images ----

ImagePlan CoffImage(uint16_t version, std::vector<Section> sections) {
  ImagePlan image;
  image.kind = ImageKind::kCoff;
  image.coffVersion = version;
  // The parser tests call ParseCoffImage() directly, so the chip type plays no part in them.
  image.chipTypes = {0};
  image.sections = std::move(sections);
  return image;
}

// Sections of every kind of flags; which of them load depends on the header size.
std::vector<Section> MixedSections() {
  // DSECT and NOLOAD keep a section out even when TEXT or DATA is set as well. The copy section is
  // never expected under its own address 0x9000; where it counts, its two records at 0xA000 and
  // 0xB000 appear instead.
  return {
      Section{0x1000, PatternBytes(1, 100), coff::kText},
      Section{0x2000, PatternBytes(2, 10), coff::kDsect | coff::kText},
      Section{0x3000, PatternBytes(3, 10), coff::kNoload | coff::kData},
      Section{0x4000, PatternBytes(4, 10), coff::kBss},
      Section{0x5000, PatternBytes(5, 30), 0},       // no flags: loaded
      Section{0x6000, PatternBytes(6, 10), 0x0400},  // flags without PAD, TEXT or DATA
      Section{0x7000, PatternBytes(7, 20), coff::kPad},
      Section{0x8000, {}, coff::kData},  // no bytes
      Section{0x9000,
              dspimg::BuildCopyTable(
                  {Section{0xA000, PatternBytes(8, 12), 0}, Section{0xB000, PatternBytes(9, 5), 0}}),
              coff::kCopy | coff::kData},
  };
}

class CoffVersions : public DspImageTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(CoffVersions, SelectsTheLoadableSections) {
  const ImagePlan plan = CoffImage(GetParam(), MixedSections());
  std::vector<uint8_t> image = dspimg::BuildImage(plan);
  // The expectation comes from the builder's own selection rule. The fixed counts below pin that
  // rule, so builder and parser cannot drift together unnoticed: three sections load in any
  // version, and the two copy records make five outside C2.
  const std::vector<Section> expected = dspimg::ExpectedSections(plan);
  // Text, the flag-less and the pad section always; the copy table's records only in 40-byte
  // headers.
  ASSERT_EQ(expected.size(), GetParam() == coff::kVersionC2 ? 3u : 5u);
  ExpectSections(Parse(ParseCoffImage, image), expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, CoffVersions,
                         ::testing::Values(coff::kVersionC2, coff::kVersionC1, coff::kVersion93));

struct CoffFault {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. The image is made when
  // the test runs, not when the table is set up.
  std::vector<uint8_t> (*make)();
  int result;
};

// Plain COFF bytes of a C1 image (40-byte headers), to be broken and then scrambled.
std::vector<uint8_t> PlainCoff(std::vector<Section> sections, uint16_t version = coff::kVersionC1) {
  std::vector<uint8_t> image = dspimg::BuildImage(CoffImage(version, std::move(sections)));
  // The builder returns the image scrambled from position 0. Undoing that lets the cases patch
  // header fields at their plain offsets; Scrambled() must then restore it from the same position.
  DescrambleImage(image.data(), static_cast<uint32_t>(image.size()), 0);
  return image;
}

std::vector<uint8_t> Scrambled(std::vector<uint8_t> plain) {
  dspimg::ScrambleImage(plain.data(), static_cast<uint32_t>(plain.size()), 0);
  return plain;
}

class CoffFaults : public DspImageTest, public ::testing::WithParamInterface<CoffFault> {};

TEST_P(CoffFaults, Refused) {
  std::vector<uint8_t> image = GetParam().make();
  EXPECT_EQ(Parse(ParseCoffImage, image).result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CoffFaults,
    ::testing::Values(
        CoffFault{"UnknownVersion",
                  [] {
                    std::vector<uint8_t> plain = PlainCoff({Section{0, PatternBytes(1, 8), coff::kText}});
                    // Changes only the low byte of the version, which is enough to match none of
                    // the known ones.
                    plain[0] = 0x77;
                    return Scrambled(plain);
                  },
                  static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{"MoreThan256Sections",
                  [] {
                    std::vector<uint8_t> plain = PlainCoff({});
                    // Low byte first: 1 + 1 x 256 = 257. No section headers follow, so the
                    // expected result also demands that the count is checked before the headers
                    // are looked for.
                    plain[2] = 1;  // 257 sections
                    plain[3] = 1;
                    return Scrambled(plain);
                  },
                  static_cast<int>(CARD_ERR_TOO_MANY_SECTIONS)},
        CoffFault{"ShorterThanTheFileHeader", [] { return Scrambled(std::vector<uint8_t>(21)); },
                  static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{"SectionHeadersPastTheEnd",
                  [] {
                    std::vector<uint8_t> plain = PlainCoff({Section{0, PatternBytes(1, 8), coff::kText}});
                    // Nine is well below the section limit, so it is the range check on the
                    // headers that has to refuse this.
                    plain[2] = 9;  // nine headers announced, one present
                    return Scrambled(plain);
                  },
                  static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{"OptionalHeaderPastTheEnd",
                  [] {
                    std::vector<uint8_t> plain = PlainCoff({Section{0, PatternBytes(1, 8), coff::kText}});
                    // An optional header of 65,535 bytes would put the first section header at
                    // byte 65,557, far outside this small image.
                    plain[16] = 0xFF;
                    plain[17] = 0xFF;
                    return Scrambled(plain);
                  },
                  static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{"RawDataPastTheEnd",
                  [] {
                    std::vector<uint8_t> plain = PlainCoff({Section{0, PatternBytes(1, 8), coff::kText}});
                    // The first section header directly follows the 22-byte file header here. The
                    // section's eight raw bytes end the file, so a size of 9 already overruns it.
                    PutWord(plain, 22 + coff::kSectionSize, 9);  // one byte more than the file has
                    return Scrambled(plain);
                  },
                  static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{"RawDataOffsetWraps",
                  [] {
                    std::vector<uint8_t> plain = PlainCoff({Section{0, PatternBytes(1, 8), coff::kText}});
                    // 0xFFFFFFFC + 8 is 4 in 32-bit arithmetic, so a wrapped end would look as if
                    // it were inside the file.
                    PutWord(plain, 22 + coff::kSectionRawData, 0xFFFFFFFC);
                    return Scrambled(plain);
                  },
                  static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{
            "CopyRecordPastItsSection",
            [] {
              std::vector<uint8_t> table = dspimg::BuildCopyTable({Section{0xA000, PatternBytes(8, 12), 0}});
              // Each data byte takes a word in the table: 12 x 4 + 8, plus the closing zero word,
              // gives the 60 bytes. A length of 13 would still end exactly at 60; 14 needs 64.
              PutWord(table, 0, 14);  // 14 x 4 + 8 bytes do not fit into the table of 60 bytes
              return Scrambled(PlainCoff({Section{0x9000, table, coff::kCopy | coff::kData}}));
            },
            static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
        CoffFault{
            "CopyRecordHeadCut",
            [] {
              std::vector<uint8_t> table = dspimg::BuildCopyTable({Section{0xA000, PatternBytes(8, 4), 0}});
              // The table shrinks from 28 to 27 bytes: 8 of head, 16 of data and three left of the
              // closing word.
              table.resize(table.size() - 4 + 3);  // no zero length, 3 bytes of a head
              // Makes the three leftover bytes non-zero, so they cannot pass for the end of the
              // table.
              table[table.size() - 1] = 1;
              return Scrambled(PlainCoff({Section{0x9000, table, coff::kCopy | coff::kData}}));
            },
            static_cast<int>(CARD_ERR_IMAGE_FORMAT)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DspImageTest, CoffCopyTableOfMoreThan256RecordsIsRefused) {
  std::vector<Section> records;
  for (uint32_t i = 0; i < 257; ++i) records.push_back(Section{i, PatternBytes(i, 1), 0});
  // The file has a single section, so its header count is harmless; the limit has to be applied to
  // the records as they are added.
  std::vector<uint8_t> image = dspimg::BuildImage(CoffImage(
      coff::kVersionC1, {Section{0x9000, dspimg::BuildCopyTable(records), coff::kCopy | coff::kData}}));
  EXPECT_EQ(Parse(ParseCoffImage, image).result, static_cast<int>(CARD_ERR_TOO_MANY_SECTIONS));
}

TEST_F(DspImageTest, CoffImagesAbove16MiBAreRefused) {
  // Nothing but zero bytes, which are no valid image either. The size error is expected, so the
  // length is judged before the contents.
  std::vector<uint8_t> image(kMaxImageSize + 1);
  EXPECT_EQ(Parse(ParseCoffImage, image).result, static_cast<int>(CARD_ERR_IMAGE_SIZE));
  EXPECT_EQ(Parse(ParseCoff2Image, image).result, static_cast<int>(CARD_ERR_IMAGE_SIZE));
}

// ---- COFF2 images ----

ImagePlan Coff2Image(std::vector<Section> sections) {
  ImagePlan image;
  image.kind = ImageKind::kCoff2;
  image.chipTypes = {4};
  // Not the start address of any section used in these tests, so the entry record can be told from
  // a loaded section.
  image.entryPoint = 0x80001234;
  image.sections = std::move(sections);
  return image;
}

TEST_F(DspImageTest, Coff2EntryRecordComesFirst) {
  const ImagePlan plan = Coff2Image({Section{0x80000000, PatternBytes(1, 64), coff::kText},
                                     Section{0x80010000, PatternBytes(2, 32), coff::kData},
                                     Section{0x80020000, PatternBytes(3, 16), coff::kData},
                                     Section{0x80030000, PatternBytes(4, 16), coff::kCopy | coff::kData}});
  std::vector<uint8_t> image = dspimg::BuildImage(plan);
  const ParseResult parsed = Parse(ParseCoff2Image, image);
  ExpectSections(parsed, dspimg::ExpectedSections(plan));
  // Four sections go in and four come out, so the count alone would not show the swap of the copy
  // section for the entry record; the address and zero size of the first one do.
  ASSERT_EQ(parsed.sections.size(), 4u) << "entry plus three sections; copy sections are skipped";
  EXPECT_EQ(parsed.sections[0].address, 0x80001234u);
  EXPECT_EQ(parsed.sections[0].size, 0u);
}

struct Coff2Fault {
  const char* name;
  size_t at;       // plain byte offset to change
  uint16_t value;  // u16 written there
  int result;
};

class Coff2Faults : public DspImageTest, public ::testing::WithParamInterface<Coff2Fault> {};

TEST_P(Coff2Faults, Refused) {
  std::vector<uint8_t> image =
      dspimg::BuildImage(Coff2Image({Section{0x80000000, PatternBytes(1, 64), coff::kText}}));
  // The patch offsets are plain ones, so the scrambling is lifted, two bytes are changed low byte
  // first, and it is applied again from the same position 0.
  DescrambleImage(image.data(), static_cast<uint32_t>(image.size()), 0);
  image[GetParam().at] = static_cast<uint8_t>(GetParam().value);
  image[GetParam().at + 1] = static_cast<uint8_t>(GetParam().value >> 8);
  dspimg::ScrambleImage(image.data(), static_cast<uint32_t>(image.size()), 0);
  EXPECT_EQ(Parse(ParseCoff2Image, image).result, GetParam().result);
}

// A count of 256 is refused as too many although only one header is present, so the count check
// comes before the header range check, as in the COFF parser. Three headers pass the count and
// fail on the range.
INSTANTIATE_TEST_SUITE_P(Faults, Coff2Faults,
                         ::testing::Values(Coff2Fault{"NotExecutable", coff::kFileFlagsOffset, 0,
                                                      static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
                                           Coff2Fault{"OptionalHeaderNot28", coff::kOptHeaderSizeOffset, 24,
                                                      static_cast<int>(CARD_ERR_IMAGE_FORMAT)},
                                           // With the entry record, 256 sections no longer fit the table.
                                           Coff2Fault{"TwoHundredFiftySixSections", coff::kSectionCountOffset,
                                                      256, static_cast<int>(CARD_ERR_TOO_MANY_SECTIONS)},
                                           Coff2Fault{"SectionHeadersPastTheEnd", coff::kSectionCountOffset,
                                                      3, static_cast<int>(CARD_ERR_IMAGE_FORMAT)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- download ----

DspRecord RecordOf(uint32_t chipType, int fd) {
  DspRecord record;
  // Only the descriptor and the chip type matter to these tests; zeroing gives every other field a
  // defined value.
  memset(&record, 0, sizeof record);
  record.fd = fd;
  record.chipType = chipType;
  return record;
}

class DspDownloadTest : public DspImageTest {
 protected:
  void SetUp() override {
    DspImageTest::SetUp();
    node_ = OpenFakeNode();
    // The last error is global and outlives a test, so it is cleared to keep an earlier failure
    // from satisfying a later check.
    SetLastError(0);
  }
  void UseLibrary(const dspimg::LibraryPlan& plan) {
    WriteLibrary(dspimg::BuildLibrary(dspimg::MakeDirectory(plan)));
  }
  void ExpectReceived(const std::vector<Section>& expected) {
    ASSERT_EQ(node_->received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(node_->received[i].index, i);
      EXPECT_EQ(node_->received[i].address, expected[i].address) << i;
      // Each request puts eight bytes, index and address, ahead of the section's data.
      EXPECT_EQ(node_->received[i].inputSize, expected[i].data.size() + 8) << i;
      EXPECT_EQ(node_->received[i].bytes, expected[i].data) << i;
    }
  }
  // Set anew for each test; the base fixture's TearDown() closes the node, so nothing is freed
  // through this pointer.
  FakeKetraNode* node_ = nullptr;
};

TEST_F(DspDownloadTest, TheBuiltTestLibraryReachesEveryChipTypeAsPlainSections) {
  std::ifstream description(VX_TEST_DSPIMG_DESCRIPTION);
  std::stringstream text;
  text << description.rdbuf();
  // The plan is parsed from the description of the built library, so the test compares the file
  // that was really built with what its source asks for.
  const dspimg::LibraryPlan plan = dspimg::ParseDescription(text.str(), ".");
  std::ifstream built(VX_TEST_DSPIMG, std::ios::binary);
  const std::vector<uint8_t> library{std::istreambuf_iterator<char>(built), std::istreambuf_iterator<char>()};
  // A library that could not be opened reads as empty; stopping here gives a clearer failure than
  // a failed load for each chip type.
  ASSERT_FALSE(library.empty());
  WriteLibrary(library);
  for (const ImagePlan& image : plan.images) {
    for (uint32_t chip : image.chipTypes) {
      // The section index starts at 0 again with each download, so requests of the previous chip
      // type must be gone before ExpectReceived() compares.
      node_->received.clear();
      uint32_t version = 0;
      ASSERT_EQ(DownLoadDspCode(RecordOf(chip, node_->fd), &version), 0) << "chip type " << chip;
      EXPECT_EQ(version, plan.version);
      ExpectReceived(dspimg::ExpectedSections(image));
    }
  }
  // Chip types above 7 take the COFF parser.
  node_->received.clear();
  EXPECT_EQ(DownLoadDspCode(RecordOf(9, node_->fd), nullptr), -1) << "no image for chip type 9";
}

TEST_F(DspDownloadTest, Coff2EntryRequestCarriesOnlyIndexAndAddress) {
  dspimg::LibraryPlan plan;
  plan.images.push_back(Coff2Image({Section{0x80000000, PatternBytes(1, 64), coff::kText},
                                    Section{0x80010000, PatternBytes(2, 32), coff::kData},
                                    Section{0x80020000, PatternBytes(3, 16), coff::kData}}));
  UseLibrary(plan);
  ASSERT_EQ(DownLoadDspCode(RecordOf(4, node_->fd), nullptr), 0);
  ASSERT_EQ(node_->received.size(), 4u);
  EXPECT_EQ(node_->received[0].inputSize, 8u);
  EXPECT_EQ(node_->received[0].address, 0x80001234u);
  EXPECT_TRUE(node_->received[0].bytes.empty());
}

struct DownloadFault {
  const char* name;
  // Request index at which the node misbehaves; -1 switches that behaviour off.
  int failAt, wrongEchoAt;
  size_t firstSection;  // bytes of the first section
};

class DspDownloadFaults : public DspDownloadTest, public ::testing::WithParamInterface<DownloadFault> {};

TEST_P(DspDownloadFaults, FailsAtTheFirstBadEcho) {
  const DownloadFault& c = GetParam();
  dspimg::LibraryPlan plan;
  plan.images.push_back(
      RecordImage({2}, {Section{0x1000, PatternBytes(1, c.firstSection), 0},
                        Section{0x2000, PatternBytes(2, 64), 0}, Section{0x3000, PatternBytes(3, 64), 0}}));
  UseLibrary(plan);
  node_->failAt = c.failAt;
  node_->wrongEchoAt = c.wrongEchoAt;
  // A value no library here carries, so an output written in spite of the failure would be
  // noticed.
  uint32_t version = 0x5555;
  EXPECT_EQ(DownLoadDspCode(RecordOf(2, node_->fd), &version), -1);
  EXPECT_EQ(version, 0x5555u) << "no library version after a failed download";
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_FAILED);
  EXPECT_NE(Log().find("Download DSP ioctl Failed at line:2111!\n"), std::string::npos);
  // With `failAt` 1 the node sees requests 0 and 1, so two are recorded; with `wrongEchoAt` 2
  // there are three. If both are -1, the oversized first section fails at request 0 and only that
  // one is recorded.
  const size_t stoppedAt =
      static_cast<size_t>(c.failAt >= 0 ? c.failAt : (c.wrongEchoAt >= 0 ? c.wrongEchoAt : 0));
  EXPECT_EQ(node_->received.size(), stoppedAt + 1) << "nothing is sent after the first failure";
}

// In the last case the first section alone uses up KETRA_MAX_DOWNLOAD, and the eight bytes ahead
// of the data take the request over what the driver accepts.
INSTANTIATE_TEST_SUITE_P(
    Faults, DspDownloadFaults,
    ::testing::Values(DownloadFault{"RequestFails", 1, -1, 64}, DownloadFault{"EchoMismatch", -1, 2, 64},
                      // The driver takes at most 262,144 input bytes: the echo of the size differs.
                      DownloadFault{"SectionLargerThanTheDriverTakes", -1, -1, KETRA_MAX_DOWNLOAD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DspDownloadTest, LoadAndParseFailuresAreLoggedWithTheirPlace) {
  // No library has been written yet, so this attempt fails while loading. The number in the logged
  // text differs between the two stages and is what tells them apart.
  EXPECT_EQ(DownLoadDspCode(RecordOf(2, node_->fd), nullptr), -1);
  EXPECT_NE(Log().find("DSPIMG.LIB Analyze Failed at line:2043!\r\n"), std::string::npos);
  dspimg::Directory directory;
  // Sixteen bytes are a bare record head: the library loads, then ParseRecordImage() returns 1.
  // The caller still sees -1, as for the failed load.
  directory.images.emplace_back(std::vector<uint8_t>(16));  // a record image without records
  directory.pairs.push_back({2, 0});
  WriteLibrary(dspimg::BuildLibrary(directory));
  EXPECT_EQ(DownLoadDspCode(RecordOf(2, node_->fd), nullptr), -1);
  EXPECT_NE(Log().find("DSPIMG.LIB Analyze Failed at line:2069!\r\n"), std::string::npos);
  // Neither attempt may send anything, since both fail before the first section is known.
  EXPECT_TRUE(node_->received.empty());
}

}  // namespace
