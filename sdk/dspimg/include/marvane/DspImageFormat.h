// Layout of the DSP image library "DSPIMG.LIB" and of the images inside it, shared by the SDK
// that reads it and the builder tool that writes it. All integers are 32-bit little-endian.
//
// The file is a chain of directory blocks of 407 words; the first block is at offset 0. Each
// block maps up to 16 chip types to image numbers and lists up to 16 images; image numbers count
// the valid image entries along the chain from 0. Word 406 is the sum of words 0 to 405.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kDirEmpty = 0xFFFFFFFF;  // empty pair, empty entry, last block
constexpr int kDirPairs = 16;
constexpr int kDirEntries = 16;
constexpr int kDirWords = 407;
constexpr uint32_t kMaxImageSize = 0xFFFFFF;
constexpr int kMaxSections = 256;

#pragma pack(push, 1)
struct DspImagePair {
  uint32_t chipType;     // kDirEmpty: empty pair
  uint32_t imageNumber;  // number of the image along the chain
};

struct DspImageEntry {
  uint32_t valid;  // kDirEmpty: empty entry
  uint32_t unused1;
  uint32_t attributes;  // read, not used
  uint32_t unused3;
  uint32_t fileOffset;
  uint32_t size;  // bytes
  uint32_t unused[15];
};

struct DspImageDirBlock {
  uint32_t word0;
  uint32_t libraryVersion;
  uint32_t word2;
  uint32_t word3;
  uint32_t nextBlock;  // file offset of the next block; kDirEmpty: last block
  DspImagePair pairs[kDirPairs];
  uint32_t words37to68[32];
  DspImageEntry entries[kDirEntries];
  uint32_t word405;
  uint32_t checksum;  // sum of words 0 to 405, modulo 2^32
};

// Head of one record of a record image; the payload follows directly.
struct DspRecordHead {
  uint32_t address;  // DSP address of the payload
  uint32_t length;   // payload bytes
  uint8_t unused[8];
};
#pragma pack(pop)

static_assert(offsetof(DspImageEntry, fileOffset) == 16, "DspImageEntry.fileOffset");
static_assert(offsetof(DspImageEntry, size) == 20, "DspImageEntry.size");
static_assert(sizeof(DspImageEntry) == 21 * 4, "DspImageEntry is 21 words");
static_assert(offsetof(DspImageDirBlock, libraryVersion) == 1 * 4, "DspImageDirBlock.libraryVersion");
static_assert(offsetof(DspImageDirBlock, nextBlock) == 4 * 4, "DspImageDirBlock.nextBlock");
static_assert(offsetof(DspImageDirBlock, pairs) == 5 * 4, "DspImageDirBlock.pairs");
static_assert(offsetof(DspImageDirBlock, entries) == 69 * 4, "DspImageDirBlock.entries");
static_assert(offsetof(DspImageDirBlock, word405) == 405 * 4, "DspImageDirBlock.word405");
static_assert(offsetof(DspImageDirBlock, checksum) == 406 * 4, "DspImageDirBlock.checksum");
static_assert(sizeof(DspImageDirBlock) == kDirWords * 4, "DspImageDirBlock is 1,628 bytes");
static_assert(offsetof(DspRecordHead, length) == 4, "DspRecordHead.length");
static_assert(sizeof(DspRecordHead) == 16, "DspRecordHead size");

// TI COFF images: file header fields and section header layouts.
namespace coff {
constexpr uint32_t kVersionOffset = 0;         // u16 version id
constexpr uint32_t kSectionCountOffset = 2;    // u16
constexpr uint32_t kOptHeaderSizeOffset = 16;  // u16
constexpr uint32_t kFileFlagsOffset = 18;      // u16
constexpr uint32_t kEntryPointOffset = 38;     // u32, inside the 28-byte optional header (COFF2)
constexpr uint16_t kVersionC2 = 0xC2;          // 48-byte section headers from 22 + optional header
constexpr uint16_t kVersionC1 = 0xC1;          // 40-byte section headers from 22 + optional header
constexpr uint16_t kVersion93 = 0x93;          // 40-byte section headers from 20 + optional header
constexpr uint32_t kCoff2SectionsOffset = 50;  // 48-byte section headers of a COFF2 executable
constexpr uint16_t kCoff2OptHeaderSize = 28;
constexpr uint16_t kFileExecutable = 0x0002;
// Within a section header.
constexpr uint32_t kSectionAddress = 12;
constexpr uint32_t kSectionSize = 16;
constexpr uint32_t kSectionRawData = 20;
constexpr uint32_t kFlags48 = 40;  // u32 in a 48-byte header
constexpr uint32_t kFlags40 = 36;  // u16 in a 40-byte header
// Section type flags.
constexpr uint32_t kDsect = 0x01, kNoload = 0x02, kPad = 0x08, kCopy = 0x10, kText = 0x20, kData = 0x40,
                   kBss = 0x80;
}  // namespace coff

