/*
 * Converts pictures between planar 4:2:0 YUV and 24-bit RGB on the CPU, in integer arithmetic. The
 * first converter constructed fills the product tables that all converters read afterwards.
 * YuvToRgb24 writes into the converter's own buffer, so EnsureBuffer must have succeeded for the
 * same size first. Rgb24ToYuv and RgbToYuvColor need neither tables nor buffer.
 */
#include "marvane/ColorConverter.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

YuvToRgbTable g_yuvToRgbTable;
uint32_t g_yuvToRgbTableMarker = 0;

namespace {

// BT.601 factors times 65536: 1.5966, -0.3920, -0.8132, 2.0184, 1.1644.
constexpr int32_t kRedFromV = 104635;
constexpr int32_t kGreenFromU = -25690;
constexpr int32_t kGreenFromV = -53294;
constexpr int32_t kBlueFromU = 132278;
constexpr int32_t kLuma = 76310;

std::once_flag g_tablesOnce;

// Rows are indexed by the raw sample byte: entry c + 128 holds c times the factor, so the pixel
// loop needs no subtraction or multiplication for chroma.
void BuildTables() {
  for (int c = -128; c < 128; ++c) {
    g_yuvToRgbTable.redFromV[c + 128] = c * kRedFromV;
    g_yuvToRgbTable.greenFromU[c + 128] = c * kGreenFromU;
    g_yuvToRgbTable.greenFromV[c + 128] = c * kGreenFromV;
    g_yuvToRgbTable.blueFromU[c + 128] = c * kBlueFromU;
  }
  for (int y = 0; y < 256; ++y) g_yuvToRgbTable.luma[y] = y * kLuma;
  g_yuvToRgbTableMarker = kYuvTablesBuilt;
}

// A 16.16 channel value to its byte: no rounding, negative values give 0.
inline uint8_t ClampChannel(int32_t value) {
  // 0xFFFFFF is the last value whose integer part is 255. White, Y 235, gives 219 * 76310 =
  // 16711890, which shifts down to 255.
  if (value > 0xFFFFFF) return 255;
  if (value > 0xFFFF) return static_cast<uint8_t>((value >> 16) & 0xFF);
  return 0;
}

}  // namespace

// call_once lets converters be constructed on several threads at once: the others wait until the
// tables are complete.
CColorConverter::CColorConverter() { std::call_once(g_tablesOnce, BuildTables); }

CColorConverter::~CColorConverter() { free(m_pRgbBuffer); }

// A buffer of the same size is reused with its old pixels; another size gets a zeroed one. After a
// failed allocation the stored size is 0.
bool CColorConverter::EnsureBuffer(uint32_t width, uint32_t height) {
  if (m_pRgbBuffer != nullptr && m_dwWidth == width && m_dwHeight == height) return true;
  free(m_pRgbBuffer);
  m_pRgbBuffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(width) * height, 3));
  m_dwWidth = m_pRgbBuffer != nullptr ? width : 0;
  m_dwHeight = m_pRgbBuffer != nullptr ? height : 0;
  return m_pRgbBuffer != nullptr;
}

