// Picture sizes in pixels per video standard (VideoStandard_t 0..8) and picture format (0..9).
#pragma once

#include <cstdint>

constexpr uint32_t kVideoStandards = 9;
constexpr uint32_t kPictureFormats = 10;

struct PictureSize {
  uint32_t width;
  uint32_t height;
};

// Formats 0, 3, 4 and 9 have no picture (0 x 0).
extern const PictureSize g_pictureSizeTable[kVideoStandards][kPictureFormats];

// The table's entry, or 0 x 0 for a standard or format outside it.
PictureSize PictureSizeOf(uint32_t standard, uint32_t format);
