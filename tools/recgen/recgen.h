// Record files for tests and benchmarks: every frame layout the player's readers take, built
// from a generated clip, with the damage a recorder's files show in the field.
#pragma once

#include "clipgen.h"

#include <vexlo/MediaFormats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vxrec {

enum class Layout {
  kStartCode,  // NEW_FRAME_HEAD key frames, NEW_SHORT_HEAD P and audio frames
  kVxStd,      // 24-byte "VXAV" heads with trailer; key frames carry picture-size tags
  kAve0,       // 24-byte "AVE0" heads with trailer
  kPacket,     // 1040-byte data packets 00 00 01 F2 (the start-code stream cut into 1024-byte
               // payloads, each stamped with its first frame's time in seconds since 1970 UTC),
               // with an audio packet 00 00 01 F0 after each data packet when audio is asked for
  kStandard    // no heads of the recorder's own: an ASF header object, then start-code frames
};

constexpr uint32_t kNone = UINT32_MAX;

struct Damage {
  uint32_t garbageAfterFrame = kNone;  // garbage bytes after this written video frame
  uint32_t garbageMiddle = 0;          // how many
  uint32_t garbageTail = 0;            // garbage bytes after the last frame
  bool truncateLast = false;           // the last frame loses its second half
  uint32_t badChecksumFrame = kNone;   // 24-byte head of this clip frame gets a wrong checksum
  uint32_t oversizeFrame = kNone;      // this clip frame's head declares 600000 payload bytes
  uint32_t leadingFrames = 0;          // clip frames left out at the start (P frames come first)
};

struct Options {
  Layout layout = Layout::kStartCode;
  bool fileHead = true;   // STREAM_FILE_HEAD in front (start-code layout)
  bool audio = false;     // an audio frame after every video frame
  uint32_t channels = 1;  // 24-byte layouts: frames of channels 0..channels-1, interleaved
  uint32_t repeat = 1;    // the clip played this many times in a row
  _VXTIME startTime = VxTimePack(2026, 1, 2, 10, 0, 0);
  Damage damage;
};

// One video frame as written (for kPacket: one data packet).
struct WrittenFrame {
  uint64_t offset;     // of its head
  uint32_t length;     // whole frame, head included
  uint32_t clipIndex;  // frame of the clip
  uint32_t counter;    // the counter its picture shows
  bool key;
  uint32_t channel;
  bool intact;  // neither damaged nor cut
};

struct Record {
  std::vector<uint8_t> bytes;
  std::vector<WrittenFrame> frames;
};

// Builds the file's bytes; false (with a text in *error) for options the layout cannot carry.
bool Build(const vx_clip& clip, const Options& options, Record* out, std::string* error);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace vxrec
