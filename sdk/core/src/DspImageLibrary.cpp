// Finding and reading a chip type's image in "./DSPIMG.LIB" through its chained directory
// blocks. The file is opened, walked and read anew for every DSP start.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "marvane/CardTypes.h"
#include "marvane/DspImage.h"
#include "marvane/SdkLog.h"

namespace {

constexpr char kLibraryPath[] = "./DSPIMG.LIB";
constexpr uint32_t kReadPiece = 65536;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

enum class Walk { kContinue, kStop };

// Visits the directory blocks along the chain from offset 0. Returns 0 when the visitor stopped,
// -1 at the end of the chain, for a block that cannot be read or fails its checksum, and for a
// chain that comes back to a block it has visited.
int WalkDirectory(FILE* file, const std::function<Walk(const DspImageDirBlock&)>& visit) {
  std::vector<uint32_t> visited;
  uint32_t offset = 0;
  for (;;) {
    for (uint32_t seen : visited) {
      if (seen == offset) {
        WriteSdkLog("DSPIMG.LIB directory chain loops!\r\n", SDKLOG_FILE);
        return -1;
      }
    }
    visited.push_back(offset);
    DspImageDirBlock block;
    if (fseek(file, static_cast<long>(offset), SEEK_SET) != 0 || fread(&block, sizeof block, 1, file) != 1) {
      WriteSdkLog("DSPIMG.LIB directory block cannot be read!\r\n", SDKLOG_FILE);
      return -1;
    }
    if (CheckDirBlock(&block) != 0) {
      WriteSdkLog("DSPIMG.LIB directory checksum error!\r\n", SDKLOG_FILE);
      return -1;
    }
    if (visit(block) == Walk::kStop) return 0;
    if (block.nextBlock == kDirEmpty) return -1;
    offset = block.nextBlock;
  }
}

}  // namespace

int CheckDirBlock(const DspImageDirBlock* block) {
  uint32_t words[kDirWords];
  memcpy(words, block, sizeof words);
  uint32_t sum = 0;
  for (int i = 0; i < kDirWords - 1; ++i) sum += words[i];
  return sum == words[kDirWords - 1] ? 0 : -1;
}

int LoadDspImage(uint32_t chipType, uint8_t* buffer, uint32_t* size, uint32_t* libraryVersion) {
  if (buffer == nullptr || size == nullptr || *size <= kMaxImageSize) return -1;
  const uint32_t capacity = *size;
  *size = 0;
  FilePtr file(fopen(kLibraryPath, "rb"));
  if (!file) {
    WriteSdkLog("Can not Open Lib file!\r\n", SDKLOG_FILE);
    return -1;
  }

  // The first pair of the chip type along the chain gives the image number.
  uint32_t imageNumber = 0;
  const int found = WalkDirectory(file.get(), [&](const DspImageDirBlock& block) {
    for (const DspImagePair& pair : block.pairs) {
      if (pair.chipType != kDirEmpty && pair.chipType == chipType) {
        imageNumber = pair.imageNumber;
        return Walk::kStop;
      }
    }
    return Walk::kContinue;
  });
  if (found != 0) return -1;

  // Image numbers count the valid entries along the chain.
  uint32_t counted = 0;
  DspImageEntry entry{};
  uint32_t version = 0;
  const int located = WalkDirectory(file.get(), [&](const DspImageDirBlock& block) {
    for (const DspImageEntry& candidate : block.entries) {
      if (candidate.valid == kDirEmpty) continue;
      if (counted++ == imageNumber) {
        entry = candidate;
        version = block.libraryVersion;
        return Walk::kStop;
      }
    }
    return Walk::kContinue;
  });
  if (located != 0) return -1;
  if (libraryVersion != nullptr) *libraryVersion = version;

  if (entry.size > kMaxImageSize || entry.size > capacity) {
    WriteSdkLog("DSPIMG.LIB image too large!\r\n", SDKLOG_FILE);
    return static_cast<int>(CARD_ERR_IMAGE_SIZE);
  }
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0 || entry.fileOffset > static_cast<uint64_t>(st.st_size) ||
      entry.size > static_cast<uint64_t>(st.st_size) - entry.fileOffset) {
    WriteSdkLog("DSPIMG.LIB image outside the file!\r\n", SDKLOG_FILE);
    return -1;
  }
  if (fseek(file.get(), static_cast<long>(entry.fileOffset), SEEK_SET) != 0) return -1;
  uint32_t done = 0;
  while (done < entry.size) {
    const uint32_t piece = entry.size - done < kReadPiece ? entry.size - done : kReadPiece;
    if (fread(buffer + done, 1, piece, file.get()) != piece) return -1;
    done += piece;
  }
  *size = done;
  return 0;
}
