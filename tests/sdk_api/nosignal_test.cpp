// Inputs without video against the simulated boards: a DM642 input that loses its signal through
// a firmware fault and a Hi3520 input that the board configuration marks without one. Their raw
// pictures and their encoded stream (decoded with libavcodec) show the no-signal picture the SDK
// sent ("NoSignal.bmp" as the SDK loads it, centred in a 704 x 480 frame, scaled to the picture),
// the inputs beside them the pattern; once the fault is cleared the pattern comes back. Their
// JPEG snapshots and the BMP files of their raw pictures (decoded with ImageMagick, the JPEG also
// with libjpeg) show the picture's colours, whichever family codes the JPEG. An NTSC input keeps
// its standard's picture size and rate without video. Under PAL and NTSC, set and set back, the
// raw, JPEG and image-stream pictures and the streams of every picture size the boards offer
// come at that size, showing the channel's mark (or pattern) or the no-signal picture. Without a
// picture from the SDK the DSP shows its own.
#include <gtest/gtest.h>

#include <marvane.h>
#include <semaphore.h>
#include <turbojpeg.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "clipgen.h"
#include "h264_check.h"
#include "image_magick.h"
#include "ketrasim_firmware.h"
#include "picture_mark.h"
#include "runtime_fixture.h"
#include "vexlo/MediaFormats.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:2:4;hi3520:0x70:1:8:0", "")

namespace {

constexpr uint32_t kFrameWidth = 704, kFrameHeight = 480;
constexpr HANDLE kFaulted = 1;     // node 0, DSP channel 1
constexpr HANDLE kConfigured = 8;  // the Hi3520's first input
constexpr HANDLE kBesides[] = {0, 9};
constexpr uint32_t kVideo = STREAMDATA_I | STREAMDATA_P;

// The suite's no-signal picture: four quadrants of pure colours.
constexpr uint32_t kPictureWidth = 128, kPictureHeight = 96;
struct Rgb {
  int r, g, b;
};
constexpr Rgb kQuadrants[2][2] = {{{255, 0, 0}, {0, 255, 0}},     // red, green on top
                                  {{0, 0, 255}, {255, 255, 0}}};  // blue, yellow below

void Put(std::vector<uint8_t>* bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> 8 * i);
}

// A 24-bit BMP file: 54 bytes of headers, rows bottom-up, pixels B, G, R (128 x 3 bytes a row,
// so no padding).
void WriteQuadrantPicture(const char* path) {
  const size_t pixels = size_t{kPictureWidth} * kPictureHeight * 3;
  std::vector<uint8_t> file(54 + pixels);
  file[0] = 'B';
  file[1] = 'M';
  Put(&file, 2, static_cast<uint32_t>(file.size()), 4);
  Put(&file, 10, 54, 4);
  Put(&file, 14, 40, 4);
  Put(&file, 18, kPictureWidth, 4);
  Put(&file, 22, kPictureHeight, 4);
  Put(&file, 26, 1, 2);
  Put(&file, 28, 24, 2);
  Put(&file, 34, static_cast<uint32_t>(pixels), 4);
  for (uint32_t row = 0; row < kPictureHeight; ++row) {
    const uint32_t y = kPictureHeight - 1 - row;  // the picture row this file row holds
    for (uint32_t x = 0; x < kPictureWidth; ++x) {
      const Rgb& c = kQuadrants[y / (kPictureHeight / 2)][x / (kPictureWidth / 2)];
      uint8_t* p = &file[54 + (size_t{row} * kPictureWidth + x) * 3];
      p[0] = static_cast<uint8_t>(c.b);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.r);
    }
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// A picture as top-down R, G, B bytes.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The mean colour of the 9 x 9 pixels around (x, y).
  Rgb Around(int x, int y) const {
    int sum[3] = {0, 0, 0};
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx)
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y + dy) * width + size_t(x + dx)) * 3 + c];
    return {sum[0] / 81, sum[1] / 81, sum[2] / 81};
  }
};

// A picture file as ImageMagick decodes it; an empty picture when it does not.
RgbPicture Decoded(const std::string& path) {
  RgbPicture picture;
  unsigned width = 0, height = 0;
  if (DecodeWithImageMagick(path, &width, &height, &picture.rgb)) {
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
  }
  return picture;
}

// A JPEG as libjpeg decodes it; an empty picture when it does not.
RgbPicture DecodedJpeg(const std::vector<uint8_t>& jpeg) {
  RgbPicture picture;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (decoder != nullptr && tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height,
                                                &subsampling, &colorspace) == 0) {
    picture.rgb.resize(size_t(width) * height * 3);
    const uint8_t* bytes = jpeg.data();
    if (tjDecompress2(decoder, bytes, jpeg.size(), picture.rgb.data(), width, 0, height, TJPF_RGB, 0) == 0) {
      picture.width = width;
      picture.height = height;
    } else {
      picture.rgb.clear();
    }
  }
  if (decoder != nullptr) tjDestroy(decoder);
  return picture;
}

// A JPEG's luma as libjpeg decodes it, without a colour conversion; empty when it does not.
std::vector<uint8_t> JpegLuma(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> luma;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (decoder != nullptr && tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height,
                                                &subsampling, &colorspace) == 0) {
    luma.resize(size_t(width) * height);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), luma.data(), width, 0, height, TJPF_GRAY, 0) != 0)
      luma.clear();
  }
  if (decoder != nullptr) tjDestroy(decoder);
  return luma;
}

