#include "marvane/PictureFiles.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "marvane/SdkLog.h"

namespace {

void LogPictureError(const char* text) { WriteSdkLog(text, SDKLOG_FILE | SDKLOG_MONITOR); }

// libjpeg's standard error manager with a way back out of the library.
struct JpegErrorManager {
  jpeg_error_mgr standard;
  jmp_buf returnPoint;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  longjmp(manager->returnPoint, 1);
}

// The SDK's pictures hold limited-range BT.601 samples (Y 16..235, U and V 16..240); a JFIF file
// holds full-range ones: Y' = (Y - 16) * 255 / 219 and C' = (C - 128) * 255 / 224 + 128, rounded
// and clamped to 0..255, the samples that converting the picture to RGB and letting libjpeg
// convert that back would give, without the two conversions. Worked in fixed point,
// ((s - offset) * factor + 2^12) >> 13 + bias, which 16-bit lanes can do; the static_assert below
// proves it equal to the rounded exact value for every byte.
struct RangeExpansion {
  int offset, factor, bias;
  int numerator, denominator;  // of the exact scale
};
constexpr RangeExpansion kLumaExpansion{16, 9539, 0, 255, 219};
constexpr RangeExpansion kChromaExpansion{128, 9325, 128, 255, 224};
constexpr int kExpansionShift = 13;

constexpr uint8_t FullRange(int sample, const RangeExpansion& e) {
  const int value =
      (((sample - e.offset) * e.factor + (1 << (kExpansionShift - 1))) >> kExpansionShift) + e.bias;
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// (s - offset) * numerator / denominator + bias rounded half away from zero, clamped.
constexpr int ExactFullRange(int sample, const RangeExpansion& e) {
  const int n = (sample - e.offset) * e.numerator + e.bias * e.denominator;
  const int rounded = n <= 0 ? 0 : (2 * n + e.denominator) / (2 * e.denominator);
  return rounded > 255 ? 255 : rounded;
}

constexpr bool FixedPointIsExact() {
  for (int s = 0; s < 256; ++s) {
    if (FullRange(s, kLumaExpansion) != ExactFullRange(s, kLumaExpansion) ||
        FullRange(s, kChromaExpansion) != ExactFullRange(s, kChromaExpansion)) {
      return false;
    }
  }
  return true;
}
static_assert(FixedPointIsExact(), "the fixed-point range expansion must give the rounded exact samples");

// `count` samples through the expansion, 16 per step with SSE2 (the expansion is a fifth of the
// snapshot's time done a byte at a time), then one at a time.
void ExpandSamples(const uint8_t* in, size_t count, const RangeExpansion& e, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i offset = _mm_set1_epi16(static_cast<int16_t>(e.offset));
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(e.bias));
  // Each 32-bit lane pairs a sample (low half) with 1 (high half) for one multiply-add.
  const __m128i factorAndRound = _mm_set1_epi32(((1 << (kExpansionShift - 1)) << 16) | e.factor);
  const auto scale = [&](__m128i samples) {
    const __m128i x = _mm_sub_epi16(samples, offset);
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(x, one), factorAndRound);
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(x, one), factorAndRound);
    return _mm_add_epi16(
        _mm_packs_epi32(_mm_srai_epi32(low, kExpansionShift), _mm_srai_epi32(high, kExpansionShift)), bias);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(scale(_mm_unpacklo_epi8(s, zero)), scale(_mm_unpackhi_epi8(s, zero))));
  }
#endif
  for (; i < count; ++i) out[i] = FullRange(in[i], e);
}

// One plane of the SDK's picture: `width` x `height` samples, rows `width` apart.
struct SourcePlane {
  const uint8_t* samples;
  size_t width, height;
};

// Row `row` of `plane` (its last row for the padding below the picture) through the expansion
// into a row of `outWidth`, the last sample repeated into the padding on the right (libjpeg
// codes whole blocks). A plane with no samples (a picture one pixel wide or high has no chroma)
// comes out neutral.
void ExpandRow(const SourcePlane& plane, size_t row, const RangeExpansion& e, uint8_t* out, size_t outWidth) {
  if (plane.width == 0 || plane.height == 0) {
    memset(out, FullRange(128, e), outWidth);
    return;
  }
  ExpandSamples(plane.samples + std::min(row, plane.height - 1) * plane.width, plane.width, e, out);
  memset(out + plane.width, out[plane.width - 1], outWidth - plane.width);
}