// Descrambler table: 8 rows of 33 bytes, columns 0 to 31 used. The images in the library are
// scrambled with its inverse transform (see DescrambleImage).
inline constexpr uint8_t kDspDescramblerTable[8][33] = {
    {0x34, 0xE4, 0x19, 0xAE, 0x55, 0x9F, 0x5F, 0xCF, 0x87, 0x84, 0x4F, 0x82, 0xA5, 0xE5, 0x13, 0x6F, 0x97,
     0x1B, 0x7E, 0x35, 0x92, 0xCC, 0xA2, 0x57, 0x28, 0xAC, 0x69, 0x36, 0x31, 0x3C, 0xEF, 0x42, 0x00},
    {0x26, 0xAE, 0xDB, 0x24, 0xD8, 0xF0, 0x98, 0xE5, 0xD2, 0x63, 0xCA, 0x68, 0xD1, 0xF3, 0x5D, 0x19, 0xDD,
     0x72, 0x81, 0x69, 0x72, 0xFF, 0xB0, 0x52, 0x9F, 0x56, 0x30, 0xC8, 0xF1, 0x7F, 0x86, 0x7B, 0x00},
    {0x98, 0x2F, 0xA3, 0x4B, 0xC1, 0xD0, 0xFA, 0xA1, 0xDD, 0xFA, 0x29, 0x24, 0x45, 0xF2, 0x58, 0x12, 0x2A,
     0x13, 0xD3, 0x94, 0xF0, 0x5D, 0x03, 0x58, 0xCC, 0xA6, 0xA6, 0x06, 0x5D, 0x86, 0x13, 0xAE, 0x00},
    {0x5A, 0x5A, 0x73, 0x0E, 0x74, 0x86, 0xEA, 0xFE, 0x5D, 0x20, 0x14, 0xA4, 0x3D, 0x91, 0x74, 0x32, 0x5D,
     0x90, 0x22, 0x01, 0xEC, 0x4F, 0xEC, 0x46, 0x90, 0x29, 0xE7, 0x8A, 0x0B, 0xBA, 0x3B, 0x2B, 0x00},
    {0xFA, 0x18, 0x17, 0x87, 0x6E, 0xFC, 0xCF, 0x87, 0x15, 0x9E, 0x6C, 0xD5, 0x74, 0x37, 0x6C, 0xCE, 0xEB,
     0x6C, 0x8B, 0x97, 0xCB, 0x5F, 0xF6, 0xC6, 0xE8, 0x54, 0xB1, 0xDA, 0x42, 0xC7, 0x2B, 0xE2, 0x00},
    {0xCD, 0xE0, 0x66, 0x57, 0x41, 0xF4, 0x07, 0x4B, 0x9E, 0xA9, 0xCA, 0x02, 0x54, 0x8D, 0x2D, 0xE1, 0xDC,
     0xB9, 0xFD, 0x48, 0x5B, 0x6B, 0x02, 0xFC, 0xB4, 0x73, 0xD5, 0xB7, 0xD5, 0xCB, 0x6A, 0xD2, 0x00},
    {0x93, 0xC8, 0xD5, 0x2B, 0xCD, 0x03, 0x7E, 0x3F, 0x62, 0x02, 0x67, 0xF6, 0x58, 0x35, 0xDD, 0x7F, 0x9F,
     0xF3, 0x2C, 0xDD, 0x24, 0x1F, 0x53, 0x92, 0x23, 0x15, 0x41, 0x84, 0x48, 0xD9, 0x19, 0x42, 0x00},
    {0xAC, 0x8F, 0x6C, 0x74, 0x0A, 0x08, 0xC6, 0xE7, 0xA5, 0x2C, 0x54, 0x9B, 0x96, 0x48, 0xFF, 0x59, 0x68,
     0xB9, 0x6E, 0xD3, 0xBF, 0xE2, 0x3D, 0x32, 0x95, 0x6F, 0x35, 0x8A, 0x1C, 0xFA, 0x5F, 0xE4, 0x00},
};

// Record images descramble each payload in blocks of this size, every block from the record's
// DSP address as its start position.
constexpr uint32_t kDescrambleBlock = 512;
