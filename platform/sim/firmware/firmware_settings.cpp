/*
 * Records the settings blocks sent to the firmware and paints the resulting masks, logo and OSD
 * onto pictures. Note files each raw block under its code and a key, then NoteContent or
 * NoteDisplay decodes it into channel or display state. That state is guarded by m_lock, and
 * LastBlock, Content and Display hand out copies. PaintContent works on such a copy without the
 * lock, using ForArea to map full-picture positions to the picture's size and Planes to write the
 * pixels.
 */
#include "firmware_settings.h"

#include <algorithm>
#include <cstring>

namespace ketrasim {

namespace {

enum : uint8_t {
  kCmdOsd = 0x2A,
  kCmdOsdData = 0x2B,
  kCmdLogo = 0x2C,
  kCmdLogoData = 0x2D,
  kCmdMask = 0x2E,
  kCmdMaskData = 0x2F,
  kCmdDisplay = 0x38,
};
enum : uint32_t {
  kDisplayStandard = 2,
  kDisplayRegions = 3,
  kDisplayPosition = 4,
  kDisplayEnable = 5,
  kDisplayRoute = 6
};

constexpr uint32_t kOsdHeader = 48;
constexpr uint32_t kLogoHeader = 32;
constexpr uint8_t kLogoHeadOnly = 0x10;  // byte 7: the block carries only its head
// These two limits bound the counts a block states, so a large number in it cannot grow the lists:
// 40 masks are read as 32.
constexpr uint32_t kMaxMasks = 32;
constexpr uint32_t kMaxRegions = 16;
constexpr uint8_t kMaskY = 16, kOsdY = 235, kNeutralChroma = 128;

// The index counts 32-bit little-endian words, so word 2 is bytes 8 to 11. A word not wholly
// inside the block reads as 0, which lets the decoders take short blocks without checks of their
// own.
uint32_t Word(const std::vector<uint8_t>& data, size_t i) {
  if (data.size() < 4 * i + 4) return 0;
  return data[4 * i] | uint32_t{data[4 * i + 1]} << 8 | uint32_t{data[4 * i + 2]} << 16 |
         uint32_t{data[4 * i + 3]} << 24;
}
// Takes a byte offset, unlike Word; it too gives 0 past the end.
uint16_t Half(const std::vector<uint8_t>& data, size_t offset) {
  return data.size() < offset + 2 ? 0 : static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}
// Bytes from `offset` on, at most `n` and no more than the block holds.
std::vector<uint8_t> Tail(const std::vector<uint8_t>& data, size_t offset, size_t n) {
  if (data.size() <= offset) return {};
  return std::vector<uint8_t>(data.begin() + offset,
                              data.begin() + offset + std::min(n, data.size() - offset));
}

// The planes of a picture in one of the firmware's layouts.
class Planes {
 public:
  Planes(uint8_t* picture, uint32_t width, uint32_t height, uint32_t yuvCode) : m_y(picture), m_width(width) {
    uint8_t* chroma = picture + width * height;
    if (yuvCode == 33) {  // one plane after Y: V in even bytes, U in odd bytes
      m_v = chroma;
      m_u = chroma + 1;
      m_step = 2;
      m_chromaStride = width;
    } else {  // planar 4:2:0, V plane first
      m_v = chroma;
      m_u = chroma + width * height / 4;
      m_step = 1;
      m_chromaStride = width / 2;
    }
  }
  // Chroma is shared by 2 x 2 pixels, so the last one painted in a block sets its colour. At width
  // 352, pixel (5, 3) has chroma index 1 * 352 + 2 * 2 = 356 in the semi-planar layout and 1 * 176
  // + 2 = 178 in the planar one.
  void Put(uint32_t x, uint32_t y, uint8_t luma, uint8_t u, uint8_t v) {
    m_y[y * m_width + x] = luma;
    const uint32_t at = (y / 2) * m_chromaStride + (x / 2) * m_step;
    m_u[at] = u;
    m_v[at] = v;
  }

