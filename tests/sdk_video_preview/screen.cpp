/*
 * Turns what an X window shows into numbers a test can compare. A TestWindow opens its own X
 * connection, and Grab copies the window's pixels into a Shot, which the free functions then read
 * without touching X again. One group recovers the frame counter by turning a rectangle back into
 * luma for the clip reader. Another draws the same numbered picture, converts it with libswscale
 * and measures how far the screenshot strays from it. The rest count or reject pixels by colour,
 * with rectangle edges inclusive throughout.
 */
#include "screen.h"

#include <X11/Xutil.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "clipgen.h"

namespace pv {

TestWindow::TestWindow(uint32_t width, uint32_t height, int x, int y) : m_width(width), m_height(height) {
  m_display = XOpenDisplay(nullptr);
  // Without a display m_window stays 0, so Open() reports false; Grab() must not be called then,
  // as it uses the connection unconditionally.
  if (m_display == nullptr) return;
  const int screen = DefaultScreen(m_display);
  m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), x, y, width, height, 0,
                                 BlackPixel(m_display, screen), BlackPixel(m_display, screen));
  // Selected before mapping: MapNotify is delivered only to clients that asked for it, and the
  // loop below would otherwise block forever.
  XSelectInput(m_display, m_window, StructureNotifyMask);
  XMapWindow(m_display, m_window);
  XEvent event;
  do {
    XNextEvent(m_display, &event);
  } while (event.type != MapNotify);
  XSync(m_display, False);
}

TestWindow::~TestWindow() {
  if (m_display == nullptr) return;
  if (m_window != 0) XDestroyWindow(m_display, m_window);
  XCloseDisplay(m_display);
}

