// Throughput of the SDK's per-frame picture functions on a 1920 x 1080 4:2:0 picture, next to a
// plain memcpy of the same bytes; run by hand, never by ctest. Prints MB/s per function.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "marvane/ColorConverter.h"
#include "marvane/PlaneOps.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kPicture = static_cast<size_t>(kWidth) * kHeight * 3 / 2;

template <typename Work>
void Measure(const char* name, size_t bytesPerRun, Work work) {
  constexpr int kRuns = 200;
  work();  // warm the caches and the pages
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%-28s %8.1f MB/s  %7.3f ms per picture\n", name, bytesPerRun * kRuns / seconds / 1e6,
         seconds * 1e3 / kRuns);
}

}  // namespace

int main() {
  std::vector<uint8_t> source(kPicture), destination(kPicture * 2), temporary(kPicture);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  CColorConverter converter;
  converter.EnsureBuffer(kWidth, kHeight);

  Measure("memcpy", kPicture, [&] { memcpy(destination.data(), source.data(), kPicture); });
  Measure("VerticalFieldFilter", kPicture, [&] {
    memcpy(destination.data(), source.data(), kPicture);
    VerticalFieldFilter(destination.data(), kWidth, kHeight);
  });
  Measure("SemiPlanarToPlanar", kPicture,
          [&] { SemiPlanarToPlanar(destination.data(), source.data(), kWidth, kHeight); });
  Measure("SemiPlanarToPlanarInPlace", kPicture,
          [&] { SemiPlanarToPlanarInPlace(destination.data(), temporary.data(), kWidth, kHeight); });
  Measure("CopyYuvPlanes", kPicture,
          [&] { CopyYuvPlanes(destination.data(), source.data(), kWidth, kHeight); });
  Measure("YuvToRgb24", kPicture, [&] {
    converter.YuvToRgb24(source.data(), source.data() + kWidth * kHeight,
                         source.data() + kWidth * kHeight * 5 / 4, kWidth, kHeight);
  });
  return 0;
}
