// Plane functions over whole 4:2:0 pictures (width and height even).
#pragma once

#include <cstddef>
#include <cstdint>

// Vertical 5-tap filter of the odd rows 3, 5, ..., height - 5 of the Y plane, in place; every
// input row is taken before any row is filtered.
void VerticalFieldFilter(uint8_t* picture, uint32_t width, uint32_t height);
// A black 4:2:0 picture (width x height x 3/2 bytes) in any of the DSPs' layouts: Y 16, every
// chroma byte 128.
void FillBlackPicture(uint8_t* picture, uint32_t width, uint32_t height);
// Splits `pairs` interleaved chroma byte pairs: the even bytes (V) to `v`, the odd bytes (U) to `u`.
void SplitChromaPairs(uint8_t* v, uint8_t* u, const uint8_t* vu, size_t pairs);
// Semi-planar 4:2:0 (one chroma plane, V in even bytes, U in odd bytes) to planar 4:2:0, U first.
void SemiPlanarToPlanar(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height);
// The same in place, through a temporary buffer of width x height / 2 bytes.
void SemiPlanarToPlanarInPlace(uint8_t* picture, uint8_t* temporary, uint32_t width, uint32_t height);
// The SDK's 4:2:0 layout (Y, V, U) to the layout of the DSP's no-signal picture: the Y plane, then
// height rows of width bytes, each holding a row of width/2 chroma bytes twice side by side, the
// rows of the U plane first and then those of the V plane.
void CopyYuvPlanes(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height);
