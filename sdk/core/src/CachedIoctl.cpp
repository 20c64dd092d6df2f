// The request path of every settings request that a DSP restart must replay.
#include <sys/ioctl.h>

#include <cstring>

#include "marvane/CommandCache.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"

int CachedIoctl(int fd, uint32_t code, S_IRP* irp) {
  if (fd == -1 || irp == nullptr) return -1;
  if (ioctl(fd, KETRA_SDK_CODE(code), irp) != 0) return -1;
  // The request succeeded; without a device or a block there is nothing to record.
  CDspDevice* device = g_pDeviceManager != nullptr ? g_pDeviceManager->GetDeviceByFd(fd) : nullptr;
  if (device == nullptr || irp->inBuffer == nullptr || irp->inSize < 4) return 0;
  uint32_t channelWord;
  memcpy(&channelWord, irp->inBuffer, sizeof channelWord);
  device->GetCommandCache()->Store(code, channelWord, irp->inBuffer, irp->inSize);
  return 0;
}

int CachedRequest(int fd, uint32_t code, const void* input, uint32_t inputSize) {
  S_IRP irp{};
  irp.inBuffer = const_cast<void*>(input);
  irp.inSize = inputSize;
  return CachedIoctl(fd, code, &irp);
}
