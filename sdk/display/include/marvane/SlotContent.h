// What the DSP draws into a channel's encoded picture, kept per display slot: the OSD lines with
// their settings and rendering results, the logo with its colour key, and the privacy masks;
// and the layouts of the OSD line block and the logo block the picture control sends.
#pragma once

#include <cstdint>
#include <cstring>

#include "marvane/CardTypes.h"

constexpr int kOsdLines = 8;
constexpr int kOsdCodesStored = 45;   // the code list and its terminating 0
constexpr int kOsdMaxCodes = 44;      // codes of a line that are used
constexpr uint32_t kOsdMaxText = 88;  // bytes of a line's text
constexpr uint32_t kOsdGlyphHeight = 16;
constexpr uint32_t kOsdBlockSize = 1456;
constexpr uint32_t kOsdBlockHeader = 48;
constexpr uint32_t kLogoMaxSide = 128;
constexpr uint32_t kLogoBlockHeader = 32;
constexpr uint32_t kLogoBlockSize = kLogoBlockHeader + kLogoMaxSide * kLogoMaxSide * 3 / 2;  // 24608
constexpr int kMaxMasks = 32;

// Word `index` (u32, little-endian like the host) of a block sent to the DSP.
inline uint32_t BlockWord(const uint8_t* block, int index) {
  uint32_t value;
  memcpy(&value, block + 4 * index, sizeof value);
  return value;
}
inline void PutBlockWord(uint8_t* block, int index, uint32_t value) {
  memcpy(block + 4 * index, &value, sizeof value);
}

#pragma pack(push, 1)
// One OSD line as the caller passes it and the engine stores it: position and a code list
// ended by 0.
struct OsdLine {
  uint16_t x;
  uint16_t y;
  uint16_t codes[kOsdCodesStored];
};
#pragma pack(pop)
static_assert(sizeof(OsdLine) == 94, "OsdLine is x, y and 45 codes");

// The rendering of one line, recorded for the block header.
struct OsdRendering {
  uint32_t bitmapLength;
  uint32_t width;
  uint32_t height;
  uint32_t x;  // multiple of 8
  uint32_t y;  // even
};

struct SlotContent {
  // OSD settings
  uint32_t osdEnable;
  uint32_t osdFlag1;
  uint32_t osdBrightness;
  uint32_t osdFlag2;
  uint32_t osdConstants[3];  // 128, 255, 128
  // OSD lines, guarded by the slot's content lock
  OsdLine osdLines[kOsdLines];
  uint32_t osdDirty[kOsdLines];
  OsdRendering osdRendering[kOsdLines];
  // logo, guarded by the slot's content lock
  uint32_t logoPresent;
  uint32_t logoTranslucency;
  uint32_t logoColorKey;  // 0x00BBGGRR
  uint32_t logoConstant;  // 128
  uint8_t logoKeyY, logoKeyU, logoKeyV;
  uint32_t logoFlash;  // stored only
  uint32_t logoX, logoY, logoWidth, logoHeight;
  uint8_t* pLogoPicture;  // width x height x 3/2 bytes of 4:2:0 planar YUV
  // masks
  uint32_t maskEnable;
  RECT masks[kMaxMasks];
  uint32_t maskCount;
};
