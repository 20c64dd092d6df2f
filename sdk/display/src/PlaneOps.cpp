#include "marvane/PlaneOps.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

// The copies and splits below are plain byte loops over rows that the compiler packs into vector
// steps; the field filter works on eight samples per step in 16-bit lanes explicitly. Nothing is
// allocated per picture.

namespace {

typedef int16_t Lanes16 __attribute__((vector_size(16)));  // eight 16-bit samples
typedef uint8_t Bytes8 __attribute__((vector_size(8)));    // eight 8-bit samples

inline Lanes16 Load8(const uint8_t* p) {
  Bytes8 bytes;
  memcpy(&bytes, p, sizeof bytes);
  return __builtin_convertvector(bytes, Lanes16);
}

// One filtered sample: the sum stays within -2550 .. 6630, so 16 bits hold it.
inline uint8_t FilterSample(int up2, int up1, int centre, int down1, int down2) {
  const int value = (-5 * up2 + 8 * up1 + 10 * centre + 8 * down1 - 5 * down2) >> 4;
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

}  // namespace

void VerticalFieldFilter(uint8_t* picture, uint32_t width, uint32_t height) {
  // Filtering row r reads rows r-2 .. r+2. Rows r±1 are even and never change and row r+2 is
  // filtered later, but row r-2 has already been filtered: its original is kept aside, one strip
  // of columns at a time so that the copies fit on the stack.
  constexpr uint32_t kStrip = 256;
  const Lanes16 zero = {0, 0, 0, 0, 0, 0, 0, 0};
  const Lanes16 white = zero + 255;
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
      uint32_t x = 0;
      for (; x + 8 <= n; x += 8) {
        Lanes16 value = (-5 * Load8(up2 + x) + 8 * Load8(up1 + x) + 10 * Load8(current + x) +
                         8 * Load8(down1 + x) - 5 * Load8(down2 + x)) >>
                        4;
        value = value < zero ? zero : value;
        value = value > white ? white : value;
        const Bytes8 bytes = __builtin_convertvector(value, Bytes8);
        memcpy(row + x, &bytes, sizeof bytes);
      }
      for (; x < n; ++x) row[x] = FilterSample(up2[x], up1[x], current[x], down1[x], down2[x]);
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
  const uint32_t half = width / 2;
  uint8_t* out = destination + s;
  // The DSP takes the U plane's rows first, then the V plane's.
  for (const uint8_t* chroma : {source + s * 5 / 4, source + s}) {
    for (uint32_t row = 0; row < height / 2; ++row) {
      memcpy(out, chroma, half);
      memcpy(out + half, chroma, half);
      chroma += half;
      out += width;
    }
  }
}