// Each channel within `within` of the colour. 24 is what the limited range and the coders leave
// of it in any decoder's hands; a JPEG, full range as JFIF has it, keeps it within 10.
bool Near(const Rgb& got, const Rgb& want, int within) {
  return std::abs(got.r - want.r) <= within && std::abs(got.g - want.g) <= within &&
         std::abs(got.b - want.b) <= within;
}

void ExpectColourAround(const RgbPicture& picture, int x, int y, const Rgb& want, int within,
                        const char* what) {
  const Rgb got = picture.Around(x, y);
  EXPECT_TRUE(Near(got, want, within))
      << what << " at (" << x << ", " << y << "): " << got.r << ", " << got.g << ", " << got.b
      << " instead of " << want.r << ", " << want.g << ", " << want.b << " (within " << within << ")";
}

// The colour at the centre of each quadrant: (left + x) * xScale and (top + y) * yScale map the
// no-signal picture's coordinates into `picture`.
void ExpectQuadrants(const RgbPicture& picture, double left, double top, double xScale, double yScale,
                     int within = 24) {
  ASSERT_GT(picture.width, 0) << "a picture";
  for (int qy = 0; qy < 2; ++qy) {
    for (int qx = 0; qx < 2; ++qx) {
      const int x = static_cast<int>((left + kPictureWidth / 4.0 * (2 * qx + 1)) * xScale);
      const int y = static_cast<int>((top + kPictureHeight / 4.0 * (2 * qy + 1)) * yScale);
      const std::string what = "quadrant (" + std::to_string(qx) + ", " + std::to_string(qy) + ")";
      ExpectColourAround(picture, x, y, kQuadrants[qy][qx], within, what.c_str());
    }
  }
}

// The quadrants in a 704 x 576 picture of a channel: the no-signal picture centred in the
// 704 x 480 frame, scaled to the picture; black around it.
void ExpectQuadrantsInChannelPicture(const RgbPicture& picture, int within = 24) {
  ASSERT_EQ(picture.width, 704);
  ASSERT_EQ(picture.height, 576);
  ExpectQuadrants(picture, (kFrameWidth - kPictureWidth) / 2.0, (kFrameHeight - kPictureHeight) / 2.0, 1.0,
                  576.0 / kFrameHeight, within);
  for (const auto& [x, y] : {std::pair{40, 40}, std::pair{660, 530}})
    ExpectColourAround(picture, x, y, {0, 0, 0}, within, "the black around the picture");
}

void SetNoSignal(uint32_t mask) {
  ketrasim::FirmwareKnobs knobs;
  knobs.noSignalMask = mask;
  ketrasim::FirmwareOfNode(0)->SetKnobs(knobs);
}

