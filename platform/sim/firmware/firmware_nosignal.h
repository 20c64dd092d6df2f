// The picture a DSP shows for an input without video: the no-signal picture the host sent
// (command 0x29), centred in a 704 x 480 frame, or the DSP's own blue frame while none came.
// The firmware draws it, scaled to the picture size asked for, into the preview frames, the
// image-stream and the captured pictures of such an input, and sends it H.264-coded in its
// stream: a still clip coded at the encoder's picture size on first use, in the clips' form
// (one Annex-B access unit per frame, the first a key frame with SPS and PPS; the clips' audio).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "clipgen.h"

namespace ketrasim {

class NoSignalPicture {
 public:
  // The frame the picture is centred in.
  static constexpr uint32_t kFrameWidth = 704, kFrameHeight = 480;

  NoSignalPicture();
  ~NoSignalPicture();
  NoSignalPicture(const NoSignalPicture&) = delete;
  NoSignalPicture& operator=(const NoSignalPicture&) = delete;

  // Takes the host's block: a 32-byte head {0, 0, x offset, y offset, width, height, 0, 0} and
  // the picture, its Y plane and then height rows of chroma, each row width / 2 bytes written
  // twice (the U plane's rows, then the V plane's). A block that does not describe an even
  // picture within its bytes is ignored.
  void Take(const uint8_t* block, size_t length);
  // Back to the DSP's own picture.
  void Clear();

  // Changes with every picture taken or cleared, so a stream can tell it must start again
  // with a key frame; never 0.
  uint32_t Generation() const { return m_generation; }

  // The frame scaled to width x height into dst, in YUV layout `yuvCode` (firmware_media.h).
  void Draw(uint8_t* dst, uint32_t width, uint32_t height, uint32_t yuvCode) const;

  // The still clip of the frame at width x height and `fps`; null when it cannot be coded.
  const vx_clip* Clip(uint32_t width, uint32_t height, uint32_t fps);

 private:
  struct ClipDeleter {
    void operator()(vx_clip* clip) const;
  };

  void Fill(uint8_t y, uint8_t u, uint8_t v);

  // 704 x 480, planar 4:2:0: Y, then U, then V.
  std::vector<uint8_t> m_frame;
  uint32_t m_generation = 1;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::unique_ptr<vx_clip, ClipDeleter>> m_clips;  // by size, rate
};

}  // namespace ketrasim
