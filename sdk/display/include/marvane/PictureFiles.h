// BMP and JPEG picture files of the display engine: the 24-bit BMP layout as written and read,
// the BMP writer, and the in-memory JPEG encoder with its helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// File header and info header of a 24-bit BMP file (54 bytes, little-endian).
struct BmpFileHeader {
  char magic[2];         // "BM"
  uint32_t fileSize;     // pixel bytes + 54
  uint32_t reserved;     // 0
  uint32_t pixelOffset;  // 54
};
struct BmpInfoHeader {
  uint32_t headerSize;  // 40
  int32_t width;
  int32_t height;                    // positive: bottom-up rows
  uint16_t planes;                   // 1
  uint16_t bitsPerPixel;             // 24
  uint32_t compression;              // 0
  uint32_t imageSize;                // pixel bytes
  uint8_t resolutionAndColours[16];  // 0
};
#pragma pack(pop)
static_assert(offsetof(BmpFileHeader, fileSize) == 2, "BmpFileHeader.fileSize");
static_assert(offsetof(BmpFileHeader, reserved) == 6, "BmpFileHeader.reserved");
static_assert(offsetof(BmpFileHeader, pixelOffset) == 10, "BmpFileHeader.pixelOffset");
static_assert(sizeof(BmpFileHeader) == 14, "BmpFileHeader size");
static_assert(offsetof(BmpInfoHeader, width) == 4, "BmpInfoHeader.width");
static_assert(offsetof(BmpInfoHeader, height) == 8, "BmpInfoHeader.height");
static_assert(offsetof(BmpInfoHeader, planes) == 12, "BmpInfoHeader.planes");
static_assert(offsetof(BmpInfoHeader, bitsPerPixel) == 14, "BmpInfoHeader.bitsPerPixel");
static_assert(offsetof(BmpInfoHeader, compression) == 16, "BmpInfoHeader.compression");
static_assert(offsetof(BmpInfoHeader, imageSize) == 20, "BmpInfoHeader.imageSize");
static_assert(offsetof(BmpInfoHeader, resolutionAndColours) == 24, "BmpInfoHeader.resolution");
static_assert(sizeof(BmpInfoHeader) == 40, "BmpInfoHeader size");

constexpr uint32_t kBmpHeaderSize = sizeof(BmpFileHeader) + sizeof(BmpInfoHeader);

// Limits of the BMP reader.
constexpr long kBmpMaxFileSize = 0x500000;
constexpr uint32_t kBmpMaxCapacity = 0x280000;
constexpr int32_t kBmpMinSide = 4;
constexpr int32_t kBmpMaxWidth = 1280;
constexpr int32_t kBmpMaxHeight = 1024;
constexpr uint32_t kBmpMaxTrailingBytes = 8;

// Bytes a pixel row of `rowBytes` bytes takes in a standard BMP file: padded to whole 4-byte
// words.
constexpr size_t BmpPaddedRowBytes(size_t rowBytes) { return (rowBytes + 3) / 4 * 4; }

// Writes a standard BMP file of `height` pixel rows given as `length` bytes of unpadded rows,
// bottom row first; each row goes to the file padded with zero bytes to whole 4-byte words, and
// the head's sizes count the padded rows. 1 written, 0 failed.
int WriteBmpFile(const char* path, int width, int height, int bitsPerPixel, const uint8_t* pixels,
                 uint32_t length);

// Encodes a 4:2:0 picture of the SDK's layout (Y, then V, then U) as a baseline JPEG (JFIF,
// 4:2:0) into the caller's buffer of `capacity` bytes; *size is the JPEG length, or 0 when it did
// not fit (the buffer is then left as it was). 1 when the whole JPEG was copied, 0 otherwise.
// The JPEG is staged in a buffer of the calling thread that is kept for its next snapshot, as
// large as the largest JPEG the thread has coded.
int EncodeJpegInMemory(uint8_t* buffer, uint32_t capacity, const uint8_t* picture, uint32_t* size, int width,
                       int height, int quality);

// Exchanges bytes 0 and 2 of every pixel. 1, or 0 for a null picture.
int SwapRedBlue(uint8_t* rgb, int width, int height);