 private:
  uint8_t* m_y;
  uint8_t* m_u = nullptr;
  uint8_t* m_v = nullptr;
  uint32_t m_width;
  uint32_t m_step = 1;
  uint32_t m_chromaStride = 0;
};

// Calls paint(px, py, fx, fy) for every picture pixel whose full-picture position (fx, fy) lies in
// the rectangle x, y, w, h of the full picture.
template <typename Paint>
void ForArea(uint32_t width, uint32_t height, uint32_t fullWidth, uint32_t fullHeight, uint32_t x, uint32_t y,
             uint32_t w, uint32_t h, Paint&& paint) {
  if (fullWidth == 0 || fullHeight == 0) return;
  // The products need 64 bits, and the ends are clipped to the picture, so a rectangle reaching
  // outside it is cut off.
  const uint64_t x0 = uint64_t{x} * width / fullWidth,
                 x1 = std::min<uint64_t>((uint64_t{x} + w) * width / fullWidth, width);
  const uint64_t y0 = uint64_t{y} * height / fullHeight,
                 y1 = std::min<uint64_t>((uint64_t{y} + h) * height / fullHeight, height);
  for (uint64_t py = y0; py < y1; ++py) {
    const uint32_t fy = static_cast<uint32_t>(py * fullHeight / height);
    if (fy < y || fy >= y + h) continue;
    for (uint64_t px = x0; px < x1; ++px) {
      const uint32_t fx = static_cast<uint32_t>(px * fullWidth / width);
      // The start was rounded down, so the first pixel may map to just left of the rectangle. With
      // x = 101 and 704 scaled to 352, px 50 maps back to 100 and is skipped, while px 51 maps to
      // 102 and paints offset 1. Without this check fx - x would wrap around.
      if (fx < x || fx >= x + w) continue;
      paint(static_cast<uint32_t>(px), static_cast<uint32_t>(py), fx - x, fy - y);
    }
  }
}

}  // namespace

void SettingsRecord::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_last.clear();
  for (ChannelContent& content : m_content) content = ChannelContent{};
  m_display = DisplayOutputState{};
  // Whether there is a display output is not a noted setting, so it survives the reset.
  m_display.present = m_displayOutput;
}

void SettingsRecord::Note(uint8_t code, const std::vector<uint8_t>& data) {
  uint32_t key = Word(data, 0);
  // An OSD data block replaces only the one for the same channel and line; keyed by channel alone,
  // each line would push out the one before.
  if (code == kCmdOsdData) key = OsdLineKey(Word(data, 0), Word(data, 1));
  if (code == kCmdDisplay) {
    // Display blocks start with a sub-command instead of a channel. Routes add words 2 and 3 to
    // the key, the same pair that indexes the routes map, so each route keeps its own last block.
    key = Word(data, 0) == kDisplayRoute ? DisplayKey(kDisplayRoute, Word(data, 2), Word(data, 3))
                                         : DisplayKey(Word(data, 0));
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // The raw block is kept even when the decoding below ignores it, for example for a channel out
  // of range or without a display output.
  m_last[{code, key}] = data;
  if (code == kCmdDisplay) {
    if (m_displayOutput) NoteDisplay(data);
  } else {
    NoteContent(code, data);
  }
}

// Runs with m_lock held by Note, as NoteDisplay does; neither may take it again.
void SettingsRecord::NoteContent(uint8_t code, const std::vector<uint8_t>& data) {
  const uint32_t channel = Word(data, 0);
  if (channel >= kContentChannels) return;
  ChannelContent& content = m_content[channel];
  switch (code) {
    case kCmdOsd:
      content.osdOn = Word(data, 1) != 0;
      break;
    case kCmdLogo:
      content.logoOn = Word(data, 1) != 0;
      break;
    case kCmdMask:
      content.maskOn = Word(data, 1) != 0;
      break;
    case kCmdOsdData: {
      const uint32_t line = Word(data, 1);
      if (line >= kContentOsdLines) break;
      OsdLineContent& osd = content.osd[line];
      osd.x = Word(data, 2);
      osd.y = Word(data, 3);
      osd.width = Word(data, 4);
      osd.height = Word(data, 5);
      // One bit per pixel: a 352 x 16 line takes 44 * 16 = 704 bytes after the header. A block
      // with fewer gives a shorter bitmap, and PaintContent then leaves the line out.
      osd.bitmap = Tail(data, kOsdHeader, size_t{osd.width} / 8 * osd.height);
      break;
    }
    case kCmdLogoData:
      content.logoKey = Word(data, 6);
      // The key above is taken from either kind of block; a head-only one leaves the position,
      // size and picture of the former logo.
      if (data.size() > 7 && data[7] == kLogoHeadOnly) break;  // colour key and translucency only
      content.logoX = Word(data, 2);
      content.logoY = Word(data, 3);
      content.logoWidth = Word(data, 4);
      content.logoHeight = Word(data, 5);
      content.logo = Tail(data, kLogoHeader, size_t{content.logoWidth} * content.logoHeight * 3 / 2);
      break;
    case kCmdMaskData: {
      // Each block replaces the whole list, so a count of 0 removes the masks. Four words describe
      // a mask, from word 2 on: mask 1 is words 6 to 9.
      content.masks.clear();
      const uint32_t count = std::min(Word(data, 1), kMaxMasks);
      for (uint32_t i = 0; i < count; ++i) {
        content.masks.push_back(MaskRect{Word(data, 2 + 4 * i), Word(data, 3 + 4 * i), Word(data, 4 + 4 * i),
                                         Word(data, 5 + 4 * i)});
      }
      break;
    }
    default:
      break;
  }
}

void SettingsRecord::NoteDisplay(const std::vector<uint8_t>& data) {
  switch (Word(data, 0)) {
    case kDisplayStandard:
      m_display.standard = Word(data, 3);
      m_display.color = data.size() > 17 ? data[16] | uint32_t{data[17]} << 8 : 0;
      m_display.mode = data.size() > 18 ? data[18] : 0;
      break;
    case kDisplayRegions: {
      const uint32_t count = std::min(Word(data, 3), kMaxRegions);
      // Every region starts afresh, so enable flags and positions set earlier are lost and must be
      // sent again after this command.
      m_display.regions.assign(count, DisplayRegionState{});
      for (uint32_t i = 0; i < count; ++i) {
        DisplayRegionState& region = m_display.regions[i];
        // Regions are 16 bytes each after a 16-byte head: region 1 starts at byte 32, with its
        // colour in word 10 and its parameter in word 11.
        const size_t at = 16 + 16 * i;
        region.x = Half(data, at);
        region.y = Half(data, at + 2);
        region.width = Half(data, at + 4);
        region.height = Half(data, at + 6);
        region.color = Word(data, (at + 8) / 4);
        region.parameter = Word(data, (at + 12) / 4);
      }
      break;
    }
    case kDisplayPosition:
      // Word 3 is the region index. It counts only against the regions last defined, so a position
      // or enable sent before them has no effect on the display state.
      if (Word(data, 3) < m_display.regions.size()) {
        m_display.regions[Word(data, 3)].x = Half(data, 16);
        m_display.regions[Word(data, 3)].y = Half(data, 18);
      }
      break;
    case kDisplayEnable:
      if (Word(data, 3) < m_display.regions.size())
        m_display.regions[Word(data, 3)].enabled = Word(data, 4) != 0;
      break;
    case kDisplayRoute:
      // Routes add up by their pair of words and outlast a new set of regions; only Clear drops
      // them.
      m_display.routes[{Word(data, 2), Word(data, 3)}] =
          DisplayRoute{Word(data, 4), Half(data, 20), Half(data, 22)};
      break;
    default:
      break;
  }
}

std::vector<uint8_t> SettingsRecord::LastBlock(uint8_t code, uint32_t key) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto it = m_last.find({code, key});
  // An empty result means nothing was noted under this key, or that the block itself was empty.
  return it != m_last.end() ? it->second : std::vector<uint8_t>{};
}

