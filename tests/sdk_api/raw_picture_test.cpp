// Raw snapshot pictures to the SDK's 4:2:0 layout: the geometry of a picture by what the device
// reports, the channel's standard and its length; every picture size of every standard in every
// DSP layout against a plain reference; and pictures handed over as delivered where the geometry
// or the layout has no conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "marvane/PictureSizes.h"
#include "marvane/RawPicture.h"
#include "marvane/ShowChannel.h"

namespace {

constexpr uint32_t kNoStandard = 0xFF;

uint32_t Amount420(PictureSize s) { return s.width * s.height * 3 / 2; }
uint32_t Amount422(PictureSize s) { return s.width * s.height * 2; }

TEST(RawPicture, GeometryByReportStandardAndLength) {
  const struct {
    const char* what;
    uint32_t length;
    PictureSize reported;
    uint32_t standard;
    bool known;
    RawGeometry geometry;
  } cases[] = {
      {"reported 720p", Amount420({1280, 720}), {1280, 720}, kNoStandard, true, {1280, 720, false}},
      {"reported QCIF, 4:2:2", Amount422({176, 144}), {176, 144}, 1, true, {176, 144, true}},
      {"reported 2CIF, which the standard alone leaves open",
       Amount420({704, 288}),
       {704, 288},
       1,
       true,
       {704, 288, false}},
      {"reported 352 x 576 of the same length",
       Amount420({352, 576}),
       {352, 576},
       1,
       true,
       {352, 576, false}},
      {"a report that does not fit the length",
       Amount420({352, 288}),
       {704, 576},
       1,
       true,
       {352, 288, false}},
      {"PAL QCIF by the standard", Amount420({176, 144}), {0, 0}, 1, true, {176, 144, false}},
      {"NTSC QCIF by the standard", Amount422({176, 120}), {0, 0}, 2, true, {176, 120, true}},
      {"720p by the standard", Amount420({1280, 720}), {0, 0}, 3, true, {1280, 720, false}},
      {"1080i QCIF by the standard", Amount420({480, 270}), {0, 0}, 4, true, {480, 270, false}},
      {"1080i half height or half width: open", Amount420({1920, 540}), {0, 0}, 4, false, {}},
      {"800 x 600 QCIF by the standard", Amount420({200, 150}), {0, 0}, 8, true, {200, 150, false}},
      {"PAL 2CIF or 352 x 576: open", Amount420({704, 288}), {0, 0}, 1, false, {}},
      {"720p half width or half height: open", Amount422({640, 720}), {0, 0}, 3, false, {}},
      {"PAL CIF under NTSC, a size always known", Amount420({352, 288}), {0, 0}, 2, true, {352, 288, false}},
      {"NTSC D1 4:2:2 without a standard",
       Amount422({704, 480}),
       {0, 0},
       kNoStandard,
       true,
       {704, 480, true}},
      {"720p without report or standard", Amount420({1280, 720}), {0, 0}, kNoStandard, false, {}},
      {"a length of no size", 200000, {0, 0}, 1, false, {}},
      {"no bytes", 0, {0, 0}, 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawGeometry g{7, 7, false};
    ASSERT_EQ(RawPictureGeometry(c.length, c.reported, c.standard, &g), c.known);
    if (!c.known) continue;
    EXPECT_EQ(g.width, c.geometry.width);
    EXPECT_EQ(g.height, c.geometry.height);
    EXPECT_EQ(g.is422, c.geometry.is422);
  }
  // The sizes the SDK always knew are known by their length alone, as before.
  for (const PictureSize s : {PictureSize{352, 288}, {352, 240}, {704, 576}, {704, 480}}) {
    for (const bool is422 : {false, true}) {
      RawGeometry g{};
      ASSERT_TRUE(RawPictureGeometry(is422 ? Amount422(s) : Amount420(s), {0, 0}, kNoStandard, &g));
      EXPECT_EQ(g.width, s.width);
      EXPECT_EQ(g.height, s.height);
      EXPECT_EQ(g.is422, is422);
    }
  }
}

// A plain reference picture: every sample tells its plane and its place.
uint8_t LumaAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 3 + y * 7); }
uint8_t UAt(uint32_t x, uint32_t row) { return static_cast<uint8_t>(0x40 + x * 5 + row * 11); }
uint8_t VAt(uint32_t x, uint32_t row) { return static_cast<uint8_t>(0x90 + x * 13 + row * 3); }

