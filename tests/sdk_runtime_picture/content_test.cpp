// The display engine's OSD, logo and mask content on its own: texts with the date and time
// placeholders at a fixed clock, OSD line blocks byte for byte against the built fonts, the logo
// block and the mask rules. Runs in its own directory, where the fonts are copied.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "marvane/ShowMotor.h"
#include "marvane/SlotContent.h"

namespace {

// Stores OSD lines, logos and masks in a display engine and compares what it builds with bytes
// worked out here from the same font files. A line goes in as 16-bit codes, becomes a byte text,
// and then a block of header words and bitmap rows. The fonts are written to the working directory
// once, before the first engine exists, and a font that can't be read comes back as an empty
// vector, which the setup catches by its size. Each test has its own engine, but the clock is one
// global that tests move before they build a text.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The engine takes its clock as a plain function, which can't carry state, so the time has to be a
// global. The setup resets it for each test.
time_t g_fixedTime = 0;
time_t FixedClock() { return g_fixedTime; }

// Converts through the local zone, so the engine's local time shows the same hour wherever the
// test runs. The structure counts years from 1900 and months from 0, so September 2011 is 111 and
// 8; -1 leaves daylight saving to the library.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

OsdLine Line(uint16_t x, uint16_t y, std::vector<uint16_t> codes) {
  OsdLine line{};
  line.x = x;
  line.y = y;
  // Codes that don't fit the line's array are dropped, and unused places stay 0.
  for (size_t i = 0; i < codes.size() && i < static_cast<size_t>(kOsdCodesStored); ++i)
    line.codes[i] = codes[i];
  return line;
}

std::vector<uint16_t> Ascii(const char* text) {
  std::vector<uint16_t> codes;
  // The cast keeps a char with its top bit set from being sign-extended: 0xB0 becomes 0x00B0
  // rather than 0xFFB0.
  for (const char* p = text; *p; ++p) codes.push_back(static_cast<uint8_t>(*p));
  return codes;
}

// An engine of two PAL slots with the built fonts; slot 1 is DSP channel 3.
class Content : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ascii = ReadFile(VX_FONT_DIR "/asc16");
    s_hanzi = ReadFile(VX_FONT_DIR "/hzk16");
    // The unnamed stream is destroyed at the end of the statement, so the file is complete and
    // closed before an engine can read it.
    std::ofstream("asc16", std::ios::binary)
        .write(reinterpret_cast<const char*>(s_ascii.data()), s_ascii.size());
    std::ofstream("hzk16", std::ios::binary)
        .write(reinterpret_cast<const char*>(s_hanzi.data()), s_hanzi.size());
  }
  static void TearDownTestSuite() {
    unlink("asc16");
    unlink("hzk16");
  }
  void SetUp() override {
    // The glyph helpers index straight into these vectors, so a missing or short font must stop
    // the test here.
    ASSERT_EQ(s_ascii.size(), kAsciiFontSize);
    ASSERT_EQ(s_hanzi.size(), kHanziFontSize);
    engine_.BindChannel(0, 3, 1, PreviewFormatInfo{});
    engine_.SetOsdClock(&FixedClock);
    g_fixedTime = LocalTime(2011, 9, 20, 14, 5, 9);  // a Tuesday
  }

  // Stores one line as line 0 (the other seven empty).
  void SetLine(const OsdLine& line, int slot = 1) {
    OsdLine lines[kOsdLines] = {};
    lines[0] = line;
    // A failed assertion leaves only this helper; the calling test goes on with the previous
    // lines.
    ASSERT_EQ(engine_.SetOsdLines(slot, 200, 1, 0x12345601, 1, lines), 0);
  }
  std::string Text(int slot = 1, uint32_t* isStatic = nullptr) {
    char text[kOsdMaxText + 1];
    const uint32_t n = engine_.BuildOsdText(slot, 0, text, nullptr, nullptr, isStatic);
    // Built from the returned length rather than up to a terminator, so the comparison covers
    // exactly the bytes the engine reported.
    return std::string(text, n);
  }
  // A glyph is 16 bytes, one for each row of 8 pixels, so 'A' (65) starts at byte 1040.
  static const uint8_t* AsciiGlyph(uint8_t c) { return &s_ascii[c * 16u]; }
  static const uint8_t* HanziGlyph(uint8_t hi, uint8_t lo) {
    // The font holds 94 characters for each lead byte, 32 bytes each. B0 A1 is 15 * 94 = 1410
    // characters in, at byte 45120. Both bytes must be at least 0xA1, or the unsigned subtraction
    // wraps.
    return &s_hanzi[((hi - 0xA1u) * 94u + (lo - 0xA1u)) * 32u];
  }

  static std::vector<uint8_t> s_ascii, s_hanzi;
  CShowMotor engine_{1, 2};
};
std::vector<uint8_t> Content::s_ascii, Content::s_hanzi;

