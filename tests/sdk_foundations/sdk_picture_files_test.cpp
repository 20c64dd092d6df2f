// BMP and JPEG snapshots read back by standard decoders (ImageMagick's convert and djpeg), the
// BMP loader with its limits, and no file left behind by the JPEG path.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "marvane/ColorConverter.h"
#include "marvane/PictureFiles.h"
#include "marvane/SdkLog.h"
#include "marvane/ShowMotor.h"

namespace {

// Builds small YUV pictures with known colours, passes them through the engine's BMP and JPEG
// calls and judges the results with outside decoders or by loading them back. Picture lays out the
// planes, Decode turns a file into top-down RGB and ExpectQuadrants samples it. The load tests
// work the other way: BmpBytes makes files of chosen dimensions and length, and LoadYUVFromBmpFile
// must accept or refuse them. The fixture opens the log in the working directory because two tests
// look for messages in it. The files use fixed names there, so these tests cannot share a
// directory with another run at the same time.
struct Rgb {
  int r, g, b;
};

// Quadrant colours: top-left red, top-right green, bottom-left blue, bottom-right white.
const Rgb kQuadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// A 4:2:0 picture in the SDK's layout (Y, V at Y + w*h, U at Y + w*h*5/4) coloured by
// colourOf(row, col), which must be uniform over each 2 x 2 block for an exact round trip.
template <typename ColourOf>
std::vector<uint8_t> Picture(int w, int h, ColourOf colourOf) {
  // One byte of Y per pixel plus a quarter each for V and U. For 64 x 48 that is 4608 bytes, with
  // Y at 0, V at 3072 and U at 3840. Both dimensions must be even for the halved indices below to
  // fit.
  std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* v = yuv.data() + w * h;
  uint8_t* u = yuv.data() + w * h * 5 / 4;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const Rgb& c = colourOf(row, col);
      uint8_t y, cu, cv;
      RgbToYuvColor(static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b), &y, &cu,
                    &cv);
      yuv[static_cast<size_t>(row) * w + col] = y;
      // The four pixels of a 2 x 2 block write the same chroma sample and the last one stays. That
      // is why the block has to be of one colour.
      u[(row / 2) * (w / 2) + col / 2] = cu;
      v[(row / 2) * (w / 2) + col / 2] = cv;
    }
  }
  return yuv;
}

std::vector<uint8_t> QuadrantPicture(int w, int h) {
  return Picture(w, h, [w, h](int row, int col) -> const Rgb& {
    // The lower half adds 2 and the right half adds 1. In a 64 x 48 picture, row 30 and column 10
    // give index 2, blue.
    return kQuadrants[(row >= h / 2) * 2 + (col >= w / 2)];
  });
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Decodes a picture file to top-down RGB with a standard tool.
std::vector<uint8_t> Decode(const std::string& command, const std::string& output, size_t bytes) {
  EXPECT_EQ(system(command.c_str()), 0) << command;
  std::vector<uint8_t> rgb = ReadFile(output);
  unlink(output.c_str());
  // djpeg puts a text header before the pixels while the raw output of convert has none. Keeping
  // the last `bytes` bytes serves both without parsing the header.
  if (rgb.size() > bytes) rgb.erase(rgb.begin(), rgb.end() - static_cast<long>(bytes));  // PPM head
  EXPECT_EQ(rgb.size(), bytes);
  return rgb;
}

// Each quadrant, away from its edges, reads back as its colour within the tolerance.
void ExpectQuadrants(const std::vector<uint8_t>& rgb, int w, int h, int tolerance) {
  // A fatal assertion, because the pixel pointers below would run past a shorter vector.
  ASSERT_EQ(rgb.size(), static_cast<size_t>(w) * h * 3);
  for (int q = 0; q < 4; ++q) {
    // The sample is the middle of the quadrant. For 64 x 48, quadrant 3 is read at row 24 + 12 =
    // 36 and column 32 + 16 = 48, well away from the edges where coding mixes colours.
    const int row = (q / 2) * (h / 2) + h / 4;
    const int col = (q % 2) * (w / 2) + w / 4;
    const uint8_t* pixel = &rgb[(static_cast<size_t>(row) * w + col) * 3];
    EXPECT_NEAR(pixel[0], kQuadrants[q].r, tolerance) << "quadrant " << q << " red";
    EXPECT_NEAR(pixel[1], kQuadrants[q].g, tolerance) << "quadrant " << q << " green";
    EXPECT_NEAR(pixel[2], kQuadrants[q].b, tolerance) << "quadrant " << q << " blue";
  }
}

std::set<std::string> DirectoryEntries() {
  std::set<std::string> names;
  // Hidden entries are listed too, so a temporary file with a leading dot would also be noticed.
  DIR* dir = opendir(".");
  while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  return names;
}

class PictureFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log opens before a test takes its first directory listing, so its files do not show up
    // as a difference later.
    SetSdkLogDirectory(".");
    OpenSdkLog();
    engine_ = new CShowMotor(1, 4);
  }
  void TearDown() override {
    // The engine goes first, while the log is still open; the log files are unlinked after the
    // close.
    delete engine_;
    CloseSdkLog();
    unlink("ketra_sdka.log");
    unlink("ketra_sdkb.log");
  }
  // Both log files: two new files may start in either.
  std::string Log() {
    std::string text;
    for (const char* name : {"ketra_sdka.log", "ketra_sdkb.log"}) {
      const std::vector<uint8_t> bytes = ReadFile(name);
      text.append(bytes.begin(), bytes.end());
    }
    return text;
  }
  CShowMotor* engine_ = nullptr;
};

