// Picture conversions byte for byte: the fixed-point YUV-to-RGB converter, RGB rows to 4:2:0,
// the single-colour converter, the field filter and the plane functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "marvane/ColorConverter.h"
#include "marvane/PlaneOps.h"

namespace {

struct YuvCase {
  uint8_t y, u, v;
  uint8_t r, g, b;
};

// Luma alone (grey axis): no rounding, Y below 16 acts as 16.
class YuvToRgbGrey : public ::testing::TestWithParam<YuvCase> {};

TEST_P(YuvToRgbGrey, OneUniformPicture) {
  const YuvCase c = GetParam();
  CColorConverter converter;
  ASSERT_TRUE(converter.EnsureBuffer(4, 2));
  std::vector<uint8_t> y(8, c.y), u(2, c.u), v(2, c.v);
  converter.YuvToRgb24(y.data(), u.data(), v.data(), 4, 2);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(converter.GetBuffer()[i * 3 + 0], c.r) << i;
    EXPECT_EQ(converter.GetBuffer()[i * 3 + 1], c.g) << i;
    EXPECT_EQ(converter.GetBuffer()[i * 3 + 2], c.b) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, YuvToRgbGrey,
                         ::testing::Values(YuvCase{16, 128, 128, 0, 0, 0},
                                           YuvCase{235, 128, 128, 255, 255, 255},
                                           YuvCase{100, 128, 128, 97, 97, 97}, YuvCase{0, 128, 128, 0, 0, 0},
                                           // red: V high; (65 * 76310 + 111 * 104635) >> 16 = 252
                                           YuvCase{81, 90, 239, 252, 0, 0},
                                           // blue saturates above 0xFFFFFF
                                           YuvCase{100, 240, 128, 97, 53, 255}));

TEST(ColorConverter, RowOrderAndChromaSharing) {
  // 4 x 4 with a different chroma per 2 x 2 block; the RGB rows come out bottom-up. The
  // expected bytes are BT.601 (R = 1.1644 y + 1.5966 v, G = 1.1644 y - 0.3920 u - 0.8132 v,
  // B = 1.1644 y + 2.0184 u, y = Y - 16 but not below 0, u = U - 128, v = V - 128), truncated
  // and saturated, worked out apart from the converter.
  const uint8_t y[16] = {16, 60, 100, 235, 30, 80, 120, 200, 0, 50, 150, 250, 235, 180, 90, 40};
  const uint8_t u[4] = {128, 90, 200, 60};
  const uint8_t v[4] = {128, 239, 60, 200};
  const uint8_t expected[4][12] = {
      // picture row 3 (Y 235 180 90 40; blocks U 200 V 60, U 60 V 200)
      {146, 255, 255, 82, 218, 255, 201, 54, 0, 142, 0, 0},
      // picture row 2 (Y 0 50 150 250)
      {0, 27, 145, 0, 66, 184, 255, 124, 18, 255, 240, 135},
      // picture row 1 (Y 30 80 120 200; blocks U 128 V 128, U 90 V 239)
      {16, 16, 16, 74, 74, 74, 255, 45, 44, 255, 138, 137},
      // picture row 0 (Y 16 60 100 235)
      {0, 0, 0, 51, 51, 51, 255, 22, 21, 255, 179, 178},
  };
  CColorConverter converter;
  ASSERT_TRUE(converter.EnsureBuffer(4, 4));
  converter.YuvToRgb24(y, u, v, 4, 4);
  for (int row = 0; row < 4; ++row) {
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(converter.GetBuffer()[row * 12 + i], expected[row][i])
          << "buffer row " << row << ", byte " << i;
  }
}

// Odd sizes: the planes hold (w / 2) x (h / 2) chroma samples and nothing beyond them is read
// (each plane is its own heap block, so AddressSanitizer sees any read past it). The odd last
// column and row show the chroma of the pair before them; a picture one pixel wide or high has
// no chroma and shows grey.
TEST(ColorConverter, OddSizesReadOnlyTheirPlanes) {
  const struct { uint32_t w, h; } sizes[] = {{3, 3}, {5, 2}, {2, 5}, {17, 9}, {1, 4}, {4, 1}, {1, 1}};
  for (const auto& size : sizes) {
    const uint32_t cw = size.w / 2, ch = size.h / 2;
    std::vector<uint8_t> y(size.w * size.h, 100);
    std::unique_ptr<uint8_t[]> u(new uint8_t[cw * ch]), v(new uint8_t[cw * ch]);
    for (uint32_t i = 0; i < cw * ch; ++i) {
      u[i] = static_cast<uint8_t>(60 + 7 * i);
      v[i] = static_cast<uint8_t>(200 - 5 * i);
    }
    CColorConverter converter;
    ASSERT_TRUE(converter.EnsureBuffer(size.w, size.h));
    converter.YuvToRgb24(y.data(), u.get(), v.get(), size.w, size.h);
    const uint8_t* rgb = converter.GetBuffer();
    // Rows come out bottom-up.
    const auto pixel = [&](uint32_t x, uint32_t row) { return rgb + ((size.h - 1 - row) * size.w + x) * 3; };
    for (uint32_t row = 0; row < size.h; ++row) {
      for (uint32_t x = 0; x < size.w; ++x) {
        const uint8_t* p = pixel(x, row);
        if (cw == 0 || ch == 0) {
          EXPECT_TRUE(p[0] == 97 && p[1] == 97 && p[2] == 97) << size.w << "x" << size.h << " at " << x;
          continue;
        }
        // The pixel at the top left of the block whose chroma this pixel takes.
        const uint8_t* owner = pixel(2 * std::min(x / 2, cw - 1), 2 * std::min(row / 2, ch - 1));
        EXPECT_EQ(memcmp(p, owner, 3), 0) << size.w << "x" << size.h << " at " << x << "," << row;
      }
    }
  }
}

TEST(ColorConverter, TablesAreBuiltOnce) {
  CColorConverter first;
  EXPECT_EQ(g_yuvToRgbTableMarker, kYuvTablesBuilt);
  EXPECT_EQ(g_yuvToRgbTable.luma[219], 219 * 76310);
  EXPECT_EQ(g_yuvToRgbTable.redFromV[0], -128 * 104635);
  const int32_t saved = g_yuvToRgbTable.blueFromU[255];
  g_yuvToRgbTable.blueFromU[255] = 7;
  CColorConverter second;
  EXPECT_EQ(g_yuvToRgbTable.blueFromU[255], 7) << "a second converter does not rebuild the tables";
  g_yuvToRgbTable.blueFromU[255] = saved;
}

TEST(ColorConverter, EnsureBufferKeepsOrReplaces) {
  CColorConverter converter;
  ASSERT_TRUE(converter.EnsureBuffer(2, 2));
  uint8_t* buffer = converter.GetBuffer();
  memset(buffer, 0xAB, 12);
  ASSERT_TRUE(converter.EnsureBuffer(2, 2));
  EXPECT_EQ(converter.GetBuffer(), buffer);
  EXPECT_EQ(converter.GetBuffer()[11], 0xAB);
  ASSERT_TRUE(converter.EnsureBuffer(4, 2));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(converter.GetBuffer()[i], 0) << i;
  EXPECT_EQ(converter.GetWidth(), 4u);
}

struct ColourCase {
  uint8_t r, g, b, y, u, v;
};

class RgbToYuvColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(RgbToYuvColour, OneColour) {
  const ColourCase c = GetParam();
  uint8_t y, u, v;
  RgbToYuvColor(c.r, c.g, c.b, &y, &u, &v);
  EXPECT_EQ(y, c.y);
  EXPECT_EQ(u, c.u);
  EXPECT_EQ(v, c.v);
}

INSTANTIATE_TEST_SUITE_P(Vectors, RgbToYuvColour,
                         ::testing::Values(ColourCase{255, 0, 0, 81, 90, 239},
                                           ColourCase{0, 0, 0, 16, 128, 128},
                                           ColourCase{255, 255, 255, 235, 128, 128},
                                           ColourCase{0, 0, 255, 40, 239, 110}));

TEST(Rgb24ToYuv, BottomUpBgrRowsToPlanes) {
  // 4 x 2 BMP rows, bottom row first: the bottom row red, the top row white on the left, blue
  // on the right.
  const uint8_t bgr[2][12] = {{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255},
                              {255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0}};
  uint8_t yuv[12] = {};
  CColorConverter::Rgb24ToYuv(yuv, &bgr[0][0], 4, 2, 12);
  const uint8_t expectedY[8] = {235, 235, 40, 40, 81, 81, 81, 81};
  EXPECT_EQ(memcmp(yuv, expectedY, 8), 0);
  // Left block: sums R 1020, G 510, B 510; right block: R 510, G 0, B 510. U and V worked out
  // by hand, with the arithmetic shift rounding down; the V plane comes first.
  const uint8_t expectedVu[4] = {183, 174, 109, 164};
  EXPECT_EQ(memcmp(yuv + 8, expectedVu, 4), 0);
}

// Reference of the field filter, written from its definition.
std::vector<uint8_t> FilteredReference(const std::vector<uint8_t>& in, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = in;
  for (uint32_t r = 3; r + 5 <= h; r += 2) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto at = [&](uint32_t row) { return static_cast<int>(in[row * w + x]); };
      int value = (-5 * at(r - 2) + 8 * at(r - 1) + 10 * at(r) + 8 * at(r + 1) - 5 * at(r + 2)) >> 4;
      out[r * w + x] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
  }
  return out;
}

