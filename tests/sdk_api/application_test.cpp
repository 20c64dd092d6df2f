// An application of the board SDK that knows only <marvane.h> and libmarvane.so, against the
// simulated boards (the default machine) and an X window under Xvfb (DISPLAY): bring-up,
// details and versions, every channel opened, captures, a window preview, OSD, logo and mask,
// a display output, JPEG and BMP snapshots, tear-down. Run under AddressSanitizer it also shows
// that nothing leaks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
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

// Decodes a JPEG into Y, U, V planes (4:2:0).
bool DecodeJpeg(const uint8_t* jpeg, size_t length, int* width, int* height, std::vector<uint8_t>* planes) {
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(handle, jpeg, length, width, height, &subsampling, &colorspace) == 0 &&
            subsampling == TJSAMP_420;
  if (ok) {
    planes->resize(tjBufSizeYUV2(*width, 1, *height, subsampling));
    ok = tjDecompressToYUV2(handle, jpeg, length, planes->data(), *width, 1, *height, 0) == 0;
  }
  tjDestroy(handle);
  return ok;
}

double MeanDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(n);
}

TEST(Application, BoardsChannelsPreviewContentSnapshotsAndTearDown) {
  bool madeLog[2];
  for (int i = 0; i < 2; ++i) madeLog[i] = !Exists(kLogs[i]);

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

  // Captures: the stream head first, then H.264 access units in Annex-B form.
  ASSERT_EQ(Card_RegisterStreamDirectReadCallback(OnFrame, nullptr), 0);
  for (HANDLE ch : {0u, 8u}) ASSERT_EQ(Card_StartVideoCapture(ch), 0);
  for (HANDLE ch : {0u, 8u}) {
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(g_delivered.lock);
      return g_delivered.frames[ch].size() >= 3;
    })) << ch;
    std::lock_guard<std::mutex> lock(g_delivered.lock);
    const auto& frames = g_delivered.frames[ch];
    EXPECT_EQ(frames[0].first, static_cast<UINT>(STREAMDATA_HEADER)) << ch;
    EXPECT_EQ(std::string(frames[0].second.begin(), frames[0].second.begin() + 5), "VEXLO");
    bool keyFrame = false;
    for (const auto& frame : frames) {
      if (frame.first != STREAMDATA_I) continue;
      const std::vector<uint8_t>& data = frame.second;
      for (size_t i = 0; i + 4 < data.size() && !keyFrame; ++i)
        keyFrame = !memcmp(&data[i], "\0\0\0\1\x67", 5);
    }
    EXPECT_TRUE(keyFrame) << "a key frame with its SPS on channel " << ch;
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
  std::vector<BYTE> logo(32 * 32 * 2, 0x80);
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
  window.Keep(shot, "preview.ppm");
  // The first OSD line at (16, 200) of the full picture lies near (8, 100) of the CIF preview.
  size_t white = 0;
  for (unsigned y = 96; y < 112; ++y)
    for (unsigned x = 4; x < 64; ++x) {
      const uint8_t* p = &shot[(y * 704 + x) * 3];
      white += p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
  EXPECT_GT(white, 10u) << "the OSD text shows in the preview";

  // A display output: the second board's output shows channel 8 in its region 0.
  REGION_PARAM region{0, 0, 704, 576, 0, 0, 0, 0};
  EXPECT_EQ(Card_SetDisplayStandard(0, 4, STANDARD_PAL, 0), 0);
  EXPECT_EQ(Card_SetDisplayRegion(0, 1, &region, 0), 0);
  EXPECT_EQ(Card_SetEncoderVideoExtOutput(8, 0, 1, 0, 0, 0), 0);

  // A JPEG snapshot with the pattern's colours; saved again as a BMP, which reads back alike.
  std::vector<uint8_t> jpeg(1 << 20);
  UINT size = static_cast<UINT>(jpeg.size());
  ASSERT_EQ(Card_GetJpegImage(1, jpeg.data(), &size, 90), 0);
  int width = 0, height = 0;
  std::vector<uint8_t> planes;
  ASSERT_TRUE(DecodeJpeg(jpeg.data(), size, &width, &height, &planes));
  ASSERT_EQ(width, 704);
  ASSERT_EQ(height, 576);
  const size_t luma = static_cast<size_t>(width) * height;
  counter = vx_clip_read_counter(planes.data(), width, width, height);
  ASSERT_GE(counter, 0);
  std::vector<uint8_t> expected(luma * 3 / 2);
  vx_clip_draw(expected.data(), width, expected.data() + luma, expected.data() + luma * 5 / 4, width / 2,
               width, height, static_cast<uint32_t>(counter));
  EXPECT_LT(MeanDifference(planes.data() + luma, expected.data() + luma, luma / 4), 6.0) << "U";
  EXPECT_LT(MeanDifference(planes.data() + luma * 5 / 4, expected.data() + luma * 5 / 4, luma / 4), 6.0)
      << "V";

  char dir[] = "/tmp/sdk_api_app.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bmp = std::string(dir) + "/snapshot.bmp";
  EXPECT_EQ(Card_SaveYUVToBmpFile(bmp.c_str(), planes.data(), width, height), 0);
  std::vector<uint8_t> loaded(luma * 3 / 2);
  UINT loadedWidth = 0, loadedHeight = 0;
  EXPECT_EQ(Card_LoadYUVFromBmpFile(bmp.c_str(), loaded.data(), static_cast<UINT>(loaded.size()),
                                    &loadedWidth, &loadedHeight),
            0);
  EXPECT_EQ(loadedWidth, 704u);
  EXPECT_EQ(vx_clip_read_counter(loaded.data(), width, width, height), counter)
      << "the BMP shows the picture";
  EXPECT_LT(MeanDifference(loaded.data(), planes.data(), luma), 6.0);
  unlink(bmp.c_str());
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
