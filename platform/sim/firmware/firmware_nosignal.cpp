/*
 * Holds one 704 x 480 frame and serves it in two ways: Draw scales it into a raw picture, and Clip
 * codes that scaled picture into a still clip. Take and Clear both rewrite the frame through Fill,
 * which also drops the coded clips and moves the generation on, so clips and frame stay in step. A
 * block that Take rejects changes none of the three.
 */
#include "firmware_nosignal.h"

#include <algorithm>
#include <cstring>

#include "firmware_media.h"

namespace ketrasim {

namespace {

constexpr size_t kBlockHead = 32;
// Caps the picture bytes read from a block at two per pixel, luma and chroma rows together: 128 x
// 128 needs 128 * 128 * 2 = 32768 and just fits.
constexpr size_t kPictureArea = 32768;
// The DSP's own picture: a blue frame (BT.601, limited range).
constexpr uint8_t kOwnY = 41, kOwnU = 240, kOwnV = 110;
// Black around the host's picture.
constexpr uint8_t kBlackY = 16, kBlackChroma = 128;

// Little-endian whatever the host's byte order; the casts keep the shifts unsigned, so a top byte
// of 0x80 or more is well defined.
uint32_t Get32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// The clip's contents go first, through the library's own call, then the struct that new made.
void NoSignalPicture::ClipDeleter::operator()(vx_clip* clip) const {
  vx_clip_free(clip);
  delete clip;
}

NoSignalPicture::NoSignalPicture() : m_frame(size_t{kFrameWidth} * kFrameHeight * 3 / 2) {
  Fill(kOwnY, kOwnU, kOwnV);
}

NoSignalPicture::~NoSignalPicture() = default;

void NoSignalPicture::Fill(uint8_t y, uint8_t u, uint8_t v) {
  const size_t luma = size_t{kFrameWidth} * kFrameHeight;
  std::memset(m_frame.data(), y, luma);
  std::memset(m_frame.data() + luma, u, luma / 4);
  std::memset(m_frame.data() + luma * 5 / 4, v, luma / 4);
  // The clips show the old frame, so they go with it; a pointer got from Clip must not be used
  // after Take or Clear has refilled the frame.
  m_clips.clear();
  // On wrap-around 0 is skipped: 4294967295 is followed by 1.
  if (++m_generation == 0) m_generation = 1;
}

void NoSignalPicture::Clear() { Fill(kOwnY, kOwnU, kOwnV); }

void NoSignalPicture::Take(const uint8_t* block, size_t length) {
  if (length < kBlockHead) return;
  const int32_t x0 = static_cast<int32_t>(Get32(block + 8)), y0 = static_cast<int32_t>(Get32(block + 12));
  const uint32_t width = Get32(block + 16), height = Get32(block + 20);
  // Odd sizes are refused because each chroma sample covers 2 x 2 pixels. The checks come before
  // Fill, so a refused block leaves the former picture showing.
  if (width == 0 || height == 0 || (width | height) & 1 ||
      size_t{width} * height * 2 > std::min(kPictureArea, length - kBlockHead))
    return;
  Fill(kBlackY, kBlackChroma, kBlackChroma);
  const uint8_t* luma = block + kBlockHead;
  const uint8_t* chroma = luma + size_t{width} * height;  // rows of width bytes, the half used
  const size_t frameLuma = size_t{kFrameWidth} * kFrameHeight;
  uint8_t* u = m_frame.data() + frameLuma;
  uint8_t* v = u + frameLuma / 4;
  // Offsets are kept even so that the chroma samples stay on their 2 x 2 blocks; whatever
  // falls outside the frame is cut off.
  const int32_t left = x0 & ~1, top = y0 & ~1;
  // Clearing the lowest bit rounds down for negative offsets too: -3 becomes -4, and the first
  // four columns are then cut off.
  for (uint32_t row = 0; row < height; ++row) {
    const int32_t fy = top + static_cast<int32_t>(row);
    if (fy < 0 || fy >= static_cast<int32_t>(kFrameHeight)) continue;
    for (uint32_t col = 0; col < width; ++col) {
      const int32_t fx = left + static_cast<int32_t>(col);
      if (fx < 0 || fx >= static_cast<int32_t>(kFrameWidth)) continue;
      m_frame[size_t(fy) * kFrameWidth + size_t(fx)] = luma[size_t{row} * width + col];
      // One chroma sample per 2 x 2 block, taken at its even row and column.
      if ((row | col) & 1) continue;
      const size_t at = size_t(fy / 2) * (kFrameWidth / 2) + size_t(fx / 2);
      // Chroma rows are width bytes apart though only width / 2 are read. In a 64 x 32 picture, U
      // row 3 starts at 3 * 64 = 192 and V row 3 at (16 + 3) * 64 = 1216.
      u[at] = chroma[size_t{row / 2} * width + col / 2];
      v[at] = chroma[size_t{height / 2 + row / 2} * width + col / 2];
    }
  }
}

void NoSignalPicture::Draw(uint8_t* dst, uint32_t width, uint32_t height, uint32_t yuvCode) const {
  const size_t luma = size_t{width} * height, frameLuma = size_t{kFrameWidth} * kFrameHeight;
  const uint8_t* u = m_frame.data() + frameLuma;
  const uint8_t* v = u + frameLuma / 4;
  for (uint32_t y = 0; y < height; ++y) {
    // Nearest sample, rounded down: at height 240, row 100 shows frame row 200.
    const size_t fy = size_t{y} * kFrameHeight / height;
    for (uint32_t x = 0; x < width; ++x) dst[size_t{y} * width + x] = m_frame[fy * kFrameWidth + size_t{x} * kFrameWidth / width];
  }
  uint8_t* chroma = dst + luma;
  for (uint32_t y = 0; y < height / 2; ++y) {
    // The luma ratio serves here as well, since both chroma planes are halved: y stays below
    // height / 2, so fy stays below 240.
    const size_t fy = size_t{y} * kFrameHeight / height;
    for (uint32_t x = 0; x < width / 2; ++x) {
      const size_t from = fy * (kFrameWidth / 2) + size_t{x} * kFrameWidth / width;
      const size_t to = size_t{y} * (width / 2) + x;
      if (yuvCode == kYuvSemiPlanar420) {
        chroma[2 * to] = v[from];
        chroma[2 * to + 1] = u[from];
      } else {  // planar, V first
        chroma[to] = v[from];
        chroma[luma / 4 + to] = u[from];
      }
    }
  }
}

const vx_clip* NoSignalPicture::Clip(uint32_t width, uint32_t height, uint32_t fps) {
  const auto key = std::make_tuple(width, height, fps);
  if (auto it = m_clips.find(key); it != m_clips.end()) return it->second.get();
  // The empty entry is made before coding. If coding fails it stays, and later calls return null
  // at once until Fill clears the map.
  std::unique_ptr<vx_clip, ClipDeleter>& entry = m_clips[key];
  // One second at the stream's rate, a key frame at its start, every picture the frame.
  struct Still {
    uint32_t width, height;
    std::vector<uint8_t> picture;  // planar, V first
  } still{width, height, std::vector<uint8_t>(size_t{width} * height * 3 / 2)};
  Draw(still.picture.data(), width, height, kYuvPlanar420VFirst);
  // Captures nothing; the picture comes in through user, and the frame arguments are ignored
  // because every frame is the same. Rows are copied singly, as the destination strides may exceed
  // the row length.
  const auto copy = [](uint8_t* y, size_t yStride, uint8_t* u, uint8_t* v, size_t uvStride, uint32_t, uint32_t,
                       uint32_t, void* user) {
    const Still& s = *static_cast<const Still*>(user);
    const size_t luma = size_t{s.width} * s.height;
    for (uint32_t row = 0; row < s.height; ++row)
      std::memcpy(y + yStride * row, &s.picture[size_t{row} * s.width], s.width);
    for (uint32_t row = 0; row < s.height / 2; ++row) {
      // V lies straight after luma and U a quarter of luma later, as Draw wrote them.
      std::memcpy(v + uvStride * row, &s.picture[luma + size_t{row} * (s.width / 2)], s.width / 2);
      std::memcpy(u + uvStride * row, &s.picture[luma * 5 / 4 + size_t{row} * (s.width / 2)], s.width / 2);
    }
  };
  const vx_clip_params params{width, height, fps, fps, fps, 0};
  auto clip = std::unique_ptr<vx_clip, ClipDeleter>(new vx_clip{});
  if (vx_clip_generate_pictures(&params, copy, &still, clip.get()) != 0) return nullptr;
  entry = std::move(clip);
  return entry.get();
}

}  // namespace ketrasim
