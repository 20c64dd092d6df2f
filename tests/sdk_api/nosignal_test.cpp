// Inputs without video against the simulated boards: a DM642 input that loses its signal through
// a firmware fault and a Hi3520 input that the board configuration marks without one. Their raw
// pictures and their encoded stream (decoded with libavcodec) show the no-signal picture the SDK
// sent ("NoSignal.bmp" as the SDK loads it, centred in a 704 x 480 frame, scaled to the picture),
// the inputs beside them the pattern; once the fault is cleared the pattern comes back. Without
// a picture from the SDK the DSP shows its own.
#include <gtest/gtest.h>

#include <marvane.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clipgen.h"
#include "h264_check.h"
#include "ketrasim_firmware.h"
#include "runtime_fixture.h"

RT_SDK_ENVIRONMENT("dm642:0xC0:2:4;hi3520:0x70:1:8:0", "")

namespace {

constexpr uint32_t kFrameWidth = 704, kFrameHeight = 480;
constexpr HANDLE kFaulted = 1;     // node 0, DSP channel 1
constexpr HANDLE kConfigured = 8;  // the Hi3520's first input
constexpr HANDLE kBesides[] = {0, 9};
constexpr uint32_t kVideo = STREAMDATA_I | STREAMDATA_P;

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

class NoSignal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
