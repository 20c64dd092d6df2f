// Builds "DSPIMG.LIB" files: scrambled record, COFF and COFF2 images from plain section lists,
// and the chained directory blocks that list them. It is the inverse of what the SDK reads, so
// a technician can package firmware and the tests can make libraries of every shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "marvane/DspImageFormat.h"

namespace dspimg {

enum class ImageKind { kRecord, kCoff, kCoff2 };

// One plain section: where it goes in the DSP and its bytes.
struct Section {
  uint32_t address = 0;
  std::vector<uint8_t> data;
  // COFF section flags (TEXT unless told otherwise); ignored by record images.
  uint32_t flags = coff::kText;
};

struct ImagePlan {
  ImageKind kind = ImageKind::kRecord;
  std::vector<uint32_t> chipTypes;
  std::vector<Section> sections;
  uint16_t coffVersion = coff::kVersionC2;  // kCoff: 0xC2, 0xC1 or 0x93
  uint32_t entryPoint = 0;                  // kCoff2
};

struct LibraryPlan {
  uint32_t version = 0;
  std::vector<ImagePlan> images;
};

// The inverse of the SDK's DescrambleImage: scrambles `length` bytes from running position start.
void ScrambleImage(uint8_t* bytes, uint32_t length, uint32_t start);
void ScrambleBlocks(uint8_t* bytes, uint32_t length, uint32_t start);

// A scrambled image of the given kind.
std::vector<uint8_t> BuildImage(const ImagePlan& image);

// The sections, in order, that a loader of this image must send: for COFF2 the entry record
// {entry point, no bytes} first; copy sections of 40-byte COFF headers expanded into their records.
std::vector<Section> ExpectedSections(const ImagePlan& image);

// A copy-section table of 40-byte COFF headers: records {u32 length, u32 address, payload}, the
// payload padded to length x 4 bytes, then a zero length.
std::vector<uint8_t> BuildCopyTable(const std::vector<Section>& records);

// Directory entries and pairs as they go into the blocks, 16 of each per block. An empty
// optional is an empty entry (it takes no image number).
struct Directory {
  uint32_t version = 0;
  std::vector<DspImagePair> pairs;
  std::vector<std::optional<std::vector<uint8_t>>> images;
};

// The library file: the chained blocks at the start, the images after them.
std::vector<uint8_t> BuildLibrary(const Directory& directory);
// Pairs and images of a LibraryPlan: image i gets number i and one pair per chip type.
Directory MakeDirectory(const LibraryPlan& plan);

// Offset of directory block `index` in a file made by BuildLibrary.
constexpr uint32_t BlockOffset(uint32_t index) {
  return index * static_cast<uint32_t>(sizeof(DspImageDirBlock));
}
// Recomputes word 406 of the block at `offset` after a test changed its words.
void RewriteChecksum(std::vector<uint8_t>& library, uint32_t offset);

}  // namespace dspimg