// One placeholder is enough to make the whole line dynamic, even among fixed characters. The
// 12-hour cases cover both ends: hour 0 shows as AM12, hour 12 as PM12 and 23 as PM11.
TEST_F(Content, PlaceholdersShowTheClockAndMakeTheLineDynamic) {
  struct Case {
    time_t at;
    std::vector<uint16_t> codes;
    std::string text;
  };
  const time_t noon = LocalTime(2011, 9, 20, 12, 5, 0);
  const Case cases[] = {
      {g_fixedTime, {OSD_CODE_YEAR, '-', OSD_CODE_MONTH, '-', OSD_CODE_DAY}, "2011-09-20"},
      {g_fixedTime, {OSD_CODE_YEAR2}, "11"},
      {g_fixedTime, {OSD_CODE_MONTH_NAME, ' ', OSD_CODE_WEEKDAY}, "Sep Tue"},
      {g_fixedTime, {OSD_CODE_HOUR, ':', OSD_CODE_MINUTE, ':', OSD_CODE_SECOND}, "14:05:09"},
      {LocalTime(2011, 9, 20, 0, 30, 0), {OSD_CODE_HOUR12}, "AM12"},
      {noon, {OSD_CODE_HOUR12}, "PM12"},
      {LocalTime(2011, 9, 20, 23, 10, 0), {OSD_CODE_HOUR12}, "PM11"},
      {LocalTime(2011, 9, 18, 9, 0, 0), {OSD_CODE_WEEKDAY_CN}, "\xD0\xC7\xC6\xDA\xC8\xD5"},  // Sunday
      {LocalTime(2011, 9, 24, 9, 0, 0), {OSD_CODE_WEEKDAY_CN}, "\xD0\xC7\xC6\xDA\xC1\xF9"},  // Saturday
  };
  for (const Case& c : cases) {
    g_fixedTime = c.at;
    SetLine(Line(8, 8, c.codes));
    // Preset to the opposite of what is expected, so the check fails if the builder doesn't write
    // it.
    uint32_t isStatic = 1;
    EXPECT_EQ(Text(1, &isStatic), c.text);
    EXPECT_EQ(isStatic, 0u) << c.text;
  }
}

TEST_F(Content, CodesBecomeBytesAndLongTextsAreCutAtAWholePiece) {
  struct Case {
    const char* what;
    std::vector<uint16_t> codes;
    std::string text;
  };
  // 30 years would take 120 bytes. The text holds 88, which is 22 whole years.
  std::vector<uint16_t> years(30, OSD_CODE_YEAR);
  std::vector<uint16_t> longLine(45, 'x');
  // 21 years and three letters make 87 bytes: the GB2312 character does not fit, and the text
  // ends there although the letter after it would.
  std::vector<uint16_t> nearlyFull(21, OSD_CODE_YEAR);
  // After 21 * 4 + 3 = 87 bytes a two-byte character would reach 89. The 'w' behind it shows that
  // the builder stops at the first piece that doesn't fit instead of trying shorter ones.
  nearlyFull.insert(nearlyFull.end(), {'x', 'y', 'z', 0xB0A1, 'w'});
  const Case cases[] = {
      {"ASCII and GB2312", {'A', 'B', 0xB0A1}, "AB\xB0\xA1"},
      {"code with low byte 0 is its high byte", {0x4100}, "A"},
      {"other codes have no glyph", {0x0101}, "\xFF\xFF"},
      {"45 codes, 44 taken", longLine, std::string(44, 'x')},
      {"30 years, 22 fit", years,
       [] {
         std::string s;
         for (int i = 0; i < 22; ++i) s += "2011";
         return s;
       }()},
      {"a two-byte piece that does not fit ends the text", nearlyFull,
       [] {
         std::string s;
         for (int i = 0; i < 21; ++i) s += "2011";
         return s + "xyz";
       }()},
  };
  for (const Case& c : cases) {
    SetLine(Line(8, 8, c.codes));
    uint32_t isStatic = 0;
    EXPECT_EQ(Text(1, &isStatic), c.text) << c.what;
    // The first code is enough to tell the kinds apart, because the dynamic cases here start with
    // the year placeholder.
    EXPECT_EQ(isStatic, c.codes[0] == OSD_CODE_YEAR ? 0u : 1u) << c.what;
  }
}

