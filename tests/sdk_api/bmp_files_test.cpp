// BMP picture files through Card_SaveYUVToBmpFile and Card_LoadYUVFromBmpFile, with ImageMagick
// as the outside reference: files it makes load into the 4:2:0 picture their pixels give, files
// the SDK saves are standard BMP files that it reads with the right pixels, at widths whose rows
// are whole 4-byte words and widths whose rows need padding. Files of unpadded rows, as earlier
// versions of the SDK wrote them, still load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <marvane.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_magick.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("", "")

namespace {

struct Size {
  uint32_t width, height;
};
// 130 x 3 = 390 bytes a row, padded to 392; 703 x 3 = 2109, padded to 2112; 128 x 3 = 384 is
// whole words.
constexpr Size kSizes[] = {{130, 6}, {130, 4}, {703, 575}, {128, 4}};

struct Rgb {
  int r, g, b;
};

// The suite's picture: one colour for each 2 x 2 block (an odd last row or column is a block of
// its own), so that the 4:2:0 picture of it is exact.
Rgb ColourAt(uint32_t row, uint32_t col) {
  const uint32_t k = row / 2, m = col / 2;
  return {static_cast<int>((m * 37 + k * 11) % 256), static_cast<int>((m * 5 + k * 53 + 90) % 256),
          static_cast<int>((m * 13 + k * 29 + 200) % 256)};
}

// The picture in the SDK's 4:2:0 layout (Y, then V, then U), from the BT.601 sums of the SDK's
// documented conversion: Y of every pixel, U and V of every whole 2 x 2 block. The bytes an odd
// size leaves between the V and the U plane belong to neither and stay 0xEE.
std::vector<uint8_t> ReferenceYuv(Size s) {
  const size_t luma = size_t{s.width} * s.height;
  std::vector<uint8_t> yuv(luma * 3 / 2, 0xEE);
  uint8_t* v = yuv.data() + luma;
  uint8_t* u = yuv.data() + luma * 5 / 4;
  for (uint32_t row = 0; row < s.height; ++row) {
    for (uint32_t col = 0; col < s.width; ++col) {
      const Rgb c = ColourAt(row, col);
      yuv[size_t{row} * s.width + col] = static_cast<uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b) >> 8) + 16);
    }
  }
  for (uint32_t k = 0; k < s.height / 2; ++k) {
    for (uint32_t m = 0; m < s.width / 2; ++m) {
      const Rgb c = ColourAt(2 * k, 2 * m);  // four pixels of one colour
      const size_t at = size_t{s.width / 2} * k + m;
      u[at] = static_cast<uint8_t>(((-38 * 4 * c.r - 74 * 4 * c.g + 112 * 4 * c.b) >> 10) + 128);
      v[at] = static_cast<uint8_t>(((112 * 4 * c.r - 94 * 4 * c.g - 18 * 4 * c.b) >> 10) + 128);
    }
  }
  return yuv;
}

// What the SDK's documented YUV-to-RGB conversion makes of a 4:2:0 picture in its layout
// (fixed point with 16 fraction bits, no rounding; an odd last row or column takes the chroma of
// the pair before it): top-down R, G, B rows.
std::vector<uint8_t> RgbOf(const std::vector<uint8_t>& yuv, Size s) {
  const size_t luma = size_t{s.width} * s.height;
  const uint8_t* v = yuv.data() + luma;
  const uint8_t* u = yuv.data() + luma * 5 / 4;
  const uint32_t cw = s.width / 2, ch = s.height / 2;
  const auto clamp = [](int64_t value) -> uint8_t {
    return value > 0xFFFFFF ? 255 : value > 0xFFFF ? static_cast<uint8_t>(value >> 16) : 0;
  };
  std::vector<uint8_t> rgb(luma * 3);
  for (uint32_t row = 0; row < s.height; ++row) {
    for (uint32_t col = 0; col < s.width; ++col) {
      const size_t c = size_t{cw} * std::min(row / 2, ch - 1) + std::min(col / 2, cw - 1);
      const int64_t cu = u[c] - 128, cv = v[c] - 128;
      const int y = yuv[size_t{row} * s.width + col];
      const int64_t l = int64_t{y > 16 ? y - 16 : 0} * 76310;
      uint8_t* out = &rgb[(size_t{row} * s.width + col) * 3];
      out[0] = clamp(l + cv * 104635);
      out[1] = clamp(l + cu * -25690 + cv * -53294);
      out[2] = clamp(l + cu * 132278);
    }
  }
  return rgb;
}

void Put(std::vector<uint8_t>* bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> 8 * i);
}

