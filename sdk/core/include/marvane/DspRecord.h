// The SDK's information record of one DSP, filled at bring-up from the driver's replies; one per
// DSP index in the board manager, copied into each running device.
#pragma once

#include <cstdint>

constexpr int kMaxDsps = 32;

struct DspRecord {
  int32_t fd;                // descriptor of the DSP's node; -1 = free record
  uint32_t channelCount;     // encode channels
  uint32_t subChannelCount;  // non-zero: the DSP offers sub streams
  uint32_t displayCount;     // display outputs
  uint32_t pciBus;
  uint32_t pciSlot;
  uint8_t boardInfo[128];  // first 124 bytes of the board-information reply, then 4 zero bytes
  uint32_t hardwareVersion;
  uint32_t programVersion;
  uint8_t serial[16];
  uint32_t chipType;  // 0..7
  uint32_t boardNumber;
  uint32_t pictureFormats[2];  // YUVFormat words of the DSP's preview and picture frames

  // The DSP version word: the second word of the board-information area.
  uint32_t DspVersion() const {
    return static_cast<uint32_t>(boardInfo[4]) | static_cast<uint32_t>(boardInfo[5]) << 8 |
           static_cast<uint32_t>(boardInfo[6]) << 16 | static_cast<uint32_t>(boardInfo[7]) << 24;
  }
};
