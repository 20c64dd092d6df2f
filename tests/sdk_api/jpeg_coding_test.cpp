// The display engine's JPEG snapshot decoded back to its planes: every sample where the picture
// put it, brought from the SDK's limited range to full range, for pictures whose sides are and
// are not whole 16-pixel blocks; and the caller's capacity as the exact limit.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "marvane/ShowMotor.h"

namespace {

// A triangle wave: smooth, so that a JPEG of quality 100 gives every sample back within a few
// levels, and different on every row and column, so that a misplaced row or column shows.
uint8_t Wave(int phase) {
  const int t = phase % 510;
  return static_cast<uint8_t>(t < 256 ? t : 509 - t);
}

// A picture in the SDK's 4:2:0 layout (Y, V at Y + w*h, U at Y + w*h*5/4) that runs through
// every sample value, below and above the limited range too.
std::vector<uint8_t> Picture(int w, int h) {
  std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* v = yuv.data() + w * h;
  uint8_t* u = yuv.data() + w * h * 5 / 4;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) yuv[static_cast<size_t>(row) * w + col] = Wave(row * 5 + col * 3);
  for (int row = 0; row < h / 2; ++row) {
    for (int col = 0; col < w / 2; ++col) {
      u[row * (w / 2) + col] = Wave(row * 7 + col * 2 + 40);
      v[row * (w / 2) + col] = Wave(row * 3 + col * 9 + 100);
    }
  }
  return yuv;
}

int FullLuma(int y) { return std::clamp(static_cast<int>(std::lround((y - 16) * 255.0 / 219.0)), 0, 255); }
int FullChroma(int c) {
  return std::clamp(static_cast<int>(std::lround((c - 128) * 255.0 / 224.0 + 128.0)), 0, 255);
}

// The coded planes: luma of an even number of rows and columns (whole chroma samples), chroma of
// ceil(w/2) x ceil(h/2).
struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<uint8_t> planes;
  int Width(int plane) const { return tjPlaneWidth(plane, width, subsampling); }
  int Height(int plane) const { return tjPlaneHeight(plane, height, subsampling); }
  const uint8_t* Plane(int plane) const {
    const uint8_t* p = planes.data();
    for (int i = 0; i < plane; ++i) p += static_cast<size_t>(Width(i)) * Height(i);
    return p;
  }
};

Decoded Decode(const uint8_t* jpeg, size_t length) {
  Decoded d;
  tjhandle handle = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg, length, &d.width, &d.height, &d.subsampling, &colorspace) == 0) {
    d.planes.resize(tjBufSizeYUV2(d.width, 1, d.height, d.subsampling));
    if (tjDecompressToYUV2(handle, jpeg, length, d.planes.data(), d.width, 1, d.height, 0) != 0)
      d.planes.clear();
  }
  tjDestroy(handle);
  return d;
}

// Each row of width x height samples of a decoded plane (rows `pitch` apart) against the samples
// expected there: mean and largest difference. expected(row, col) is the full-range sample the
// picture puts at that place.
template <typename Expected>
void ExpectPlane(const char* name, const uint8_t* plane, int pitch, int width, int height,
                 Expected expected) {
  for (int row = 0; row < height; ++row) {
    double sum = 0;
    int worst = 0;
    for (int col = 0; col < width; ++col) {
      const int d = std::abs(plane[static_cast<size_t>(row) * pitch + col] - expected(row, col));
      sum += d;
      worst = std::max(worst, d);
    }
    ASSERT_LE(sum / width, 1.0) << name << " row " << row;
    ASSERT_LE(worst, 4) << name << " row " << row;
  }
}

struct Size {
  const char* name;
  int width, height;
};
void PrintTo(const Size& size, std::ostream* out) { *out << size.width << " x " << size.height; }

class JpegCoding : public ::testing::TestWithParam<Size> {};

