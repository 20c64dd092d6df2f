/*
 * Packs the buffers into one driver ioctl and hands back its raw result; the returned size is
 * stored even when the call fails.
 */
#include "marvane/DriverRequest.h"

#include <sys/ioctl.h>

int SendDriverRequest(int fd, uint32_t nr, const void* input, uint32_t inputSize, void* output,
                      uint32_t outputSize, uint32_t* returned) {
  S_IRP irp{};
  irp.inBuffer = const_cast<void*>(input);
  irp.inSize = inputSize;
  irp.outBuffer = output;
  irp.outSize = outputSize;
  const int result = ioctl(fd, KETRA_SDK_CODE(nr), &irp);
  if (returned != nullptr) *returned = irp.retSize;
  return result;
}