// The coded bytes go to a buffer of the calling thread that is kept from one snapshot to the
// next and grows by doubling, up to the caller's capacity: in the steady state a snapshot
// allocates nothing for its output and touches no fresh pages, and the caller's buffer is only
// written once the whole JPEG is known to fit.
struct StagingDestination {
  jpeg_destination_mgr manager;
  std::vector<uint8_t>* bytes;
  // The caller's capacity + 1: libjpeg asks for more room as soon as the window is full, so a
  // JPEG of exactly the capacity must leave a byte of it free.
  size_t limit;
  size_t window;  // bytes of `bytes` the coder may fill: its size, at most the limit
  bool tooLarge;
};

constexpr size_t kFirstStagingBytes = 64 * 1024;

void OpenStagingWindow(StagingDestination* d, size_t used) {
  d->window = std::min(d->bytes->size(), d->limit);
  d->manager.next_output_byte = d->bytes->data() + used;
  d->manager.free_in_buffer = d->window - used;
}

void InitStaging(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StagingDestination*>(cinfo->dest);
  if (d->bytes->size() < std::min(d->limit, kFirstStagingBytes))
    d->bytes->resize(std::min(d->limit, kFirstStagingBytes));
  OpenStagingWindow(d, 0);
}

boolean GrowStaging(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StagingDestination*>(cinfo->dest);
  const size_t used = d->window;  // the coder filled the whole window
  if (used >= d->limit) {
    d->tooLarge = true;
    ERREXIT(cinfo, JERR_BUFFER_SIZE);  // does not return
  }
  d->bytes->resize(std::min(d->limit, std::max(2 * used, kFirstStagingBytes)));
  OpenStagingWindow(d, used);
  return TRUE;
}

void CloseStaging(j_compress_ptr) {}

enum class Coded { kOk, kTooLarge, kFailed };

// The picture in the SDK's 4:2:0 layout to a baseline 4:2:0 JPEG in `destination`. It goes in
// one band of 16 luma rows (8 chroma rows) at a time, each band brought to full range into a
// small buffer with the padding libjpeg codes: no colour conversion or downsampling in the
// library, and no padded copy of the whole picture.
Coded CompressBands(const SourcePlane (&planes)[3], int width, int height, int quality,
                    StagingDestination* destination) {
  const size_t paddedWidth = (static_cast<size_t>(width) + 15) / 16 * 16;
  const size_t chromaWidth = paddedWidth / 2;
  std::unique_ptr<uint8_t[]> band(new (std::nothrow) uint8_t[paddedWidth * 2 * DCTSIZE * 3 / 2]);
  if (!band) return Coded::kFailed;
  JSAMPROW yRows[2 * DCTSIZE], cbRows[DCTSIZE], crRows[DCTSIZE];
  for (size_t i = 0; i < 2 * DCTSIZE; ++i) yRows[i] = band.get() + i * paddedWidth;
  for (size_t i = 0; i < DCTSIZE; ++i) {
    cbRows[i] = band.get() + 2 * DCTSIZE * paddedWidth + i * chromaWidth;
    crRows[i] = band.get() + 2 * DCTSIZE * paddedWidth + (DCTSIZE + i) * chromaWidth;
  }
  JSAMPARRAY rows[3] = {yRows, cbRows, crRows};

  jpeg_compress_struct cinfo;
  JpegErrorManager error;
  cinfo.err = jpeg_std_error(&error.standard);
  error.standard.error_exit = JpegErrorExit;
  if (setjmp(error.returnPoint) != 0) {
    jpeg_destroy_compress(&cinfo);
    if (destination->tooLarge) return Coded::kTooLarge;
    printf("unexpected error!\r\n");
    return Coded::kFailed;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &destination->manager;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.raw_data_in = TRUE;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const size_t top = cinfo.next_scanline;
    for (size_t i = 0; i < 2 * DCTSIZE; ++i)
      ExpandRow(planes[0], top + i, kLumaExpansion, yRows[i], paddedWidth);
    for (size_t i = 0; i < DCTSIZE; ++i) {
      ExpandRow(planes[1], top / 2 + i, kChromaExpansion, cbRows[i], chromaWidth);
      ExpandRow(planes[2], top / 2 + i, kChromaExpansion, crRows[i], chromaWidth);
    }
    jpeg_write_raw_data(&cinfo, rows, 2 * DCTSIZE);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return Coded::kOk;
}

}  // namespace