TEST_P(JpegCoding, DecodesToThePictureInFullRange) {
  const int w = GetParam().width, h = GetParam().height;
  const std::vector<uint8_t> yuv = Picture(w, h);
  CShowMotor engine(1, 1);
  std::vector<uint8_t> jpeg(static_cast<size_t>(w) * h * 4 + 4096);
  uint32_t size = static_cast<uint32_t>(jpeg.size());
  ASSERT_EQ(engine.GetJpegImage(jpeg.data(), yuv.data(), &size, w, h, 100), 0);
  const Decoded d = Decode(jpeg.data(), size);
  ASSERT_FALSE(d.planes.empty()) << "not a JPEG libjpeg-turbo reads";
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  ASSERT_EQ(d.subsampling, TJSAMP_420);

  ExpectPlane("Y", d.Plane(0), d.Width(0), w, h,
              [&](int row, int col) { return FullLuma(yuv[row * w + col]); });
  // The coded chroma planes cover ceil(w/2) x ceil(h/2); past the picture's w/2 x h/2 samples
  // they repeat its last column and row, and a picture without chroma is neutral.
  const int sw = w / 2, sh = h / 2;
  for (int c = 1; c <= 2; ++c) {
    ASSERT_EQ(d.Width(c), (w + 1) / 2);
    ASSERT_EQ(d.Height(c), (h + 1) / 2);
    const uint8_t* source = yuv.data() + static_cast<size_t>(w) * h * (c == 1 ? 5 : 4) / 4;  // V, then U
    ExpectPlane(c == 1 ? "Cb" : "Cr", d.Plane(c), d.Width(c), d.Width(c), d.Height(c), [&](int row, int col) {
      if (sw == 0 || sh == 0) return 128;
      return FullChroma(source[std::min(row, sh - 1) * sw + std::min(col, sw - 1)]);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, JpegCoding,
    ::testing::Values(Size{"Cif", 352, 288}, Size{"D1", 704, 576}, Size{"PartBlocks", 50, 40},
                      Size{"Odd", 37, 23}, Size{"OneBlockAndOneRow", 16, 17}, Size{"TwoByTwo", 2, 2},
                      Size{"OneWide", 1, 9}, Size{"OneHigh", 9, 1}, Size{"OnePixel", 1, 1}),
    [](const ::testing::TestParamInfo<Size>& info) { return std::string(info.param.name); });

// The capacity is the exact limit however large an earlier snapshot was: a JPEG of exactly the
// capacity is written whole, one byte less is refused with the caller's buffer untouched.
TEST(JpegCapacity, IsTheExactLimitAfterALargerPicture) {
  CShowMotor engine(1, 1);
  const std::vector<uint8_t> large = Picture(704, 576), small = Picture(64, 48);
  std::vector<uint8_t> jpeg(4 << 20);
  uint32_t size = static_cast<uint32_t>(jpeg.size());
  ASSERT_EQ(engine.GetJpegImage(jpeg.data(), large.data(), &size, 704, 576, 100), 0);
  ASSERT_GT(size, 64u * 48u) << "larger than the small picture's JPEG";

  size = static_cast<uint32_t>(jpeg.size());
  ASSERT_EQ(engine.GetJpegImage(jpeg.data(), small.data(), &size, 64, 48, 90), 0);
  const std::vector<uint8_t> expected(jpeg.begin(), jpeg.begin() + size);
  const uint32_t length = size;

  std::vector<uint8_t> exact(length + 16, 0xEE);
  size = length;
  ASSERT_EQ(engine.GetJpegImage(exact.data(), small.data(), &size, 64, 48, 90), 0);
  EXPECT_EQ(size, length);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exact.begin()));
  for (size_t i = length; i < exact.size(); ++i)
    ASSERT_EQ(exact[i], 0xEE) << "written past the JPEG at " << i;

  std::vector<uint8_t> shorter(length, 0xEE);
  size = length - 1;
  EXPECT_EQ(engine.GetJpegImage(shorter.data(), small.data(), &size, 64, 48, 90), -1);
  EXPECT_EQ(size, 0u);
  for (size_t i = 0; i < shorter.size(); ++i) ASSERT_EQ(shorter[i], 0xEE) << "written at " << i;
}

}  // namespace
