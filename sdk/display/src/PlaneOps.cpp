#include "marvane/PlaneOps.h"

#include <cstddef>
#include <cstring>

// The loops below are plain byte loops over rows without branches between samples, so that the
// compiler packs them into vector steps of 16 bytes; nothing is allocated per picture.

void VerticalFieldFilter(uint8_t* picture, uint32_t width, uint32_t height) {
  // Filtering row r reads rows r-2 .. r+2. Rows r±1 are even and never change and row r+2 is
  // filtered later, but row r-2 has already been filtered: its original is kept aside, one strip
  // of columns at a time so that the copies fit on the stack.
  constexpr uint32_t kStrip = 256;
  for (uint32_t x0 = 0; x0 < width; x0 += kStrip) {
    const uint32_t n = width - x0 < kStrip ? width - x0 : kStrip;
    uint8_t previous[kStrip];  // original of row r - 2
    uint8_t current[kStrip];   // original of row r
    bool havePrevious = false;
    for (uint32_t r = 3; r + 5 <= height; r += 2) {
      uint8_t* row = picture + static_cast<size_t>(r) * width + x0;
      const uint8_t* up2 = havePrevious ? previous : row - 2 * static_cast<size_t>(width);
      const uint8_t* up1 = row - width;
      const uint8_t* down1 = row + width;
      const uint8_t* down2 = row + 2 * static_cast<size_t>(width);
      memcpy(current, row, n);
      for (uint32_t x = 0; x < n; ++x) {
        int value = (-5 * up2[x] + 8 * up1[x] + 10 * current[x] + 8 * down1[x] - 5 * down2[x]) >> 4;
        value = value < 0 ? 0 : value;
        value = value > 255 ? 255 : value;
        row[x] = static_cast<uint8_t>(value);
      }
      memcpy(previous, current, n);
      havePrevious = true;
    }
  }
}

namespace {
// Interleaved chroma (V in even bytes, U in odd bytes) to the U and V planes.
void SplitChroma(uint8_t* uPlane, uint8_t* vPlane, const uint8_t* interleaved, size_t pairs) {
  for (size_t i = 0; i < pairs; ++i) {
    vPlane[i] = interleaved[2 * i];
    uPlane[i] = interleaved[2 * i + 1];
  }
}
}  // namespace

void SemiPlanarToPlanar(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memcpy(destination, source, s);
  SplitChroma(destination + s, destination + s * 5 / 4, source + s, s / 4);
}

void SemiPlanarToPlanarInPlace(uint8_t* picture, uint8_t* temporary, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memcpy(temporary, picture + s, s / 2);
  SplitChroma(picture + s, picture + s * 5 / 4, temporary, s / 4);
}

void CopyYuvPlanes(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memcpy(destination, source, s);
  const uint8_t* chroma = source + s;
  uint8_t* out = destination + s;
  const uint32_t half = width / 2;
  for (uint32_t row = 0; row < height; ++row) {
    memcpy(out, chroma, half);
    memcpy(out + half, chroma, half);
    chroma += half;
    out += width;
  }
}
