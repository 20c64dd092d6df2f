// A raw picture as a DSP delivers it for a snapshot, to the SDK's planar 4:2:0 layout (Y, V at
// Y + w*h, U at Y + w*h*5/4: YUVFormat 1, the layout of the DM642 family's own pictures) that the
// application receives and the JPEG and BMP coders take.
#pragma once

#include <cstdint>

#include "marvane/PictureSizes.h"

// What a raw picture's bytes are: its size, and whether its chroma planes have a row for every
// luma row (4:2:2) or for every second one (4:2:0).
struct RawGeometry {
  uint32_t width;
  uint32_t height;
  bool is422;
};

// The geometry of a raw picture of `length` bytes, in this order: the size the device reported
// with it (0 x 0 when none); the one picture size of the channel's video standard `standard`;
// one of 352 x 288, 352 x 240, 704 x 576 and 704 x 480, the sizes the SDK always knew. A size
// fits when the 4:2:0 or the 4:2:2 amount of it is the length. False when no size fits, or
// several do at the same step (704 x 288 and 352 x 576 of one standard): the geometry is then
// unknown.
bool RawPictureGeometry(uint32_t length, PictureSize reported, uint32_t standard, RawGeometry* geometry);

// Converts `raw` (YUVFormat `layout` of the DSP's pictures, 4:2:2 chroma rows when `is422`) into
// `destination` (width * height * 3 / 2 bytes). False for a layout without a conversion.
bool ToSdkPlanar(uint8_t* destination, uint8_t* raw, uint32_t width, uint32_t height, bool is422,
                 uint32_t layout);

// The raw picture of `length` bytes as the application receives it, written into `destination`
// only when it fits `room`; the result is the length it takes there. It is converted to the SDK's
// layout when its geometry is known (null when not) and its layout has a conversion, and handed
// over as the DSP delivered it otherwise.
uint32_t ToSdkPicture(uint8_t* destination, uint32_t room, uint8_t* raw, uint32_t length, uint32_t layout,
                      const RawGeometry* geometry);
