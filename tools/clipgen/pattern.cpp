// The test pattern: a scrolling gradient with a bouncing box, the counter as seven-segment
// digits, and the counter as a bar code of 20 cells along the top edge.
//
// Bar code cells, left to right: a white marker, 16 counter bits (most significant first,
// white = 1), an even-parity cell over those bits, a black marker, a white marker. Each cell is a
// square of width / 20 pixels; the reader averages the inner half of each cell, so the code
// survives lossy coding and scaling.
#include "clipgen.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kCells = 20;
constexpr uint32_t kBits = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;

uint32_t CellSize(uint32_t width) { return width / kCells; }

bool CellValue(uint32_t counter, uint32_t cell) {
  if (cell == 0) return true;
  if (cell <= kBits) return (counter >> (kBits - cell)) & 1u;
  if (cell == kBits + 1) return __builtin_popcount(counter & VX_CLIP_COUNTER_MAX) & 1u;
  return cell == kBits + 3;  // black marker, then white marker
}

void FillRect(uint8_t* plane, size_t stride, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
              uint8_t value) {
  for (uint32_t y = y0; y < y0 + h; ++y) std::memset(plane + y * stride + x0, value, w);
}

// Segments a..g of the digits 0-9, bit 0 = a (top), clockwise, bit 6 = g (middle).
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void DrawDigit(uint8_t* y, size_t stride, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, unsigned digit) {
  const uint32_t t = std::max(2u, w / 5);  // stroke thickness
  const uint32_t half = h / 2;
  const uint8_t s = kSegments[digit];
  FillRect(y, stride, x0, y0, w, h, kBlack);
  if (s & 0x01) FillRect(y, stride, x0, y0, w, t, kWhite);
  if (s & 0x02) FillRect(y, stride, x0 + w - t, y0, t, half, kWhite);
  if (s & 0x04) FillRect(y, stride, x0 + w - t, y0 + half, t, h - half, kWhite);
  if (s & 0x08) FillRect(y, stride, x0, y0 + h - t, w, t, kWhite);
  if (s & 0x10) FillRect(y, stride, x0, y0 + half, t, h - half, kWhite);
  if (s & 0x20) FillRect(y, stride, x0, y0, t, half, kWhite);
  if (s & 0x40) FillRect(y, stride, x0, y0 + half - t / 2, w, t, kWhite);
}

}  // namespace

extern "C" void vx_clip_draw(uint8_t* y, size_t y_stride, uint8_t* u, uint8_t* v, size_t uv_stride,
                             uint32_t width, uint32_t height, uint32_t counter) {
  // Background: a diagonal gradient that scrolls two pixels per frame.
  for (uint32_t row = 0; row < height; ++row)
    for (uint32_t col = 0; col < width; ++col)
      y[row * y_stride + col] = static_cast<uint8_t>(48 + ((row + col + 2 * counter) % 128));
  for (uint32_t row = 0; row < height / 2; ++row)
    for (uint32_t col = 0; col < width / 2; ++col) {
      u[row * uv_stride + col] = static_cast<uint8_t>(96 + (col + counter) % 64);
      v[row * uv_stride + col] = static_cast<uint8_t>(96 + (row * 2 + counter) % 64);
    }

  // A box bouncing along the lower half.
  const uint32_t box = std::max(8u, height / 8);
  const uint32_t span = width - box;
  const uint32_t phase = (counter * 4) % (2 * span);
  const uint32_t bx = phase < span ? phase : 2 * span - phase;
  FillRect(y, y_stride, bx, height - box - 2, box, box, kWhite);

  // The counter as five digits under the bar code.
  const uint32_t cell = CellSize(width);
  const uint32_t dh = std::max(10u, height / 5);
  const uint32_t dw = dh / 2;
  uint32_t value = counter;
  for (int i = 4; i >= 0; --i) {
    DrawDigit(y, y_stride, cell + static_cast<uint32_t>(i) * (dw + dw / 2), 2 * cell, dw, dh, value % 10);
    value /= 10;
  }

  // The bar code on the top edge.
  for (uint32_t c = 0; c < kCells; ++c)
    FillRect(y, y_stride, c * cell, 0, cell, cell, CellValue(counter, c) ? kWhite : kBlack);
}

extern "C" int32_t vx_clip_read_counter(const uint8_t* luma, size_t stride, uint32_t width, uint32_t height) {
  const uint32_t cell = CellSize(width);
  if (!luma || cell < 4 || height < cell) return -1;
  bool bits[kCells];
  for (uint32_t c = 0; c < kCells; ++c) {
    const uint32_t inset = cell / 4;
    uint32_t sum = 0, n = 0;
    for (uint32_t row = inset; row < cell - inset; ++row)
      for (uint32_t col = c * cell + inset; col < (c + 1) * cell - inset; ++col) {
        sum += luma[row * stride + col];
        ++n;
      }
    bits[c] = sum / n >= 128;
  }
  if (!bits[0] || bits[kBits + 2] || !bits[kBits + 3]) return -1;
  uint32_t counter = 0;
  for (uint32_t c = 1; c <= kBits; ++c) counter = counter << 1 | (bits[c] ? 1u : 0u);
  if (bits[kBits + 1] != static_cast<bool>(__builtin_popcount(counter) & 1u)) return -1;
  return static_cast<int32_t>(counter);
}
