// Fuzzes the BMP loader of the display engine (the no-signal picture and
// Card_LoadYUVFromBmpFile): the input is written as a file and loaded into a buffer of the
// largest capacity the loader takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "marvane/PictureFiles.h"
#include "marvane/ShowMotor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CShowMotor* engine = new CShowMotor(1, 1);
  static std::vector<uint8_t> buffer(kBmpMaxCapacity);
  FILE* file = fopen("in.bmp", "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  int width = 0, height = 0;
  // The capacity taken from the input's first byte exercises the capacity test as well.
  const uint32_t capacity = size > 0 && (data[0] & 1) ? kBmpMaxCapacity / 2 : kBmpMaxCapacity;
  if (engine->LoadYUVFromBmpFile("in.bmp", buffer.data(), capacity, &width, &height) == 0) {
    if (width < kBmpMinSide || width > kBmpMaxWidth || height < kBmpMinSide || height > kBmpMaxHeight)
      abort();
    if (static_cast<uint32_t>(width * height) * 3 / 2 > capacity) abort();
  }
  return 0;
}
