// Fuzzes the DSP image library reader and the three image parsers. The first byte chooses the
// path: 0 to 2 feed the rest to the record, COFF or COFF2 parser as an image; any other value
// writes the rest as "./DSPIMG.LIB" and loads and parses the image of chip type (byte % 10).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "marvane/DspImage.h"

namespace {

// Every section must lie inside the image it was cut from.
void CheckSections(const uint8_t* image, uint32_t size, const DspSection* sections, int count) {
  if (count < 0 || count > kMaxSections) abort();
  for (int i = 0; i < count; ++i) {
    if (sections[i].data == nullptr) continue;
    if (sections[i].data < image || sections[i].data + sections[i].size > image + size) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::vector<uint8_t> buffer(kDspImageBufferSize);
  DspSection sections[kMaxSections];
  int count = 0;
  const uint8_t mode = data[0];
  if (mode < 3) {
    std::vector<uint8_t> image(data + 1, data + size);
    const DspImageParser parsers[] = {ParseRecordImage, ParseCoffImage, ParseCoff2Image};
    if (parsers[mode](image.data(), static_cast<uint32_t>(image.size()), sections, &count) == 0) {
      CheckSections(image.data(), static_cast<uint32_t>(image.size()), sections, count);
    }
    return 0;
  }
  FILE* library = fopen("DSPIMG.LIB", "wb");
  if (library == nullptr) return 0;
  fwrite(data + 1, 1, size - 1, library);
  fclose(library);
  const uint32_t chipType = mode % 10;
  uint32_t imageSize = kDspImageBufferSize;
  uint32_t version = 0;
  if (LoadDspImage(chipType, buffer.data(), &imageSize, &version) == 0) {
    if (imageSize > kMaxImageSize) abort();
    if (DspImageParserFor(chipType)(buffer.data(), imageSize, sections, &count) == 0) {
      CheckSections(buffer.data(), imageSize, sections, count);
    }
  }
  return 0;
}