ChannelContent SettingsRecord::Content(uint32_t channel) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return channel < kContentChannels ? m_content[channel] : ChannelContent{};
}

DisplayOutputState SettingsRecord::Display() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_display;
}

// Paints in the order masks, logo, OSD, so a later layer covers an earlier one where they overlap.
// Positions and sizes in content are in full-picture pixels.
void PaintContent(uint8_t* picture, uint32_t width, uint32_t height, uint32_t yuvCode,
                  const ChannelContent& content, uint32_t fullWidth, uint32_t fullHeight) {
  Planes planes(picture, width, height, yuvCode);
  if (content.maskOn) {
    for (const MaskRect& mask : content.masks) {
      ForArea(width, height, fullWidth, fullHeight, mask.x, mask.y, mask.width, mask.height,
              [&](uint32_t px, uint32_t py, uint32_t, uint32_t) {
                planes.Put(px, py, kMaskY, kNeutralChroma, kNeutralChroma);
              });
    }
  }
  const uint32_t logoPixels = content.logoWidth * content.logoHeight;
  // A logo whose block was cut short is not painted, as the plane pointers below count on all
  // three planes being there.
  if (content.logoOn && logoPixels > 0 && content.logo.size() >= size_t{logoPixels} * 3 / 2) {
    const uint8_t* y = content.logo.data();
    const uint8_t* u = y + logoPixels;
    const uint8_t* v = u + logoPixels / 4;
    ForArea(width, height, fullWidth, fullHeight, content.logoX, content.logoY, content.logoWidth,
            content.logoHeight, [&](uint32_t px, uint32_t py, uint32_t lx, uint32_t ly) {
              const uint32_t c = (ly / 2) * (content.logoWidth / 2) + lx / 2;
              const uint32_t yuv =
                  uint32_t{y[ly * content.logoWidth + lx]} << 16 | uint32_t{u[c]} << 8 | v[c];
              // Logo pixels equal to the key let the picture through. The key is compared as Y, U,
              // V from the high byte down: 16, 128, 128 is 0x108080. The top byte of yuv is 0, so
              // a key with that byte set matches no pixel.
              if (yuv != content.logoKey) planes.Put(px, py, y[ly * content.logoWidth + lx], u[c], v[c]);
            });
  }
  if (content.osdOn) {
    for (const OsdLineContent& line : content.osd) {
      if (line.width == 0 || line.bitmap.size() < size_t{line.width} / 8 * line.height) continue;
      ForArea(width, height, fullWidth, fullHeight, line.x, line.y, line.width, line.height,
              [&](uint32_t px, uint32_t py, uint32_t bx, uint32_t by) {
                // The leftmost pixel is the highest bit: bx = 10 tests byte 1 of the row with 0x80
                // >> 2 = 0x20. Clear bits leave the picture as it is.
                if (line.bitmap[by * (line.width / 8) + bx / 8] & (0x80 >> (bx % 8))) {
                  planes.Put(px, py, kOsdY, kNeutralChroma, kNeutralChroma);
                }
              });
    }
  }
}

}  // namespace ketrasim