int SwapRedBlue(uint8_t* rgb, int width, int height) {
  if (rgb == nullptr) return 0;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t red = rgb[i * 3];
    rgb[i * 3] = rgb[i * 3 + 2];
    rgb[i * 3 + 2] = red;
  }
  return 1;
}

int EncodeJpegInMemory(uint8_t* buffer, uint32_t capacity, const uint8_t* picture, uint32_t* size, int width,
                       int height, int quality) {
  if (buffer == nullptr || picture == nullptr || size == nullptr || width < 1 || height < 1 || quality < 0 ||
      quality > 100) {
    return 0;
  }
  *size = 0;
  // The SDK's 4:2:0 layout: Y, then V at Y + w*h, then U at Y + w*h*5/4; coded as Y, Cb (U), Cr (V).
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const SourcePlane planes[3] = {
      {picture, w, h}, {picture + w * h * 5 / 4, w / 2, h / 2}, {picture + w * h, w / 2, h / 2}};
  thread_local std::vector<uint8_t> staging;
  StagingDestination destination{{}, &staging, size_t{capacity} + 1, 0, false};
  destination.manager.init_destination = InitStaging;
  destination.manager.empty_output_buffer = GrowStaging;
  destination.manager.term_destination = CloseStaging;
  switch (CompressBands(planes, width, height, quality, &destination)) {
    case Coded::kOk: {
      const size_t length = destination.window - destination.manager.free_in_buffer;
      memcpy(buffer, staging.data(), length);
      *size = static_cast<uint32_t>(length);
      return 1;
    }
    case Coded::kTooLarge:
      LogPictureError("jpeg larger than the buffer!\r\n");
      return 0;
    case Coded::kFailed:
      break;
  }
  LogPictureError("yuv to jpeg failed!\r\n");
  return 0;
}

int WriteBmpFile(const char* path, int width, int height, int bitsPerPixel, const uint8_t* pixels,
                 uint32_t length) {
  const size_t rows = static_cast<size_t>(height);
  const size_t rowBytes = rows != 0 ? length / rows : 0;
  const size_t paddedRowBytes = BmpPaddedRowBytes(rowBytes);
  const uint64_t fileBytes = uint64_t{paddedRowBytes} * rows + kBmpHeaderSize;
  if (fileBytes > UINT32_MAX) return 0;  // the head's size fields must hold it
  FILE* file = fopen(path, "wb");
  if (file == nullptr) {
    LogPictureError("Can not create BMP file!\r\n");
    return 0;
  }
  BmpFileHeader fileHeader{};
  memcpy(fileHeader.magic, "BM", 2);
  fileHeader.fileSize = static_cast<uint32_t>(fileBytes);
  fileHeader.pixelOffset = kBmpHeaderSize;
  BmpInfoHeader info{};
  info.headerSize = sizeof(BmpInfoHeader);
  info.width = width;
  info.height = height;
  info.planes = 1;
  info.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel);
  info.imageSize = static_cast<uint32_t>(fileBytes - kBmpHeaderSize);

  // Rows of whole words go in one write; others a row at a time, each followed by its padding.
  const auto writePixels = [&] {
    if (paddedRowBytes == rowBytes) return fwrite(pixels, 1, length, file) == length;
    static const uint8_t kPadding[3] = {};
    for (size_t row = 0; row < rows; ++row) {
      if (fwrite(pixels + row * rowBytes, 1, rowBytes, file) != rowBytes ||
          fwrite(kPadding, 1, paddedRowBytes - rowBytes, file) != paddedRowBytes - rowBytes) {
        return false;
      }
    }
    return true;
  };
  const char* failure = nullptr;
  if (fwrite(&fileHeader, sizeof fileHeader, 1, file) != 1) {
    failure = "Write BMP file header failed!\r\n";
  } else if (fwrite(&info, sizeof info, 1, file) != 1) {
    failure = "Write BMP file info failed!\r\n";
  } else if (!writePixels() || fflush(file) != 0) {
    failure = "Write BMP data failed!\r\n";
  }
  if (fclose(file) != 0 && failure == nullptr) failure = "Write BMP data failed!\r\n";
  if (failure != nullptr) {
    LogPictureError(failure);
    return 0;
  }
  return 1;
}