Shot TestWindow::Grab() const {
  Shot shot;
  XSync(m_display, False);
  // X answers with a BadMatch error unless the window is viewable and lies wholly on the screen,
  // so its position and size must fit the display.
  XImage* image = XGetImage(m_display, m_window, 0, 0, m_width, m_height, AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  shot.width = m_width;
  shot.height = m_height;
  shot.rgb.resize(size_t{m_width} * m_height * 3);
  for (uint32_t y = 0; y < m_height; ++y) {
    for (uint32_t x = 0; x < m_width; ++x) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      uint8_t* out = &shot.rgb[(size_t{y} * m_width + x) * 3];
      // Shifting by the mask's trailing zeros brings each channel down to bit 0: with red_mask
      // 0xFF0000 the shift is 16, and pixel 0x123456 gives red 0x12. Full 0..255 values need 8-bit
      // masks.
      out[0] = static_cast<uint8_t>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[1] = static_cast<uint8_t>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = static_cast<uint8_t>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

void TestWindow::Keep(const Shot& shot, const std::string& name) const {
  const char* dir = getenv("PREVIEW_SHOT_DIR");
  if (dir == nullptr || shot.rgb.empty()) return;
  const std::string ppm = std::string(dir) + "/" + name + ".ppm";
  FILE* file = fopen(ppm.c_str(), "wb");
  if (file == nullptr) return;
  fprintf(file, "P6\n%u %u\n255\n", shot.width, shot.height);
  fwrite(shot.rgb.data(), 1, shot.rgb.size(), file);
  fclose(file);
  // The PPM is removed only if the conversion succeeds, so a failed one leaves it to look at.
  const std::string command =
      "convert '" + ppm + "' '" + std::string(dir) + "/" + name + ".png' && rm -f '" + ppm + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not convert %s\n", ppm.c_str());
}

std::vector<uint8_t> LumaIn(const Shot& shot, const RECT& rect, uint32_t width, uint32_t height) {
  const uint32_t rw = static_cast<uint32_t>(rect.right - rect.left + 1),
                 rh = static_cast<uint32_t>(rect.bottom - rect.top + 1);
  // The signs are tested first because adding the unsigned rw or rh would wrap a negative edge to
  // a huge value.
  if (rect.left < 0 || rect.top < 0 || rect.left + rw > shot.width || rect.top + rh > shot.height) return {};
  std::vector<uint8_t> luma(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Nearest-pixel sampling, rounded down, so it stays inside the rectangle: for a 320-wide
      // cell read at width 352, the last x is 351 * 320 / 352 = 319.
      const uint8_t* p = shot.At(rect.left + x * rw / width, rect.top + y * rh / height);
      // Integer BT.601 weights, with 128 added for rounding: black gives 16, and white gives (220
      // * 255 + 128) / 256 + 16 = 235.
      luma[size_t{y} * width + x] =
          static_cast<uint8_t>((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 + 16);
    }
  }
  return luma;
}

int32_t CounterIn(const Shot& shot, const RECT& rect, uint32_t pictureWidth, uint32_t pictureHeight) {
  // A zero dimension stands for the rectangle's own, each decided separately.
  const uint32_t w = pictureWidth != 0 ? pictureWidth : static_cast<uint32_t>(rect.right - rect.left + 1),
                 h = pictureHeight != 0 ? pictureHeight : static_cast<uint32_t>(rect.bottom - rect.top + 1);
  const std::vector<uint8_t> luma = LumaIn(shot, rect, w, h);
  return luma.empty() ? -1 : vx_clip_read_counter(luma.data(), w, w, h);
}

std::vector<uint8_t> ReferenceRgb(uint32_t counter, uint32_t width, uint32_t height, uint32_t outWidth,
                                  uint32_t outHeight) {
  // Planar 4:2:0 in one block, Y then U then V: 352 x 288 takes 101376 + 2 * 25344 = 152064 bytes.
  // Width and height must be even for the chroma planes to fit.
  std::vector<uint8_t> yuv(size_t{width} * height * 3 / 2);
  uint8_t* y = yuv.data();
  uint8_t* u = y + size_t{width} * height;
  uint8_t* v = u + size_t{width} * height / 4;
  vx_clip_draw(y, width, u, v, width / 2, width, height, counter);
  std::vector<uint8_t> rgb(size_t{outWidth} * outHeight * 3);
  SwsContext* context = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_YUV420P,
                                       static_cast<int>(outWidth), static_cast<int>(outHeight),
                                       AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  // Xvfb has no XVideo, so SDL converts the overlay in software, with the BT.601 matrix on
  // samples taken as full range; libswscale is told the same.
  const int* const bt601 = sws_getCoefficients(SWS_CS_ITU601);
  // The last three arguments leave the picture unadjusted: brightness 0, and contrast and
  // saturation 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(context, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  const uint8_t* const planes[3] = {y, u, v};
  const int strides[3] = {static_cast<int>(width), static_cast<int>(width / 2), static_cast<int>(width / 2)};
  uint8_t* const out[1] = {rgb.data()};
  const int outStride[1] = {static_cast<int>(outWidth * 3)};
  sws_scale(context, planes, strides, 0, static_cast<int>(height), out, outStride);
  sws_freeContext(context);
  return rgb;
}

// The reference must have exactly the rectangle's size, since it is indexed with the rectangle's
// width. A result of 0 can also mean that no sampled point was flat.
int WorstFlatDifference(const Shot& shot, const RECT& rect, const std::vector<uint8_t>& reference) {
  const int w = rect.right - rect.left + 1, h = rect.bottom - rect.top + 1;
  auto ref = [&](int x, int y, int c) { return static_cast<int>(reference[(size_t(y) * w + x) * 3 + c]); };
  int worst = 0;
  // Every third pixel is tried, starting 2 in from each edge so that the 5 x 5 neighbourhood stays
  // inside the reference.
  for (int y = 2; y < h - 2; y += 3) {
    for (int x = 2; x < w - 2; x += 3) {
      bool flat = true;
      for (int dy = -2; dy <= 2 && flat; ++dy)
        for (int dx = -2; dx <= 2 && flat; ++dx)
          for (int c = 0; c < 3 && flat; ++c) flat = std::abs(ref(x + dx, y + dy, c) - ref(x, y, c)) <= 3;
      if (!flat) continue;
      const uint8_t* p = shot.At(static_cast<uint32_t>(rect.left + x), static_cast<uint32_t>(rect.top + y));
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - ref(x, y, c)));
    }
  }
  return worst;
}

bool BlackOutside(const Shot& shot, const std::vector<RECT>& rects) {
  for (uint32_t y = 0; y < shot.height; ++y) {
    for (uint32_t x = 0; x < shot.width; ++x) {
      bool inside = false;
      for (const RECT& r : rects) {
        inside = inside || (static_cast<int32_t>(x) >= r.left && static_cast<int32_t>(x) <= r.right &&
                            static_cast<int32_t>(y) >= r.top && static_cast<int32_t>(y) <= r.bottom);
      }
      if (inside) continue;
      const uint8_t* p = shot.At(x, y);
      // The limit of 8 allows small rounding but still rejects the grey 16 that a video black
      // shows as.
      if (p[0] > 8 || p[1] > 8 || p[2] > 8) return false;
    }
  }
  return true;
}

int GreyPixels(const Shot& shot, const RECT& r, int level) {
  int n = 0;
  for (int y = r.top; y <= r.bottom; ++y) {
    for (int x = r.left; x <= r.right; ++x) {
      const uint8_t* p = shot.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      // Adds 1 when all three channels match. Level 16 accepts 4..28, so a window background of
      // pure 0 is not counted as video black.
      n += std::abs(p[0] - level) <= 12 && std::abs(p[1] - level) <= 12 && std::abs(p[2] - level) <= 12;
    }
  }
  return n;
}

}  // namespace pv
