/*
 * Collects the output of shell commands and copies the X root window into a buffer of three bytes
 * per pixel, row by row from the top. The pixel lookup, the counting functions and the file writer
 * all work on that buffer, so they need no connection to the server.
 */
#include "screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

// Blocks until the command closes its standard output. The exit status is dropped, and a failed
// popen gives an empty string.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

namespace {

// Where a channel of 8 bits lies in a pixel value, by its mask; -1 for any other width.
int ChannelShift(unsigned long mask) {
  int shift = 0;
  // A mask of 0xFF00 is shifted 8 times to 0xFF and gives 8; 0xF800 ends as 0x1F and gives -1.
  // Testing mask first keeps a zero mask from looping forever.
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return mask == 0xFF ? shift : -1;
}

}  // namespace

// Read from the server in this process: a screenshot program would cost a start of its own and a
// conversion each time, and the cases take screenshots many times a second while they wait.
Screenshot TakeScreenshot() {
  Screenshot shot;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return shot;
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attributes{};
  XImage* image = XGetWindowAttributes(dpy, root, &attributes)
                      ? XGetImage(dpy, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)
                      : nullptr;
  if (image) {
    const int r = ChannelShift(image->red_mask), g = ChannelShift(image->green_mask),
              b = ChannelShift(image->blue_mask);
    // With any other pixel layout the shot is returned as constructed, just as when the display
    // cannot be opened.
    if (r >= 0 && g >= 0 && b >= 0) {
      shot.width = image->width;
      shot.height = image->height;
      // The cast comes first so that the product is computed in size_t rather than int.
      shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
      uint8_t* out = shot.rgb.data();
      for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
          // The narrowing casts below drop the higher channels: 0x112233 >> 8 is 0x1122, stored as
          // 0x22.
          const unsigned long pixel = XGetPixel(image, x, y);
          *out++ = static_cast<uint8_t>(pixel >> r);
          *out++ = static_cast<uint8_t>(pixel >> g);
          *out++ = static_cast<uint8_t>(pixel >> b);
        }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return shot;
}

// Does no bounds check, so callers must clip first. At width 100, pixel (2, 1) starts at byte (100
// + 2) * 3 = 306.
Screenshot::Pixel Screenshot::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The area is clipped to the picture; one wholly outside it counts 0.
int Screenshot::Count(const Control& area, const std::function<bool(Pixel)>& pred) const {
  int count = 0;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x)
      if (pred(At(x, y))) ++count;
  return count;
}

int Screenshot::Colours(const Control& area) const {
  std::set<int> colours;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
      const Pixel p = At(x, y);
      colours.insert(p.r << 16 | p.g << 8 | p.b);
      // Stops early to bound the work, so a result of 4096 means at least that many.
      if (colours.size() >= 4096) return static_cast<int>(colours.size());
    }
  return static_cast<int>(colours.size());
}

// Writes a binary PPM, whose header gives the size and the maximum value 255. If the file cannot
// be opened, the writes do nothing and the result is false.
bool Screenshot::Save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}
