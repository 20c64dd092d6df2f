// The SDK's one way to the driver: a zeroed request block S_IRP with its input and output
// buffers, sent by ioctl on a DSP's node "/dev/ketra%d".
#pragma once

#include <cstdint>

#include "ketra_ioctl.h"

// Sends SDK request `nr` (type 0xA9). Returns the ioctl result (-1 on failure, errno set); the
// reply bytes the driver wrote are counted in *returned when it is not null.
int SendDriverRequest(int fd, uint32_t nr, const void* input, uint32_t inputSize, void* output,
                      uint32_t outputSize, uint32_t* returned);
