// The application's preview buffer descriptor of a buffer preview (Card_StartVideoPreviewEx):
// six words; the frame address and the two semaphore words are native width, so the record is
// 24 bytes on i386 and 40 on x86_64. It is process-local and never crosses a process boundary.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>

struct PreviewBufferDesc {
  uint32_t frameSize;     // written by the SDK: width x height x 3 / 2
  uint32_t width;         // in: at least 2; out: width of the chosen picture
  uint32_t height;        // in: at least 2; out: height of the chosen picture
  uint8_t* frameAddress;  // written by the SDK: where each new frame is found
  sem_t* frameReady;      // posted once per new frame
  uintptr_t userWord;     // the caller's own word, copied and not used
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PreviewBufferDesc) == 24, "PreviewBufferDesc is six words on i386");
static_assert(offsetof(PreviewBufferDesc, frameAddress) == 12, "PreviewBufferDesc.frameAddress");
static_assert(offsetof(PreviewBufferDesc, frameReady) == 16, "PreviewBufferDesc.frameReady");
static_assert(offsetof(PreviewBufferDesc, userWord) == 20, "PreviewBufferDesc.userWord");
#else
static_assert(sizeof(PreviewBufferDesc) == 40, "PreviewBufferDesc on x86_64");
static_assert(offsetof(PreviewBufferDesc, frameAddress) == 16, "PreviewBufferDesc.frameAddress");
static_assert(offsetof(PreviewBufferDesc, frameReady) == 24, "PreviewBufferDesc.frameReady");
static_assert(offsetof(PreviewBufferDesc, userWord) == 32, "PreviewBufferDesc.userWord");
#endif
static_assert(offsetof(PreviewBufferDesc, width) == 4, "PreviewBufferDesc.width");
static_assert(offsetof(PreviewBufferDesc, height) == 8, "PreviewBufferDesc.height");
