// OSD content of the display slots: storing the lines, turning a line into text with the date
// and time placeholders filled in, drawing the text with the bitmap fonts, and the OSD line
// block the picture control sends to the DSP.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "marvane/PictureSizes.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"

namespace {

// Keeps the OSD lines of each display slot as 16-bit codes and turns them into bitmap blocks for
// the DSP. SetOsdLines stores the lines and marks them dirty; GetOsdLineBlock then takes one line
// through BuildOsdText, RenderOsdLine and DrawGlyphs and writes position, size and flags into the
// words ahead of the bitmap. Both hold the slot's contentLock, and the dirty flag decides whether
// a block is due. A line with a date or time placeholder marks itself dirty whenever it is built,
// so it is sent at every request.
constexpr uint32_t kAsciiGlyphBytes = 16;
constexpr uint32_t kHanziGlyphBytes = 32;
constexpr uint32_t kHanziPerRow = 94;
// 267584 / 32 = 8362, so the font holds 8363 glyphs and ends inside a row: 88 full rows of 94,
// then 91 more.
constexpr long kHanziLastGlyph = 267584;  // offset of the last whole glyph of the font

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// 星期 followed by the day's character, Sunday to Saturday, in GB2312.
const uint8_t kWeekdayNamesCn[7][6] = {
    {0xD0, 0xC7, 0xC6, 0xDA, 0xC8, 0xD5}, {0xD0, 0xC7, 0xC6, 0xDA, 0xD2, 0xBB},
    {0xD0, 0xC7, 0xC6, 0xDA, 0xB6, 0xFE}, {0xD0, 0xC7, 0xC6, 0xDA, 0xC8, 0xFD},
    {0xD0, 0xC7, 0xC6, 0xDA, 0xCB, 0xC4}, {0xD0, 0xC7, 0xC6, 0xDA, 0xCE, 0xE5},
    {0xD0, 0xC7, 0xC6, 0xDA, 0xC1, 0xF9},
};

bool IsPlaceholder(uint16_t code) { return code >= OSD_CODE_YEAR && code <= OSD_CODE_SECOND; }

// The text a placeholder stands for at time `now`; its length.
uint32_t PlaceholderText(uint16_t code, const tm& now, char* out) {
  // Every piece must fit the caller's 8-byte buffer. The result is the length without a
  // terminator, and callers copy by that length.
  switch (code) {
    case OSD_CODE_YEAR:
      return static_cast<uint32_t>(snprintf(out, 8, "%04d", now.tm_year + 1900));
    case OSD_CODE_YEAR2:
      // 2024 arrives as tm_year 124 and gives "24".
      return static_cast<uint32_t>(snprintf(out, 8, "%02d", now.tm_year + 1900 - 2000));
    case OSD_CODE_MONTH_NAME:
      return static_cast<uint32_t>(snprintf(out, 8, "%s", kMonthNames[now.tm_mon % 12]));
    case OSD_CODE_MONTH:
      return static_cast<uint32_t>(snprintf(out, 8, "%02d", now.tm_mon + 1));
    case OSD_CODE_DAY:
      return static_cast<uint32_t>(snprintf(out, 8, "%02d", now.tm_mday));
    case OSD_CODE_WEEKDAY:
      return static_cast<uint32_t>(snprintf(out, 8, "%s", kWeekdayNames[now.tm_wday % 7]));
    case OSD_CODE_WEEKDAY_CN:
      // Six bytes with no terminating zero; the returned size alone tells the caller where the
      // text ends.
      memcpy(out, kWeekdayNamesCn[now.tm_wday % 7], sizeof kWeekdayNamesCn[0]);
      return sizeof kWeekdayNamesCn[0];
    case OSD_CODE_HOUR:
      return static_cast<uint32_t>(snprintf(out, 8, "%02d", now.tm_hour));
    case OSD_CODE_HOUR12: {
      // Hours 0 and 12 both read 12: 0 gives "AM12", 12 gives "PM12" and 13 gives "PM01".
      const int hour = now.tm_hour % 12 == 0 ? 12 : now.tm_hour % 12;
      return static_cast<uint32_t>(snprintf(out, 8, "%s%02d", now.tm_hour < 12 ? "AM" : "PM", hour));
    }
    case OSD_CODE_MINUTE:
      return static_cast<uint32_t>(snprintf(out, 8, "%02d", now.tm_min));
    case OSD_CODE_SECOND:
      return static_cast<uint32_t>(snprintf(out, 8, "%02d", now.tm_sec));
    default:
      return 0;
  }
}

// The bytes one code of a line gives (a placeholder excepted); their count.
uint32_t CodeText(uint16_t code, char* out) {
  if (code <= 0xFF) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code >= 0xA0A0) {  // a GB2312 character, high byte first
    out[0] = static_cast<char>(code >> 8);
    out[1] = static_cast<char>(code & 0xFF);
    return 2;
  }
  // A character stored in the high byte alone, such as 0x4100, gives the single byte 0x41.
  if ((code & 0xFF) == 0) {
    out[0] = static_cast<char>(code >> 8);
    return 1;
  }
  // No glyph has these bytes: the line shows a solid block there.
  out[0] = static_cast<char>(0xFF);
  // As a GB2312 pair, 0xFF 0xFF is row 94, column 94, offset 285760. That is past kHanziLastGlyph,
  // so GetGb2312Glyph refuses it and DrawGlyphs fills the cell.
  out[1] = static_cast<char>(0xFF);
  return 2;
}

}  // namespace

