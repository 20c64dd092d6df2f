/*
 * Copies 4:2:0 and 4:2:2 pictures into an overlay whose planes are ordered Y, V, U and whose rows
 * may be padded. FillOverlayPlanes picks a fill by format code; each fill copies luma first, then
 * chroma, either from separate planes or from interleaved pairs that SplitChromaPairs takes apart.
 * Where source and overlay differ in size, the smaller extent is copied from the top left corner:
 * nothing is scaled, and overlay bytes beyond the source keep their old values.
 */
#include "marvane/PreviewFills.h"

#include <algorithm>
#include <cstring>

#include "marvane/PlaneOps.h"
#include "marvane/ShowChannel.h"

namespace {

// Y rows: one block when both sides have the same size and no padding, else row by row.
void CopyLuma(const OverlayPlanes& dst, const uint8_t* y, uint32_t width, uint32_t height) {
  if (dst.pitch[0] == width && dst.width == width && dst.height == height) {
    memcpy(dst.plane[0], y, static_cast<size_t>(width) * height);
    return;
  }
  const uint32_t rows = std::min(height, dst.height);
  const uint32_t bytes = std::min(width, dst.width);
  for (uint32_t row = 0; row < rows; ++row)
    memcpy(dst.plane[0] + size_t{row} * dst.pitch[0], y + size_t{row} * width, bytes);
}

// Chroma rows of a planar source whose rows are `sourceRowStep` bytes apart: width / 2 for
// 4:2:0, width for 4:2:2 (every second source row dropped).
void CopyChroma(const OverlayPlanes& dst, const uint8_t* u, const uint8_t* v, uint32_t width, uint32_t height,
                size_t sourceRowStep) {
  const uint32_t half = width / 2;
  const uint32_t rows = std::min(height, dst.height) / 2;
  const uint32_t bytes = std::min(half, dst.width / 2);
  // A 4:2:2 source has a step of width, not half, so it takes the row loop, where overlay row r
  // reads source row 2r: at width 704, row 1 starts at byte 704, past two rows of 352.
  if (sourceRowStep == half && dst.pitch[1] == half && dst.pitch[2] == half && bytes == half &&
      rows == height / 2) {
    memcpy(dst.plane[1], v, size_t{half} * rows);
    memcpy(dst.plane[2], u, size_t{half} * rows);
    return;
  }
  for (uint32_t row = 0; row < rows; ++row) {
    memcpy(dst.plane[1] + size_t{row} * dst.pitch[1], v + row * sourceRowStep, bytes);
    memcpy(dst.plane[2] + size_t{row} * dst.pitch[2], u + row * sourceRowStep, bytes);
  }
}

}  // namespace

void FillOverlayPlanar(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                       uint32_t width, uint32_t height) {
  CopyLuma(dst, y, width, height);
  CopyChroma(dst, u, v, width, height, width / 2);
}

void FillOverlay422(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                    uint32_t width, uint32_t height) {
  CopyLuma(dst, y, width, height);
  CopyChroma(dst, u, v, width, height, width);
}

void FillOverlaySemiPlanar(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* vu, uint32_t width,
                           uint32_t height) {
  CopyLuma(dst, y, width, height);
  const uint32_t rows = std::min(height, dst.height) / 2;
  const uint32_t pairs = std::min(width, dst.width) / 2;
  // The overlay may be lower than the source here: the run then just ends early.
  if (pairs == width / 2 && dst.pitch[1] == pairs && dst.pitch[2] == pairs) {
    // Rows follow each other without padding on both sides: one run over the whole plane.
    SplitChromaPairs(dst.plane[1], dst.plane[2], vu, pairs * rows);
    return;
  }
  for (uint32_t row = 0; row < rows; ++row) {
    SplitChromaPairs(dst.plane[1] + size_t{row} * dst.pitch[1], dst.plane[2] + size_t{row} * dst.pitch[2],
                     vu + size_t{row} * width, pairs);
  }
}

bool FillOverlayPlanes(const OverlayPlanes& dst, uint32_t yuvFormat, const uint8_t* y, const uint8_t* u,
                       const uint8_t* v, uint32_t width, uint32_t height) {
  switch (yuvFormat) {
    // Both plane orders share a fill, since the u and v pointers already tell the planes apart.
    case YUV_PLANAR_422_VU:
    case YUV_PLANAR_422_UV:
      FillOverlay422(dst, y, u, v, width, height);
      return true;
    case YUV_PLANAR_420_VU:
    case YUV_PLANAR_420_UV:
      FillOverlayPlanar(dst, y, u, v, width, height);
      return true;
    case YUV_SEMIPLANAR_420:
      // The interleaved plane comes in through v; u is not used for this format.
      FillOverlaySemiPlanar(dst, y, v, width, height);
      return true;
    default:
      // An unknown format leaves the overlay untouched.
      return false;
  }
}