TEST_F(Content, AStaticLineBlockIsBuiltOnceByteForByteFromTheFonts) {
  // The position is deliberately unaligned: 13 is rounded down to 8 and 21 to 20. The width is 8 +
  // 8 + 16 = 32 pixels.
  SetLine(Line(13, 21, {'A', 'B', 0xB0A1}));
  std::vector<uint8_t> block(kOsdBlockSize, 0xEE);
  uint32_t isStatic = 0;
  ASSERT_EQ(engine_.GetOsdLineBlock(1, 0, block.data(), &isStatic), 1);
  EXPECT_EQ(isStatic, 1u);
  // Header: DSP channel, line, x & ~7, y & ~1, width, height, brightness, flag words.
  const uint32_t header[12] = {3, 0, 8, 20, 32, 16, 200, 128, 1, 128, 255, (0x12u << 16) + 0x34};
  for (int w = 0; w < 12; ++w) EXPECT_EQ(BlockWord(block.data(), w), header[w]) << "word " << w;
  // 16 rows of 4 bytes: 'A', 'B', then both halves of the GB2312 glyph.
  std::vector<uint8_t> bitmap;
  // The bitmap is stored row by row across the whole line, not glyph by glyph, so each row takes
  // one byte from each letter and two from the GB2312 glyph.
  for (int row = 0; row < 16; ++row) {
    bitmap.push_back(AsciiGlyph('A')[row]);
    bitmap.push_back(AsciiGlyph('B')[row]);
    bitmap.push_back(HanziGlyph(0xB0, 0xA1)[2 * row]);
    bitmap.push_back(HanziGlyph(0xB0, 0xA1)[2 * row + 1]);
  }
  // The 12 header words take 48 bytes, and the bitmap follows directly with 16 * 4 = 64.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 48, block.begin() + 48 + 64), bitmap);
  EXPECT_EQ(block[48 + 64], 0xEE) << "nothing is written past the bitmap";

  EXPECT_EQ(engine_.GetOsdLineBlock(1, 0, block.data(), &isStatic), 0) << "a static line is sent once";
  // Storing lines again makes them due once more. A single letter is 8 pixels wide, but the
  // block's width is rounded up to 16.
  SetLine(Line(13, 21, {'A'}));
  ASSERT_EQ(engine_.GetOsdLineBlock(1, 0, block.data(), &isStatic), 1) << "and again after a change";
  EXPECT_EQ(BlockWord(block.data(), 4), 16u) << "one character is 16 pixels wide";
}

TEST_F(Content, ATimeLineGivesABlockAtEveryCallAndAnEmptyLineClears) {
  SetLine(Line(0, 0, {OSD_CODE_SECOND}));
  std::vector<uint8_t> block(kOsdBlockSize);
  uint32_t isStatic = 1;
  for (int call = 0; call < 3; ++call) {
    // Moving the clock gives each call a new second to draw, and the line must never count as
    // already sent.
    g_fixedTime += 1;
    ASSERT_EQ(engine_.GetOsdLineBlock(1, 0, block.data(), &isStatic), 1) << call;
    EXPECT_EQ(isStatic, 0u);
  }
  // Lines 1..7 were stored empty: each gives one clearing block of words 0 and 1.
  std::vector<uint8_t> clear(kOsdBlockSize, 0xEE);
  // The 0xEE filling proves that the zeros in words 2 to 5 are written by the engine. Like a
  // static line, the clearing block is due only once.
  ASSERT_EQ(engine_.GetOsdLineBlock(1, 5, clear.data(), &isStatic), 1);
  EXPECT_EQ(BlockWord(clear.data(), 0), 3u);
  EXPECT_EQ(BlockWord(clear.data(), 1), 5u);
  for (int w = 2; w <= 5; ++w) EXPECT_EQ(BlockWord(clear.data(), w), 0u) << w;
  EXPECT_EQ(engine_.GetOsdLineBlock(1, 5, clear.data(), &isStatic), 0);
}