TEST_F(PictureFilesTest, BmpSnapshotDecodesToTheRightColours) {
  const int w = 64, h = 48;
  const std::vector<uint8_t> yuv = QuadrantPicture(w, h);
  ASSERT_EQ(engine_->SaveYUVToBmpFile("snap.bmp", yuv.data(), w, h), 0);
  const std::vector<uint8_t> file = ReadFile("snap.bmp");
  // 54 bytes of headers plus 64 * 48 * 3 = 9216 bytes of pixels. A row of 192 bytes is already a
  // multiple of four, so no padding is added.
  ASSERT_EQ(file.size(), 54u + w * h * 3);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  // 6 levels allow for rounding in the colour conversion. The JPEG test needs 24, since its coding
  // loses detail as well.
  ExpectQuadrants(Decode("convert snap.bmp -depth 8 rgb:snap.rgb", "snap.rgb", w * h * 3), w, h, 6);
  unlink("snap.bmp");
}

TEST_F(PictureFilesTest, JpegSnapshotDecodesToTheRightColoursAndLeavesNoFile) {
  const int w = 64, h = 48;
  const std::vector<uint8_t> yuv = QuadrantPicture(w, h);
  const std::set<std::string> before = DirectoryEntries();
  std::vector<uint8_t> jpeg(64 * 1024);
  // Used in both directions: the capacity of the buffer going in, the length of the JPEG coming
  // out.
  uint32_t size = static_cast<uint32_t>(jpeg.size());
  ASSERT_EQ(engine_->GetJpegImage(jpeg.data(), yuv.data(), &size, w, h, 90), 0);
  ASSERT_GT(size, 100u);
  // 0xFF 0xD8 is the marker that starts a JPEG stream.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  // The listings must be compared before the test writes its own snap.jpg, which would otherwise
  // count as a file left behind.
  EXPECT_EQ(DirectoryEntries(), before) << "the JPEG is coded in memory";
  // Cuts off the unused rest of the 64 KiB buffer so that the file ends where the JPEG does.
  jpeg.resize(size);
  WriteFile("snap.jpg", jpeg);
  ExpectQuadrants(Decode("djpeg -pnm -outfile snap.ppm snap.jpg", "snap.ppm", w * h * 3), w, h, 24);
  unlink("snap.jpg");
}

