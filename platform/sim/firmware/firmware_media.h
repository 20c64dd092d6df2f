// Media the simulated firmware sends: the encoded clips (one per picture size, generated at build
// time by vx-clipgen) and the raw test-pattern pictures for preview, image stream and capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clipgen.h"

namespace ketrasim {

// Width and height of picture format `format` (1 QCIF, 2 CIF, 5, 6, 7, 8) at video standard
// `standard` (0 automatic and 1 PAL, 2 NTSC, 3 720p, 4/5 1080, 6..8 VGA sizes); 0 x 0 for the
// formats without a picture.
struct PictureSize {
  uint32_t width;
  uint32_t height;
};
PictureSize PictureSizeOf(uint32_t standard, uint32_t format);

// The clip of one picture size, loaded on first use from KETRASIM_CLIP_DIR (environment), the
// installed clips beside the library, or the build's clip directory; the nearest clip of the same standard stands in for a size without
// its own. Null when no clip can be loaded. Clips stay loaded until ReleaseClips.
const vx_clip* ClipFor(uint32_t width, uint32_t height);
// Why the clip folder cannot serve (it does not exist, or is no folder), naming the folders it
// looked in, or empty.
std::string ClipDirProblem();
// What chose the clip folder, for messages: "KETRASIM_CLIP_DIR" when set, else "clips".
const char* ClipDirSource();
// The frames a DSP channel sends of a clip, [first, first + count): a clip of 8 loops (its frame
// count a multiple of 8 key-frame intervals, as the build makes them) holds one loop per DSP
// channel, so that a channel's pictures show counters of its own (channel 1 of a 400-frame clip:
// 50 to 99); any other clip is one loop that every channel sends.
struct ClipLoop {
  uint32_t first;
  uint32_t count;
};
ClipLoop LoopOf(const vx_clip& clip, uint32_t channel);

// Frees every loaded clip; only while no firmware runs.
void ReleaseClips();

// YUV layout codes of the pictures the firmware writes.
enum : uint32_t { kYuvPlanar420VFirst = 1, kYuvSemiPlanar420 = 33 };

// Draws test-pattern picture `counter` of width x height into dst in layout `yuvCode`
// (width * height * 3 / 2 bytes).
void DrawPicture(uint8_t* dst, uint32_t width, uint32_t height, uint32_t yuvCode, uint32_t counter);

// A picture in layout `yuvCode` (studio range) coded as a baseline JPEG (4:2:0, full range as
// JFIF has it) of the given quality, 1 to 100; empty when the coder fails.
std::vector<uint8_t> EncodeJpegPicture(const uint8_t* picture, uint32_t width, uint32_t height,
                                       uint32_t yuvCode, uint32_t quality);

}  // namespace ketrasim