// Does not check the slot; SetOsdLines does so before it calls.
void CShowMotor::FullPicture(int slot, uint32_t* width, uint32_t* height) const {
  const PictureSize full = PictureSizeOf(m_channels[slot].actualStandard, 7);
  *width = full.width;
  *height = full.height;
}

// With a null clock, BuildOsdText takes the system time.
void CShowMotor::SetOsdClock(time_t (*now)()) { m_osdClock = now; }

// The count is only checked for range. All kOsdLines entries are read whatever its value, so the
// array must have that full length.
int CShowMotor::SetOsdLines(int slot, uint32_t brightness, uint32_t flag1, uint32_t flag2, uint32_t count,
                            const OsdLine* lines) {
  if (!ValidSlot(slot) || count < 1 || count > static_cast<uint32_t>(kOsdLines) || lines == nullptr)
    return -1;
  uint32_t fullWidth = 0, fullHeight = 0;
  FullPicture(slot, &fullWidth, &fullHeight);
  ShowChannel& channel = m_channels[slot];
  SlotContent& content = channel.content;
  // Held to the end, so GetOsdLineBlock sees flags and lines from the same call.
  CSemGuard guard(&channel.contentLock);
  content.osdFlag1 = flag1;
  content.osdBrightness = brightness;
  content.osdFlag2 = flag2;
  content.osdConstants[0] = 128;
  content.osdConstants[1] = 255;
  content.osdConstants[2] = 128;
  // All eight lines: the caller zeroes those beyond the count, which clears them on the DSP.
  for (int i = 0; i < kOsdLines; ++i) {
    const OsdLine& given = lines[i];
    OsdLine& stored = content.osdLines[i];
    // Counts codes up to the first zero or kOsdMaxCodes, so a full line needs no terminator.
    int n = 0;
    while (n < kOsdMaxCodes && given.codes[n] != 0) ++n;
    // Clears what a longer previous text left behind; an empty line also ends up at position 0, 0.
    memset(&stored, 0, sizeof stored);
    if (n > 0) {
      // Leaves room for one 8-pixel cell, not for the whole text: on a picture 704 wide, x stops
      // at 696.
      stored.x = static_cast<uint16_t>(std::min<uint32_t>(given.x, fullWidth - 8));
      stored.y = static_cast<uint16_t>(std::min<uint32_t>(given.y, fullHeight - kOsdGlyphHeight));
      memcpy(stored.codes, given.codes, n * sizeof given.codes[0]);
    }
    content.osdDirty[i] = 1;
  }
  return 0;
}

