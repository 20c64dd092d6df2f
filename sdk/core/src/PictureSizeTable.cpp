#include "marvane/PictureSizeTable.h"

namespace {

// Full picture of each standard; every other format is a fraction of it.
constexpr PictureSize kFull[kVideoStandards] = {
    {704, 576},  {704, 576},  {704, 480},  {1280, 720}, {1920, 1080},
    {1920, 1080}, {1280, 1024}, {1024, 768}, {800, 600},
};

constexpr PictureSize Row(const PictureSize& f, uint32_t format) {
  switch (format) {
    case 1: return {f.width / 4, f.height / 4};  // QCIF
    case 2: return {f.width / 2, f.height / 2};  // CIF
    case 5: return {f.width, f.height / 2};
    case 6: return {f.width / 2, f.height};
    case 7:                                      // full picture (D1 for PAL and NTSC)
    case 8: return f;                            // largest picture
    default: return {0, 0};
  }
}

}  // namespace

const PictureSize g_pictureSizeTable[kVideoStandards][kPictureFormats] = {
#define VX_ROW(s) {Row(kFull[s], 0), Row(kFull[s], 1), Row(kFull[s], 2), Row(kFull[s], 3), Row(kFull[s], 4), \
                   Row(kFull[s], 5), Row(kFull[s], 6), Row(kFull[s], 7), Row(kFull[s], 8), Row(kFull[s], 9)}
    VX_ROW(0), VX_ROW(1), VX_ROW(2), VX_ROW(3), VX_ROW(4), VX_ROW(5), VX_ROW(6), VX_ROW(7), VX_ROW(8),
#undef VX_ROW
};

PictureSize PictureSizeOf(uint32_t standard, uint32_t format) {
  if (standard >= kVideoStandards || format >= kPictureFormats) return {0, 0};
  return g_pictureSizeTable[standard][format];
}