TEST(VerticalFieldFilter, EightRowsChangeOnlyRowThree) {
  const uint32_t w = 6, h = 8;
  std::vector<uint8_t> picture(w * h * 3 / 2);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 37);
  const std::vector<uint8_t> before = picture;
  VerticalFieldFilter(picture.data(), w, h);
  for (uint32_t row = 0; row < h; ++row) {
    const bool same = memcmp(&picture[row * w], &before[row * w], w) == 0;
    if (row == 3) {
      EXPECT_FALSE(same);
    } else {
      EXPECT_TRUE(same) << "row " << row;
    }
  }
  EXPECT_EQ(memcmp(&picture[w * h], &before[w * h], w * h / 2), 0) << "chroma untouched";
}

TEST(VerticalFieldFilter, SaturatesAndMatchesTheDefinition) {
  // Wide enough for several column strips, with rows of extremes that saturate both ways.
  const uint32_t w = 605, h = 24;  // three strips, the last one ending in a partial step
  std::vector<uint8_t> picture(w * h);
  std::mt19937 random(5);
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t x = 0; x < w; ++x) {
      picture[row * w + x] = row % 4 == 1 ? (x % 2 ? 255 : 0) : static_cast<uint8_t>(random());
    }
  }
  const std::vector<uint8_t> expected = FilteredReference(picture, w, h);
  VerticalFieldFilter(picture.data(), w, h);
  EXPECT_EQ(picture, expected);
  // Uniform white stays white ((-5 + 8 + 10 + 8 - 5) * 255 >> 4 = 255) and black stays black.
  std::vector<uint8_t> white(64 * 8, 255), black(64 * 8, 0);
  VerticalFieldFilter(white.data(), 64, 8);
  VerticalFieldFilter(black.data(), 64, 8);
  EXPECT_EQ(white, std::vector<uint8_t>(64 * 8, 255));
  EXPECT_EQ(black, std::vector<uint8_t>(64 * 8, 0));
  // A bright row between dark rows overshoots and is cut at 255.
  std::vector<uint8_t> spike(4 * 8, 0);
  for (uint32_t x = 0; x < 4; ++x) {
    spike[3 * 4 + x] = 255;
    spike[2 * 4 + x] = spike[4 * 4 + x] = 200;
  }
  VerticalFieldFilter(spike.data(), 4, 8);
  EXPECT_EQ(spike[3 * 4], 255);
}