// The luma a DSP shows at width x height for an input without video: the no-signal picture as
// the SDK loaded it, centred on black in the 704 x 480 frame, scaled to the size.
std::vector<uint8_t> NoSignalLuma(uint32_t width, uint32_t height) {
  std::vector<uint8_t> yuv(1 << 16);
  UINT w = 0, h = 0;
  if (Card_LoadYUVFromBmpFile("NoSignal.bmp", yuv.data(), static_cast<UINT>(yuv.size()), &w, &h) != 0) return {};
  std::vector<uint8_t> frame(size_t{kFrameWidth} * kFrameHeight, 16);
  const uint32_t left = (kFrameWidth - w) / 2, top = (kFrameHeight - h) / 2;
  for (uint32_t row = 0; row < h; ++row)
    std::memcpy(&frame[size_t{top + row} * kFrameWidth + left], &yuv[size_t{row} * w], w);
  std::vector<uint8_t> scaled(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      scaled[size_t{y} * width + x] =
          frame[size_t{y} * kFrameHeight / height * kFrameWidth + size_t{x} * kFrameWidth / width];
  return scaled;
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

// The luma of the channel's raw picture (704 x 576 at PAL, whatever the chroma layout).
std::vector<uint8_t> RawLuma(HANDLE ch) {
  std::vector<uint8_t> buffer(704 * 576 * 3 / 2);
  UINT size = 0;
  const int fetched = rt::FetchPicture([&] {
    size = static_cast<UINT>(buffer.size());
    return Card_GetOriginalImage(ch, buffer.data(), &size);
  });
  if (fetched != 0 || size != buffer.size()) return {};
  buffer.resize(704 * 576);
  return buffer;
}

bool ShowsPattern(const std::vector<uint8_t>& luma, uint32_t width, uint32_t height) {
  return luma.size() == size_t{width} * height && vx_clip_read_counter(luma.data(), width, width, height) >= 0;
}

// The video frames of a channel's deliveries.
std::vector<rt::Frame> VideoOf(HANDLE ch) {
  std::vector<rt::Frame> video;
  for (rt::Frame& frame : rt::FrameSink::Instance().Frames(ch))
    if (frame.type & kVideo) video.push_back(std::move(frame));
  return video;
}

// One picture per video frame (no B frames), decoded in order.
std::vector<rt::LumaPicture> Decoded(const std::vector<rt::Frame>& video) {
  rt::CounterDecoder decoder;
  std::vector<rt::LumaPicture> pictures;
  for (const rt::Frame& frame : video) {
    std::vector<rt::LumaPicture> these;
    EXPECT_TRUE(decoder.Decode(rt::AccessUnitOf(frame), &these)) << "frame " << pictures.size();
    EXPECT_EQ(these.size(), 1u) << "frame " << pictures.size();
    these.resize(1);
    pictures.push_back(std::move(these[0]));
  }
  return pictures;
}

bool WaitForVideo(HANDLE ch, size_t frames) {
  return rt::FrameSink::Instance().WaitFor(
      ch,
      [&](const std::vector<rt::Frame>& all) {
        size_t video = 0;
        for (const rt::Frame& f : all) video += (f.type & kVideo) != 0;
        return video >= frames;
      },
      20000);
}

// Stops the channels' captures and waits until the frames still on their way from the ring
// have come: no new one for 300 ms.
void StopCaptures(const std::vector<HANDLE>& channels) {
  for (HANDLE ch : channels) EXPECT_EQ(Card_StopVideoCapture(ch), 0) << ch;
  auto total = [&] {
    size_t n = 0;
    for (HANDLE ch : channels) n += rt::FrameSink::Instance().Count(ch, ~0u);
    return n;
  };
  for (size_t before = SIZE_MAX; before != total();) {
    before = total();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

class NoSignal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WriteQuadrantPicture("NoSignal.bmp");  // in place of the fixture's grey one
    ASSERT_EQ(Card_InitDSPs(), 2);
    for (UINT ch = 0; ch < 16; ++ch) ASSERT_EQ(Card_ChannelOpen(ch), static_cast<HANDLE>(ch));
    ASSERT_EQ(Card_RegisterStreamDirectReadCallback(&rt::FrameSink::Callback, nullptr), 0);
  }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }
  void TearDown() override { SetNoSignal(0); }
};

TEST_F(NoSignal, RawPicturesShowTheNoSignalPictureUntilTheSignalReturns) {
  const std::vector<uint8_t> expected = NoSignalLuma(704, 576);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(ShowsPattern(RawLuma(kFaulted), 704, 576)) << "the input has its signal yet";
  SetNoSignal(1u << kFaulted);
  for (HANDLE ch : {kFaulted, kConfigured}) EXPECT_LT(MeanDifference(RawLuma(ch), expected), 2.0) << ch;
  for (HANDLE ch : kBesides) EXPECT_TRUE(ShowsPattern(RawLuma(ch), 704, 576)) << ch;
  SetNoSignal(0);
  const std::vector<uint8_t> back = RawLuma(kFaulted);
  EXPECT_TRUE(ShowsPattern(back, 704, 576));
  EXPECT_GT(MeanDifference(back, expected), 20.0);
}

// The stream of an input without video decodes to the no-signal picture; when the signal comes
// back the stream goes on, from a key frame, with the pattern.
TEST_F(NoSignal, TheEncodedStreamShowsTheNoSignalPictureUntilTheSignalReturns) {
  const std::vector<uint8_t> expected = NoSignalLuma(352, 288);  // the encoder's CIF
  ASSERT_FALSE(expected.empty());
  SetNoSignal(1u << kFaulted);
  for (HANDLE ch : {kFaulted, kConfigured, kBesides[0], kBesides[1]}) ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  for (HANDLE ch : {kFaulted, kConfigured, kBesides[0], kBesides[1]}) ASSERT_TRUE(WaitForVideo(ch, 10)) << ch;
  for (HANDLE ch : {kFaulted, kConfigured}) {
    const std::vector<rt::LumaPicture> pictures = Decoded(VideoOf(ch));
    ASSERT_GE(pictures.size(), 8u) << ch;
    for (const rt::LumaPicture& p : pictures) {
      ASSERT_EQ(p.width, 352u);
      ASSERT_EQ(p.height, 288u);
      EXPECT_LT(MeanDifference(p.y, expected), 6.0) << ch;
    }
  }
  for (HANDLE ch : kBesides)
    for (const rt::LumaPicture& p : Decoded(VideoOf(ch))) EXPECT_TRUE(ShowsPattern(p.y, p.width, p.height)) << ch;

  SetNoSignal(0);
  const size_t before = rt::FrameSink::Instance().Count(kFaulted, kVideo);
  ASSERT_TRUE(WaitForVideo(kFaulted, before + 10));
  const std::vector<rt::Frame> video = VideoOf(kFaulted);
  const std::vector<rt::LumaPicture> pictures = Decoded(video);
  // Frames written before the switch may still have been in flight: past them the pictures
  // show the pattern to the end, and the first of those came as a key frame.
  size_t first = pictures.size();
  while (first > before && ShowsPattern(pictures[first - 1].y, 352, 288)) --first;
  EXPECT_LE(first + 5, pictures.size()) << "the pattern is back";
  for (size_t i = before; i < first; ++i) EXPECT_LT(MeanDifference(pictures[i].y, expected), 6.0) << i;
  if (first < video.size()) {
    EXPECT_EQ(video[first].type, static_cast<uint32_t>(STREAMDATA_I)) << first;
  }
  for (HANDLE ch : {kFaulted, kConfigured, kBesides[0], kBesides[1]}) Card_StopVideoCapture(ch);
}

// The no-signal picture's colours in a JPEG snapshot and in the BMP file of a raw picture, on
// either chip family, and in a BMP file loaded and saved again.
TEST_F(NoSignal, SnapshotsAndBmpFilesShowThePicturesColours) {
  SetNoSignal(1u << kFaulted);
  for (HANDLE ch : {kFaulted, kConfigured}) {
    SCOPED_TRACE(ch);
    std::vector<uint8_t> buffer(1 << 21);
    UINT size = 0;
    ASSERT_EQ(rt::FetchPicture([&] {
                size = static_cast<UINT>(buffer.size());
                return Card_GetJpegImage(ch, buffer.data(), &size, 90);
              }),
              0);
    {
      SCOPED_TRACE("JPEG");
      std::ofstream("snapshot.jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(size));
      ExpectQuadrantsInChannelPicture(Decoded("snapshot.jpg"));
    }
    {
      SCOPED_TRACE("JPEG as libjpeg decodes it");
      ExpectQuadrantsInChannelPicture(DecodedJpeg({buffer.begin(), buffer.begin() + size}), 10);
    }
    ASSERT_EQ(rt::FetchPicture([&] {
                size = static_cast<UINT>(buffer.size());
                return Card_GetOriginalImage(ch, buffer.data(), &size);
              }),
              0);
    EXPECT_EQ(size, 704u * 576 * 3 / 2);
    ASSERT_EQ(Card_SaveYUVToBmpFile("snapshot.bmp", buffer.data(), 704, 576), 0);
    SCOPED_TRACE("BMP of the raw picture");
    ExpectQuadrantsInChannelPicture(Decoded("snapshot.bmp"));
  }
  std::vector<uint8_t> yuv(kPictureWidth * kPictureHeight * 3 / 2);
  UINT width = 0, height = 0;
  ASSERT_EQ(
      Card_LoadYUVFromBmpFile("NoSignal.bmp", yuv.data(), static_cast<UINT>(yuv.size()), &width, &height), 0);
  ASSERT_EQ(Card_SaveYUVToBmpFile("again.bmp", yuv.data(), static_cast<int>(width), static_cast<int>(height)),
            0);
  SCOPED_TRACE("loaded and saved again");
  ExpectQuadrants(Decoded("again.bmp"), 0, 0, 1, 1);
  std::remove("snapshot.jpg");
  std::remove("snapshot.bmp");
  std::remove("again.bmp");
}

// The size of every picture of a video file as ffprobe reads it, "width x height" each.
std::vector<std::string> PictureSizes(const std::string& path) {
  // The suite's preload and sanitizer settings are not ffprobe's.
  const std::string command = "env -u LD_PRELOAD -u ASAN_OPTIONS ffprobe -v error -select_streams v:0 "
                              "-show_entries frame=width,height -of default=nw=1 '" + path + "' 2>&1";
  std::vector<std::string> sizes;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return sizes;
  // "width=N" and "height=N" per picture; the lines of the frames' side data (the marks' SEI
  // units) in between are not the pictures'.
  char line[256];
  while (fgets(line, sizeof line, pipe)) {
    const std::string text(line, std::strcspn(line, "\n"));
    if (text.rfind("width=", 0) == 0) sizes.push_back(text.substr(6));
    if (text.rfind("height=", 0) == 0 && !sizes.empty()) sizes.back() += " x " + text.substr(7);
  }
  pclose(pipe);
  return sizes;
}

// An NTSC input keeps its standard while its signal is away: its stream, recorded through the
// loss of the signal and its return, plays at 352 x 240 throughout (ffprobe's reading of every
// picture of the file) at 30 pictures a second, and its raw and JPEG pictures without video are
// 704 x 480 on either family.
TEST_F(NoSignal, AnNtscInputKeepsItsStandardsSizeAndRateWithoutVideo) {
  for (HANDLE ch : {kFaulted, kConfigured}) ASSERT_EQ(Card_SetVideoStandard(ch, STANDARD_NTSC), 0);
  SetNoSignal(1u << kFaulted);
  for (HANDLE ch : {kFaulted, kConfigured}) {
    SCOPED_TRACE(ch);
    std::vector<uint8_t> buffer(1 << 21);
    UINT size = 0;
    ASSERT_EQ(rt::FetchPicture([&] {
                size = static_cast<UINT>(buffer.size());
                return Card_GetOriginalImage(ch, buffer.data(), &size);
              }),
              0);
    EXPECT_EQ(size, 704u * 480 * 3 / 2) << "a raw 704 x 480 picture";
    ASSERT_EQ(rt::FetchPicture([&] {
                size = static_cast<UINT>(buffer.size());
                return Card_GetJpegImage(ch, buffer.data(), &size, 90);
              }),
              0);
    const RgbPicture jpeg = DecodedJpeg({buffer.begin(), buffer.begin() + size});
    EXPECT_EQ(jpeg.width, 704);
    EXPECT_EQ(jpeg.height, 480);
  }

  // With video, a stretch without, and with video again.
  SetNoSignal(0);
  rt::FrameSink::Instance().Clear();
  ASSERT_EQ(Card_StartVideoCapture(kFaulted), 0);
  ASSERT_TRUE(WaitForVideo(kFaulted, 15));
  SetNoSignal(1u << kFaulted);
  const size_t lost = rt::FrameSink::Instance().Count(kFaulted, kVideo);
  ASSERT_TRUE(WaitForVideo(kFaulted, lost + 20));
  SetNoSignal(0);
  const size_t back = rt::FrameSink::Instance().Count(kFaulted, kVideo);
  ASSERT_TRUE(WaitForVideo(kFaulted, back + 15));
  ASSERT_EQ(Card_StopVideoCapture(kFaulted), 0);
  for (HANDLE ch : {kFaulted, kConfigured}) ASSERT_EQ(Card_SetVideoStandard(ch, STANDARD_PAL), 0);

  const std::vector<rt::Frame> video = VideoOf(kFaulted);
  const std::vector<rt::LumaPicture> pictures = Decoded(video);
  const std::vector<uint8_t> noSignal = NoSignalLuma(352, 240);
  size_t without = 0;
  for (const rt::LumaPicture& p : pictures)
    without += p.y.size() == noSignal.size() && MeanDifference(p.y, noSignal) < 6.0;
  EXPECT_GE(without, 10u) << "the recording holds the stretch without video";
  for (const rt::Frame& f : video) {
    NEW_FRAME_HEAD head{};
    if (f.type != STREAMDATA_I || f.data.size() < sizeof head) continue;
    std::memcpy(&head, f.data.data(), sizeof head);
    EXPECT_EQ(head.byFrameRate, 30) << "the rate of a key frame";
  }
  const std::string file = "ntsc.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const rt::Frame& f : video) {
      const std::vector<uint8_t> unit = rt::AccessUnitOf(f);
      out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
    }
  }
  const std::vector<std::string> sizes = PictureSizes(file);
  EXPECT_EQ(sizes.size(), video.size()) << "a picture per frame";
  size_t ntsc = 0;
  std::string other;
  for (const std::string& size : sizes) {
    ntsc += size == "352 x 240";
    if (size != "352 x 240" && other.empty()) other = size;
  }
  EXPECT_EQ(ntsc, sizes.size()) << "pictures of 352 x 240; the first other: " << other;
  std::remove(file.c_str());
}

