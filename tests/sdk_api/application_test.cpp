// An application of the board SDK that knows only <marvane.h> and libmarvane.so, against the
// simulated boards (the default machine) and an X window under Xvfb (DISPLAY): bring-up,
// details and versions, every channel opened, captures, a window preview, OSD, logo and mask,
// a display output, JPEG and BMP snapshots, tear-down. Run under AddressSanitizer it also shows
// that nothing leaks. What it checks the SDK's work with is not the SDK: libavcodec decodes the
// H.264, ImageMagick the snapshot files, and the simulated firmware's record (sim_display.h)
// tells where the display output was routed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <marvane.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipgen.h"
#include "image_magick.h"
#include "sim_display.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The SDK's fixed log files: removed again when this test made them.
const char* const kLogs[] = {"/etc/ketra/ketra_sdka.log", "/etc/ketra/ketra_sdkb.log"};

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

struct Delivered {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<UINT, std::vector<uint8_t>>> frames[256];
};
Delivered g_delivered;

int OnFrame(UINT channel, BYTE* data, UINT type, UINT length, void*) {
  if (channel >= 256) return 0;
  std::lock_guard<std::mutex> lock(g_delivered.lock);
  if (g_delivered.frames[channel].size() < 64)
    g_delivered.frames[channel].emplace_back(type, std::vector<uint8_t>(data, data + length));
  g_delivered.changed.notify_all();
  return 0;
}

template <typename Done>
bool WaitFor(Done done, int seconds = 15) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Luma of an RGB picture (BT.601, limited range as the pattern is drawn).
std::vector<uint8_t> Luma(const std::vector<uint8_t>& rgb, size_t pixels) {
  std::vector<uint8_t> y(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const double value = 16 + 0.257 * rgb[3 * i] + 0.504 * rgb[3 * i + 1] + 0.098 * rgb[3 * i + 2];
    y[i] = static_cast<uint8_t>(std::lround(std::min(255.0, value)));
  }
  return y;
}

struct TestWindow {
  Display* display = nullptr;
  ::Window id = 0;
  unsigned width = 704, height = 288;
  TestWindow() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    id = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0,
                             BlackPixel(display, DefaultScreen(display)));
    XMapWindow(display, id);
    XSync(display, False);
  }
  ~TestWindow() {
    if (display == nullptr) return;
    XDestroyWindow(display, id);
    XCloseDisplay(display);
  }
  // Writes a screenshot into $PREVIEW_SHOT_DIR when it is set, to look at by hand.
  void Keep(const std::vector<uint8_t>& rgb, const char* name) const {
    const char* dir = getenv("PREVIEW_SHOT_DIR");
    if (dir == nullptr || rgb.empty()) return;
    std::ofstream file(std::string(dir) + "/" + name, std::ios::binary);
    file << "P6\n" << width << " " << height << "\n255\n";
    file.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
  std::vector<uint8_t> Grab() const {
    std::vector<uint8_t> rgb(size_t{width} * height * 3);
    XImage* image = XGetImage(display, id, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        uint8_t* out = &rgb[(size_t{y} * width + x) * 3];
        out[0] = static_cast<uint8_t>(pixel >> 16);
        out[1] = static_cast<uint8_t>(pixel >> 8);
        out[2] = static_cast<uint8_t>(pixel);
      }
    XDestroyImage(image);
    return rgb;
  }
};

uint8_t Clamp(double value) {
  return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, value))));
}

// The pattern of picture `counter` in R, G, B (BT.601, limited range).
std::vector<uint8_t> PatternRgb(unsigned width, unsigned height, uint32_t counter) {
  const size_t luma = size_t{width} * height;
  std::vector<uint8_t> planes(luma * 3 / 2);
  vx_clip_draw(planes.data(), width, planes.data() + luma, planes.data() + luma * 5 / 4, width / 2, width,
               height, counter);
  std::vector<uint8_t> rgb(luma * 3);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const size_t chroma = size_t{y / 2} * (width / 2) + x / 2;
      const double l = 1.164 * (planes[size_t{y} * width + x] - 16);
      const double u = planes[luma + chroma] - 128, v = planes[luma * 5 / 4 + chroma] - 128;
      uint8_t* out = &rgb[(size_t{y} * width + x) * 3];
      out[0] = Clamp(l + 1.596 * v);
      out[1] = Clamp(l - 0.392 * u - 0.813 * v);
      out[2] = Clamp(l + 2.017 * u);
    }
  return rgb;
}

