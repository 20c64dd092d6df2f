// Width and height of every picture format at every video standard: the one table the SDK takes
// picture sizes from (encoder formats, image streams, motion grids, OSD, logo and mask limits).
#pragma once

#include <cstdint>

constexpr int kPictureStandards = 9;  // VideoStandard_t 0..8
constexpr int kPictureFormats = 10;   // picture formats 0..9; 0, 3, 4 and 9 have no picture

struct PictureSize {
  uint32_t width;
  uint32_t height;
};

extern const PictureSize g_pictureSizeTable[kPictureStandards][kPictureFormats];

// The table's entry, or 0 x 0 for a standard or format outside it.
PictureSize PictureSizeOf(uint32_t standard, uint32_t format);