// Takes no lock itself; GetOsdLineBlock calls it with contentLock held. The text buffer needs
// kOsdMaxText + 1 bytes.
uint32_t CShowMotor::BuildOsdText(int slot, int line, char* text, uint32_t* x, uint32_t* y,
                                  uint32_t* isStatic) {
  if (!ValidSlot(slot) || line < 0 || line >= kOsdLines || text == nullptr) return 0;
  SlotContent& content = m_channels[slot].content;
  const OsdLine& stored = content.osdLines[line];
  OsdRendering& rendering = content.osdRendering[line];
  // Rounds x down to a multiple of 8 and y to an even line, within 12 bits: x 345 becomes 344.
  rendering.x = stored.x & 0xFF8u;
  rendering.y = stored.y & 0xFFEu;
  if (x != nullptr) *x = rendering.x;
  if (y != nullptr) *y = rendering.y;

  // Read once per line, so that hour, minute and second come from the same moment.
  const time_t seconds = m_osdClock != nullptr ? m_osdClock() : time(nullptr);
  tm now{};
  localtime_r(&seconds, &now);
  uint32_t staticText = 1;
  uint32_t length = 0;
  for (int i = 0; i < kOsdMaxCodes && stored.codes[i] != 0; ++i) {
    const uint16_t code = stored.codes[i];
    char piece[8];
    uint32_t n;
    if (IsPlaceholder(code)) {
      n = PlaceholderText(code, now, piece);
      // A line that shows the time is rendered again at every request.
      staticText = 0;
      content.osdDirty[line] = 1;
    } else {
      n = CodeText(code, piece);
    }
    // A piece that does not fit ends the line as a whole, so a two-byte character is never cut in
    // half.
    if (length + n > kOsdMaxText) break;
    memcpy(text + length, piece, n);
    length += n;
  }
  text[length] = '\0';
  if (isStatic != nullptr) *isStatic = staticText;
  return length;
}

int CShowMotor::GetAsciiGlyph(uint8_t* out, uint8_t code) const {
  if (m_core.pAsciiFont == nullptr || out == nullptr) return -1;
  memcpy(out, m_core.pAsciiFont + code * kAsciiGlyphBytes, kAsciiGlyphBytes);
  return 0;
}

int CShowMotor::GetGb2312Glyph(uint8_t* out, const uint8_t* bytes) const {
  if (m_core.pHanziFont == nullptr || out == nullptr || bytes == nullptr) return -1;
  // Lead and trail bytes count from 0xA1: 0xB0 0xA1 is row 15, column 0, offset 15 * 94 * 32 =
  // 45120.
  const long row = static_cast<uint8_t>(bytes[0] - 0xA0) - 1;
  const long column = static_cast<uint8_t>(bytes[1] - 0xA0) - 1;
  const long offset = (row * kHanziPerRow + column) * kHanziGlyphBytes;
  if (offset < 0 || offset > kHanziLastGlyph) return -1;
  memcpy(out, m_core.pHanziFont + offset, kHanziGlyphBytes);
  return 0;
}

// Each text byte owns one bitmap column 8 pixels wide, so byte i is drawn at offset i of every row
// and a Chinese character covers two columns. The caller clears the bitmap first.
int CShowMotor::DrawGlyphs(uint8_t* bitmap, const char* text, uint32_t width) const {
  if (bitmap == nullptr || text == nullptr) return 0;
  const uint32_t stride = std::min(width / 8, kOsdMaxText);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const uint32_t length = static_cast<uint32_t>(strnlen(text, kOsdMaxText));
  uint32_t i = 0;
  while (i < length) {
    if (bytes[i] & 0x80) {
      if (i + 1 >= length) break;  // a lone lead byte at the end ends the drawing
      uint8_t glyph[kHanziGlyphBytes];
      if (GetGb2312Glyph(glyph, bytes + i) != 0) memset(glyph, 0xFF, sizeof glyph);
      for (uint32_t row = 0; row < kOsdGlyphHeight; ++row) {
        // A Chinese glyph stores two bytes per row, left half then right half; each half is
        // clipped at the right edge separately.
        if (i < stride) bitmap[row * stride + i] = glyph[2 * row];
        if (i + 1 < stride) bitmap[row * stride + i + 1] = glyph[2 * row + 1];
      }
      i += 2;
    } else {
      uint8_t glyph[kAsciiGlyphBytes];
      if (GetAsciiGlyph(glyph, bytes[i]) != 0) memset(glyph, 0xFF, sizeof glyph);
      for (uint32_t row = 0; row < kOsdGlyphHeight && i < stride; ++row)
        bitmap[row * stride + i] = glyph[row];
      i += 1;
    }
  }
  return length > 0 ? 1 : 0;
}

