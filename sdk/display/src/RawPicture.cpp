#include "marvane/RawPicture.h"

#include <cstddef>
#include <cstring>

#include "marvane/PreviewFills.h"
#include "marvane/ShowChannel.h"
#include "marvane/ShowMotor.h"

bool RawPictureSize(uint32_t length, uint32_t* width, uint32_t* height, bool* is422) {
  static const struct { uint32_t width, height; } kSizes[] = {{352, 288}, {352, 240}, {704, 576}, {704, 480}};
  for (const auto& size : kSizes) {
    const uint32_t luma = size.width * size.height;
    if (length == luma * 3 / 2 || length == luma * 2) {
      *width = size.width;
      *height = size.height;
      *is422 = length == luma * 2;
      return true;
    }
  }
  return false;
}

namespace {

bool Convertible(uint32_t layout, bool is422) {
  if (layout == YUV_SEMIPLANAR_420) return !is422;
  return layout == YUV_PLANAR_422_VU || layout == YUV_PLANAR_420_VU || layout == YUV_PLANAR_422_UV ||
         layout == YUV_PLANAR_420_UV;
}

}  // namespace

// The length decides the chroma rows, the layout code the order of the planes; the overlay fills
// do the copy with the SDK's planes as a Y, V, U overlay.
bool ToSdkPlanar(uint8_t* destination, uint8_t* raw, uint32_t width, uint32_t height, bool is422,
                 uint32_t layout) {
  if (!Convertible(layout, is422)) return false;
  const bool semiPlanar = layout == YUV_SEMIPLANAR_420;
  const bool vFirst = layout == YUV_PLANAR_422_VU || layout == YUV_PLANAR_420_VU || semiPlanar;
  const uint32_t code = semiPlanar ? YUV_SEMIPLANAR_420
                        : is422    ? (vFirst ? YUV_PLANAR_422_VU : YUV_PLANAR_422_UV)
                                   : (vFirst ? YUV_PLANAR_420_VU : YUV_PLANAR_420_UV);
  uint8_t *y, *u, *v;
  CShowMotor::GetPlanePointers(raw, width, height, code, &y, &u, &v);
  const size_t luma = static_cast<size_t>(width) * height;
  const OverlayPlanes out{{destination, destination + luma, destination + luma * 5 / 4},
                          {width, width / 2, width / 2},
                          width,
                          height};
  return FillOverlayPlanes(out, code, y, u, v, width, height);
}

uint32_t ToSdkPicture(uint8_t* destination, uint32_t room, uint8_t* raw, uint32_t length, uint32_t layout) {
  uint32_t width = 0, height = 0;
  bool is422 = false;
  if (!RawPictureSize(length, &width, &height, &is422)) {
    if (layout != YUV_PLANAR_420_VU) return 0;
    if (length <= room) memcpy(destination, raw, length);
    return length;
  }
  const uint32_t converted = width * height * 3 / 2;
  if (converted > room) return Convertible(layout, is422) ? converted : 0;
  return ToSdkPlanar(destination, raw, width, height, is422, layout) ? converted : 0;
}