void CColorConverter::YuvToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                                 uint32_t height) {
  const YuvToRgbTable& t = g_yuvToRgbTable;
  const size_t stride = static_cast<size_t>(width) * 3;
  // The chroma planes hold (width / 2) x (height / 2) samples. An odd last column or row takes
  // the samples of the pair before it, so no read passes the planes; a picture one pixel wide
  // or high carries no chroma at all and shows grey.
  const uint32_t chromaWidth = width / 2;
  const uint32_t chromaHeight = height / 2;
  for (uint32_t row = 0; row < height; row += 2) {
    for (uint32_t col = 0; col < width; col += 2) {
      int uIndex = 128;  // u - 128 + 128
      int vIndex = 128;
      if (chromaWidth > 0 && chromaHeight > 0) {
        const size_t chroma = static_cast<size_t>(chromaWidth) * std::min(row / 2, chromaHeight - 1) +
                              std::min(col / 2, chromaWidth - 1);
        uIndex = u[chroma];
        vIndex = v[chroma];
      }
      int32_t redTerm = t.redFromV[vIndex];
      // Both green factors are negative, so adding the terms lowers green.
      const int32_t greenTerm = t.greenFromU[uIndex] + t.greenFromV[vIndex];
      int32_t blueTerm = t.blueFromU[uIndex];
      // Exchanging the two terms once per 2 x 2 block turns the output order from R, G, B into B,
      // G, R.
      if (m_dwSwapRedBlue) {
        const int32_t swap = redTerm;
        redTerm = blueTerm;
        blueTerm = swap;
      }
      for (uint32_t dy = 0; dy < 2 && row + dy < height; ++dy) {
        const uint32_t pictureRow = row + dy;
        // Bottom-up output puts picture row 0 of 288 into buffer row 287.
        const uint32_t bufferRow = m_dwBottomUp ? height - 1 - pictureRow : pictureRow;
        uint8_t* out = m_pRgbBuffer + bufferRow * stride + static_cast<size_t>(col) * 3;
        const uint8_t* luma = y + static_cast<size_t>(pictureRow) * width + col;
        for (uint32_t dx = 0; dx < 2 && col + dx < width; ++dx) {
          // Luma below 16 counts as black; without the test the index would go negative.
          const int yValue = luma[dx] > 16 ? luma[dx] - 16 : 0;
          const int32_t l = t.luma[yValue];
          out[dx * 3 + 0] = ClampChannel(l + redTerm);
          out[dx * 3 + 1] = ClampChannel(l + greenTerm);
          out[dx * 3 + 2] = ClampChannel(l + blueTerm);
        }
      }
    }
  }
}

// Takes B, G, R pixels in rows rowBytes apart, which may include padding. For 704 x 576 the V
// plane starts at 405504 and U at 506880.
void CColorConverter::Rgb24ToYuv(uint8_t* destination, const uint8_t* rgbRows, uint32_t width,
                                 uint32_t height, size_t rowBytes) {
  const size_t planeSize = static_cast<size_t>(width) * height;
  uint8_t* yPlane = destination;
  uint8_t* vPlane = destination + planeSize;
  uint8_t* uPlane = destination + planeSize * 5 / 4;
  // The first row in memory is the bottom row of the picture.
  const auto pixel = [&](uint32_t row, uint32_t col) {
    return rgbRows + (height - 1 - row) * rowBytes + static_cast<size_t>(col) * 3;
  };
  const auto luma = [](const uint8_t* bgr) {
    return static_cast<uint8_t>(((66 * bgr[2] + 129 * bgr[1] + 25 * bgr[0]) >> 8) + 16);
  };
  for (uint32_t k = 0; k < height / 2; ++k) {
    for (uint32_t m = 0; m < width / 2; ++m) {
      int sumR = 0, sumG = 0, sumB = 0;
      for (uint32_t dy = 0; dy < 2; ++dy) {
        const uint32_t pictureRow = 2 * k + dy;
        const uint8_t* source = pixel(pictureRow, 2 * m);
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const uint8_t* bgr = source + dx * 3;
          yPlane[static_cast<size_t>(pictureRow) * width + 2 * m + dx] = luma(bgr);
          sumB += bgr[0];
          sumG += bgr[1];
          sumR += bgr[2];
        }
      }
      const size_t chroma = static_cast<size_t>(width / 2) * k + m;
      // The sums cover four pixels, so the shift by 10 divides by 4 and by 256 together. Pure blue
      // has sumB 1020: 114240 >> 10 is 111, and U becomes 239.
      uPlane[chroma] = static_cast<uint8_t>(((-38 * sumR - 74 * sumG + 112 * sumB) >> 10) + 128);
      vPlane[chroma] = static_cast<uint8_t>(((112 * sumR - 94 * sumG - 18 * sumB) >> 10) + 128);
    }
  }
  // The block loop skips an odd last column and row; they get luma only, as the chroma planes have
  // no sample for them.
  if (width % 2 != 0) {
    for (uint32_t row = 0; row < height; ++row)
      yPlane[static_cast<size_t>(row) * width + width - 1] = luma(pixel(row, width - 1));
  }
  if (height % 2 != 0) {
    for (uint32_t col = 0; col < width; ++col)
      yPlane[static_cast<size_t>(height - 1) * width + col] = luma(pixel(height - 1, col));
  }
}

// Same weights as Rgb24ToYuv for a single colour, hence the shift by 8. White gives 235, 128, 128.
void RgbToYuvColor(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
  *u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
  *v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}
