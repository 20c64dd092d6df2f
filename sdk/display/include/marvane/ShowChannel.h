// The display engine's records: one ShowChannel per display slot (= global channel), the
// configuration copy other parts read and write as a whole, and the preview format of a channel.
#pragma once

#include <SDL/SDL.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "marvane/CardTypes.h"
#include "marvane/PreviewBuffer.h"
#include "marvane/SlotContent.h"

// Layout codes of a DSP's preview and picture frames.
enum YUVFormat : uint32_t {
  YUV_PLANAR_422_VU = 0,   // planar 4:2:2, V plane first
  YUV_PLANAR_420_VU = 1,   // planar 4:2:0, V plane first (YV12)
  YUV_PLANAR_422_UV = 16,  // planar 4:2:2, U plane first
  YUV_PLANAR_420_UV = 17,  // planar 4:2:0, U plane first (I420)
  YUV_SEMIPLANAR_420 = 33  // one chroma plane after Y: V in even bytes, U in odd bytes
};

// Picture formats of the preview frames.
enum PreviewPictureFormat : uint32_t {
  PICFMT_QCIF = 1,
  PICFMT_CIF = 2,
  PICFMT_FULL = 7,
};

// Preview layout of a channel's DSP, handed over when the channel binds to its slot.
struct PreviewFormatInfo {
  uint32_t yuvFormat;     // YUVFormat of the preview frames
  uint32_t secondFormat;  // the DSP's second format word; kept only
  uint32_t convertFlag;   // 1: full-picture previews pass the vertical field filter
  uint16_t chipType;      // chip type 0..7 of the DSP
  uint16_t framedFlag;    // 1: preview frames carry a header and a trailer
};
static_assert(sizeof(PreviewFormatInfo) == 16, "PreviewFormatInfo is four words");

// Encoder settings of one stream in the layout of the driver's encoder block.
struct EncoderParams {
  uint32_t channel;  // DSP channel (+16 for the sub stream); filled in by the sender, not stored
  uint32_t pictureFormat;
  uint32_t frameRate;
  uint32_t iFrameInterval;
  uint32_t quant;
  uint32_t bitrate;
};
static_assert(sizeof(EncoderParams) == 24, "EncoderParams is the six-word encoder block");

struct ChannelConfig {
  uint8_t requestedStandard;  // VideoStandard_t asked for, 0 automatic
  uint8_t actualStandard;     // standard in force
  uint8_t frameRate;
  uint32_t mainBitrateMode;
  uint32_t subBitrateMode;
  EncoderParams main;
  EncoderParams sub;
};

struct ShowChannel {
  // window
  uint32_t windowId;
  RECT windowRect;
  RECT pictureRect;
  // configuration
  uint8_t requestedStandard;
  uint8_t actualStandard;
  uint8_t frameRate;
  uint32_t previewPictureFormat;
  uint32_t previewFrameRate;
  uint32_t mainBitrateMode;
  EncoderParams main;  // channel word unused
  uint32_t subBitrateMode;
  EncoderParams sub;  // channel word unused
  // OSD and logo content is guarded by this semaphore (value 1)
  sem_t contentLock;
  SlotContent content;
  // preview
  SDL_Overlay* pOverlay;
  pthread_mutex_t slotMutex;
  void (*pfnFillOverlay)(SDL_Overlay* overlay, uint32_t yuvFormat, const uint8_t* y, const uint8_t* u,
                         const uint8_t* v, uint32_t width, uint32_t height);
  uint8_t* pConversionBuffer;
  uint32_t dwConversionSize;
  uint8_t* pFrameArea;
  uint8_t poolAllocated;
  uint8_t bufferCount;
  uint16_t lastFrameCounter;  // 256 = none seen yet
  uint8_t nextBuffer;
  uint8_t firstPoolUnit;
  uint16_t poolUnitCount;
  uint8_t* pHeaderA;
  uint8_t* pHeaderB;
  uint8_t* pTrailerA;
  uint8_t* pTrailerB;
  // Geometry the preview started with: every fill and copy keeps to it, whatever the channel's
  // standard becomes meanwhile.
  uint32_t previewWidth;
  uint32_t previewHeight;
  uint8_t exMode;  // 1: this slot serves a user buffer, 0: it draws into its overlay
  // This slot's own copy for the vertical field filter (full pictures of chip types 2 and 7),
  // so that state threads of different devices never share one.
  uint8_t* pFilterBuffer;
  uint32_t dwFilterSize;
  // binding
  uint32_t dspChannel;
  PreviewFormatInfo format;
  // user-buffer mode
  PreviewBufferDesc bufferDescriptor;
  void* pSemaphoreArgument;
  // diagnostics
  uint32_t debugFlag;
};
