// Logo and mask content of the display slots: the logo picture with its position, colour key
// and translucency, the logo block the picture control sends, the mask rectangles, and the
// colour conversion of the SDK's 0x00BBGGRR colour words.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"

// The low byte is passed first, as red: 0x00FF0000 gives red 0, green 0, blue 255. The top byte is
// ignored.
int CShowMotor::ConvertColor(uint32_t color, uint8_t* y, uint8_t* u, uint8_t* v) {
  if (y == nullptr || u == nullptr || v == nullptr) return -1;
  RgbToYuvColor(static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 8),
                static_cast<uint8_t>(color >> 16), y, u, v);
  return 0;
}

// The position is clamped to the full picture and written back through x and y. The copy is made
// before the lock is taken, so a failed allocation leaves the old logo in place and the lock
// covers only the swap. At 3/2 bytes per pixel a 64x32 logo takes 3072 bytes.
int CShowMotor::SetLogoImage(int slot, int* x, int* y, int* width, int* height, const uint8_t* picture) {
  if (!ValidSlot(slot) || x == nullptr || y == nullptr || width == nullptr || height == nullptr) return -1;
  // A null picture is accepted only with an empty area, which stores a logo without pixels.
  if (*width < 0 || *height < 0 || (picture == nullptr && *width > 0 && *height > 0)) return -1;
  uint32_t fullWidth = 0, fullHeight = 0;
  FullPicture(slot, &fullWidth, &fullHeight);
  *x = std::min(std::max(*x, 0), static_cast<int>(fullWidth));
  *y = std::min(std::max(*y, 0), static_cast<int>(fullHeight));
  const size_t bytes = static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3 / 2;
  uint8_t* copy = bytes > 0 ? static_cast<uint8_t*>(malloc(bytes)) : nullptr;
  if (bytes > 0 && copy == nullptr) return -1;
  if (copy != nullptr) memcpy(copy, picture, bytes);

  ShowChannel& channel = m_channels[slot];
  SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  // Freed under the lock because BuildLogoBlock copies from this buffer under the same lock.
  free(content.pLogoPicture);
  content.pLogoPicture = copy;
  content.logoX = static_cast<uint32_t>(*x);
  content.logoY = static_cast<uint32_t>(*y);
  content.logoWidth = static_cast<uint32_t>(*width);
  content.logoHeight = static_cast<uint32_t>(*height);
  content.logoPresent = 1;
  return 0;
}

int CShowMotor::ClearLogo(int slot) {
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  free(content.pLogoPicture);
  // With the pointer cleared, a second call or a later SetLogoImage frees nothing twice.
  content.pLogoPicture = nullptr;
  content.logoWidth = content.logoHeight = 0;
  content.logoPresent = 0;
  return 0;
}

int CShowMotor::SetLogoShown(int slot, uint32_t shown) {
  if (!ValidSlot(slot)) return -1;
  // The flash ticks set it on the timer thread while a new logo may be stored.
  CSemGuard guard(&m_channels[slot].contentLock);
  m_channels[slot].content.logoPresent = shown;
  return 0;
}

int CShowMotor::SetLogoColor(int slot, uint32_t colorKey, uint16_t translucency, uint32_t flash) {
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  content.logoTranslucency = translucency;
  content.logoColorKey = colorKey;
  content.logoConstant = 128;
  content.logoFlash = flash;
  // Keeps the key in YUV form too, for BuildLogoBlock; converting under the lock prevents a block
  // with parts of two keys.
  ConvertColor(colorKey, &content.logoKeyY, &content.logoKeyU, &content.logoKeyV);
  return 0;
}

// Returns 1 when the block is built and 0 when refused. Without a stored picture only the header
// words are written, and the picture area keeps what the caller had there.
int CShowMotor::BuildLogoBlock(int slot, uint8_t* block) {
  if (!ValidSlot(slot) || block == nullptr) return 0;
  ShowChannel& channel = m_channels[slot];
  const SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  // Any nonzero translucency is sent as 128; its actual value does not reach the block.
  PutBlockWord(block, 1, content.logoTranslucency != 0 ? 128 : 0);
  PutBlockWord(block, 2, content.logoX);
  PutBlockWord(block, 3, content.logoY);
  PutBlockWord(block, 4, content.logoWidth);
  PutBlockWord(block, 5, content.logoHeight);
  // Y goes in the highest of the three bytes: Y 16, U 128, V 128 gives 0x108080.
  PutBlockWord(block, 6,
               uint32_t{content.logoKeyY} << 16 | uint32_t{content.logoKeyU} << 8 | content.logoKeyV);
  PutBlockWord(block, 7, 0xF0F0F0);
  const size_t bytes = static_cast<size_t>(content.logoWidth) * content.logoHeight * 3 / 2;
  if (content.pLogoPicture != nullptr) {
    // A larger picture is cut to the block's room, while the size words above still give its full
    // dimensions.
    memcpy(block + kLogoBlockHeader, content.pLogoPicture,
           std::min<size_t>(bytes, kLogoBlockSize - kLogoBlockHeader));
  }
  return 1;
}

int CShowMotor::SetMaskRegions(int slot, const RECT* rects, uint32_t count) {
  if (!ValidSlot(slot) || rects == nullptr || count > static_cast<uint32_t>(kMaxMasks)) return -1;
  uint32_t fullWidth = 0, fullHeight = 0;
  FullPicture(slot, &fullWidth, &fullHeight);
  ShowChannel& channel = m_channels[slot];
  SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  uint32_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const RECT& r = rects[i];
    // Right and bottom edges count as inside, hence the + 1: left 0 and right 703 is 704 wide. The
    // 64-bit arithmetic keeps that + 1 from overflowing at the largest coordinates.
    const bool fits = r.left >= 0 && r.left < r.right && r.top >= 0 && r.top < r.bottom &&
                      int64_t{r.right} - r.left + 1 <= fullWidth &&
                      int64_t{r.bottom} - r.top + 1 <= fullHeight;
    // Rectangles that fail are dropped without an error and the rest close up, so maskCount can be
    // lower than count.
    if (fits) content.masks[stored++] = r;
  }
  content.maskEnable = 1;
  content.maskCount = stored;
  return 0;
}

// The count is output only, not a capacity: rects needs room for up to kMaxMasks entries. Success
// is 1 here, but 0 in SetMaskRegions.
int CShowMotor::GetMaskRegions(int slot, RECT* rects, uint32_t* count) {
  if (!ValidSlot(slot) || rects == nullptr || count == nullptr) return -1;
  ShowChannel& channel = m_channels[slot];
  const SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  memcpy(rects, content.masks, content.maskCount * sizeof(RECT));
  *count = content.maskCount;
  return 1;
}

int CShowMotor::ClearMask(int slot) {
  if (!ValidSlot(slot)) return -1;
  // Only the flag is cleared: the rectangles stay stored, and GetMaskRegions still returns them.
  m_channels[slot].content.maskEnable = 0;
  return 0;
}
