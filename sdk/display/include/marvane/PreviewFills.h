// Filling a YV12 overlay (plane 0 Y, plane 1 V, plane 2 U, each with its own pitch) from a
// preview picture in the DSP's layout. Rows and widths never go past the overlay's size, so a
// picture larger than the overlay is cut, never written beyond it.
#pragma once

#include <cstdint>

struct OverlayPlanes {
  uint8_t* plane[3];  // Y, V, U
  uint32_t pitch[3];  // bytes per row of each plane
  uint32_t width;     // overlay size in pixels
  uint32_t height;
};

// 4:2:0 planar source (YUVFormat 1 and 17).
void FillOverlayPlanar(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                       uint32_t width, uint32_t height);
// 4:2:2 planar source (YUVFormat 0 and 16): every second chroma row is dropped.
void FillOverlay422(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                    uint32_t width, uint32_t height);
// Semi-planar 4:2:0 source (YUVFormat 33): one chroma plane at `vu`, V in even bytes, U in odd.
void FillOverlaySemiPlanar(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* vu, uint32_t width,
                           uint32_t height);

// The fill of a YUVFormat code from its plane addresses (GetPlanePointers); false for a code
// without one (nothing is drawn).
bool FillOverlayPlanes(const OverlayPlanes& dst, uint32_t yuvFormat, const uint8_t* y, const uint8_t* u,
                       const uint8_t* v, uint32_t width, uint32_t height);