TEST(SemiPlanar, SplitsVToEvenAndUToOddBytes) {
  const uint32_t w = 4, h = 2;
  const uint8_t source[12] = {1, 2, 3, 4, 5, 6, 7, 8, /*chroma*/ 0xA0, 0xB0, 0xA1, 0xB1};
  uint8_t planar[12] = {};
  SemiPlanarToPlanar(planar, source, w, h);
  const uint8_t expected[12] = {1, 2, 3, 4, 5, 6, 7, 8, /*U*/ 0xB0, 0xB1, /*V*/ 0xA0, 0xA1};
  EXPECT_EQ(memcmp(planar, expected, 12), 0);

  uint8_t inPlace[12];
  memcpy(inPlace, source, 12);
  uint8_t temporary[4];
  SemiPlanarToPlanarInPlace(inPlace, temporary, w, h);
  EXPECT_EQ(memcmp(inPlace, expected, 12), 0);
}

// Pictures whose chroma (w/2 x h/2 pairs, split as one run) reaches the 32-, 16- and 8-pair
// steps and leaves tails of every length up to 31, against a plain split; nothing is written past
// the picture.
TEST(SemiPlanar, WidePicturesMatchAPlainSplitThroughEveryStepAndTail) {
  const struct {
    uint32_t w, h;  // pairs = w/2 * h/2
  } sizes[] = {{2, 2},   {30, 2},  {34, 2},    {66, 2},    {126, 2},  {38, 26},
               {202, 6}, {350, 6}, {704, 576}, {706, 578}, {176, 144}};
  std::mt19937 random(11);
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
    const size_t luma = size_t{size.w} * size.h, bytes = luma * 3 / 2;
    std::vector<uint8_t> source(bytes);
    for (uint8_t& b : source) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> expected(source.begin(), source.begin() + static_cast<long>(luma));
    expected.resize(bytes);
    for (size_t i = 0; i < luma / 4; ++i) {
      expected[luma + i] = source[luma + 2 * i + 1];      // U: odd bytes
      expected[luma * 5 / 4 + i] = source[luma + 2 * i];  // V: even bytes
    }
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> planar(bytes + kGuard, 0xEE);
    SemiPlanarToPlanar(planar.data(), source.data(), size.w, size.h);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), planar.begin()));
    EXPECT_EQ(std::count(planar.begin() + static_cast<long>(bytes), planar.end(), 0xEE), long{kGuard});

    std::vector<uint8_t> inPlace = source, temporary(luma / 2);
    SemiPlanarToPlanarInPlace(inPlace.data(), temporary.data(), size.w, size.h);
    EXPECT_EQ(inPlace, expected);
  }
}

TEST(CopyYuvPlanes, NoSignalLayoutRepeatsEachChromaRow) {
  const uint32_t w = 4, h = 4;
  std::vector<uint8_t> source(w * h * 3 / 2);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> destination(w * h * 2, 0xEE);
  CopyYuvPlanes(destination.data(), source.data(), w, h);
  EXPECT_EQ(memcmp(destination.data(), source.data(), 16), 0);
  // Source chroma bytes 16, 17 | 18, 19 (V) then 20, 21 | 22, 23 (U): the U rows go first, each
  // row written twice.
  const uint8_t chroma[16] = {20, 21, 20, 21, 22, 23, 22, 23, 16, 17, 16, 17, 18, 19, 18, 19};
  EXPECT_EQ(memcmp(destination.data() + 16, chroma, 16), 0);
}

}  // namespace