// R, G, B rows to the SDK's 4:2:0 (Y, V, U planes), chroma averaged over each 2 x 2 block.
std::vector<uint8_t> PlanarOf(const std::vector<uint8_t>& rgb, unsigned width, unsigned height) {
  const size_t luma = size_t{width} * height;
  std::vector<uint8_t> planes(luma * 3 / 2);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
      planes[size_t{y} * width + x] = Clamp(16 + 0.257 * p[0] + 0.504 * p[1] + 0.098 * p[2]);
    }
  for (unsigned y = 0; y < height / 2; ++y)
    for (unsigned x = 0; x < width / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (unsigned dy = 0; dy < 2; ++dy)
        for (unsigned dx = 0; dx < 2; ++dx) {
          const uint8_t* p = &rgb[((size_t{2 * y + dy}) * width + 2 * x + dx) * 3];
          r += p[0] / 4.0;
          g += p[1] / 4.0;
          b += p[2] / 4.0;
        }
      const size_t chroma = size_t{y} * (width / 2) + x;
      planes[luma * 5 / 4 + chroma] = Clamp(128 - 0.148 * r - 0.291 * g + 0.439 * b);  // U
      planes[luma + chroma] = Clamp(128 + 0.439 * r - 0.368 * g - 0.071 * b);          // V
    }
  return planes;
}

double MeanDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(n);
}

// A decoded snapshot: its counter read from its luma, then the mean difference of each of R, G
// and B from the pattern of that counter.
struct Likeness {
  int32_t counter;
  double difference[3];
};
Likeness CompareWithPattern(const std::vector<uint8_t>& rgb, unsigned width, unsigned height) {
  const size_t pixels = size_t{width} * height;
  Likeness likeness{vx_clip_read_counter(Luma(rgb, pixels).data(), width, width, height), {255, 255, 255}};
  if (likeness.counter < 0) return likeness;
  const std::vector<uint8_t> expected = PatternRgb(width, height, static_cast<uint32_t>(likeness.counter));
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i) sum += std::abs(rgb[i * 3 + c] - expected[i * 3 + c]);
    likeness.difference[c] = sum / static_cast<double>(pixels);
  }
  return likeness;
}

// The access unit of a delivered video frame: the frames come behind a start-code head
// (00 00 01 and the frame type) or a 24-byte "VXAV" head with an 8-byte trailer, and every
// access unit starts with a four-byte start code.
std::vector<uint8_t> AccessUnitOf(const std::vector<uint8_t>& frame) {
  const bool vxav = frame.size() >= 32 && memcmp(frame.data(), "VXAV", 4) == 0;
  const size_t end = vxav ? frame.size() - 8 : frame.size();
  for (size_t i = vxav ? 24 : 4; i + 4 <= end; ++i)
    if (memcmp(&frame[i], "\0\0\0\1", 4) == 0)
      return std::vector<uint8_t>(frame.begin() + i, frame.begin() + end);
  return {};
}

// The counters of the pictures libavcodec decodes from the video frames in order (-1: a picture
// whose counter does not read, -2: an access unit that does not decode).
std::vector<int32_t> DecodedCounters(const std::vector<std::pair<UINT, std::vector<uint8_t>>>& frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::vector<int32_t> counters;
  if (avcodec_open2(context, codec, nullptr) == 0) {
    for (const auto& frame : frames) {
      if (frame.first != STREAMDATA_I && frame.first != STREAMDATA_P) continue;
      std::vector<uint8_t> unit = AccessUnitOf(frame.second);
      const size_t length = unit.size();
      unit.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      packet->data = unit.data();
      packet->size = static_cast<int>(length);
      if (length == 0 || avcodec_send_packet(context, packet) < 0) {
        counters.push_back(-2);
        continue;
      }
      while (avcodec_receive_frame(context, picture) == 0)
        counters.push_back(vx_clip_read_counter(picture->data[0], static_cast<size_t>(picture->linesize[0]),
                                                static_cast<uint32_t>(picture->width),
                                                static_cast<uint32_t>(picture->height)));
    }
  }
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return counters;
}

