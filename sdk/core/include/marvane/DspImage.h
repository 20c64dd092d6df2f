// The DSP image library "DSPIMG.LIB": finding and reading the image of a chip type, the three
// image parsers that cut an image into loadable sections (undoing its scrambling), and the code
// download that sends the sections to the driver one by one.
#pragma once

#include <cstdint>

#include "marvane/DspImageFormat.h"
#include "marvane/DspRecord.h"

// One loadable section: DSP address, size in bytes, its bytes in the image buffer (null: none).
struct DspSection {
  uint32_t address;
  uint32_t size;
  const uint8_t* data;
};

constexpr uint32_t kDspImageBufferSize = 16 * 1024 * 1024;

// Reads the image for `chipType` from "./DSPIMG.LIB" into `buffer`. *size: in, the buffer's
// capacity (more than kMaxImageSize); out, the image size. The version word of the directory
// block that lists the image goes to *libraryVersion. 0; -1; CARD_ERR_IMAGE_SIZE.
int LoadDspImage(uint32_t chipType, uint8_t* buffer, uint32_t* size, uint32_t* libraryVersion);

// Loads the image of the DSP's chip type, parses it and sends every section to the DSP's node.
// On success the library version goes to *libraryVersion. 0, or -1.
int DownLoadDspCode(const DspRecord& record, uint32_t* libraryVersion);

// Image parsers: fill `sections` (room for kMaxSections) and *count. The image is descrambled in
// place. 0, or an error code (1 or CARD_ERR_*).
int ParseRecordImage(uint8_t* image, uint32_t size, DspSection* sections, int* count);
int ParseCoffImage(uint8_t* image, uint32_t size, DspSection* sections, int* count);
int ParseCoff2Image(uint8_t* image, uint32_t size, DspSection* sections, int* count);

// The parser of the image format a chip type's firmware comes in: record images on the vs2801
// and HiSilicon chips (types 2, 3, 5, 6, 7), COFF2 on the DM648 (4), COFF on the DM642 (0, 1).
using DspImageParser = int (*)(uint8_t* image, uint32_t size, DspSection* sections, int* count);
DspImageParser DspImageParserFor(uint32_t chipType);

// Undoes the scrambling of `length` bytes whose first byte sits at running position `start`.
void DescrambleImage(uint8_t* bytes, uint32_t length, uint32_t start);
// DescrambleImage over blocks of 512 bytes, each block from the same start position.
void DescrambleBlocks(uint8_t* bytes, uint32_t length, uint32_t start);
// 0 when the block's checksum word matches, else -1.
int CheckDirBlock(const DspImageDirBlock* block);
