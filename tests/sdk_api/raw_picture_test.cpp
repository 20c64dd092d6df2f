// Raw snapshot pictures to the SDK's 4:2:0 layout: sizes by length, and the plane order and
// chroma rows of each DSP picture layout.
#include <gtest/gtest.h>

#include <vector>

#include "marvane/RawPicture.h"
#include "marvane/ShowChannel.h"

namespace {

TEST(RawPicture, SizesByLength) {
  const struct {
    uint32_t length, width, height;
    bool is422;
  } known[] = {
      {152064, 352, 288, false}, {202752, 352, 288, true},  {126720, 352, 240, false},
      {168960, 352, 240, true},  {608256, 704, 576, false}, {811008, 704, 576, true},
      {506880, 704, 480, false}, {675840, 704, 480, true},
  };
  for (const auto& row : known) {
    uint32_t width = 0, height = 0;
    bool is422 = !row.is422;
    ASSERT_TRUE(RawPictureSize(row.length, &width, &height, &is422)) << row.length;
    EXPECT_EQ(width, row.width) << row.length;
    EXPECT_EQ(height, row.height) << row.length;
    EXPECT_EQ(is422, row.is422) << row.length;
  }
  for (uint32_t length : {0u, 200000u, 152063u, 4147200u}) {
    uint32_t width, height;
    bool is422;
    EXPECT_FALSE(RawPictureSize(length, &width, &height, &is422)) << length;
  }
}

// A picture whose chroma bytes tell their plane (U 0x40 + row, V 0x80 + row) and whose luma is
// its index, in each layout; the SDK's planes (Y, V, U) must come out the same.
TEST(RawPicture, EveryLayoutGivesYThenVThenU) {
  constexpr uint32_t kW = 8, kH = 4, kLuma = kW * kH;
  const struct {
    uint32_t layout;
    bool is422;
  } layouts[] = {{YUV_PLANAR_420_UV, false},
                 {YUV_PLANAR_420_VU, false},
                 {YUV_PLANAR_422_UV, true},
                 {YUV_PLANAR_422_VU, true},
                 {YUV_SEMIPLANAR_420, false}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.layout);
    const uint32_t chromaRows = l.is422 ? kH : kH / 2;
    std::vector<uint8_t> raw(kLuma + 2 * (kW / 2) * chromaRows);
    for (uint32_t i = 0; i < kLuma; ++i) raw[i] = static_cast<uint8_t>(i);
    uint8_t* chroma = raw.data() + kLuma;
    const size_t plane = (kW / 2) * chromaRows;
    for (uint32_t row = 0; row < chromaRows; ++row) {
      for (uint32_t col = 0; col < kW / 2; ++col) {
        const uint8_t u = static_cast<uint8_t>(0x40 + row), v = static_cast<uint8_t>(0x80 + row);
        const size_t at = row * (kW / 2) + col;
        if (l.layout == YUV_SEMIPLANAR_420) {
          chroma[2 * at] = v;
          chroma[2 * at + 1] = u;
        } else if (l.layout == YUV_PLANAR_420_VU || l.layout == YUV_PLANAR_422_VU) {
          chroma[at] = v;
          chroma[plane + at] = u;
        } else {
          chroma[at] = u;
          chroma[plane + at] = v;
        }
      }
    }
    std::vector<uint8_t> out(kLuma * 3 / 2, 0xEE);
    ASSERT_TRUE(ToSdkPlanar(out.data(), raw.data(), kW, kH, l.is422, l.layout));
    for (uint32_t i = 0; i < kLuma; ++i) ASSERT_EQ(out[i], i);
    for (uint32_t row = 0; row < kH / 2; ++row) {
      const uint32_t source = l.is422 ? 2 * row : row;  // 4:2:2 keeps every second chroma row
      for (uint32_t col = 0; col < kW / 2; ++col) {
        EXPECT_EQ(out[kLuma + row * (kW / 2) + col], 0x80 + source) << row << "," << col;
        EXPECT_EQ(out[kLuma * 5 / 4 + row * (kW / 2) + col], 0x40 + source) << row << "," << col;
      }
    }
  }
  std::vector<uint8_t> picture(kLuma * 2), out(kLuma * 3 / 2);
  EXPECT_FALSE(ToSdkPlanar(out.data(), picture.data(), kW, kH, true, YUV_SEMIPLANAR_420));
  EXPECT_FALSE(ToSdkPlanar(out.data(), picture.data(), kW, kH, false, 5));
}

// What a raw picture takes in the SDK's layout and when it is written: a picture of a known size
// is converted (4:2:2 to its 4:2:0 amount), one of another length is taken as it is only from a
// DSP whose layout is the SDK's, and nothing is written into a room too small.
TEST(RawPicture, SdkPictureLengthsAndRooms) {
  constexpr uint32_t kCif = 352 * 288;
  const struct {
    uint32_t length, layout, room, result;
    bool written;
  } cases[] = {
      {kCif * 3 / 2, YUV_PLANAR_420_VU, kCif * 3 / 2, kCif * 3 / 2, true},
      {kCif * 3 / 2, YUV_SEMIPLANAR_420, kCif * 3 / 2, kCif * 3 / 2, true},
      {kCif * 2, YUV_PLANAR_422_UV, kCif * 3 / 2, kCif * 3 / 2, true},
      {kCif * 3 / 2, YUV_SEMIPLANAR_420, kCif * 3 / 2 - 1, kCif * 3 / 2, false},
      {kCif * 2, YUV_SEMIPLANAR_420, kCif * 2, 0, false},  // no 4:2:2 semi-planar layout
      {kCif * 2, YUV_SEMIPLANAR_420, 1000, 0, false},  // nor when it would not fit
      {1920 * 1080 * 3 / 2, YUV_PLANAR_420_VU, 1920 * 1080 * 3 / 2, 1920 * 1080 * 3 / 2, true},
      {1920 * 1080 * 3 / 2, YUV_PLANAR_420_VU, 1000, 1920 * 1080 * 3 / 2, false},
      {1920 * 1080 * 3 / 2, YUV_SEMIPLANAR_420, 1920 * 1080 * 3 / 2, 0, false},
      {1000, YUV_PLANAR_420_UV, 1000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes of layout " << c.layout << ", room " << c.room);
    std::vector<uint8_t> raw(c.length, 0x5A), out(c.room, 0xEE);
    EXPECT_EQ(ToSdkPicture(out.data(), c.room, raw.data(), c.length, c.layout), c.result);
    EXPECT_EQ(out[0] == 0x5A, c.written);
    EXPECT_EQ(out.back() == 0xEE, !c.written);
  }
}

}  // namespace
