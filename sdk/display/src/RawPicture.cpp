/*
 * Works out the size and chroma sampling of a raw picture from its byte length, and converts it to
 * planar 4:2:0 with the V plane ahead of the U plane. RawPictureGeometry finds the geometry;
 * ToSdkPicture takes one and converts through ToSdkPlanar, or copies the bytes unchanged when it
 * has no geometry or the layout cannot be converted.
 */
#include "marvane/RawPicture.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "marvane/PreviewFills.h"
#include "marvane/ShowChannel.h"
#include "marvane/ShowMotor.h"

namespace {

// For 352x288, 152064 bytes fit as 4:2:0 and 202752 as 4:2:2. The 64-bit product keeps large sizes
// from wrapping, and geometry is written only on a match.
bool Fits(uint32_t length, PictureSize size, RawGeometry* geometry) {
  const uint64_t luma = uint64_t{size.width} * size.height;
  if (luma == 0 || (length != luma * 3 / 2 && length != luma * 2)) return false;
  *geometry = {size.width, size.height, length == luma * 2};
  return true;
}

// The one size of `sizes` that fits; a size listed twice (a standard's full and largest picture)
// counts once.
bool OneFits(uint32_t length, const PictureSize* sizes, int count, RawGeometry* geometry) {
  bool found = false;
  for (int i = 0; i < count; ++i) {
    RawGeometry fit;
    if (!Fits(length, sizes[i], &fit)) continue;
    // Two different sizes make the length ambiguous. The first one is already in geometry by then,
    // so the output counts only when the result is true.
    if (found && (fit.width != geometry->width || fit.height != geometry->height)) return false;
    *geometry = fit;
    found = true;
  }
  return found;
}

// The eight lengths these sizes can have all differ, so at most one of them fits.
constexpr PictureSize kAlwaysKnownSizes[] = {{352, 288}, {352, 240}, {704, 576}, {704, 480}};

bool Convertible(uint32_t layout, bool is422) {
  if (layout == YUV_SEMIPLANAR_420) return !is422;
  return layout == YUV_PLANAR_422_VU || layout == YUV_PLANAR_420_VU || layout == YUV_PLANAR_422_UV ||
         layout == YUV_PLANAR_420_UV;
}

}  // namespace

bool RawPictureGeometry(uint32_t length, PictureSize reported, uint32_t standard, RawGeometry* geometry) {
  // The reported size wins, then the standard's table; an ambiguous table falls through to the
  // fixed sizes.
  if (Fits(length, reported, geometry)) return true;
  if (standard < static_cast<uint32_t>(kPictureStandards) &&
      OneFits(length, g_pictureSizeTable[standard], kPictureFormats, geometry)) {
    return true;
  }
  return OneFits(length, kAlwaysKnownSizes, static_cast<int>(std::size(kAlwaysKnownSizes)), geometry);
}

// The length decides the chroma rows, the layout code the order of the planes; the overlay fills
// do the copy with the SDK's planes as a Y, V, U overlay.
bool ToSdkPlanar(uint8_t* destination, uint8_t* raw, uint32_t width, uint32_t height, bool is422,
                 uint32_t layout) {
  if (!Convertible(layout, is422)) return false;
  const bool semiPlanar = layout == YUV_SEMIPLANAR_420;
  const bool vFirst = layout == YUV_PLANAR_422_VU || layout == YUV_PLANAR_420_VU || semiPlanar;
  // The sampling named by the layout is overridden: a picture of 4:2:2 length labelled
  // YUV_PLANAR_420_UV is read as YUV_PLANAR_422_UV.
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

uint32_t ToSdkPicture(uint8_t* destination, uint32_t room, uint8_t* raw, uint32_t length, uint32_t layout,
                      const RawGeometry* geometry) {
  if (geometry != nullptr && Convertible(layout, geometry->is422)) {
    const uint32_t converted = geometry->width * geometry->height * 3 / 2;
    // The needed size is returned even if it exceeds room and nothing was written, so the caller
    // has to compare the two.
    if (converted <= room)
      ToSdkPlanar(destination, raw, geometry->width, geometry->height, geometry->is422, layout);
    return converted;
  }
  if (length <= room) memcpy(destination, raw, length);
  return length;
}