// The image stream's last picture of each channel: a copy of the buffer the callback names,
// taken in the callback, before the SDK writes the next one into it.
struct ImageStreams {
  std::mutex lock;
  std::map<UINT, std::vector<uint8_t>> buffers;  // filled before the streams start
  std::map<UINT, std::vector<uint8_t>> last;
  std::map<UINT, UINT> lengths;
  std::map<UINT, int> count;
};
ImageStreams g_images;
int OnImage(UINT channel, UINT length, void*) {
  std::lock_guard<std::mutex> l(g_images.lock);
  const auto buffer = g_images.buffers.find(channel);
  if (buffer == g_images.buffers.end()) return 0;
  g_images.last[channel] = buffer->second;
  g_images.lengths[channel] = length;
  ++g_images.count[channel];
  return 0;
}

// Each channel's DSP (node) and DSP channel, as the picture mark names them.
constexpr ketrasim::PictureMark kMarkOf[] = {{0, 0}, {0, 1}, {}, {}, {}, {}, {}, {}, {2, 0}, {2, 1}};

// What a channel's luma plane of width x height shows: its own mark, another's, the no-signal
// picture or nothing of these.
std::string Shows(HANDLE ch, const uint8_t* luma, uint32_t width, uint32_t height) {
  ketrasim::PictureMark mark{};
  if (ketrasim::ReadPictureMark(luma, width, width, height, &mark))
    return mark == kMarkOf[ch] ? "its mark" : "the mark of node " + std::to_string(mark.node) + " channel " +
                                                  std::to_string(mark.channel);
  const std::vector<uint8_t> noSignal = NoSignalLuma(width, height);
  const double off = MeanDifference(std::vector<uint8_t>(luma, luma + noSignal.size()), noSignal);
  if (off < 2.0) return "the no-signal picture";
  return "neither (" + std::to_string(off) + " from the no-signal picture)";
}