TEST_F(Content, GlyphLookupsAndSolidBlocks) {
  uint8_t glyph[32];
  ASSERT_EQ(engine_.GetAsciiGlyph(glyph, '7'), 0);
  EXPECT_EQ(memcmp(glyph, AsciiGlyph('7'), 16), 0);
  const uint8_t weekday[2] = {0xD0, 0xC7};
  ASSERT_EQ(engine_.GetGb2312Glyph(glyph, weekday), 0);
  EXPECT_EQ(memcmp(glyph, HanziGlyph(0xD0, 0xC7), 32), 0);
  // FF FF is a valid text piece but has no entry in the font, so the lookup refuses it and the
  // drawing below has to treat it separately.
  const uint8_t noGlyph[2][2] = {{0xFF, 0xFF}, {0xA0, 0xA1}};  // past the font, before its start
  for (const auto& bytes : noGlyph) EXPECT_EQ(engine_.GetGb2312Glyph(glyph, bytes), -1);
  EXPECT_EQ(engine_.GetAsciiGlyph(nullptr, 'A'), -1);

  // FF FF draws a solid 16 x 16 block; a lone lead byte at the end stops the drawing.
  uint8_t bitmap[4 * 16] = {};
  // The literal is split because 'A' is a hexadecimal digit and would otherwise be read as part of
  // the \xFF escape before it. 32 is the width in pixels, which makes 4 bytes a row.
  EXPECT_EQ(engine_.DrawGlyphs(bitmap,
                               "\xFF\xFF"
                               "A\xB0",
                               32),
            1);
  for (int row = 0; row < 16; ++row) {
    EXPECT_EQ(bitmap[row * 4], 0xFF);
    EXPECT_EQ(bitmap[row * 4 + 1], 0xFF);
    EXPECT_EQ(bitmap[row * 4 + 2], AsciiGlyph('A')[row]);
    EXPECT_EQ(bitmap[row * 4 + 3], 0) << "the lone lead byte is not drawn";
  }
  EXPECT_EQ(engine_.DrawGlyphs(bitmap, "", 16), 0);
}

TEST_F(Content, LinesAreKeptInsideThePictureOfTheStandard) {
  ChannelConfig config{};
  engine_.GetChannelConfig(1, &config);
  // The limits below are those of a 704 x 576 picture, so the slot must really be on PAL.
  ASSERT_EQ(config.actualStandard, STANDARD_PAL);
  SetLine(Line(700, 600, Ascii("X")));
  uint32_t x = 0, y = 0;
  char text[kOsdMaxText + 1];
  engine_.BuildOsdText(1, 0, text, &x, &y, nullptr);
  // One letter is 8 x 16 pixels, so the last position that still shows it whole is 704 - 8 = 696
  // and 576 - 16 = 560.
  EXPECT_EQ(x, 696u);
  EXPECT_EQ(y, 560u);

  OsdLine lines[kOsdLines] = {};
  // The fifth argument is refused at 0 and at 9, and neither a bad slot nor a null array is
  // accepted.
  EXPECT_EQ(engine_.SetOsdLines(1, 0, 0, 0, 0, lines), -1);
  EXPECT_EQ(engine_.SetOsdLines(1, 0, 0, 0, 9, lines), -1);
  EXPECT_EQ(engine_.SetOsdLines(2, 0, 0, 0, 1, lines), -1) << "slot outside the engine";
  EXPECT_EQ(engine_.SetOsdLines(1, 0, 0, 0, 1, nullptr), -1);
}