// The picture in a DSP layout (the plane table of the display engine): Y, then the chroma of
// (width / 2) x chroma rows samples, rows = height (4:2:2) or height / 2 (4:2:0): a V plane then
// a U plane (0, 1), a U plane then a V plane (16, 17), or one plane of V, U pairs (33).
std::vector<uint8_t> InLayout(PictureSize s, uint32_t layout, bool is422) {
  const uint32_t cw = s.width / 2, rows = is422 ? s.height : s.height / 2;
  const size_t luma = size_t{s.width} * s.height, plane = size_t{cw} * rows;
  std::vector<uint8_t> raw(luma + 2 * plane);
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x) raw[size_t{y} * s.width + x] = LumaAt(x, y);
  uint8_t* chroma = raw.data() + luma;
  const bool vFirst = layout == YUV_PLANAR_422_VU || layout == YUV_PLANAR_420_VU;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t x = 0; x < cw; ++x) {
      const size_t at = size_t{row} * cw + x;
      if (layout == YUV_SEMIPLANAR_420) {
        chroma[2 * at] = VAt(x, row);
        chroma[2 * at + 1] = UAt(x, row);
      } else {
        chroma[vFirst ? at : plane + at] = VAt(x, row);
        chroma[vFirst ? plane + at : at] = UAt(x, row);
      }
    }
  }
  return raw;
}

// The same picture in the SDK's layout: Y, V, U of (width / 2) x (height / 2) samples; a 4:2:2
// picture keeps every second chroma row.
std::vector<uint8_t> SdkReference(PictureSize s, bool is422) {
  const uint32_t cw = s.width / 2, ch = s.height / 2;
  const size_t luma = size_t{s.width} * s.height;
  std::vector<uint8_t> out(luma * 3 / 2);
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x) out[size_t{y} * s.width + x] = LumaAt(x, y);
  for (uint32_t row = 0; row < ch; ++row) {
    for (uint32_t x = 0; x < cw; ++x) {
      const uint32_t source = is422 ? 2 * row : row;
      out[luma + size_t{row} * cw + x] = VAt(x, source);
      out[luma * 5 / 4 + size_t{row} * cw + x] = UAt(x, source);
    }
  }
  return out;
}

// Every picture size of every standard, in every layout code with each chroma amount it has a
// conversion for, converted through the geometry the device reports.
TEST(RawPicture, EverySizeInEveryLayoutGivesTheReference) {
  std::set<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& row : g_pictureSizeTable)
    for (const PictureSize& s : row)
      if (s.width != 0) sizes.insert({s.width, s.height});
  ASSERT_EQ(sizes.size(), 35u);
  const struct {
    uint32_t layout;
    bool is422;
  } layouts[] = {{YUV_PLANAR_422_VU, true},  {YUV_PLANAR_422_VU, false}, {YUV_PLANAR_420_VU, false},
                 {YUV_PLANAR_420_VU, true},  {YUV_PLANAR_422_UV, true},  {YUV_PLANAR_422_UV, false},
                 {YUV_PLANAR_420_UV, false}, {YUV_PLANAR_420_UV, true},  {YUV_SEMIPLANAR_420, false}};
  for (const auto& [width, height] : sizes) {
    const PictureSize s{width, height};
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", layout " +
                   std::to_string(l.layout) + (l.is422 ? ", 4:2:2" : ", 4:2:0"));
      std::vector<uint8_t> raw = InLayout(s, l.layout, l.is422);
      const uint32_t length = static_cast<uint32_t>(raw.size());
      RawGeometry g{};
      ASSERT_TRUE(RawPictureGeometry(length, s, kNoStandard, &g));
      const std::vector<uint8_t> want = SdkReference(s, l.is422);
      std::vector<uint8_t> out(want.size() + 16, 0xEE);
      ASSERT_EQ(ToSdkPicture(out.data(), static_cast<uint32_t>(out.size()), raw.data(), length, l.layout, &g),
                want.size());
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
      EXPECT_EQ(out[want.size()], 0xEE) << "nothing written after the picture";
    }
  }
}

