// Snapshots of 4:2:0 pictures to JPEG and BMP, and BMP files loaded into 4:2:0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "marvane/PictureFiles.h"
#include "marvane/SdkLog.h"
#include "marvane/ShowMotor.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

int CShowMotor::GetJpegImage(uint8_t* buffer, const uint8_t* picture, uint32_t* size, int width, int height,
                             int quality) {
  if (buffer == nullptr || picture == nullptr || size == nullptr || width < 1 || height < 1 || quality < 0 ||
      quality > 100) {
    return -1;
  }
  // Coded from the planes as they are: no RGB picture on the way.
  return EncodeJpegInMemory(buffer, *size, picture, size, width, height, quality) == 1 ? 0 : -1;
}

int CShowMotor::SaveYUVToBmpFile(const char* path, const uint8_t* picture, int width, int height) {
  if (path == nullptr || picture == nullptr || width < 1 || height < 1) return -1;
  const size_t s = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (s * 3 > UINT32_MAX - kBmpHeaderSize) return -1;  // the file's size field must hold it
  if (!m_converter.EnsureBuffer(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) return -1;
  m_converter.YuvToRgb24(picture, picture + s * 5 / 4, picture + s, static_cast<uint32_t>(width),
                         static_cast<uint32_t>(height));
  // The converter writes rows bottom-up as a BMP stores them, but in the order R, G, B; BMP
  // pixels are B, G, R.
  SwapRedBlue(m_converter.GetBuffer(), width, height);
  return WriteBmpFile(path, width, height, 24, m_converter.GetBuffer(), static_cast<uint32_t>(s * 3)) == 1
             ? 0
             : -1;
}

int CShowMotor::LoadYUVFromBmpFile(const char* path, uint8_t* buffer, uint32_t capacity, int* width,
                                   int* height) {
  if (path == nullptr || buffer == nullptr || width == nullptr || height == nullptr) return -1;
  FilePtr file(fopen(path, "rb"));
  if (!file) {
    WriteSdkLog("Can not find image file!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    return -1;
  }
  if (fseek(file.get(), 0, SEEK_END) != 0) return -1;
  const long length = ftell(file.get());
  if (length <= 0 || length > kBmpMaxFileSize || capacity > kBmpMaxCapacity) return -1;
  if (fseek(file.get(), 0, SEEK_SET) != 0) return -1;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
  if (!bytes ||
      fread(bytes.get(), 1, static_cast<size_t>(length), file.get()) != static_cast<size_t>(length)) {
    return -1;
  }
  if (static_cast<uint32_t>(length) < kBmpHeaderSize) return -1;

  const auto* info = reinterpret_cast<const BmpInfoHeader*>(bytes.get() + sizeof(BmpFileHeader));
  const int32_t w = info->width;
  const int32_t h = info->height;
  if (w < kBmpMinSide || w > kBmpMaxWidth || h < kBmpMinSide || h > kBmpMaxHeight) return -1;
  // A standard file pads each row to whole words; earlier versions of the SDK wrote rows of
  // w x 3 bytes. The file's length tells which, the padded rows first: a file of exactly their
  // length is a standard one.
  const uint32_t available = static_cast<uint32_t>(length) - kBmpHeaderSize;
  const auto holds = [available, h](uint32_t rowBytes) {
    const uint32_t pixelBytes = rowBytes * static_cast<uint32_t>(h);
    return available >= pixelBytes && available <= pixelBytes + kBmpMaxTrailingBytes;
  };
  const uint32_t unpadded = static_cast<uint32_t>(w) * 3;
  const uint32_t padded = static_cast<uint32_t>(BmpPaddedRowBytes(unpadded));
  const uint32_t rowBytes = holds(padded) ? padded : holds(unpadded) ? unpadded : 0;
  if (rowBytes == 0) return -1;
  if (static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 3 / 2 > capacity) return -1;

  CColorConverter::Rgb24ToYuv(buffer, bytes.get() + kBmpHeaderSize, static_cast<uint32_t>(w),
                              static_cast<uint32_t>(h), rowBytes);
  *width = w;
  *height = h;
  return 0;
}