TEST_F(Content, LogoPositionBlockAndColourKey) {
  struct Case {
    int x, y, expectX, expectY;
  };
  // Positions are limited to 0 and to the picture's size, and the result is written back to the
  // caller. The last case stays stored and supplies the 100, 50 of the block below.
  const Case cases[] = {{-20, -5, 0, 0}, {900, 700, 704, 576}, {100, 50, 100, 50}};
  std::vector<uint8_t> picture(16 * 8 * 3 / 2);
  // The picture is 192 bytes, so no value repeats and a shifted or swapped byte shows.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    int x = c.x, y = c.y, w = 16, h = 8;
    ASSERT_EQ(engine_.SetLogoImage(1, &x, &y, &w, &h, picture.data()), 0);
    EXPECT_EQ(x, c.expectX);
    EXPECT_EQ(y, c.expectY);
  }
  ASSERT_EQ(engine_.SetLogoColor(1, 0x0000FF, 3, 0x0302), 0);  // pure red
  uint8_t ky, ku, kv;
  RgbToYuvColor(255, 0, 0, &ky, &ku, &kv);
  std::vector<uint8_t> block(kLogoBlockSize, 0xEE);
  ASSERT_EQ(engine_.BuildLogoBlock(1, block.data()), 1);
  // Word 0 keeps the 0xEE filling: the engine leaves it to its caller. The key colour is packed as
  // Y, U, V from the high byte down, and the picture starts after 8 words, at byte 32.
  const uint32_t header[8] = {0xEEEEEEEE, 128, 100, 50, 16, 8, uint32_t{ky} << 16 | uint32_t{ku} << 8 | kv,
                              0xF0F0F0};
  for (int w = 0; w < 8; ++w) EXPECT_EQ(BlockWord(block.data(), w), header[w]) << "word " << w;
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 32, block.begin() + 32 + picture.size()), picture);
  EXPECT_EQ(block[32 + picture.size()], 0xEE);

  // A cleared logo still gives a block, with a width of 0, while a bad slot gives none.
  ASSERT_EQ(engine_.ClearLogo(1), 0);
  ASSERT_EQ(engine_.BuildLogoBlock(1, block.data()), 1);
  EXPECT_EQ(BlockWord(block.data(), 4), 0u);
  EXPECT_EQ(engine_.BuildLogoBlock(5, block.data()), 0) << "bad slot";
}

TEST_F(Content, MasksKeepOnlyTheRectanglesThatFit) {
  const RECT rects[] = {
      {10, 10, 100, 100},  // kept
      {100, 10, 10, 100},  // left > right
      {-1, 0, 100, 100},   // negative left
      {0, -4, 100, 100},   // negative top
      {0, 0, 703, 575},    // the whole PAL picture: kept
      {0, 0, 704, 100},    // one pixel wider than the picture
      {5, 6, 7, 8},        // kept
  };
  // Rectangles that don't fit are skipped without failing the call. The three kept ones move
  // together, so inputs 0, 4 and 6 are read back as 0, 1 and 2.
  ASSERT_EQ(engine_.SetMaskRegions(1, rects, 7), 0);
  RECT stored[kMaxMasks];
  uint32_t count = 0;
  ASSERT_EQ(engine_.GetMaskRegions(1, stored, &count), 1);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(stored[0].right, 100);
  EXPECT_EQ(stored[1].right, 703);
  EXPECT_EQ(stored[2].left, 5);
  EXPECT_EQ(engine_.SetMaskRegions(1, rects, 33), -1);
  EXPECT_EQ(engine_.SetMaskRegions(1, nullptr, 1), -1);
  // A count of 0 is valid and removes the masks; reading them back still succeeds with a count of
  // 0.
  ASSERT_EQ(engine_.SetMaskRegions(1, rects, 0), 0);
  ASSERT_EQ(engine_.GetMaskRegions(1, stored, &count), 1);
  EXPECT_EQ(count, 0u);
}

TEST_F(Content, ConvertColorTakesRedFromTheLowByte) {
  // The single-component colours would show swapped channels. The grey can't, since its three
  // parts are equal.
  for (uint32_t color : {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0x00808080u}) {
    uint8_t y, u, v, ey, eu, ev;
    ASSERT_EQ(CShowMotor::ConvertColor(color, &y, &u, &v), 0);
    RgbToYuvColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF, &ey, &eu, &ev);
    EXPECT_EQ(y, ey);
    EXPECT_EQ(u, eu);
    EXPECT_EQ(v, ev);
  }
  uint8_t y, u, v;
  // The loop compares two functions that could share a mistake, so this last check rests on a
  // known property of red instead.
  CShowMotor::ConvertColor(0x000000FF, &y, &u, &v);
  EXPECT_GT(v, 200) << "red has a high V";
}

}  // namespace