// Where the geometry is not known, or the layout has no conversion for it, the picture is handed
// over as the DSP delivered it; nothing is written into a room too small, and the result tells
// the room needed.
TEST(RawPicture, WithoutAConversionThePictureIsHandedOverAsDelivered) {
  constexpr PictureSize kCif{352, 288};
  const RawGeometry cif420{352, 288, false}, cif422{352, 288, true};
  const struct {
    const char* what;
    uint32_t length, layout;
    const RawGeometry* geometry;
    uint32_t room, result;
    bool converted, written;
  } cases[] = {
      {"unknown geometry, U first", 1000, YUV_PLANAR_420_UV, nullptr, 1000, 1000, false, true},
      {"unknown geometry, semi-planar", 1000, YUV_SEMIPLANAR_420, nullptr, 1000, 1000, false, true},
      {"unknown geometry, room too small", 1000, YUV_PLANAR_422_VU, nullptr, 999, 1000, false, false},
      {"4:2:2 semi-planar", Amount422(kCif), YUV_SEMIPLANAR_420, &cif422, Amount422(kCif), Amount422(kCif),
       false, true},
      {"a layout code with no conversion", Amount420(kCif), 5, &cif420, Amount420(kCif), Amount420(kCif),
       false, true},
      {"converted", Amount422(kCif), YUV_PLANAR_422_UV, &cif422, Amount420(kCif), Amount420(kCif), true,
       true},
      {"converted, room too small", Amount420(kCif), YUV_SEMIPLANAR_420, &cif420, Amount420(kCif) - 1,
       Amount420(kCif), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> raw(c.length);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> out(c.room + 1, 0xEE);
    EXPECT_EQ(ToSdkPicture(out.data(), c.room, raw.data(), c.length, c.layout, c.geometry), c.result);
    EXPECT_EQ(out[c.room], 0xEE);
    if (!c.written) {
      EXPECT_EQ(out[0], 0xEE);
    } else if (!c.converted) {
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
    } else {
      EXPECT_EQ(out[0], raw[0]) << "the Y plane leads";
    }
  }
}

// The plane order and chroma rows of each layout on a picture small enough to read by eye.
TEST(RawPicture, EveryLayoutGivesYThenVThenU) {
  constexpr PictureSize kSmall{8, 4};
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
    std::vector<uint8_t> raw = InLayout(kSmall, l.layout, l.is422);
    std::vector<uint8_t> out(kSmall.width * kSmall.height * 3 / 2, 0xEE);
    ASSERT_TRUE(ToSdkPlanar(out.data(), raw.data(), kSmall.width, kSmall.height, l.is422, l.layout));
    EXPECT_EQ(out, SdkReference(kSmall, l.is422));
  }
  std::vector<uint8_t> picture(kSmall.width * kSmall.height * 2), out(kSmall.width * kSmall.height * 3 / 2);
  EXPECT_FALSE(
      ToSdkPlanar(out.data(), picture.data(), kSmall.width, kSmall.height, true, YUV_SEMIPLANAR_420));
  EXPECT_FALSE(ToSdkPlanar(out.data(), picture.data(), kSmall.width, kSmall.height, false, 5));
}

}  // namespace