// A 24-bit BMP file of top-down R, G, B rows with a 54-byte head: rows padded to whole words as
// the format has them, or unpadded as earlier versions of the SDK wrote them.
std::vector<uint8_t> BmpFile(const std::vector<uint8_t>& rgb, Size s, bool padded) {
  const size_t row = padded ? (size_t{s.width} * 3 + 3) / 4 * 4 : size_t{s.width} * 3;
  std::vector<uint8_t> file(54 + row * s.height, 0);
  file[0] = 'B';
  file[1] = 'M';
  Put(&file, 2, static_cast<uint32_t>(file.size()), 4);
  Put(&file, 10, 54, 4);
  Put(&file, 14, 40, 4);
  Put(&file, 18, s.width, 4);
  Put(&file, 22, s.height, 4);
  Put(&file, 26, 1, 2);
  Put(&file, 28, 24, 2);
  Put(&file, 34, static_cast<uint32_t>(row * s.height), 4);
  for (uint32_t r = 0; r < s.height; ++r) {
    const uint8_t* in = &rgb[size_t{s.height - 1 - r} * s.width * 3];
    uint8_t* out = &file[54 + r * row];
    for (uint32_t col = 0; col < s.width; ++col) {
      out[col * 3] = in[col * 3 + 2];
      out[col * 3 + 1] = in[col * 3 + 1];
      out[col * 3 + 2] = in[col * 3];
    }
  }
  return file;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> TopDownRgb(Size s) {
  std::vector<uint8_t> rgb;
  for (uint32_t row = 0; row < s.height; ++row) {
    for (uint32_t col = 0; col < s.width; ++col) {
      const Rgb c = ColourAt(row, col);
      rgb.insert(rgb.end(),
                 {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b)});
    }
  }
  return rgb;
}

// The suite's picture as ImageMagick writes it: a 24-bit BMP with the 40-byte info head.
bool MakeWithImageMagick(Size s, const std::string& path) {
  const std::string head = "P6 " + std::to_string(s.width) + " " + std::to_string(s.height) + " 255\n";
  std::vector<uint8_t> ppm(head.begin(), head.end());
  const std::vector<uint8_t> rgb = TopDownRgb(s);
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  WriteFile("picture.ppm", ppm);
  const std::string command = "convert picture.ppm -type TrueColor 'BMP3:" + path + "' 2>&1";
  const bool made = system(command.c_str()) == 0;
  unlink("picture.ppm");
  return made;
}

// The first difference of two pictures of equal length, for the failure message.
std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + ": " + std::to_string(got[i]) + ", not " + std::to_string(want[i]);
  }
  return "";
}

class BmpFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Card_InitDSPs(), 2); }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }
};

TEST_F(BmpFiles, FilesImageMagickMakesLoadIntoTheirPicture) {
  for (const Size s : kSizes) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
    ASSERT_TRUE(MakeWithImageMagick(s, "made.bmp"));
    ASSERT_EQ(ReadFile("made.bmp").size(), 54 + (s.width * 3 + 3) / 4 * 4 * s.height) << "a standard file";
    const std::vector<uint8_t> want = ReferenceYuv(s);
    std::vector<uint8_t> yuv(want.size(), 0xEE);
    UINT width = 0, height = 0;
    ASSERT_EQ(Card_LoadYUVFromBmpFile("made.bmp", yuv.data(), static_cast<UINT>(yuv.size()), &width, &height),
              0);
    EXPECT_EQ(width, s.width);
    EXPECT_EQ(height, s.height);
    EXPECT_EQ(FirstDifference(yuv, want), "");
    unlink("made.bmp");
  }
}

TEST_F(BmpFiles, FilesOfUnpaddedRowsAsEarlierVersionsWroteThemStillLoad) {
  for (const Size s : kSizes) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
    WriteFile("earlier.bmp", BmpFile(TopDownRgb(s), s, false));
    const std::vector<uint8_t> want = ReferenceYuv(s);
    std::vector<uint8_t> yuv(want.size(), 0xEE);
    UINT width = 0, height = 0;
    ASSERT_EQ(
        Card_LoadYUVFromBmpFile("earlier.bmp", yuv.data(), static_cast<UINT>(yuv.size()), &width, &height),
        0);
    EXPECT_EQ(width, s.width);
    EXPECT_EQ(height, s.height);
    EXPECT_EQ(FirstDifference(yuv, want), "");
    unlink("earlier.bmp");
  }
}

// A saved file is the standard file of the picture's pixels byte for byte (for widths of whole
// words that is the file earlier versions wrote too), and ImageMagick reads those pixels from it.
TEST_F(BmpFiles, SavedFilesAreStandardFilesImageMagickReads) {
  for (const Size s : kSizes) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
    std::vector<uint8_t> yuv = ReferenceYuv(s);
    const std::vector<uint8_t> rgb = RgbOf(yuv, s);
    ASSERT_EQ(
        Card_SaveYUVToBmpFile("saved.bmp", yuv.data(), static_cast<int>(s.width), static_cast<int>(s.height)),
        0);
    EXPECT_EQ(FirstDifference(ReadFile("saved.bmp"), BmpFile(rgb, s, true)), "");
    unsigned width = 0, height = 0;
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeWithImageMagick("saved.bmp", &width, &height, &decoded));
    EXPECT_EQ(width, s.width);
    EXPECT_EQ(height, s.height);
    EXPECT_EQ(FirstDifference(decoded, rgb), "");
    unlink("saved.bmp");
  }
}

}  // namespace
