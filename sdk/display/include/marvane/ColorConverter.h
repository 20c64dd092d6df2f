// Picture conversions between the DSPs' YUV layouts and RGB: fixed-point BT.601 tables, the
// RGB/YUV converters of the colour converter object, the single-colour converter and the plane
// functions. Pictures have 8-bit samples and even widths and heights; 4:2:0 planar is a Y plane
// of width x height bytes followed by two chroma planes of (width/2) x (height/2) bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-point (16 fraction bits) YUV-to-RGB tables, built once per process.
struct YuvToRgbTable {
  int32_t redFromV[256];
  int32_t greenFromU[256];
  int32_t greenFromV[256];
  int32_t blueFromU[256];
  int32_t luma[256];
};
extern YuvToRgbTable g_yuvToRgbTable;
constexpr uint32_t kYuvTablesBuilt = 0x55AA55AA;
// kYuvTablesBuilt once the tables exist.
extern uint32_t g_yuvToRgbTableMarker;

class CColorConverter {
 public:
  CColorConverter();
  ~CColorConverter();
  CColorConverter(const CColorConverter&) = delete;
  CColorConverter& operator=(const CColorConverter&) = delete;

  // Keeps the RGB buffer when it already has width x height pixels; otherwise replaces it with
  // a zeroed one of that size. Returns false when it cannot be allocated.
  bool EnsureBuffer(uint32_t width, uint32_t height);
  // 4:2:0 planes to the RGB buffer: bytes R, G, B, rows bottom-up.
  void YuvToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width, uint32_t height);
  // BMP pixel rows (bottom-up, bytes B, G, R, `rowBytes` apart) to the SDK's 4:2:0 layout: Y,
  // then V, then U. An odd last column or row has a Y sample of its own and no chroma, as the
  // chroma planes hold (width / 2) x (height / 2) samples.
  static void Rgb24ToYuv(uint8_t* destination, const uint8_t* rgbRows, uint32_t width, uint32_t height,
                         size_t rowBytes);

  uint8_t* GetBuffer() const { return m_pRgbBuffer; }
  uint32_t GetWidth() const { return m_dwWidth; }
  uint32_t GetHeight() const { return m_dwHeight; }

 private:
  uint8_t* m_pRgbBuffer = nullptr;
  uint32_t m_dwWidth = 0;
  uint32_t m_dwHeight = 0;
  uint32_t m_dwBottomUp = 1;
  uint32_t m_dwSwapRedBlue = 0;
};

// One colour R, G, B to Y, U, V.
void RgbToYuvColor(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v);
