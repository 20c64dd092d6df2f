// The three image parsers. Every offset, size and count taken from an image is checked against
// the image before it is used; a refusal logs its reason.
#include <cstdio>
#include <cstring>

#include "marvane/CardTypes.h"
#include "marvane/DspImage.h"
#include "marvane/SdkLog.h"

namespace {

// Positive, so a caller that tests only for negative results would take a refused record image as
// parsed.
constexpr int kRecordFailed = 1;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Assembled byte by byte, so the value is little-endian on any host and p needs no alignment. The
// casts come before the shifts because a top byte of 0x80 or more shifted by 24 would overflow an
// int.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// true when [offset, offset + length) lies inside an image of `size` bytes.
bool Inside(uint32_t offset, uint64_t length, uint32_t size) {
  // The offset is tested first, so size - offset cannot wrap. With size 100, offset 90 takes a
  // length of 10 but not 11.
  return offset <= size && length <= size - offset;
}

int Refuse(int code, const char* reason) {
  WriteSdkLogF(SDKLOG_FILE, "DSPIMG.LIB image refused: %s!\r\n", reason);
  return code;
}

// Stores the pointer, not the bytes: the image buffer must outlive the section table. The table
// needs room for kMaxSections entries.
bool AddSection(DspSection* sections, int* count, uint32_t address, uint32_t size, const uint8_t* data) {
  if (*count >= kMaxSections) return false;
  sections[(*count)++] = DspSection{address, size, data};
  return true;
}

// The loadable sections of the COFF section headers at `headers` (n headers of `headerSize`
// bytes). A 48-byte header has a 32-bit flags word and skips copy sections; a 40-byte header
// has a 16-bit flags word and its copy sections hold a table of {length, address, payload}.
int AddCoffSections(uint8_t* image, uint32_t size, uint32_t headers, uint32_t n, uint32_t headerSize,
                    DspSection* sections, int* count) {
  // The product is 64-bit so that it cannot wrap. Once it passes, every header read in the loop
  // lies inside the image.
  if (!Inside(headers, static_cast<uint64_t>(n) * headerSize, size)) {
    return Refuse(CARD_ERR_IMAGE_FORMAT, "section headers outside the image");
  }
  for (uint32_t s = 0; s < n; ++s) {
    const uint8_t* header = image + headers + s * headerSize;
    const uint32_t address = ReadU32(header + coff::kSectionAddress);
    const uint32_t sectionSize = ReadU32(header + coff::kSectionSize);
    const uint32_t rawData = ReadU32(header + coff::kSectionRawData);
    const uint32_t flags =
        headerSize == 48 ? ReadU32(header + coff::kFlags48) : ReadU16(header + coff::kFlags40);
    if (sectionSize == 0 || rawData == 0) continue;
    // Tested before the bounds check: a section that takes no bytes from the file may state a size
    // larger than the image.
    if (flags & (coff::kDsect | coff::kNoload | coff::kBss)) continue;
    // Flags of 0 mark an ordinary section and load. Other flags need a pad, text or data bit, and
    // that goes for copy sections too.
    if (flags != 0 && (flags & (coff::kPad | coff::kText | coff::kData)) == 0) continue;
    if (!Inside(rawData, sectionSize, size))
      return Refuse(CARD_ERR_IMAGE_FORMAT, "section data outside the image");

    if (flags & coff::kCopy) {
      if (headerSize == 48) continue;
      // A table of records {u32 length, u32 address, payload}; the next record starts
      // length x 4 + 8 bytes further; a zero length ends it.
      const uint32_t end = rawData + sectionSize;
      uint32_t record = rawData;
      while (record < end) {
        if (end - record < 4) return Refuse(CARD_ERR_IMAGE_FORMAT, "copy record outside its section");
        const uint32_t length = ReadU32(image + record);
        if (length == 0) break;
        // A length of 3 gives 20 bytes: 8 of head and 12 of payload. In 32 bits a length of
        // 0x40000000 would wrap to a stride of 8 and pass the next check. That check also covers
        // the address word, which the 4-byte test above does not.
        const uint64_t stride = static_cast<uint64_t>(length) * 4 + 8;
        if (stride > end - record) return Refuse(CARD_ERR_IMAGE_FORMAT, "copy record outside its section");
        if (!AddSection(sections, count, ReadU32(image + record + 4), length, image + record + 8)) {
          return Refuse(CARD_ERR_TOO_MANY_SECTIONS, "more than 256 sections");
        }
        record += static_cast<uint32_t>(stride);
      }
      continue;
    }
    if (!AddSection(sections, count, address, sectionSize, image + rawData)) {
      return Refuse(CARD_ERR_TOO_MANY_SECTIONS, "more than 256 sections");
    }
  }
  return 0;
}

}  // namespace

