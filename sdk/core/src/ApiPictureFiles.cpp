// Exported functions for BMP picture files, done by the display engine.
#include <cstring>

#include "marvane/ApiCall.h"
#include "marvane/DeviceManager.h"
#include "marvane/ShowMotor.h"

namespace {

// Null as long as no device manager exists; both exported functions hand the result to
// ApiCall::Run as it is.
CShowMotor* DisplayEngine() {
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetShowMotor() : nullptr;
}

// The argument list is built even when the path has been refused, so a null path must give length
// 0 here instead of reaching strlen.
uint32_t PathLength(const char* path) { return path != nullptr ? static_cast<uint32_t>(strlen(path)) : 0; }

}  // namespace

int Card_SaveYUVToBmpFile(const char* path, BYTE* yuv, int width, int height) {
  ApiCall call(API_SaveYUVToBmpFile);
  // Two bytes a pixel, so 704 x 576 gives 811008. The product is formed in 64 bits because two
  // large ints would overflow, and the sign test keeps a negative size from turning into a huge
  // unsigned one.
  const uint32_t pictureBytes =
      width > 0 && height > 0
          ? static_cast<uint32_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 2)
          : 0;
  call.Check(FirstBad({path != nullptr, yuv != nullptr, width > 0, height > 0}),
             {Bytes(path, PathLength(path)), Bytes(yuv, pictureBytes), Arg(width), Arg(height)});
  call.Order(SdkNotInitialised());
  if (call.Go()) {
    call.Run(DisplayEngine(),
             [&](CShowMotor& engine) { return engine.SaveYUVToBmpFile(path, yuv, width, height); });
  }
  return call.Finish();
}

int Card_LoadYUVFromBmpFile(const char* path, BYTE* yuv, UINT size, UINT* width, UINT* height) {
  ApiCall call(API_LoadYUVFromBmpFile);
  // The literal true holds the place of size, which is not tested, so that the later conditions
  // stay in parameter order.
  call.Check(
      FirstBad({path != nullptr, yuv != nullptr, true, width != nullptr, height != nullptr}),
      {Bytes(path, PathLength(path)), Bytes(yuv, 32768), Arg(size), Bytes(width, 4), Bytes(height, 4)});
  call.Order(SdkNotInitialised());
  if (call.Go()) {
    // The sizes are written only when the picture was read.
    call.Run(DisplayEngine(), [&](CShowMotor& engine) {
      // UINT and int have the same size, so the engine can write through the caller's pointers
      // directly.
      return engine.LoadYUVFromBmpFile(path, yuv, size, reinterpret_cast<int*>(width),
                                       reinterpret_cast<int*>(height));
    });
  }
  return call.Finish();
}
