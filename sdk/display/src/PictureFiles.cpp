#include "marvane/PictureFiles.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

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
// holds full-range ones. These tables give the samples that converting the picture to RGB and
// letting libjpeg convert that back would give, without the two conversions.
struct FullRangeTables {
  uint8_t luma[256];
  uint8_t chroma[256];
  FullRangeTables() {
    for (int i = 0; i < 256; ++i) {
      luma[i] = static_cast<uint8_t>(std::clamp(std::lround((i - 16) * 255.0 / 219.0), 0L, 255L));
      chroma[i] = static_cast<uint8_t>(std::clamp(std::lround((i - 128) * 255.0 / 224.0 + 128.0), 0L, 255L));
    }
  }
};

// One plane of width x height through `table` into a plane of outWidth x outHeight, the last
// column and row repeated into the padding (libjpeg codes whole 16 x 16 blocks). A plane with no
// samples (a picture one pixel wide or high has no chroma) comes out neutral.
void ExpandPlane(const uint8_t* in, size_t width, size_t height, const uint8_t* table, uint8_t* out,
                 size_t outWidth, size_t outHeight) {
  if (width == 0 || height == 0) {
    memset(out, table[128], outWidth * outHeight);
    return;
  }
  for (size_t row = 0; row < outHeight; ++row) {
    const uint8_t* source = in + std::min(row, height - 1) * width;
    uint8_t* target = out + row * outWidth;
    for (size_t col = 0; col < width; ++col) target[col] = table[source[col]];
    memset(target + width, target[width - 1], outWidth - width);
  }
}

// Padded full-range Y, Cb, Cr planes (luma of paddedWidth x paddedHeight, each chroma plane a
// quarter of it) to a baseline 4:2:0 JPEG in memory that libjpeg allocates (*out, freed by the
// caller). The planes go in as they are: no colour conversion or downsampling in the library.
bool CompressPlanar(uint8_t* planes, size_t paddedWidth, size_t paddedHeight, int width, int height,
                    int quality, unsigned char** out, unsigned long* outSize) {
  jpeg_compress_struct cinfo;
  JpegErrorManager error;
  cinfo.err = jpeg_std_error(&error.standard);
  error.standard.error_exit = JpegErrorExit;
  *out = nullptr;
  *outSize = 0;
  if (setjmp(error.returnPoint) != 0) {
    jpeg_destroy_compress(&cinfo);
    free(*out);
    *out = nullptr;
    printf("unexpected error!\r\n");
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outSize);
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
  const size_t chromaWidth = paddedWidth / 2;
  uint8_t* const y = planes;
  uint8_t* const cb = y + paddedWidth * paddedHeight;
  uint8_t* const cr = cb + chromaWidth * (paddedHeight / 2);
  JSAMPROW yRows[2 * DCTSIZE], cbRows[DCTSIZE], crRows[DCTSIZE];
  JSAMPARRAY rows[3] = {yRows, cbRows, crRows};
  while (cinfo.next_scanline < cinfo.image_height) {
    const size_t top = cinfo.next_scanline;
    for (size_t i = 0; i < 2 * DCTSIZE; ++i) yRows[i] = y + (top + i) * paddedWidth;
    for (size_t i = 0; i < DCTSIZE; ++i) {
      cbRows[i] = cb + (top / 2 + i) * chromaWidth;
      crRows[i] = cr + (top / 2 + i) * chromaWidth;
    }
    jpeg_write_raw_data(&cinfo, rows, 2 * DCTSIZE);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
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
  static const FullRangeTables tables;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const size_t paddedWidth = (w + 15) / 16 * 16, paddedHeight = (h + 15) / 16 * 16;
  const size_t luma = paddedWidth * paddedHeight;
  std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[luma * 3 / 2]);
  if (!planes) return 0;
  // The SDK's 4:2:0 layout: Y, then U at Y + w*h, then V at Y + w*h*5/4.
  const uint8_t* u = picture + w * h;
  const uint8_t* v = picture + w * h * 5 / 4;
  ExpandPlane(picture, w, h, tables.luma, planes.get(), paddedWidth, paddedHeight);
  ExpandPlane(u, w / 2, h / 2, tables.chroma, planes.get() + luma, paddedWidth / 2, paddedHeight / 2);
  ExpandPlane(v, w / 2, h / 2, tables.chroma, planes.get() + luma * 5 / 4, paddedWidth / 2, paddedHeight / 2);
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (!CompressPlanar(planes.get(), paddedWidth, paddedHeight, width, height, quality, &jpeg, &jpegSize)) {
    LogPictureError("yuv to jpeg failed!\r\n");
    return 0;
  }
  int copied = 0;
  if (jpegSize <= capacity) {
    memcpy(buffer, jpeg, jpegSize);
    *size = static_cast<uint32_t>(jpegSize);
    copied = 1;
  } else {
    LogPictureError("jpeg larger than the buffer!\r\n");
  }
  free(jpeg);
  return copied;
}

int WriteBmpFile(const char* path, int width, int height, int bitsPerPixel, const uint8_t* pixels,
                 uint32_t length) {
  FILE* file = fopen(path, "wb");
  if (file == nullptr) {
    LogPictureError("Can not create BMP file!\r\n");
    return 0;
  }
  BmpFileHeader fileHeader{};
  memcpy(fileHeader.magic, "BM", 2);
  fileHeader.fileSize = length + kBmpHeaderSize;
  fileHeader.pixelOffset = kBmpHeaderSize;
  BmpInfoHeader info{};
  info.headerSize = sizeof(BmpInfoHeader);
  info.width = width;
  info.height = height;
  info.planes = 1;
  info.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel);
  info.imageSize = length;

  const char* failure = nullptr;
  if (fwrite(&fileHeader, sizeof fileHeader, 1, file) != 1) {
    failure = "Write BMP file header failed!\r\n";
  } else if (fwrite(&info, sizeof info, 1, file) != 1) {
    failure = "Write BMP file info failed!\r\n";
  } else if (fwrite(pixels, 1, length, file) != length || fflush(file) != 0) {
    failure = "Write BMP data failed!\r\n";
  }
  if (fclose(file) != 0 && failure == nullptr) failure = "Write BMP data failed!\r\n";
  if (failure != nullptr) {
    LogPictureError(failure);
    return 0;
  }
  return 1;
}
