#include "marvane/PlaneOps.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The copies are whole rows or planes; the chroma split takes 8 to 32 byte pairs per step in SSE2
// or AVX2 registers, the field filter eight samples per step in 16-bit lanes. Nothing is
// allocated per picture.

namespace {

typedef int16_t Lanes16 __attribute__((vector_size(16)));  // eight 16-bit samples
typedef uint8_t Bytes8 __attribute__((vector_size(8)));    // eight 8-bit samples

inline Lanes16 Load8(const uint8_t* p) {
  Bytes8 bytes;
  memcpy(&bytes, p, sizeof bytes);
  return __builtin_convertvector(bytes, Lanes16);
}

// One filtered sample: the sum stays within -2550 .. 6630, so 16 bits hold it.
inline uint8_t FilterSample(int up2, int up1, int centre, int down1, int down2) {
  const int value = (-5 * up2 + 8 * up1 + 10 * centre + 8 * down1 - 5 * down2) >> 4;
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

}  // namespace

void VerticalFieldFilter(uint8_t* picture, uint32_t width, uint32_t height) {
  // Filtering row r reads rows r-2 .. r+2. Rows r±1 are even and never change and row r+2 is
  // filtered later, but row r-2 has already been filtered: its original is kept aside, one strip
  // of columns at a time so that the copies fit on the stack.
  constexpr uint32_t kStrip = 256;
  const Lanes16 zero = {0, 0, 0, 0, 0, 0, 0, 0};
  const Lanes16 white = zero + 255;
  for (uint32_t x0 = 0; x0 < width; x0 += kStrip) {
    const uint32_t n = width - x0 < kStrip ? width - x0 : kStrip;
    uint8_t previous[kStrip];  // original of row r - 2
    uint8_t current[kStrip];   // original of row r
    bool havePrevious = false;
    for (uint32_t r = 3; r + 5 <= height; r += 2) {
      uint8_t* row = picture + static_cast<size_t>(r) * width + x0;
      const uint8_t* up2 = havePrevious ? previous : row - 2 * static_cast<size_t>(width);
      const uint8_t* up1 = row - width;
      const uint8_t* down1 = row + width;
      const uint8_t* down2 = row + 2 * static_cast<size_t>(width);
      memcpy(current, row, n);
      uint32_t x = 0;
      for (; x + 8 <= n; x += 8) {
        Lanes16 value = (-5 * Load8(up2 + x) + 8 * Load8(up1 + x) + 10 * Load8(current + x) +
                         8 * Load8(down1 + x) - 5 * Load8(down2 + x)) >>
                        4;
        value = value < zero ? zero : value;
        value = value > white ? white : value;
        const Bytes8 bytes = __builtin_convertvector(value, Bytes8);
        memcpy(row + x, &bytes, sizeof bytes);
      }
      for (; x < n; ++x) row[x] = FilterSample(up2[x], up1[x], current[x], down1[x], down2[x]);
      memcpy(previous, current, n);
      havePrevious = true;
    }
  }
}

namespace {

#if defined(__x86_64__)
// The first pairs of `pairs` split 32 at a time with 32-byte registers; returns how many.
__attribute__((target("avx2"))) size_t SplitPairsAvx2(uint8_t* v, uint8_t* u, const uint8_t* vu,
                                                      size_t pairs) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  size_t i = 0;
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

}  // namespace

// 32 pairs per step where the processor has AVX2 (a CIF picture's chroma stays in the cache, where
// the split is bound by its instructions rather than by memory), then 16 and 8 per step (one or two
// 16-byte loads), then the rest one pair at a time.
void SplitChromaPairs(uint8_t* v, uint8_t* u, const uint8_t* vu, size_t pairs) {
  size_t i = 0;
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

void SemiPlanarToPlanar(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memcpy(destination, source, s);
  SplitChromaPairs(destination + s * 5 / 4, destination + s, source + s, s / 4);
}

void SemiPlanarToPlanarInPlace(uint8_t* picture, uint8_t* temporary, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memcpy(temporary, picture + s, s / 2);
  SplitChromaPairs(picture + s * 5 / 4, picture + s, temporary, s / 4);
}

void FillBlackPicture(uint8_t* picture, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memset(picture, 16, s);
  memset(picture + s, 128, s / 2);
}

void CopyYuvPlanes(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t height) {
  const size_t s = static_cast<size_t>(width) * height;
  memcpy(destination, source, s);
  const uint32_t half = width / 2;
  uint8_t* out = destination + s;
  // The DSP takes the U plane's rows first, then the V plane's.
  for (const uint8_t* chroma : {source + s * 5 / 4, source + s}) {
    for (uint32_t row = 0; row < height / 2; ++row) {
      memcpy(out, chroma, half);
      memcpy(out + half, chroma, half);
      chroma += half;
      out += width;
    }
  }
}
