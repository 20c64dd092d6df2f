// What a person sees of a preview: an X window of the suite (black background) on the display
// of DISPLAY, its screenshots as RGB pixels, the counter the pattern shows in a rectangle of a
// screenshot, and the reference colours of a pattern picture converted by libswscale.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "marvane/CardTypes.h"

namespace pv {

struct Shot {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // R, G, B per pixel, rows top-down
  const uint8_t* At(uint32_t x, uint32_t y) const { return &rgb[(size_t{y} * width + x) * 3]; }
};

class TestWindow {
 public:
  // At (x, y) of the screen: windows of one test must not cover each other, since what a
  // covered window is given to draw is lost.
  TestWindow(uint32_t width, uint32_t height, int x = 0, int y = 0);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool Open() const { return m_window != 0; }
  uint32_t Id() const { return static_cast<uint32_t>(m_window); }
  RECT Rect() const {
    return RECT{0, 0, static_cast<int32_t>(m_width) - 1, static_cast<int32_t>(m_height) - 1};
  }
  Shot Grab() const;
  // Writes the screenshot as a PNG into $PREVIEW_SHOT_DIR when it is set (to look at by hand).
  void Keep(const Shot& shot, const std::string& name) const;

 private:
  Display* m_display = nullptr;
  Window m_window = 0;
  uint32_t m_width, m_height;
};

// The luma of `rect` of the screenshot (BT.601, studio range, as a decoded picture has it),
// sampled to width x height; empty when the rectangle is not inside the screenshot.
std::vector<uint8_t> LumaIn(const Shot& shot, const RECT& rect, uint32_t width, uint32_t height);
// The counter the pattern shows in `rect` of the screenshot (its luma read like a decoded
// picture), or -1. A picture shown scaled is given its own size: the bar code's cells follow the
// picture's width, so the rectangle is sampled back to that size before it is read.
int32_t CounterIn(const Shot& shot, const RECT& rect, uint32_t pictureWidth = 0, uint32_t pictureHeight = 0);
// Pattern picture `counter` at width x height, converted by libswscale (BT.601 as SDL's software
// overlay applies it, point sampling) to RGB at the rectangle's size.
std::vector<uint8_t> ReferenceRgb(uint32_t counter, uint32_t width, uint32_t height, uint32_t outWidth,
                                  uint32_t outHeight);
// Largest colour difference between the screenshot's rectangle and the reference, over the
// pixels whose reference neighbourhood is flat (edges depend on the scaler's rounding).
int WorstFlatDifference(const Shot& shot, const RECT& rect, const std::vector<uint8_t>& reference);
// True when every pixel of the screenshot outside the rectangles is black.
bool BlackOutside(const Shot& shot, const std::vector<RECT>& rects);
// Pixels of the screenshot in `r` whose colour is within 12 of grey `level`.
int GreyPixels(const Shot& shot, const RECT& r, int level);

}  // namespace pv