// Walks back-to-back records, each a plain head followed by a scrambled payload that is
// descrambled in place. A refusal can come after earlier records were changed and counted, so go
// by the return code, not by the count.
int ParseRecordImage(uint8_t* image, uint32_t size, DspSection* sections, int* count) {
  if (image == nullptr || size < sizeof(DspRecordHead)) return CARD_ERR_IMAGE_SIZE;
  *count = 0;
  uint32_t position = 0;
  // The size check above keeps this subtraction from wrapping. A tail no longer than one head is
  // ignored.
  while (position < size - sizeof(DspRecordHead)) {
    DspRecordHead head;
    memcpy(&head, image + position, sizeof head);
    position += sizeof head;
    if (head.length == 0) return Refuse(kRecordFailed, "record of length 0");
    if (head.length > size - position)
      return Refuse(kRecordFailed, "record payload past the end of the image");
    uint8_t* payload = image + position;
    // Checked before the payload is touched, which is why the result of AddSection can be ignored
    // below.
    if (*count >= kMaxSections) return Refuse(CARD_ERR_TOO_MANY_SECTIONS, "more than 256 records");
    // The record's own load address goes into the descrambling, so the head has to be read first.
    DescrambleBlocks(payload, head.length, head.address);
    AddSection(sections, count, head.address, head.length, payload);
    position += head.length;
  }
  if (*count == 0) return Refuse(kRecordFailed, "record image without records");
  return 0;
}

int ParseCoffImage(uint8_t* image, uint32_t size, DspSection* sections, int* count) {
  if (image == nullptr || size > kMaxImageSize) return CARD_ERR_IMAGE_SIZE;
  *count = 0;
  // The headers are scrambled as well, so nothing can be read from the image before this.
  DescrambleImage(image, size, 0);
  if (size < 22) return Refuse(CARD_ERR_IMAGE_FORMAT, "COFF file header outside the image");
  const uint16_t version = ReadU16(image + coff::kVersionOffset);
  const uint32_t n = ReadU16(image + coff::kSectionCountOffset);
  const uint32_t optionalHeader = ReadU16(image + coff::kOptHeaderSizeOffset);
  // Counts all headers, including those of sections that would be skipped later.
  if (n > kMaxSections) return Refuse(CARD_ERR_TOO_MANY_SECTIONS, "more than 256 sections");
  // The version decides where the section headers start and how long each is. With an optional
  // header of 28 bytes they start at 50 for the first two versions and at 48 for the last.
  switch (version) {
    case coff::kVersionC2:
      return AddCoffSections(image, size, 22 + optionalHeader, n, 48, sections, count);
    case coff::kVersionC1:
      return AddCoffSections(image, size, 22 + optionalHeader, n, 40, sections, count);
    case coff::kVersion93:
      return AddCoffSections(image, size, 20 + optionalHeader, n, 40, sections, count);
    default:
      return Refuse(CARD_ERR_IMAGE_FORMAT, "unknown COFF version");
  }
}

int ParseCoff2Image(uint8_t* image, uint32_t size, DspSection* sections, int* count) {
  if (image == nullptr || size > kMaxImageSize) return CARD_ERR_IMAGE_SIZE;
  *count = 0;
  DescrambleImage(image, size, 0);
  if (size < coff::kCoff2SectionsOffset)
    return Refuse(CARD_ERR_IMAGE_FORMAT, "COFF2 headers outside the image");
  const uint32_t n = ReadU16(image + coff::kSectionCountOffset);
  const uint16_t optionalHeader = ReadU16(image + coff::kOptHeaderSizeOffset);
  const uint16_t flags = ReadU16(image + coff::kFileFlagsOffset);
  if ((flags & coff::kFileExecutable) == 0) {
    printf("e_Err_CoffTypeError: 1\n");
    return CARD_ERR_IMAGE_FORMAT;
  }
  // Section 0 is the entry record; the image's sections follow it in the 256-entry table.
  if (n + 1 > kMaxSections) {
    printf("e_Err_BufferTooSmall: 2\n");
    return CARD_ERR_TOO_MANY_SECTIONS;
  }
  // The entry point and the section headers are read at fixed offsets, which hold only for this
  // one optional header size.
  if (optionalHeader != coff::kCoff2OptHeaderSize) {
    printf("Optional header not found.  Can't determine entry point.\n");
    return CARD_ERR_IMAGE_FORMAT;
  }
  // Cannot fail, as the table is still empty. Users of the table must expect this first entry to
  // have size 0 and null data.
  AddSection(sections, count, ReadU32(image + coff::kEntryPointOffset), 0, nullptr);
  return AddCoffSections(image, size, coff::kCoff2SectionsOffset, n, 48, sections, count);
}

// Never returns null: a chip type not listed gets the COFF parser, which refuses images whose
// version it does not know.
DspImageParser DspImageParserFor(uint32_t chipType) {
  switch (chipType) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
      return ParseRecordImage;
    case 4:
      return ParseCoff2Image;
    default:
      return ParseCoffImage;
  }
}
