// The request path of every settings request that a DSP restart must replay.
#include <sys/ioctl.h>

#include "marvane/CommandCache.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"

int CachedIoctl(int fd, uint32_t code, S_IRP* irp) {
  if (fd == -1 || irp == nullptr) return -1;
  CDspDevice* device = g_pDeviceManager != nullptr ? g_pDeviceManager->GetDeviceByFd(fd) : nullptr;
  // Without a device there is no cache to keep the block in.
  if (device == nullptr) return ioctl(fd, KETRA_SDK_CODE(code), irp) != 0 ? -1 : 0;
  return device->GetCommandCache()->SendAndStore(fd, code, irp);
}

int CachedRequest(int fd, uint32_t code, const void* input, uint32_t inputSize) {
  S_IRP irp{};
  irp.inBuffer = const_cast<void*>(input);
  irp.inSize = inputSize;
  return CachedIoctl(fd, code, &irp);
}
