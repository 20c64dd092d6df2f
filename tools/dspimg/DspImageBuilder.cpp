/*
 * Turns plain section lists into scrambled images and packs them into one library file behind
 * chained directory blocks. Data runs from a LibraryPlan through MakeDirectory, which has
 * BuildImage make the bytes of each image, to BuildLibrary, which lays out the blocks and appends
 * the images. Record images are scrambled section by section, COFF images as one run of bytes.
 * ExpectedSections reads the same table layout that BuildCopyTable writes, so the two must change
 * together.
 */
#include "DspImageBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dspimg {
namespace {

// Writes the low byte first whatever the host's byte order. The caller must have sized `out` to
// hold the value.
void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> BuildRecordImage(const ImagePlan& image) {
  std::vector<uint8_t> out;
  for (const Section& section : image.sections) {
    DspRecordHead head{};
    head.address = section.address;
    head.length = static_cast<uint32_t>(section.data.size());
    const size_t at = out.size();
    out.resize(at + sizeof head + section.data.size());
    memcpy(out.data() + at, &head, sizeof head);
    std::copy(section.data.begin(), section.data.end(), out.begin() + static_cast<long>(at + sizeof head));
    // Scrambled in place, counting from the section's address, while the head in front stays
    // plain. An empty section leaves just a head with length 0.
    ScrambleBlocks(out.data() + at + sizeof head, head.length, section.address);
  }
  return out;
}

// COFF file header, optional header (COFF2 only), section headers, then the raw data.
std::vector<uint8_t> BuildCoff(const ImagePlan& image, bool executable) {
  const uint16_t version = executable ? coff::kVersionC2 : image.coffVersion;
  const uint32_t fileHeader = version == coff::kVersion93 ? 20 : 22;
  const uint32_t optionalHeader = executable ? coff::kCoff2OptHeaderSize : 0;
  const uint32_t headerSize = version == coff::kVersionC2 ? 48 : 40;
  const uint32_t n = static_cast<uint32_t>(image.sections.size());
  const uint32_t headers = fileHeader + optionalHeader;
  // Where the next section's bytes will land. With version 0xC2, not executable, and sections of
  // 100 and 50 bytes, it starts at 22 + 0 + 2 * 48 = 118, then moves to 218.
  uint32_t rawData = headers + n * headerSize;

  std::vector<uint8_t> out(rawData);
  PutU16(out, coff::kVersionOffset, version);
  PutU16(out, coff::kSectionCountOffset, static_cast<uint16_t>(n));
  PutU16(out, coff::kOptHeaderSizeOffset, static_cast<uint16_t>(optionalHeader));
  PutU16(out, coff::kFileFlagsOffset, executable ? coff::kFileExecutable : 0);
  if (executable) PutU32(out, coff::kEntryPointOffset, image.entryPoint);
  for (uint32_t s = 0; s < n; ++s) {
    const Section& section = image.sections[s];
    const size_t header = headers + s * headerSize;
    memcpy(out.data() + header, ".sect", 5);
    PutU32(out, header + 8, section.address);
    PutU32(out, header + coff::kSectionAddress, section.address);
    PutU32(out, header + coff::kSectionSize, static_cast<uint32_t>(section.data.size()));
    // An empty section gets pointer 0 and does not move rawData, so the sections after it still
    // point at their own bytes.
    PutU32(out, header + coff::kSectionRawData, section.data.empty() ? 0 : rawData);
    if (headerSize == 48) {
      PutU32(out, header + coff::kFlags48, section.flags);
    } else {
      PutU16(out, header + coff::kFlags40, static_cast<uint16_t>(section.flags));
    }
    // The insert may move the buffer, which is why headers are addressed by offset and not through
    // a kept pointer.
    out.insert(out.end(), section.data.begin(), section.data.end());
    rawData += static_cast<uint32_t>(section.data.size());
  }
  // Comes last because it covers the headers too: a field written after this would be left
  // unscrambled.
  ScrambleImage(out.data(), static_cast<uint32_t>(out.size()), 0);
  return out;
}

// The excluding flags win over the including ones. A nonzero value needs kPad, kText or kData, so
// a copy section must carry one of them as well to be expanded.
bool Loadable(const Section& section) {
  const uint32_t flags = section.flags;
  if (section.data.empty()) return false;
  if (flags & (coff::kDsect | coff::kNoload | coff::kBss)) return false;
  return flags == 0 || (flags & (coff::kPad | coff::kText | coff::kData)) != 0;
}

// Widens each byte before shifting, so a high top byte is not shifted into the sign of an int.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The key depends on the position alone, so a run may be split if start moves along with it. XOR
// comes first and the additions second; undoing it takes the reverse order. At position
// 0x10000021, b0 is 33 and b3 is 16: the byte is XORed with t[1][1], then t[1][0] + 0 + 16 +
// t[0][1] is added modulo 256.
void ScrambleImage(uint8_t* bytes, uint32_t length, uint32_t start) {
  const auto& t = kDspDescramblerTable;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t p = start + i;
    const uint32_t b0 = p & 0xFF, b1 = (p >> 8) & 0xFF, b2 = (p >> 16) & 0xFF, b3 = p >> 24;
    const uint8_t x = static_cast<uint8_t>(bytes[i] ^ t[b0 / 32][b0 % 32]);
    bytes[i] = static_cast<uint8_t>(x + t[b0 % 8][b1 % 32] + b2 + b3 + t[b1 % 8][b0 % 32]);
  }
}

// Every block begins again at the same start, so this differs from one ScrambleImage call as soon
// as length exceeds kDescrambleBlock.
void ScrambleBlocks(uint8_t* bytes, uint32_t length, uint32_t start) {
  for (uint32_t offset = 0; offset < length; offset += kDescrambleBlock) {
    ScrambleImage(bytes + offset, std::min(kDescrambleBlock, length - offset), start);
  }
}

