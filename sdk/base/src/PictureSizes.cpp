#include "marvane/PictureSizes.h"

// One standard's row from its full picture w x h. Columns: 1 QCIF, 2 CIF, 5 full width half
// height, 6 half width full height, 7 full picture (D1 for PAL and NTSC), 8 largest picture.
// The formatter would split this braced list one brace a line.
// clang-format off
#define VX_FORMAT_ROW(w, h)                                                                        \
  {{0, 0}, {(w) / 4, (h) / 4}, {(w) / 2, (h) / 2}, {0, 0}, {0, 0}, {(w), (h) / 2}, {(w) / 2, (h)}, \
   {(w), (h)}, {(w), (h)}, {0, 0}}
// clang-format on

// Rows: automatic and PAL, NTSC, 720p, 1080i, 1080p, VGA 1280 x 1024, 1024 x 768, 800 x 600.
const PictureSize g_pictureSizeTable[kPictureStandards][kPictureFormats] = {
    VX_FORMAT_ROW(704, 576),   VX_FORMAT_ROW(704, 576),   VX_FORMAT_ROW(704, 480),
    VX_FORMAT_ROW(1280, 720),  VX_FORMAT_ROW(1920, 1080), VX_FORMAT_ROW(1920, 1080),
    VX_FORMAT_ROW(1280, 1024), VX_FORMAT_ROW(1024, 768),  VX_FORMAT_ROW(800, 600),
};

#undef VX_FORMAT_ROW

PictureSize PictureSizeOf(uint32_t standard, uint32_t format) {
  if (standard >= static_cast<uint32_t>(kPictureStandards) ||
      format >= static_cast<uint32_t>(kPictureFormats)) {
    return {0, 0};
  }
  return g_pictureSizeTable[standard][format];
}