// Under each standard, set and set back again, every picture a channel makes is of the
// standard's size and shows the channel's mark, or, without video, the no-signal picture
// scaled to the size: its raw picture and JPEG snapshot (decoded with libjpeg, the no-signal
// picture's colours and the mark's black and white within 10 at full range) at the full picture, its buffer previews at QCIF,
// CIF and the full picture, its image stream at every size its DSP offers (up to CIF on the
// DM642, up to D1 on the Hi3520). The no-signal pictures
// of PAL set back are byte for byte those before NTSC was set.
TEST_F(NoSignal, EveryPictureSizeOfEitherStandardShowsTheMarkOrTheNoSignalPicture) {
  constexpr HANDLE kChannels[] = {kBesides[0], kFaulted, kConfigured, kBesides[1]};
  const auto without = [](HANDLE ch) { return ch == kFaulted || ch == kConfigured; };
  SetNoSignal(1u << kFaulted);
  {
    std::lock_guard<std::mutex> l(g_images.lock);
    for (HANDLE ch : kChannels) g_images.buffers[ch].assign(704 * 576 * 3 / 2, 0);
  }
  ASSERT_EQ(Card_RegisterImageStreamCallback(&OnImage, nullptr), 0);
  struct Size {
    const char* name;
    uint32_t format;  // as the boards' size table has it
  };
  constexpr Size kSizes[] = {{"QCIF", 1}, {"CIF", 2}, {"2CIF", 5}, {"half D1", 6}, {"D1", 7}};
  std::map<std::string, std::vector<uint8_t>> firstPal;  // the no-signal pictures of PAL
  for (const auto& [standard, name, height] : {std::tuple{STANDARD_PAL, "PAL", 576u},
                                               std::tuple{STANDARD_NTSC, "NTSC", 480u},
                                               std::tuple{STANDARD_PAL, "PAL set back", 576u}}) {
    SCOPED_TRACE(name);
    for (HANDLE ch : kChannels) ASSERT_EQ(Card_SetVideoStandard(ch, standard), 0);
    for (HANDLE ch : kChannels) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const std::string want = without(ch) ? "the no-signal picture" : "its mark";
      std::vector<uint8_t> buffer(1 << 21);
      UINT size = 0;
      ASSERT_EQ(rt::FetchPicture([&] {
                  size = static_cast<UINT>(buffer.size());
                  return Card_GetOriginalImage(ch, buffer.data(), &size);
                }),
                0);
      ASSERT_EQ(size, 704 * height * 3 / 2) << "a raw 704 x " << height << " picture";
      EXPECT_EQ(Shows(ch, buffer.data(), 704, height), want) << "the raw picture";
      if (without(ch)) {
        const std::vector<uint8_t> raw(buffer.begin(), buffer.begin() + 704 * height);
        const std::string key = "raw " + std::to_string(ch);
        if (standard == STANDARD_PAL) {
          if (!firstPal.count(key)) firstPal[key] = raw;
          EXPECT_TRUE(raw == firstPal[key]) << "the raw picture as before";
        }
      }
      ASSERT_EQ(rt::FetchPicture([&] {
                  size = static_cast<UINT>(buffer.size());
                  return Card_GetJpegImage(ch, buffer.data(), &size, 90);
                }),
                0);
      const RgbPicture jpeg = DecodedJpeg({buffer.begin(), buffer.begin() + size});
      ASSERT_EQ(jpeg.width, 704);
      ASSERT_EQ(jpeg.height, static_cast<int>(height));
      const std::vector<uint8_t> luma = JpegLuma({buffer.begin(), buffer.begin() + size});
      ASSERT_EQ(luma.size(), size_t{704} * height);
      ketrasim::PictureMark mark{};
      if (without(ch)) {
        SCOPED_TRACE("the JPEG");
        ExpectQuadrants(jpeg, (kFrameWidth - kPictureWidth) / 2.0, (kFrameHeight - kPictureHeight) / 2.0, 1.0,
                        height / double{kFrameHeight}, 10);
      } else {
        EXPECT_TRUE(ketrasim::ReadPictureMark(luma.data(), 704, 704, height, &mark) && mark == kMarkOf[ch])
            << "the JPEG's mark";
        // The mark's first two cells, black and white at studio range, are 0 and 255 at full
        // range: the inner half of each cell of 35 x 35, in the second row of cells.
        for (const auto& [cell, level] : {std::pair{0u, 0}, std::pair{1u, 255}}) {
          double sum = 0;
          int n = 0;
          for (uint32_t y = 35 + 9; y < 70 - 9; ++y)
            for (uint32_t x = cell * 35 + 9; x < (cell + 1) * 35 - 9; ++x, ++n) sum += luma[size_t{y} * 704 + x];
          EXPECT_NEAR(sum / n, level, 10) << "the mark's cell " << cell << " in the JPEG";
        }
      }
    }
    // Buffer previews, one at a time (a device has one full-picture preview): modes 3, 2 and 1
    // ask for QCIF, CIF and the full picture.
    for (const auto& [mode, previewWidth, previewHeight] :
         {std::tuple{3u, 176u, height / 4}, std::tuple{2u, 352u, height / 2}, std::tuple{1u, 704u, height}}) {
      for (HANDLE ch : kChannels) {
        SCOPED_TRACE("preview mode " + std::to_string(mode) + ", channel " + std::to_string(ch));
        sem_t ready;
        sem_init(&ready, 0, 0);
        PREVIEW_BUFFER_DESC descriptor{0, 352, 288, nullptr, &ready, 0};
        ASSERT_EQ(Card_StartVideoPreviewEx(ch, &descriptor, &ready, mode, 25), 0);
        EXPECT_EQ(descriptor.width, previewWidth);
        EXPECT_EQ(descriptor.height, previewHeight);
        EXPECT_EQ(descriptor.frameSize, previewWidth * previewHeight * 3 / 2);
        // The first post already stands for a frame the DSP wrote after the start.
        std::vector<uint8_t> luma(size_t{descriptor.width} * descriptor.height);
        std::string shows = "no frame";
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        bool posted;
        while (!(posted = sem_timedwait(&ready, &deadline) == 0) && errno == EINTR) {
        }
        if (posted && descriptor.frameAddress != nullptr) {
          std::memcpy(luma.data(), descriptor.frameAddress, luma.size());
          shows = Shows(ch, luma.data(), descriptor.width, descriptor.height);
        }
        EXPECT_EQ(Card_StopVideoPreview(ch), 0);
        sem_destroy(&ready);
        EXPECT_EQ(shows, without(ch) ? "the no-signal picture" : "its mark");
      }
    }
    for (const Size& s : kSizes) {
      SCOPED_TRACE(s.name);
      const uint32_t width = s.format == 1 ? 176 : s.format == 2 || s.format == 6 ? 352 : 704;
      const uint32_t h = s.format == 1 ? height / 4 : s.format == 2 || s.format == 5 ? height / 2 : height;
      std::vector<HANDLE> streaming;
      {
        std::lock_guard<std::mutex> l(g_images.lock);
        g_images.last.clear();
        g_images.count.clear();
      }
      for (HANDLE ch : kChannels) {
        // The DM642's image stream goes up to CIF.
        if (ch < 8 && width * h > 352 * 288) continue;
        ASSERT_EQ(Card_SetImageStream(ch, 1, 25, width, h, g_images.buffers[ch].data()), 0) << ch;
        streaming.push_back(ch);
      }
      const auto enough = [&] {
        std::lock_guard<std::mutex> l(g_images.lock);
        for (HANDLE ch : streaming)
          if (g_images.count[ch] < 2) return false;
        return true;
      };
      bool came = false;
      for (int wait = 0; wait < 1000 && !(came = enough()); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (HANDLE ch : streaming) EXPECT_EQ(Card_SetImageStream(ch, 0, 0, 0, 0, nullptr), 0) << ch;
      EXPECT_TRUE(came) << "two pictures of each channel";
      std::lock_guard<std::mutex> l(g_images.lock);
      for (HANDLE ch : streaming) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        EXPECT_EQ(g_images.lengths[ch], width * h * 3 / 2) << width << " x " << h;
        if (g_images.last[ch].empty()) continue;
        EXPECT_EQ(Shows(ch, g_images.last[ch].data(), width, h), without(ch) ? "the no-signal picture" : "its mark");
        if (without(ch) && standard == STANDARD_PAL) {
          const std::vector<uint8_t> y(g_images.last[ch].begin(), g_images.last[ch].begin() + width * h);
          const std::string key = std::string(s.name) + " " + std::to_string(ch);
          if (!firstPal.count(key)) firstPal[key] = y;
          EXPECT_TRUE(y == firstPal[key]) << "the picture as before";
        }
      }
    }
  }
}