TEST_F(PictureFilesTest, JpegThatDoesNotFitIsRefused) {
  const std::vector<uint8_t> yuv = QuadrantPicture(64, 48);
  // 200 bytes are too few for this picture at quality 90. The 0xEE filling makes any copy into the
  // buffer visible, as a JPEG would begin with 0xFF.
  std::vector<uint8_t> jpeg(200, 0xEE);
  uint32_t size = static_cast<uint32_t>(jpeg.size());
  EXPECT_EQ(engine_->GetJpegImage(jpeg.data(), yuv.data(), &size, 64, 48, 90), -1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(jpeg[0], 0xEE) << "nothing is copied";
}

TEST_F(PictureFilesTest, JpegArguments) {
  const std::vector<uint8_t> yuv = QuadrantPicture(16, 16);
  std::vector<uint8_t> jpeg(16 * 1024);
  const std::set<std::string> before = DirectoryEntries();
  // Each row spoils one argument and leaves the others valid, so a refusal can be put down to that
  // argument. 101 and -1 lie just outside the quality range.
  const struct {
    uint8_t* buffer;
    const uint8_t* picture;
    int w, h, quality;
  } refused[] = {{nullptr, yuv.data(), 16, 16, 50},      {jpeg.data(), nullptr, 16, 16, 50},
                 {jpeg.data(), yuv.data(), 0, 16, 50},   {jpeg.data(), yuv.data(), 16, 0, 50},
                 {jpeg.data(), yuv.data(), 16, 16, 101}, {jpeg.data(), yuv.data(), 16, 16, -1}};
  for (const auto& c : refused) {
    // Set again for each call, because a refused call may change it, as the JPEG that does not fit
    // shows.
    uint32_t size = static_cast<uint32_t>(jpeg.size());
    EXPECT_EQ(engine_->GetJpegImage(c.buffer, c.picture, &size, c.w, c.h, c.quality), -1);
  }
  uint32_t size = static_cast<uint32_t>(jpeg.size());
  // Tested apart from the table, whose loop passes the address of a real size each time.
  EXPECT_EQ(engine_->GetJpegImage(jpeg.data(), yuv.data(), nullptr, 16, 16, 50), -1);
  EXPECT_EQ(engine_->GetJpegImage(jpeg.data(), yuv.data(), &size, 16, 16, 0), 0) << "quality 0 is allowed";
  EXPECT_EQ(DirectoryEntries(), before);
}

// 18 bytes of pixels a row, padded to 20 in the file as the format has it.
TEST_F(PictureFilesTest, BmpOfWidthSixHasRowsPaddedTo20BytesAndLoadsBack) {
  const int w = 6, h = 4;
  // The picture is three blocks wide and two high. The first row of blocks is red, green, blue;
  // the second has indices 3, 4 and 5 modulo 4 and so is white, red, green. Neighbouring blocks
  // differ, so rows shifted by wrong padding would be noticed.
  const std::vector<uint8_t> yuv =
      Picture(w, h, [](int row, int col) -> const Rgb& { return kQuadrants[(row / 2 * 3 + col / 2) % 4]; });
  ASSERT_EQ(engine_->SaveYUVToBmpFile("six.bmp", yuv.data(), w, h), 0);
  EXPECT_EQ(ReadFile("six.bmp").size(), 54u + 4 * 20);
  // 36 bytes, exactly what a 6 x 4 picture needs, so the loader has to accept a capacity with
  // nothing to spare.
  std::vector<uint8_t> back(w * h * 3 / 2);
  int width = 0, height = 0;
  ASSERT_EQ(engine_->LoadYUVFromBmpFile("six.bmp", back.data(), static_cast<uint32_t>(back.size()), &width,
                                        &height),
            0);
  EXPECT_EQ(width, w);
  EXPECT_EQ(height, h);
  // Only the 24 luma samples are compared; 3 levels allow for rounding on the way to RGB and back.
  for (size_t i = 0; i < static_cast<size_t>(w * h); ++i) EXPECT_NEAR(back[i], yuv[i], 3) << "Y " << i;
  unlink("six.bmp");
}

TEST_F(PictureFilesTest, BmpToADirectoryThatDoesNotExistFails) {
  const std::vector<uint8_t> yuv = QuadrantPicture(8, 8);
  EXPECT_EQ(engine_->SaveYUVToBmpFile("no-such-dir/snap.bmp", yuv.data(), 8, 8), -1);
  EXPECT_NE(Log().find("Can not create BMP file!\r\n"), std::string::npos);
  EXPECT_EQ(engine_->SaveYUVToBmpFile(nullptr, yuv.data(), 8, 8), -1);
  EXPECT_EQ(engine_->SaveYUVToBmpFile("x.bmp", nullptr, 8, 8), -1);
  EXPECT_EQ(engine_->SaveYUVToBmpFile("x.bmp", yuv.data(), 0, 8), -1);
  // The arguments must be refused before the file is created, or an empty x.bmp would remain.
  EXPECT_EQ(access("x.bmp", F_OK), -1);
}

// A BMP file of the writer's layout: width x height pixels and `extra` bytes after them.
std::vector<uint8_t> BmpBytes(int32_t width, int32_t height, size_t pixelBytes, size_t extra) {
  // Pixels and trailing bytes share one grey value. These cases are about sizes, so the content
  // does not matter.
  std::vector<uint8_t> bytes(54 + pixelBytes + extra, 0x80);
  BmpFileHeader fileHeader{};
  memcpy(fileHeader.magic, "BM", 2);
  fileHeader.fileSize = static_cast<uint32_t>(bytes.size());
  fileHeader.pixelOffset = 54;
  BmpInfoHeader info{};
  info.headerSize = 40;
  info.width = width;
  info.height = height;
  info.planes = 1;
  info.bitsPerPixel = 24;
  memcpy(bytes.data(), &fileHeader, sizeof fileHeader);
  // The info header follows the 14 bytes of the file header; with its own 40 bytes the pixels
  // start at 54, as pixelOffset says.
  memcpy(bytes.data() + 14, &info, sizeof info);
  return bytes;
}

struct LoadCase {
  const char* name;
  int32_t width, height;
  long extra;  // bytes after the pixel rows (negative: fewer pixel bytes)
  uint32_t capacity;
  int result;
};

class BmpLoadLimits : public PictureFilesTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(BmpLoadLimits, Load) {
  const LoadCase& c = GetParam();
  // The top-down case has a negative height, which would become a huge number if it were converted
  // to size_t directly.
  const size_t pixels = static_cast<size_t>(std::abs(c.width)) * static_cast<size_t>(std::abs(c.height)) * 3;
  // A negative `extra` shortens the pixel data while the header keeps its dimensions: 16 x 16 with
  // -1 gives 767 of 768 bytes.
  WriteFile("in.bmp", c.extra >= 0 ? BmpBytes(c.width, c.height, pixels, static_cast<size_t>(c.extra))
                                   : BmpBytes(c.width, c.height, pixels - static_cast<size_t>(-c.extra), 0));
  // Larger than the limit because one case passes a capacity of kBmpMaxCapacity + 1, and the
  // buffer must really be as large as the capacity claims.
  std::vector<uint8_t> buffer(kBmpMaxCapacity + 16);
  // No picture has a width of -7, so the value shows whether a refused load wrote to the caller's
  // variable.
  int width = -7, height = -7;
  EXPECT_EQ(engine_->LoadYUVFromBmpFile("in.bmp", buffer.data(), c.capacity, &width, &height), c.result);
  if (c.result == 0) {
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  } else {
    EXPECT_EQ(width, -7);
  }
  unlink("in.bmp");
}

constexpr uint32_t kCapacity = kBmpMaxCapacity;
// The cases sit in pairs around the limits: 8 extra bytes pass and 9 do not, 1280 x 1024 passes
// while 1281 or 1025 does not. A 176 x 144 picture needs 176 * 144 * 3 / 2 = 38016 bytes, so a
// capacity of 38015 is refused.
INSTANTIATE_TEST_SUITE_P(Cases, BmpLoadLimits,
                         ::testing::Values(LoadCase{"Largest", 1280, 1024, 0, kCapacity, 0},
                                           LoadCase{"EightExtraBytes", 1280, 1024, 8, kCapacity, 0},
                                           LoadCase{"NineExtraBytes", 1280, 1024, 9, kCapacity, -1},
                                           LoadCase{"TooWide", 1281, 16, 0, kCapacity, -1},
                                           LoadCase{"TooHigh", 16, 1025, 0, kCapacity, -1},
                                           LoadCase{"TooNarrow", 3, 16, 0, kCapacity, -1},
                                           LoadCase{"TopDown", 16, -16, 0, kCapacity, -1},
                                           LoadCase{"ShortPixelData", 16, 16, -1, kCapacity, -1},
                                           LoadCase{"CapacityAboveTheLimit", 16, 16, 0, kCapacity + 1, -1},
                                           LoadCase{"Qcif", 176, 144, 0, 38016, 0},
                                           LoadCase{"QcifOneByteShort", 176, 144, 0, 38015, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PictureFilesTest, BmpLoadRefusesBadFiles) {
  std::vector<uint8_t> buffer(kBmpMaxCapacity);
  int width = 0, height = 0;
  EXPECT_EQ(engine_->LoadYUVFromBmpFile("missing.bmp", buffer.data(), kBmpMaxCapacity, &width, &height), -1);
  EXPECT_NE(Log().find("Can not find image file!\r\n"), std::string::npos);
  WriteFile("empty.bmp", {});
  EXPECT_EQ(engine_->LoadYUVFromBmpFile("empty.bmp", buffer.data(), kBmpMaxCapacity, &width, &height), -1);
  // 30 bytes end inside the 54 bytes of headers.
  WriteFile("head.bmp", std::vector<uint8_t>(30, 0));
  EXPECT_EQ(engine_->LoadYUVFromBmpFile("head.bmp", buffer.data(), kBmpMaxCapacity, &width, &height), -1);
  std::vector<uint8_t> huge = BmpBytes(16, 16, 16 * 16 * 3, 0);
  // Headers and pixels stay valid and only the length goes one byte over the limit, filled up with
  // zeros.
  huge.resize(kBmpMaxFileSize + 1);
  WriteFile("huge.bmp", huge);
  EXPECT_EQ(engine_->LoadYUVFromBmpFile("huge.bmp", buffer.data(), kBmpMaxCapacity, &width, &height), -1);
  unlink("empty.bmp");
  unlink("head.bmp");
  unlink("huge.bmp");
}

}  // namespace
