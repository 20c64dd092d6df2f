// Throughput of the SDK's per-frame picture functions on a 1920 x 1080 4:2:0 picture, next to a
// plain memcpy of the same bytes and to libswscale doing the same conversion; run by hand, never
// by ctest. Prints MB/s per function, of the bytes each reads: the whole picture for a function
// that writes every plane anew, only the chroma for the in-place split, which leaves the
// brightness plane where it is. Each libswscale anchor converts the same picture at the same size
// on one thread: the semi-planar layout (NV21, V in even bytes) to planar 4:2:0 U first (I420)
// beside SemiPlanarToPlanar, and planar 4:2:0 to packed RGB beside YuvToRgb24.
extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "marvane/ColorConverter.h"
#include "marvane/PlaneOps.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kLuma = static_cast<size_t>(kWidth) * kHeight;
constexpr size_t kPicture = kLuma * 3 / 2;
constexpr int kW = static_cast<int>(kWidth), kH = static_cast<int>(kHeight);

// Seconds per run of work.
template <typename Work>
double Measure(const char* name, size_t bytesPerRun, Work work) {
  constexpr int kRuns = 200;
  work();  // warm the caches and the pages
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%-34s %8.1f MB/s  %7.3f ms per picture\n", name, bytesPerRun * kRuns / seconds / 1e6,
         seconds * 1e3 / kRuns);
  return seconds / kRuns;
}

// One libswscale conversion at the picture's size; null when libswscale has none.
SwsContext* Converter(AVPixelFormat from, AVPixelFormat to) {
  return sws_getContext(kW, kH, from, kW, kH, to, SWS_BILINEAR, nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
  std::vector<uint8_t> source(kPicture), destination(kPicture * 2), temporary(kPicture);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  CColorConverter converter;
  converter.EnsureBuffer(kWidth, kHeight);
  SwsContext* split = Converter(AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P);
  SwsContext* rgb = Converter(AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24);
  if (!split || !rgb) {
    std::fprintf(stderr, "libswscale has no converter for the anchors\n");
    return 1;
  }
  uint8_t* const planar[3] = {destination.data(), destination.data() + kLuma,
                              destination.data() + kLuma * 5 / 4};
  const int planarStrides[3] = {kW, kW / 2, kW / 2};
  const uint8_t* const semiPlanar[2] = {source.data(), source.data() + kLuma};
  const int semiPlanarStrides[2] = {kW, kW};
  // The SDK's planar layout holds V before U.
  const uint8_t* const sdkPlanar[3] = {source.data(), source.data() + kLuma * 5 / 4, source.data() + kLuma};
  uint8_t* const packed[1] = {destination.data()};
  const int packedStride[1] = {kW * 3};

  Measure("memcpy", kPicture, [&] { memcpy(destination.data(), source.data(), kPicture); });
  Measure("VerticalFieldFilter", kPicture, [&] {
    memcpy(destination.data(), source.data(), kPicture);
    VerticalFieldFilter(destination.data(), kWidth, kHeight);
  });
  const double ours = Measure("SemiPlanarToPlanar", kPicture, [&] {
    SemiPlanarToPlanar(destination.data(), source.data(), kWidth, kHeight);
  });
  const double theirs = Measure("libswscale NV21 to I420", kPicture, [&] {
    sws_scale(split, semiPlanar, semiPlanarStrides, 0, kH, planar, planarStrides);
  });
  Measure("SemiPlanarToPlanarInPlace (chroma)", kPicture - kLuma,
          [&] { SemiPlanarToPlanarInPlace(destination.data(), temporary.data(), kWidth, kHeight); });
  Measure("CopyYuvPlanes", kPicture,
          [&] { CopyYuvPlanes(destination.data(), source.data(), kWidth, kHeight); });
  const double ourRgb = Measure("YuvToRgb24", kPicture, [&] {
    converter.YuvToRgb24(source.data(), source.data() + kLuma, source.data() + kLuma * 5 / 4, kWidth,
                         kHeight);
  });
  const double theirRgb = Measure("libswscale I420 to RGB24", kPicture, [&] {
    sws_scale(rgb, sdkPlanar, planarStrides, 0, kH, packed, packedStride);
  });
  printf("SemiPlanarToPlanar / libswscale: %.2f of its speed; YuvToRgb24 / libswscale: %.2f of its speed\n",
         theirs / ours, theirRgb / ourRgb);
  sws_freeContext(split);
  sws_freeContext(rgb);
  return 0;
}