// Under either standard, the stream of every picture format a channel's DSP offers (QCIF and CIF
// on the DM642; QCIF, CIF, 2CIF, half D1 and D1 on the Hi3520) decodes to pictures of that
// format's size: the pattern on an input with video, the no-signal picture scaled to the size on
// one without.
TEST_F(NoSignal, EveryStreamPictureFormatOfEitherStandardHasItsSize) {
  SetNoSignal(1u << kFaulted);
  struct Format {
    uint32_t format;
    const char* name;
    uint32_t width, heightPerFull;  // the width, and the height as a part of the full picture's
  };
  constexpr Format kFormats[] = {{1, "QCIF", 176, 4}, {2, "CIF", 352, 2}, {5, "2CIF", 704, 2},
                                 {6, "half D1", 352, 1}, {7, "D1", 704, 1}};
  constexpr HANDLE kChannels[] = {kBesides[0], kFaulted, kConfigured, kBesides[1]};
  for (const auto& [standard, name, full] :
       {std::tuple{STANDARD_PAL, "PAL", 576u}, std::tuple{STANDARD_NTSC, "NTSC", 480u}}) {
    SCOPED_TRACE(name);
    for (HANDLE ch : kChannels) ASSERT_EQ(Card_SetVideoStandard(ch, standard), 0);
    for (const Format& f : kFormats) {
      SCOPED_TRACE(f.name);
      const uint32_t width = f.width, height = full / f.heightPerFull;
      std::vector<HANDLE> streaming;
      for (HANDLE ch : kChannels) {
        if (ch < 8 && f.format > 2) continue;  // the DM642 encodes up to CIF
        ASSERT_EQ(Card_SetEncoderPictureFormat(ch, f.format), 0) << ch;
        streaming.push_back(ch);
      }
      rt::FrameSink::Instance().Clear();
      for (HANDLE ch : streaming) ASSERT_EQ(Card_StartVideoCapture(ch), 0) << ch;
      for (HANDLE ch : streaming) EXPECT_TRUE(WaitForVideo(ch, 3)) << ch;
      StopCaptures(streaming);
      const std::vector<uint8_t> noSignal = NoSignalLuma(width, height);
      for (HANDLE ch : streaming) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const std::vector<rt::LumaPicture> pictures = Decoded(VideoOf(ch));
        ASSERT_FALSE(pictures.empty());
        for (const rt::LumaPicture& p : pictures) {
          ASSERT_EQ(p.width, width);
          ASSERT_EQ(p.height, height);
          if (ch == kFaulted || ch == kConfigured)
            EXPECT_LT(MeanDifference(p.y, noSignal), 6.0) << "the no-signal picture";
          else
            EXPECT_TRUE(ShowsPattern(p.y, p.width, p.height)) << "the pattern";
        }
      }
    }
  }
  for (HANDLE ch : kChannels) {
    EXPECT_EQ(Card_SetVideoStandard(ch, STANDARD_PAL), 0);
    EXPECT_EQ(Card_SetEncoderPictureFormat(ch, 2), 0);
  }
}

