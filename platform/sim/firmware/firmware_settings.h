// What the simulated firmware keeps of the settings the host sends: the last block of every
// setting per key (for tests), each channel's OSD, logo and mask content (painted into the
// channel's pictures), and the state of the DSP's display output on the Hi3520 boards.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ketrasim {

constexpr uint32_t kContentChannels = 8;
constexpr uint32_t kContentOsdLines = 8;

// One OSD line as the DSP draws it: position in pixels of the full picture and a 1-bit bitmap
// of width x height, rows of width / 8 bytes, most significant bit leftmost.
struct OsdLineContent {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> bitmap;
};

struct MaskRect {
  uint32_t x, y, width, height;
};

struct ChannelContent {
  bool osdOn = false;
  bool logoOn = false;
  bool maskOn = false;
  OsdLineContent osd[kContentOsdLines];
  uint32_t logoX = 0, logoY = 0, logoWidth = 0, logoHeight = 0;
  uint32_t logoKey = 0;       // (Y << 16) + (U << 8) + V: logo pixels of this colour are not drawn
  std::vector<uint8_t> logo;  // 4:2:0 planar Y, U, V of width x height
  std::vector<MaskRect> masks;
};

// The display output of a Hi3520 DSP.
struct DisplayRegionState {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  uint32_t color = 0;  // Y + (U << 8) + (V << 16)
  uint32_t parameter = 0;
  bool enabled = false;
};
struct DisplayRoute {
  uint32_t enable = 0;
  uint16_t output = 0, region = 0;
};
struct DisplayOutputState {
  bool present = false;  // the DSP has an output (chip types 6 and 7)
  uint32_t standard = 1;
  uint32_t color = 0;  // bytes 16 and 17 of the standard command
  uint32_t mode = 0;
  std::vector<DisplayRegionState> regions;
  std::map<std::pair<uint32_t, uint32_t>, DisplayRoute> routes;  // by (DSP channel, mode)
};

// Keys of SettingsRecord::LastBlock.
constexpr uint32_t OsdLineKey(uint32_t channel, uint32_t line) { return channel + 256 * line; }
constexpr uint32_t DisplayKey(uint32_t command, uint32_t channel = 0, uint32_t mode = 0) {
  return command + 256 * channel + 65536 * mode;
}

class SettingsRecord {
 public:
  explicit SettingsRecord(bool displayOutput) : m_displayOutput(displayOutput) { Clear(); }

  // One command of a host batch.
  void Note(uint8_t code, const std::vector<uint8_t>& data);
  // Forgets everything (a DSP reset).
  void Clear();

  // The last block of command `code` for `key`: the channel word (word 0) for channel settings,
  // OsdLineKey for OSD line data (0x2B), DisplayKey of the block's command (and, for command 6,
  // its channel and mode) for display-output blocks (0x38). Empty when none came.
  std::vector<uint8_t> LastBlock(uint8_t code, uint32_t key) const;
  ChannelContent Content(uint32_t channel) const;
  DisplayOutputState Display() const;

 private:
  void NoteContent(uint8_t code, const std::vector<uint8_t>& data);
  void NoteDisplay(const std::vector<uint8_t>& data);

  const bool m_displayOutput;
  mutable std::mutex m_lock;
  std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> m_last;
  ChannelContent m_content[kContentChannels];
  DisplayOutputState m_display;
};

// Draws a channel's masks (black), logo (without its key colour) and OSD lines (white, while the
// OSD is on) into a picture of width x height in layout yuvCode (1 planar 4:2:0 V first, 33
// semi-planar). Positions are in pixels of the full picture fullWidth x fullHeight and are
// scaled to the picture.
void PaintContent(uint8_t* picture, uint32_t width, uint32_t height, uint32_t yuvCode,
                  const ChannelContent& content, uint32_t fullWidth, uint32_t fullHeight);

}  // namespace ketrasim
