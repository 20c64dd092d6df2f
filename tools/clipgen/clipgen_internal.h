// Shared between the encoder and the clip-file reader: both collect the frames' bytes in one
// buffer and hand it to Assemble, which builds the public vx_clip over it.
#pragma once

#include "clipgen.h"

#include <memory>
#include <string>
#include <vector>

namespace vxclip {

struct FrameRecord {
  size_t offset = 0;  // access unit in the storage buffer
  uint32_t length = 0;
  uint32_t counter = 0;
  bool key = false;
  size_t audio_offset = 0;  // audio_bytes_per_frame bytes in the storage buffer
};

// Records the failure text for vx_clip_error and returns -1.
int Fail(const std::string& text);

// Moves storage into clip and points its frames at it. Returns 0, or -1 when out of memory.
int Assemble(uint32_t width, uint32_t height, uint32_t fps, uint32_t gop, uint32_t audioBytes,
             const std::vector<uint8_t>& storage, const std::vector<FrameRecord>& records, vx_clip* clip);

}  // namespace vxclip