// The standard changed to NTSC while the channels record and set back to PAL: each channel's
// stream goes on at the new size from a key frame, every frame decodes to one picture (libavcodec)
// of the size of the standard it came under, with and without video.
TEST_F(NoSignal, AStandardChangedWhileRecordingGoesOnAtItsSizeFromAKeyFrame) {
  constexpr HANDLE kChannels[] = {kBesides[0], kFaulted, kConfigured, kBesides[1]};
  SetNoSignal(1u << kFaulted);
  rt::FrameSink::Instance().Clear();
  for (HANDLE ch : kChannels) ASSERT_EQ(Card_StartVideoCapture(ch), 0) << ch;
  size_t at = 0;
  for (const VideoStandard_t standard : {STANDARD_NTSC, STANDARD_PAL}) {
    for (HANDLE ch : kChannels) ASSERT_TRUE(WaitForVideo(ch, at + 10)) << ch;
    for (HANDLE ch : kChannels) ASSERT_EQ(Card_SetVideoStandard(ch, standard), 0) << ch;
    at += 10;
  }
  for (HANDLE ch : kChannels) ASSERT_TRUE(WaitForVideo(ch, at + 10)) << ch;
  StopCaptures({std::begin(kChannels), std::end(kChannels)});
  for (HANDLE ch : kChannels) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const std::vector<rt::Frame> video = VideoOf(ch);
    rt::CounterDecoder decoder;
    uint32_t height = 0;
    std::vector<std::string> sizes;
    for (size_t i = 0; i < video.size(); ++i) {
      std::vector<rt::LumaPicture> pictures;
      EXPECT_TRUE(decoder.Decode(rt::AccessUnitOf(video[i]), &pictures)) << "frame " << i;
      ASSERT_EQ(pictures.size(), 1u) << "frame " << i;
      const rt::LumaPicture& p = pictures[0];
      ASSERT_EQ(p.width, 352u) << "frame " << i;
      ASSERT_TRUE(p.height == 288 || p.height == 240) << "frame " << i << ": " << p.height;
      if (p.height != height) {
        EXPECT_EQ(video[i].type, static_cast<uint32_t>(STREAMDATA_I)) << "the first frame at " << p.height
                                                                      << " lines (frame " << i << ")";
        sizes.push_back(std::to_string(p.height));
        height = p.height;
      }
      if (ch == kFaulted || ch == kConfigured)
        EXPECT_LT(MeanDifference(p.y, NoSignalLuma(352, p.height)), 6.0) << "frame " << i;
      else
        EXPECT_TRUE(ShowsPattern(p.y, p.width, p.height)) << "frame " << i;
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"288", "240", "288"}));
  }
}

