#include "picture_mark.h"

#include <cstring>

namespace ketrasim {

namespace {

constexpr uint32_t kCellsPerRow = 20;  // cells of width / 20 pixels, as the counter's bar code
constexpr uint32_t kNodeBits = 5, kChannelBits = 3, kBits = kNodeBits + kChannelBits;
constexpr uint32_t kCells = 2 + kBits + 1 + 2;
constexpr uint8_t kWhite = 235, kBlack = 16;

// Cell c of the mark of `value` (node bits, then channel bits).
bool CellValue(uint32_t value, uint32_t c) {
  if (c < 2) return c == 1;  // black, then white marker
  if (c < 2 + kBits) return (value >> (kBits - 1 - (c - 2))) & 1u;
  if (c == 2 + kBits) return __builtin_popcount(value) & 1u;
  return c == kCells - 1;  // black, then white marker
}

}  // namespace

void DrawPictureMark(uint8_t* luma, size_t stride, uint32_t width, uint32_t height, const PictureMark& mark) {
  const uint32_t cell = width / kCellsPerRow;
  if (cell == 0 || height < 2 * cell) return;
  const uint32_t value =
      (mark.node % (1u << kNodeBits)) << kChannelBits | mark.channel % (1u << kChannelBits);
  for (uint32_t c = 0; c < kCells; ++c) {
    const uint8_t level = CellValue(value, c) ? kWhite : kBlack;
    for (uint32_t row = cell; row < 2 * cell; ++row) std::memset(luma + row * stride + c * cell, level, cell);
  }
}

bool ReadPictureMark(const uint8_t* luma, size_t stride, uint32_t width, uint32_t height, PictureMark* mark) {
  const uint32_t cell = width / kCellsPerRow;
  if (luma == nullptr || cell < 4 || height < 2 * cell) return false;
  // The inner half of each cell, so that coding and scaling at its edges do not count.
  const uint32_t inset = cell / 4;
  bool bits[kCells];
  for (uint32_t c = 0; c < kCells; ++c) {
    uint32_t sum = 0, n = 0;
    for (uint32_t row = cell + inset; row < 2 * cell - inset; ++row)
      for (uint32_t col = c * cell + inset; col < (c + 1) * cell - inset; ++col) {
        sum += luma[row * stride + col];
        ++n;
      }
    bits[c] = sum / n >= 128;
  }
  uint32_t value = 0;
  for (uint32_t i = 0; i < kBits; ++i) value = value << 1 | (bits[2 + i] ? 1u : 0u);
  for (uint32_t c = 0; c < kCells; ++c)
    if ((c < 2 || c >= 2 + kBits) && bits[c] != CellValue(value, c)) return false;
  *mark = PictureMark{value >> kChannelBits, value & ((1u << kChannelBits) - 1)};
  return true;
}

}  // namespace ketrasim
