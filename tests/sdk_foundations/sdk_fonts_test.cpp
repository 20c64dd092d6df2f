// The built OSD fonts: their sizes, the glyphs the OSD needs (ASCII and the GB2312 weekday
// names), and the display engine reading "./asc16" and "./hzk16" at construction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "marvane/ShowMotor.h"

namespace {

// Checks the built font files first as raw data, by size and by which glyph cells have set bits,
// and then through a CShowMotor that has to find copies of them in the working directory. ReadFile
// returns an empty vector for a file it cannot open, so the size assertions have to come before
// any glyph is indexed. The second test depends on order: write the files, build one engine,
// delete them, build another.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool Blank(const uint8_t* glyph, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (glyph[i] != 0) return false;
  }
  return true;
}

// GB2312 rows and cells both count from 0xA1, with 94 cells to a row and 32 bytes to a glyph. Code
// 0xB0A1 is row 15, cell 0, so its glyph starts at 15 * 94 * 32 = 45120.
size_t HanziOffset(uint8_t high, uint8_t low) { return ((high - 0xA1u) * 94u + (low - 0xA1u)) * 32u; }

TEST(Fonts, SizesAndGlyphs) {
  const std::vector<uint8_t> ascii = ReadFile(VX_FONT_DIR "/asc16");
  const std::vector<uint8_t> hanzi = ReadFile(VX_FONT_DIR "/hzk16");
  ASSERT_EQ(ascii.size(), kAsciiFontSize);
  ASSERT_EQ(hanzi.size(), kHanziFontSize);
  for (int c = '!'; c <= '~'; ++c) EXPECT_FALSE(Blank(&ascii[c * 16], 16)) << static_cast<char>(c);
  EXPECT_TRUE(Blank(&ascii[' ' * 16], 16));
  EXPECT_NE(std::vector<uint8_t>(&ascii['0' * 16], &ascii['1' * 16]),
            std::vector<uint8_t>(&ascii['8' * 16], &ascii['9' * 16]));
  // 星期 and the seven day names the OSD's weekday placeholder uses.
  const uint16_t codes[] = {0xD0C7, 0xC6DA, 0xC8D5, 0xD2BB, 0xB6FE, 0xC8FD, 0xCBC4, 0xCEE5, 0xC1F9, 0xB0A1};
  for (uint16_t code : codes) {
    EXPECT_FALSE(Blank(&hanzi[HanziOffset(code >> 8, code & 0xFF)], 32)) << std::hex << code;
  }
}

TEST(Fonts, TheDisplayEngineReadsThemFromTheWorkingDirectory) {
  const std::vector<uint8_t> ascii = ReadFile(VX_FONT_DIR "/asc16");
  const std::vector<uint8_t> hanzi = ReadFile(VX_FONT_DIR "/hzk16");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the engine is built.
  std::ofstream("asc16", std::ios::binary)
      .write(reinterpret_cast<const char*>(ascii.data()), static_cast<std::streamsize>(ascii.size()));
  std::ofstream("hzk16", std::ios::binary)
      .write(reinterpret_cast<const char*>(hanzi.data()), static_cast<std::streamsize>(hanzi.size()));
  {
    CShowMotor engine(1, 1);
    EXPECT_EQ(memcmp(engine.GetAsciiFont(), ascii.data(), kAsciiFontSize), 0);
    EXPECT_EQ(memcmp(engine.GetHanziFont(), hanzi.data(), kHanziFontSize), 0);
  }
  unlink("asc16");
  unlink("hzk16");
  CShowMotor withoutFonts(1, 1);
  EXPECT_TRUE(Blank(withoutFonts.GetAsciiFont(), kAsciiFontSize))
      << "missing fonts leave the buffers unfilled";
}

}  // namespace