TEST(Application, BoardsChannelsPreviewContentSnapshotsAndTearDown) {
  bool madeLog[2];
  for (int i = 0; i < 2; ++i) madeLog[i] = !Exists(kLogs[i]);
  // The simulated boards are loaded already; ImageMagick, run below, is to start without them.
  unsetenv("LD_PRELOAD");

  ASSERT_EQ(Card_SetDefaultVideoStandard(STANDARD_PAL), 0);
  ASSERT_EQ(Card_InitDSPs(), 2);
  ASSERT_EQ(Card_GetBoardCount(), 2);
  DS_BOARD_DETAIL detail;
  ASSERT_EQ(Card_GetBoardDetail(0, &detail), 0);
  EXPECT_EQ(detail.type, static_cast<uint32_t>(CARD_A1));
  EXPECT_EQ(detail.encodeChannelCount, 8u);
  ASSERT_EQ(Card_GetBoardDetail(1, &detail), 0);
  EXPECT_EQ(detail.type, static_cast<uint32_t>(CARD_E1));
  EXPECT_EQ(detail.firstEncodeChannelIndex, 8u);
  VERSION_INFO version;
  ASSERT_EQ(Card_GetSDKVersion(&version), 0);
  EXPECT_EQ(version.SDKVersion, 0x00010001u);
  DS_DSP_DETAIL dsp;
  EXPECT_EQ(Card_GetDspDetail(2, &dsp), 0);

  const int channels = Card_GetTotalChannels();
  ASSERT_EQ(channels, 16);
  for (int ch = 0; ch < channels; ++ch)
    ASSERT_EQ(Card_ChannelOpen(static_cast<UINT>(ch)), static_cast<HANDLE>(ch));

  // Captures on a channel of each board: the stream head first, then H.264 that decodes to the
  // pattern, its counter going up picture by picture.
  ASSERT_EQ(Card_RegisterStreamDirectReadCallback(OnFrame, nullptr), 0);
  for (HANDLE ch : {0u, 8u}) ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  for (HANDLE ch : {0u, 8u}) {
    std::vector<std::pair<UINT, std::vector<uint8_t>>> frames;
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(g_delivered.lock);
      frames = g_delivered.frames[ch];
      size_t video = 0;
      for (const auto& frame : frames) video += frame.first == STREAMDATA_I || frame.first == STREAMDATA_P;
      return video >= 8;
    })) << ch;
    EXPECT_EQ(frames[0].first, static_cast<UINT>(STREAMDATA_HEADER)) << ch;
    EXPECT_EQ(std::string(frames[0].second.begin(), frames[0].second.begin() + 5), "VEXLO");
    const std::vector<int32_t> counters = DecodedCounters(frames);
    ASSERT_GE(counters.size(), 5u) << "pictures decoded on channel " << ch;
    for (size_t i = 0; i < counters.size(); ++i) {
      EXPECT_GE(counters[i], 0) << "picture " << i << " of channel " << ch;
      if (i > 0) {
        EXPECT_GT(counters[i], counters[i - 1]) << "picture " << i << " of channel " << ch;
      }
    }
  }

  // A window preview of channel 0 at CIF in the left half; black around it.
  TestWindow window;
  ASSERT_NE(window.display, nullptr) << "needs an X display (DISPLAY)";
  RECT area{0, 0, 703, 287};
  RECT picture{0, 0, 351, 287};
  ASSERT_EQ(Card_StartVideoPreview(0, static_cast<ULONG>(window.id), &area, &picture, 25), 0);
  std::vector<uint8_t> shot;
  int32_t counter = -1;
  ASSERT_TRUE(WaitFor([&] {
    shot = window.Grab();
    if (shot.empty()) return false;
    std::vector<uint8_t> left(352 * 288 * 3);
    for (unsigned y = 0; y < 288; ++y) memcpy(&left[y * 352 * 3], &shot[y * 704 * 3], 352 * 3);
    counter = vx_clip_read_counter(Luma(left, 352 * 288).data(), 352, 352, 288);
    return counter >= 0;
  })) << "the pattern's counter shows in the preview";
  size_t lit = 0;
  for (unsigned y = 0; y < 288; ++y)
    for (unsigned x = 400; x < 704; ++x) lit += shot[(y * 704 + x) * 3] + shot[(y * 704 + x) * 3 + 1] > 16;
  EXPECT_EQ(lit, 0u) << "black outside the picture rectangle";

  // OSD, logo and a mask; a mask shows as a flat rectangle in the preview.
  WORD line1[] = {16, 200, 'C', 'A', 'M', ' ', '1', 0};
  WORD line2[] = {16, 240, OSD_CODE_HOUR, ':', OSD_CODE_MINUTE, 0};
  EXPECT_EQ(Card_SetOsdDisplayMode(0, 255, 1, 0, line1, line2), 0);
  EXPECT_EQ(Card_SetOsd(0, 1), 0);
  // The logo: 32 x 32 of red (Y 81, U 90, V 240 in 4:2:0), magenta its transparent colour.
  std::vector<BYTE> logo(32 * 32 * 2);
  std::fill(logo.begin(), logo.begin() + 32 * 32, 81);
  std::fill(logo.begin() + 32 * 32, logo.begin() + 32 * 32 * 5 / 4, 90);
  std::fill(logo.begin() + 32 * 32 * 5 / 4, logo.begin() + 32 * 32 * 3 / 2, 240);
  EXPECT_EQ(Card_SetLogoDisplayMode(0, 255, 0, 255, 0, 0), 0);
  EXPECT_EQ(Card_SetLogo(0, 600, 16, 32, 32, logo.data()), 0);
  RECT mask{400, 300, 600, 500};
  EXPECT_EQ(Card_SetupMask(0, &mask, 1), 0);
  const bool masked = WaitFor([&] {
    shot = window.Grab();
    // The mask's area of the 704 x 576 picture is x 200..300, y 150..250 of the CIF preview.
    const uint8_t* first = &shot[(160 * 704 + 210) * 3];
    for (unsigned y = 160; y < 240; ++y)
      for (unsigned x = 210; x < 290; ++x)
        if (std::abs(shot[(y * 704 + x) * 3] - first[0]) > 8) return false;
    return true;
  });
  EXPECT_TRUE(masked) << "the mask shows in the preview";
  // The logo at (600, 16) of the full picture is 16 x 16 red at (300, 8) of the CIF preview.
  const bool logoShown = WaitFor([&] {
    shot = window.Grab();
    for (unsigned y = 10; y < 22; ++y)
      for (unsigned x = 302; x < 314; ++x) {
        const uint8_t* p = &shot[(y * 704 + x) * 3];
        if (p[0] < 200 || p[1] > 50 || p[2] > 50) return false;
      }
    return true;
  });
  EXPECT_TRUE(logoShown) << "the logo shows in the preview";
  window.Keep(shot, "preview.ppm");
  // The first OSD line at (16, 200) of the full picture lies near (8, 100) of the CIF preview.
  size_t white = 0;
  for (unsigned y = 96; y < 112; ++y)
    for (unsigned x = 4; x < 64; ++x) {
      const uint8_t* p = &shot[(y * 704 + x) * 3];
      white += p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
  EXPECT_GT(white, 10u) << "the OSD text shows in the preview";

  // A display output: the second board's output, two regions side by side, shows channel 8 (its
  // DSP's first input) in region 1, as the DSP's firmware has it.
  REGION_PARAM regions[2] = {{0, 0, 352, 576, 0, 0, 0, 0}, {352, 0, 352, 576, 0, 0, 0, 0}};
  EXPECT_EQ(Card_SetDisplayStandard(0, 4, STANDARD_PAL, 0), 0);
  EXPECT_EQ(Card_SetDisplayRegion(0, 2, regions, 0), 0);
  EXPECT_EQ(Card_SetEncoderVideoExtOutput(8, 0, 1, 0, 1, 0), 0);
  simdisplay::Output output;
  simdisplay::Route route;
  EXPECT_TRUE(WaitFor([&] {
    output = simdisplay::NthOutput(0);
    route = output.node >= 0 ? simdisplay::RouteOf(output.node, 0, 0) : simdisplay::Route{};
    return route.present && output.regions.size() == 2;
  })) << "the firmware got the route";
  EXPECT_EQ(output.standard, static_cast<uint32_t>(STANDARD_PAL));
  ASSERT_EQ(output.regions.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(output.regions[i].x, regions[i].left) << i;
    EXPECT_EQ(output.regions[i].width, regions[i].width) << i;
    EXPECT_EQ(output.regions[i].height, regions[i].height) << i;
    EXPECT_TRUE(output.regions[i].enabled) << i;
  }
  EXPECT_EQ(route.enable, 1u);
  EXPECT_EQ(route.output, 0u);
  EXPECT_EQ(route.region, 1u);

  // A JPEG snapshot of channel 1 and a BMP of it, each read by ImageMagick: the pattern of the
  // counter it shows, in the pattern's colours.
  char dir[] = "/tmp/sdk_api_app.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string jpegPath = std::string(dir) + "/snapshot.jpg";
  const std::string bmpPath = std::string(dir) + "/snapshot.bmp";
  std::vector<uint8_t> jpeg(1 << 20);
  UINT size = 0;
  // The SDK waits 200 ms for the DSP's picture; on a loaded machine none may come in time.
  int coded = -1;
  for (int attempt = 0; attempt < 25 && coded != 0; ++attempt) {
    size = static_cast<UINT>(jpeg.size());
    coded = Card_GetJpegImage(1, jpeg.data(), &size, 90);
  }
  EXPECT_EQ(coded, 0);
  {
    std::ofstream file(jpegPath, std::ios::binary);
    file.write(reinterpret_cast<const char*>(jpeg.data()), size);
  }
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
  EXPECT_TRUE(DecodeWithImageMagick(jpegPath, &width, &height, &rgb)) << "the JPEG decodes";
  EXPECT_EQ(width, 704u);
  EXPECT_EQ(height, 576u);
  const Likeness jpegLikeness = CompareWithPattern(rgb, width, height);
  EXPECT_GE(jpegLikeness.counter, 0) << "the JPEG shows the pattern's counter";
  for (int c = 0; c < 3; ++c)
    EXPECT_LT(jpegLikeness.difference[c], 6.0) << "JPEG colour "
                                               << "RGB"[c];

  std::vector<uint8_t> planes = PlanarOf(rgb, width, height);
  EXPECT_EQ(Card_SaveYUVToBmpFile(bmpPath.c_str(), planes.data(), static_cast<int>(width),
                                  static_cast<int>(height)),
            0);
  unsigned bmpWidth = 0, bmpHeight = 0;
  std::vector<uint8_t> bmpRgb;
  EXPECT_TRUE(DecodeWithImageMagick(bmpPath, &bmpWidth, &bmpHeight, &bmpRgb)) << "the BMP decodes";
  EXPECT_EQ(bmpWidth, width);
  EXPECT_EQ(bmpHeight, height);
  const Likeness bmpLikeness = CompareWithPattern(bmpRgb, bmpWidth, bmpHeight);
  EXPECT_EQ(bmpLikeness.counter, jpegLikeness.counter) << "the BMP shows the same picture";
  for (int c = 0; c < 3; ++c)
    EXPECT_LT(bmpLikeness.difference[c], 8.0) << "BMP colour "
                                              << "RGB"[c];
  // The SDK reads its BMP back into the picture it was made from.
  std::vector<uint8_t> loaded(planes.size());
  UINT loadedWidth = 0, loadedHeight = 0;
  EXPECT_EQ(Card_LoadYUVFromBmpFile(bmpPath.c_str(), loaded.data(), static_cast<UINT>(loaded.size()),
                                    &loadedWidth, &loadedHeight),
            0);
  EXPECT_EQ(loadedWidth, width);
  EXPECT_EQ(loadedHeight, height);
  EXPECT_LT(MeanDifference(loaded.data(), planes.data(), planes.size()), 3.0);
  unlink(jpegPath.c_str());
  unlink(bmpPath.c_str());
  rmdir(dir);

  // Tear-down.
  EXPECT_EQ(Card_StopVideoPreview(0), 0);
  for (HANDLE ch : {0u, 8u}) EXPECT_EQ(Card_StopVideoCapture(ch), 0);
  for (int ch = 0; ch < channels; ++ch) EXPECT_EQ(Card_ChannelClose(static_cast<HANDLE>(ch)), 0);
  EXPECT_EQ(Card_DeInitDSPs(), 0);
  for (int i = 0; i < 2; ++i)
    if (madeLog[i]) unlink(kLogs[i]);
}

}  // namespace