std::vector<uint8_t> BuildImage(const ImagePlan& image) {
  switch (image.kind) {
    case ImageKind::kRecord:
      return BuildRecordImage(image);
    case ImageKind::kCoff:
      return BuildCoff(image, false);
    case ImageKind::kCoff2:
      return BuildCoff(image, true);
  }
  return {};
}

std::vector<Section> ExpectedSections(const ImagePlan& image) {
  std::vector<Section> expected;
  if (image.kind == ImageKind::kRecord) return image.sections;
  // Must agree with the header size BuildCoff picks: COFF2 is wide whatever coffVersion says.
  const bool wideHeaders = image.kind == ImageKind::kCoff2 || image.coffVersion == coff::kVersionC2;
  if (image.kind == ImageKind::kCoff2) expected.push_back(Section{image.entryPoint, {}, 0});
  for (const Section& section : image.sections) {
    if (!Loadable(section)) continue;
    if (section.flags & coff::kCopy) {
      if (wideHeaders) continue;
      size_t at = 0;
      while (at + 8 <= section.data.size()) {
        const uint32_t length = ReadU32(section.data.data() + at);
        if (length == 0) break;
        const uint8_t* payload = section.data.data() + at + 8;
        expected.push_back(Section{ReadU32(section.data.data() + at + 4), {payload, payload + length}, 0});
        // The stored length counts payload bytes, but the payload takes four times that. A length
        // of 3 yields 3 bytes and puts the next record 20 bytes on.
        at += static_cast<size_t>(length) * 4 + 8;
      }
      continue;
    }
    expected.push_back(section);
  }
  return expected;
}

// The resize zeroes the padding: a 3-byte record takes 8 + 12 bytes, 9 of them zero. A record
// without bytes would read as the end of the table.
std::vector<uint8_t> BuildCopyTable(const std::vector<Section>& records) {
  std::vector<uint8_t> table;
  for (const Section& record : records) {
    const size_t at = table.size();
    const uint32_t length = static_cast<uint32_t>(record.data.size());
    table.resize(at + 8 + static_cast<size_t>(length) * 4);
    PutU32(table, at, length);
    PutU32(table, at + 4, record.address);
    std::copy(record.data.begin(), record.data.end(), table.begin() + static_cast<long>(at + 8));
  }
  table.resize(table.size() + 4);  // zero length: the end of the table
  return table;
}

// Chip types that share an image get pairs with the same number, so its bytes are stored once.
Directory MakeDirectory(const LibraryPlan& plan) {
  Directory directory;
  directory.version = plan.version;
  for (size_t i = 0; i < plan.images.size(); ++i) {
    for (uint32_t chip : plan.images[i].chipTypes) {
      directory.pairs.push_back(DspImagePair{chip, static_cast<uint32_t>(i)});
    }
    directory.images.emplace_back(BuildImage(plan.images[i]));
  }
  return directory;
}

std::vector<uint8_t> BuildLibrary(const Directory& directory) {
  // Rounds up for whichever list needs more blocks: 17 pairs and 3 images take 2 blocks at 16 per
  // block. An empty directory still gets one.
  const size_t blocks =
      std::max<size_t>(1, std::max((directory.pairs.size() + kDirPairs - 1) / kDirPairs,
                                   (directory.images.size() + kDirEntries - 1) / kDirEntries));
  std::vector<uint8_t> library(blocks * sizeof(DspImageDirBlock));
  for (size_t b = 0; b < blocks; ++b) {
    DspImageDirBlock block;
    memset(&block, 0, sizeof block);
    block.libraryVersion = directory.version;
    block.nextBlock = b + 1 < blocks ? BlockOffset(static_cast<uint32_t>(b + 1)) : kDirEmpty;
    for (int p = 0; p < kDirPairs; ++p) {
      const size_t index = b * kDirPairs + static_cast<size_t>(p);
      block.pairs[p] =
          index < directory.pairs.size() ? directory.pairs[index] : DspImagePair{kDirEmpty, kDirEmpty};
    }
    for (int e = 0; e < kDirEntries; ++e) {
      const size_t index = b * kDirEntries + static_cast<size_t>(e);
      DspImageEntry& entry = block.entries[e];
      entry.valid = kDirEmpty;
      if (index >= directory.images.size() || !directory.images[index]) continue;
      const std::vector<uint8_t>& image = *directory.images[index];
      entry.valid = 1;
      // The blocks' space is already reserved, so the current end of the file is where this image
      // starts.
      entry.fileOffset = static_cast<uint32_t>(library.size());
      entry.size = static_cast<uint32_t>(image.size());
      library.insert(library.end(), image.begin(), image.end());
    }
    // The block is copied in once its entries are known, and the checksum follows because it is
    // summed from the bytes in the library.
    memcpy(library.data() + BlockOffset(static_cast<uint32_t>(b)), &block, sizeof block);
    RewriteChecksum(library, BlockOffset(static_cast<uint32_t>(b)));
  }
  return library;
}

// Sums the words before the last one modulo 2^32 and stores the result in the last. The old
// checksum is not part of the sum, so repeating the call changes nothing.
void RewriteChecksum(std::vector<uint8_t>& library, uint32_t offset) {
  if (offset + sizeof(DspImageDirBlock) > library.size()) throw std::out_of_range("no directory block there");
  uint32_t sum = 0;
  for (int i = 0; i < kDirWords - 1; ++i) sum += ReadU32(library.data() + offset + 4 * i);
  PutU32(library, offset + 4 * (kDirWords - 1), sum);
}

}  // namespace dspimg
