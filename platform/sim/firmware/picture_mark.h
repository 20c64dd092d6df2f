// The mark the simulated firmware draws into every picture it makes of an input with video
// (preview frames, image-stream pictures, raw and JPEG pictures), so that a picture can be traced
// to the DSP and channel that made it after any conversion, coding or scaling, as the frame mark
// (frame_mark.h) traces a video frame: a bar code in the second row of cells of the pattern, right
// under the counter's bar code (clipgen.h), in square cells of the same size, width / 20 pixels.
// Only the luma of its cells is drawn.
//
// Cells, left to right: a black and a white marker, the node (N of /dev/ketraN, 5 bits, the most
// significant first, white = 1), the DSP channel (3 bits), an even-parity cell over those 8 bits,
// a black and a white marker: 13 cells; the rest of the row keeps the pattern.
//
// The pictures of an input without video carry no mark: they show the no-signal picture as the
// SDK sent it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ketrasim {

struct PictureMark {
  uint32_t node;     // N of /dev/ketraN, below 32
  uint32_t channel;  // DSP channel, 0..7
  bool operator==(const PictureMark& o) const { return node == o.node && channel == o.channel; }
};

// Draws the mark into the luma plane of a width x height picture (at least 160 x 96).
void DrawPictureMark(uint8_t* luma, size_t stride, uint32_t width, uint32_t height, const PictureMark& mark);

// Reads the mark from a luma plane of a marked picture's size, or of one scaled from it; false
// when no valid mark is there.
bool ReadPictureMark(const uint8_t* luma, size_t stride, uint32_t width, uint32_t height, PictureMark* mark);

}  // namespace ketrasim
