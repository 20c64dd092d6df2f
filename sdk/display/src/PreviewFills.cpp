#include "marvane/PreviewFills.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "marvane/ShowChannel.h"

namespace {

// Y rows: one block when both sides have the same size and no padding, else row by row.
void CopyLuma(const OverlayPlanes& dst, const uint8_t* y, uint32_t width, uint32_t height) {
  if (dst.pitch[0] == width && dst.width == width && dst.height == height) {
    memcpy(dst.plane[0], y, static_cast<size_t>(width) * height);
    return;
  }
  const uint32_t rows = std::min(height, dst.height);
  const uint32_t bytes = std::min(width, dst.width);
  for (uint32_t row = 0; row < rows; ++row)
    memcpy(dst.plane[0] + size_t{row} * dst.pitch[0], y + size_t{row} * width, bytes);
}

// Chroma rows of a planar source whose rows are `sourceRowStep` bytes apart: width / 2 for
// 4:2:0, width for 4:2:2 (every second source row dropped).
void CopyChroma(const OverlayPlanes& dst, const uint8_t* u, const uint8_t* v, uint32_t width, uint32_t height,
                size_t sourceRowStep) {
  const uint32_t half = width / 2;
  const uint32_t rows = std::min(height, dst.height) / 2;
  const uint32_t bytes = std::min(half, dst.width / 2);
  if (sourceRowStep == half && dst.pitch[1] == half && dst.pitch[2] == half && bytes == half &&
      rows == height / 2) {
    memcpy(dst.plane[1], v, size_t{half} * rows);
    memcpy(dst.plane[2], u, size_t{half} * rows);
    return;
  }
  for (uint32_t row = 0; row < rows; ++row) {
    memcpy(dst.plane[1] + size_t{row} * dst.pitch[1], v + row * sourceRowStep, bytes);
    memcpy(dst.plane[2] + size_t{row} * dst.pitch[2], u + row * sourceRowStep, bytes);
  }
}

#if defined(__x86_64__)
// The first pairs of `pairs` split 32 at a time with 32-byte registers; returns how many.
__attribute__((target("avx2"))) uint32_t SplitPairsAvx2(uint8_t* v, uint8_t* u, const uint8_t* vu,
                                                        uint32_t pairs) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  uint32_t i = 0;
  for (; i + 32 <= pairs; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vu + 2 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vu + 2 * i + 32));
    // The packs work per 16-byte lane: their 8-byte quarters hold pairs 0-7, 16-23, 8-15, 24-31.
    const __m256i vs = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
    const __m256i us = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + i),
                        _mm256_permute4x64_epi64(vs, _MM_SHUFFLE(3, 1, 2, 0)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + i),
                        _mm256_permute4x64_epi64(us, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return i;
}

// Asked while the library's constructors run, which may come before the compiler runtime's own
// processor probe: hence the explicit probe first.
bool HaveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHaveAvx2 = HaveAvx2();
#endif

// Splits `pairs` V,U byte pairs: 32 pairs per step where the processor has AVX2 (a CIF picture's
// chroma stays in the cache, where the split is bound by its instructions rather than by memory),
// then 16 and 8 per step (one or two 16-byte loads), then the rest of the row.
void SplitPairs(uint8_t* v, uint8_t* u, const uint8_t* vu, uint32_t pairs) {
  uint32_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) i = SplitPairsAvx2(v, u, vu, pairs);
#endif
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= pairs; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vu + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vu + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
  for (; i + 8 <= pairs; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vu + 2 * i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + i), _mm_packus_epi16(_mm_and_si128(a, low), low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + i), _mm_packus_epi16(_mm_srli_epi16(a, 8), low));
  }
#endif
  for (; i < pairs; ++i) {
    v[i] = vu[2 * i];
    u[i] = vu[2 * i + 1];
  }
}

}  // namespace

void FillOverlayPlanar(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                       uint32_t width, uint32_t height) {
  CopyLuma(dst, y, width, height);
  CopyChroma(dst, u, v, width, height, width / 2);
}

void FillOverlay422(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                    uint32_t width, uint32_t height) {
  CopyLuma(dst, y, width, height);
  CopyChroma(dst, u, v, width, height, width);
}

void FillOverlaySemiPlanar(const OverlayPlanes& dst, const uint8_t* y, const uint8_t* vu, uint32_t width,
                           uint32_t height) {
  CopyLuma(dst, y, width, height);
  const uint32_t rows = std::min(height, dst.height) / 2;
  const uint32_t pairs = std::min(width, dst.width) / 2;
  if (pairs == width / 2 && dst.pitch[1] == pairs && dst.pitch[2] == pairs) {
    // Rows follow each other without padding on both sides: one run over the whole plane.
    SplitPairs(dst.plane[1], dst.plane[2], vu, pairs * rows);
    return;
  }
  for (uint32_t row = 0; row < rows; ++row) {
    SplitPairs(dst.plane[1] + size_t{row} * dst.pitch[1], dst.plane[2] + size_t{row} * dst.pitch[2],
               vu + size_t{row} * width, pairs);
  }
}

bool FillOverlayPlanes(const OverlayPlanes& dst, uint32_t yuvFormat, const uint8_t* y, const uint8_t* u,
                       const uint8_t* v, uint32_t width, uint32_t height) {
  switch (yuvFormat) {
    case YUV_PLANAR_422_VU:
    case YUV_PLANAR_422_UV:
      FillOverlay422(dst, y, u, v, width, height);
      return true;
    case YUV_PLANAR_420_VU:
    case YUV_PLANAR_420_UV:
      FillOverlayPlanar(dst, y, u, v, width, height);
      return true;
    case YUV_SEMIPLANAR_420:
      FillOverlaySemiPlanar(dst, y, v, width, height);
      return true;
    default:
      return false;
  }
}