// The whole raw picture of a channel (704 x 576 at PAL); empty when none comes.
std::vector<uint8_t> RawPicture(HANDLE ch) {
  std::vector<uint8_t> buffer(704 * 576 * 3 / 2);
  UINT size = 0;
  const int fetched = rt::FetchPicture([&] {
    size = static_cast<UINT>(buffer.size());
    return Card_GetOriginalImage(ch, buffer.data(), &size);
  });
  if (fetched != 0 || size != buffer.size()) return {};
  return buffer;
}

// Polls the channel's raw picture until `done` holds of it, for 5 s at most.
bool RawPictureComes(HANDLE ch, const std::function<bool(const std::vector<uint8_t>&)>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done(RawPicture(ch))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A mask, a logo and the NTSC standard, each set and then cleared or set back: the
// picture of an input without video (which does not move) comes back byte for byte as it was,
// on either family. The signal taken away and given back brings the channel's mark back.
TEST_F(NoSignal, ASettingSetAndClearedLeavesThePictureAsItWas) {
  SetNoSignal(1u << kFaulted);
  RECT mask{300, 250, 400, 330};  // on the no-signal picture: the mask is black
  std::vector<BYTE> logo(32 * 32 * 2, 200);  // 32 x 32, 4:2:0 with room to spare
  struct Setting {
    const char* name;
    std::function<int(HANDLE)> set, clear;
  };
  const Setting kSettings[] = {
      {"mask", [&](HANDLE ch) { return Card_SetupMask(ch, &mask, 1); }, [](HANDLE ch) { return Card_StopMask(ch); }},
      {"logo", [&](HANDLE ch) { return Card_SetLogo(ch, 400, 32, 32, 32, logo.data()); },
       [](HANDLE ch) { return Card_StopLogo(ch); }},
      {"NTSC", [](HANDLE ch) { return Card_SetVideoStandard(ch, STANDARD_NTSC); },
       [](HANDLE ch) { return Card_SetVideoStandard(ch, STANDARD_PAL); }},
  };
  for (HANDLE ch : {kFaulted, kConfigured}) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const std::vector<uint8_t> before = RawPicture(ch);
    ASSERT_FALSE(before.empty());
    for (const Setting& setting : kSettings) {
      SCOPED_TRACE(setting.name);
      ASSERT_EQ(setting.set(ch), 0);
      EXPECT_TRUE(RawPictureComes(ch, [&](const std::vector<uint8_t>& p) { return p != before; }))
          << "the setting changes the picture";
      ASSERT_EQ(setting.clear(ch), 0);
      EXPECT_TRUE(RawPictureComes(ch, [&](const std::vector<uint8_t>& p) { return p == before; }))
          << "the picture as before";
    }
  }
  SetNoSignal(0);
  EXPECT_TRUE(RawPictureComes(kFaulted, [](const std::vector<uint8_t>& p) {
    ketrasim::PictureMark mark{};
    return !p.empty() && ketrasim::ReadPictureMark(p.data(), 704, 704, 576, &mark) && mark == kMarkOf[kFaulted];
  })) << "the channel's mark with the signal back";
}

// A DSP restarted while no "NoSignal.bmp" is there gets no picture sent and shows its own: a
// blue frame (Y 41). With the file back, the next restart sends it again.
TEST_F(NoSignal, WithoutAPictureFromTheSdkTheDspShowsItsOwn) {
  constexpr int kHi3520 = 2;  // the DSP of channel 8
  ASSERT_EQ(std::rename("NoSignal.bmp", "NoSignal.bmp.aside"), 0);
  ASSERT_EQ(Card_ChannelClose(kConfigured), 0);  // a DSP restarts only with its channels closed
  EXPECT_EQ(Card_ResetDSP(kHi3520), 1);
  ASSERT_EQ(Card_ChannelOpen(kConfigured), kConfigured);
  const std::vector<uint8_t> own(704 * 576, 41);
  EXPECT_LT(MeanDifference(RawLuma(kConfigured), own), 1.0);
  ASSERT_EQ(std::rename("NoSignal.bmp.aside", "NoSignal.bmp"), 0);
  ASSERT_EQ(Card_ChannelClose(kConfigured), 0);
  EXPECT_EQ(Card_ResetDSP(kHi3520), 1);
  ASSERT_EQ(Card_ChannelOpen(kConfigured), kConfigured);
  EXPECT_LT(MeanDifference(RawLuma(kConfigured), NoSignalLuma(704, 576)), 2.0);
}

}  // namespace
