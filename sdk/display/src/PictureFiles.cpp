#include "marvane/PictureFiles.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// RGB rows top-down to a JPEG in memory that libjpeg allocates (*out, freed by the caller).
bool CompressRgb(const uint8_t* rgb, int width, int height, int quality, unsigned char** out,
                 unsigned long* outSize) {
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
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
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

int FlipVertical(uint8_t* picture, size_t rowLength, int rows) {
  auto* top = static_cast<uint8_t*>(malloc(rowLength));
  auto* bottom = static_cast<uint8_t*>(malloc(rowLength));
  if (top == nullptr || bottom == nullptr) {
    free(top);
    free(bottom);
    return 0;
  }
  for (int i = 0; i < (rows + 1) / 2; ++i) {
    uint8_t* a = picture + static_cast<size_t>(i) * rowLength;
    uint8_t* b = picture + static_cast<size_t>(rows - 1 - i) * rowLength;
    memcpy(top, a, rowLength);
    memcpy(bottom, b, rowLength);
    memcpy(a, bottom, rowLength);
    memcpy(b, top, rowLength);
  }
  free(top);
  free(bottom);
  return 1;
}

int EncodeJpegInMemory(uint8_t* buffer, uint32_t capacity, uint8_t* rgb, uint32_t* size, int width,
                       int height, int quality) {
  if (buffer == nullptr || rgb == nullptr || size == nullptr || width < 1 || height < 1 || quality < 0 ||
      quality > 100) {
    return 0;
  }
  *size = 0;
  // The converter writes rows bottom-up in the order R, G, B: top-down rows are what libjpeg
  // takes as RGB.
  if (!FlipVertical(rgb, static_cast<size_t>(width) * 3, height)) return 0;
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (!CompressRgb(rgb, width, height, quality, &jpeg, &jpegSize)) {
    LogPictureError("rgb to jpeg failed!\r\n");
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