int CShowMotor::RenderOsdLine(int slot, int line, const char* text, uint8_t* block) {
  if (!ValidSlot(slot) || line < 0 || line >= kOsdLines || text == nullptr || block == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(strnlen(text, kOsdMaxText));
  // Rounds up to whole 16-pixel cells: 3 bytes of text are 24 pixels and give a width of 32, or 4
  // bytes per row.
  const uint32_t width = (length * 8 + 15) / 16 * 16;
  const uint32_t bitmapLength = width * kOsdGlyphHeight / 8;
  uint8_t* bitmap = block + kOsdBlockHeader;
  // An odd text length leaves the last column undrawn, so it must be blank beforehand.
  memset(bitmap, 0, bitmapLength);
  if (DrawGlyphs(bitmap, text, width) == 0) return 0;
  OsdRendering& rendering = m_channels[slot].content.osdRendering[line];
  rendering.bitmapLength = bitmapLength;
  rendering.width = width;
  rendering.height = kOsdGlyphHeight;
  return 1;
}

// Returns 1 when the block is filled and should be sent, 0 when there is nothing to send.
int CShowMotor::GetOsdLineBlock(int slot, int line, uint8_t* block, uint32_t* isStatic) {
  if (!ValidSlot(slot) || line < 0 || line >= kOsdLines || block == nullptr) return 0;
  ShowChannel& channel = m_channels[slot];
  SlotContent& content = channel.content;
  CSemGuard guard(&channel.contentLock);
  char text[kOsdMaxText + 1];
  uint32_t x = 0, y = 0;
  // Must come before the dirty test, because building the text is what marks a time line dirty.
  const uint32_t length = BuildOsdText(slot, line, text, &x, &y, isStatic);
  if (!content.osdDirty[line]) return 0;
  content.osdDirty[line] = 0;
  PutBlockWord(block, 0, channel.dspChannel);
  PutBlockWord(block, 1, static_cast<uint32_t>(line));
  // Words 0 and 1 still name the channel and line; position and size go out as zero, and later
  // words are left untouched.
  if (length == 0) {
    // The DSP clears the line.
    for (int word = 2; word <= 5; ++word) PutBlockWord(block, word, 0);
    return 1;
  }
  if (RenderOsdLine(slot, line, text, block) == 0) return 0;
  const OsdRendering& rendering = content.osdRendering[line];
  PutBlockWord(block, 2, x);
  PutBlockWord(block, 3, y);
  PutBlockWord(block, 4, rendering.width & 0xFFFF);
  PutBlockWord(block, 5, rendering.height & 0xFFFF);
  PutBlockWord(block, 6, content.osdBrightness);
  PutBlockWord(block, 7, content.osdFlag1 != 0 ? 128 : 0);
  PutBlockWord(block, 8, content.osdFlag2 & 1);
  PutBlockWord(block, 9, 128);
  PutBlockWord(block, 10, content.osdFlag1 != 0 ? 255 : 0);
  // Moves the two upper bytes of osdFlag2 into separate halves: 0x12345601 gives 0x00120034. Its
  // bit 0 went into word 8.
  PutBlockWord(block, 11, ((content.osdFlag2 >> 24) << 16) + ((content.osdFlag2 >> 16) & 0xFF));
  return 1;
}

// Stores the value without marking any line dirty; GetOsdLineBlock does not consult it.
int CShowMotor::SetOsdEnable(int slot, uint32_t on) {
  if (!ValidSlot(slot)) return -1;
  m_channels[slot].content.osdEnable = on;
  return 0;
}
