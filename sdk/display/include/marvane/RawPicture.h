// A raw picture as a DSP delivers it for a snapshot, to the SDK's planar 4:2:0 layout (Y, V at
// Y + w*h, U at Y + w*h*5/4: YUVFormat 1, the layout of the DM642 family's own pictures) that the
// application receives and the JPEG and BMP coders take.
#pragma once

#include <cstdint>

// Width and height of a raw picture by its length: the 4:2:0 or 4:2:2 amount of 352 x 288,
// 352 x 240, 704 x 576 or 704 x 480. False for any other length.
bool RawPictureSize(uint32_t length, uint32_t* width, uint32_t* height, bool* is422);

// Converts `raw` (YUVFormat `layout` of the DSP's pictures, 4:2:2 chroma rows when `is422`) into
// `destination` (width * height * 3 / 2 bytes). False for a layout without a conversion.
bool ToSdkPlanar(uint8_t* destination, uint8_t* raw, uint32_t width, uint32_t height, bool is422,
                 uint32_t layout);

// The raw picture of `length` bytes in the SDK's layout: its length there, written into
// `destination` only when it fits `room`. A picture of a length that tells no size is taken as it
// is when the DSP's layout is the SDK's already. 0 when there is no conversion.
uint32_t ToSdkPicture(uint8_t* destination, uint32_t room, uint8_t* raw, uint32_t length, uint32_t layout);
