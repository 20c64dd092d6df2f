// The preview path of a slot: starting and stopping a window or buffer preview, finding the
// newest complete frame in the DMA area the DSP writes, showing or handing it out, and the
// deferred restart after a standard change.
#include <semaphore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marvane/PictureSizes.h"
#include "marvane/PlaneOps.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"

namespace {

// Runs the live preview of each slot, drawn in a window or handed to the application through a
// buffer. A start call records the geometry and arms the DMA area; ShowFrame then picks the newest
// complete frame, filters it if needed, and either displays the overlay or posts the caller's
// semaphore. The slot's slotMutex guards this state and sdlMutex the drawing. bufferCount must be
// set before a start, since the area's layout depends on it. For a standard change,
// StopPreviewForRestart marks a stopped window preview and RestartPendingPreviews starts it again
// from the stored settings, both under restartMutex.
constexpr uint32_t kHeaderBytes = 24;
constexpr uint32_t kTrailerBytes = 8;
constexpr uint16_t kHeaderMark = 0x00FF;
constexpr uint16_t kTrailerMark = 0x01FE;
// Frame counters are one byte, so 256 can never match a real one.
constexpr uint16_t kNoFrameSeen = 256;
// A counter at most this much below the last one is an old frame; further below, it wrapped.
constexpr uint32_t kStaleCounterWindow = 5;

// Low byte first: the bytes FF 00 read as 0x00FF.
uint16_t Mark(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// Header and trailer marks present, both counters equal and the frame of this DSP channel.
bool Complete(const uint8_t* header, const uint8_t* trailer, uint32_t dspChannel) {
  // The two counters sit at opposite ends of the picture, so a buffer whose ends belong to
  // different frames is rejected.
  return Mark(header) == kHeaderMark && Mark(trailer) == kTrailerMark && header[5] == trailer[5] &&
         header[4] == dspChannel;
}

// Header and trailer counters that disagree: the buffer counts as incomplete until the DSP
// writes it again.
void MarkIncomplete(uint8_t* header, uint8_t* trailer) {
  // Any two different values would do; the marks stay in place, and Complete fails on the counters
  // alone.
  header[5] = 0xFF;
  trailer[5] = 0x80;
}

// EnsureFilterBuffer tests the same condition to decide on the buffer; change both together, or a
// filtered format has no buffer to work in.
bool FieldFiltered(const ShowChannel& channel) {
  return channel.format.convertFlag != 0 &&
         (channel.previewPictureFormat == PICFMT_FULL || channel.previewPictureFormat == 8);
}

}  // namespace

// Lays out header, picture and trailer, once or twice. For 352 x 288 the picture takes 152064
// bytes: header A at 0, its picture at 24, trailer A at 152088, header B at 152096 and trailer B
// at 304184, for 304192 bytes in all. Callers hold slotMutex.
void CShowMotor::ArmFrameArea(ShowChannel& channel, uint8_t* area, uint32_t width, uint32_t height) {
  const uint32_t size = width * height * 3 / 2;
  channel.previewWidth = width;
  channel.previewHeight = height;
  channel.pFrameArea = area;
  channel.pHeaderA = area;
  channel.pHeaderB = area + size + kHeaderBytes + kTrailerBytes;
  channel.pTrailerA = channel.pHeaderA + size + kHeaderBytes;
  channel.pTrailerB = channel.pHeaderB + size + kHeaderBytes;
  channel.nextBuffer = 0;
  // Makes the next search start with buffer A and accept whatever counter it finds there.
  channel.lastFrameCounter = kNoFrameSeen;
  // An unframed area is shown at every call, written by the DSP or not: black until its first
  // picture, not the last preview's picture or the green of zeros.
  if (!channel.format.framedFlag) {
    // Without framing the picture starts at the first byte, so no marks may be written into the
    // area.
    FillBlackPicture(area, width, height);
    return;
  }
  // The DSP channel's area still holds the last preview's frames, complete and of this channel:
  // only what the DSP writes after this start is shown or handed out.
  MarkIncomplete(channel.pHeaderA, channel.pTrailerA);
  // With one buffer the area ends after trailer A, and the B pointers lie beyond it.
  if (channel.bufferCount > 1) MarkIncomplete(channel.pHeaderB, channel.pTrailerB);
}

// Also returns true when the format needs no filter. The buffer only grows and belongs to the
// channel.
bool CShowMotor::EnsureFilterBuffer(ShowChannel& channel, uint32_t pictureFormat, uint32_t bytes) {
  if (channel.format.convertFlag == 0 || (pictureFormat != PICFMT_FULL && pictureFormat != 8)) return true;
  if (channel.pFilterBuffer != nullptr && channel.dwFilterSize >= bytes) return true;
  // When realloc fails the old buffer remains valid, so the channel keeps its pointer and size.
  auto* buffer = static_cast<uint8_t*>(realloc(channel.pFilterBuffer, bytes));
  if (buffer == nullptr) return false;
  channel.pFilterBuffer = buffer;
  channel.dwFilterSize = bytes;
  return true;
}

// Uses bufferCount, so ask after AllocPreviewSlots has set it. A framed 352 x 288 picture needs
// 152096 bytes with one buffer and 304192 with two.
uint32_t CShowMotor::GetFrameAreaSize(int slot, uint32_t width, uint32_t height) const {
  if (!ValidSlot(slot)) return 0;
  const ShowChannel& channel = m_channels[slot];
  const uint32_t picture = width * height * 3 / 2;
  if (!channel.format.framedFlag) return picture;
  return (channel.bufferCount > 1 ? 2 : 1) * (picture + kHeaderBytes + kTrailerBytes);
}

// Works in two locked steps: the settings are stored first, because the overlay is made from them,
// then the SDL window and overlay are set up without the slot lock, and at last the area is armed.
int CShowMotor::StartVideoPreview_DM(int slot, uint32_t windowId, const RECT* windowRect,
                                     const RECT* pictureRect, uint32_t, uint32_t frameRate,
                                     uint32_t pictureFormat, uint8_t* area) {
  if (!ValidSlot(slot) || windowRect == nullptr || pictureRect == nullptr || area == nullptr) return -1;
  // Also keeps the width and height computed for the display rectangle positive.
  if (pictureRect->left >= pictureRect->right || pictureRect->top >= pictureRect->bottom) return -1;
  ShowChannel& channel = m_channels[slot];
  ChannelConfig config{};
  GetChannelConfig(slot, &config);
  {
    CMutexGuard lock(&channel.slotMutex);
    const PictureSize size = PictureSizeOf(config.actualStandard, pictureFormat);
    if (size.width < 2 || size.height < 2) return -1;
    channel.windowId = windowId;
    channel.windowRect = *windowRect;
    channel.pictureRect = *pictureRect;
    channel.previewPictureFormat = pictureFormat;
    channel.previewFrameRate = frameRate;
    channel.previewWidth = size.width;
    channel.previewHeight = size.height;
    // Reserved here so that ShowFrame never has to allocate.
    if (!EnsureFilterBuffer(channel, pictureFormat, size.width * size.height * 3 / 2)) return -1;
  }
  if (InitSdl(windowId) != 0) return -1;
  // The comma expression frees the old overlay and then tests the result of CreateOverlay. On
  // failure the window taken by InitSdl is given back.
  if (SetVideoMode(*windowRect) != 0 || (FreeOverlay(slot), CreateOverlay(slot)) != 0) {
    ReleaseSdlWindow();
    return -1;
  }
  CMutexGuard lock(&channel.slotMutex);
  const PictureSize size{channel.previewWidth, channel.previewHeight};
  SDL_Rect& rect = m_rects.displayRect[slot];
  rect.x = static_cast<Sint16>(pictureRect->left);
  rect.y = static_cast<Sint16>(pictureRect->top);
  // The rectangle includes its right and bottom edges: left 0 and right 351 make a width of 352.
  rect.w = static_cast<Uint16>(pictureRect->right - pictureRect->left + 1);
  rect.h = static_cast<Uint16>(pictureRect->bottom - pictureRect->top + 1);
  ArmFrameArea(channel, area, size.width, size.height);
  channel.exMode = 0;
  // Set last, because FindNewestLocked refuses the slot until then and so cannot meet a half-armed
  // area.
  m_previewing[slot] = 1;
  return 0;
}

// Buffer preview: no SDL window or overlay is made, and frames are announced through the
// descriptor's semaphore.
int CShowMotor::StartVideoPreviewEx_DM(int slot, PreviewBufferDesc* descriptor, void* semaphore, uint32_t,
                                       uint32_t frameRate, uint32_t pictureFormat, uint8_t* area, uint32_t) {
  if (!ValidSlot(slot) || descriptor == nullptr || area == nullptr) return -1;
  ShowChannel& channel = m_channels[slot];
  ChannelConfig config{};
  GetChannelConfig(slot, &config);
  CMutexGuard lock(&channel.slotMutex);
  const PictureSize size = PictureSizeOf(config.actualStandard, pictureFormat);
  if (size.width < 2 || size.height < 2) return -1;
  const uint32_t bytes = size.width * size.height * 3 / 2;
  if (!EnsureFilterBuffer(channel, pictureFormat, bytes)) return -1;
  if (channel.format.yuvFormat == YUV_SEMIPLANAR_420) {
    // The caller reads planar frames from the SDK's own buffer, rewritten at each new frame.
    if (channel.pConversionBuffer == nullptr || channel.dwConversionSize != bytes) {
      // A change of size can move the buffer, so the application must take frameAddress again
      // after each start.
      auto* buffer = static_cast<uint8_t*>(realloc(channel.pConversionBuffer, bytes));
      if (buffer == nullptr) return -1;
      channel.pConversionBuffer = buffer;
      channel.dwConversionSize = bytes;
    }
    FillBlackPicture(channel.pConversionBuffer, size.width, size.height);  // until the first frame
    descriptor->frameAddress = channel.pConversionBuffer;
  }
  channel.previewPictureFormat = pictureFormat;
  channel.previewFrameRate = frameRate;
  // ShowFrame only checks this for null; the semaphore it posts is the descriptor's frameReady.
  channel.pSemaphoreArgument = semaphore;
  // Copied after frameAddress is filled in, so the stored descriptor matches the caller's.
  channel.bufferDescriptor = *descriptor;
  ArmFrameArea(channel, area, size.width, size.height);
  channel.exMode = 1;
  m_previewing[slot] = 1;
  return 0;
}

int CShowMotor::StopVideoPreview_DM(int slot) {
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  bool drew;
  {
    CMutexGuard lock(&channel.slotMutex);
    // Read before the flag is cleared. A buffer preview never took the window, and a second stop
    // must not release it again.
    drew = m_previewing[slot] && !channel.exMode;
    channel.nextBuffer = 0;
    // The area is only forgotten here, not freed; from now on FindNewestLocked finds nothing for
    // this slot.
    channel.pFrameArea = nullptr;
    channel.pHeaderA = channel.pHeaderB = channel.pTrailerA = channel.pTrailerB = nullptr;
    m_previewing[slot] = 0;
  }
  FreeOverlay(slot);
  if (drew) {
    FreeScreenSurface(slot);
    ReleaseSdlWindow();
  }
  return 0;
}

// Returns the lowest other slot drawing into the same window, or -1. Buffer previews do not count,
// as they use no window.
int CShowMotor::FindWindowSharer(int slot) {
  if (!ValidSlot(slot)) return -1;
  const uint32_t windowId = m_channels[slot].windowId;
  for (int other = 0; other < m_core.slotCount; ++other) {
    if (other == slot) continue;
    ShowChannel& channel = m_channels[other];
    CMutexGuard lock(&channel.slotMutex);
    if (m_previewing[other] && !channel.exMode && channel.windowId == windowId) return other;
  }
  return -1;
}

// The caller holds slotMutex. A framed picture is used up by a successful call: the counter and
// next buffer move on, and the same frame is not returned twice.
int CShowMotor::FindNewestLocked(int slot, uint8_t** picture) {
  *picture = nullptr;
  ShowChannel& channel = m_channels[slot];
  if (!m_previewing[slot] || channel.pFrameArea == nullptr || channel.pHeaderA == nullptr ||
      channel.pTrailerA == nullptr) {
    return -1;
  }
  // Chips without framing: the area is the picture, redrawn at every call.
  if (!channel.format.framedFlag) {
    *picture = channel.pFrameArea;
    return 0;
  }
  const bool firstFrame = channel.lastFrameCounter == kNoFrameSeen;
  const bool two = channel.bufferCount > 1;
  // The first frame after a start is taken from A, whatever nextBuffer says.
  const bool checkB = two && !firstFrame && channel.nextBuffer == 1;
  uint8_t* header = checkB ? channel.pHeaderB : channel.pHeaderA;
  uint8_t* trailer = checkB ? channel.pTrailerB : channel.pTrailerA;
  if (!Complete(header, trailer, channel.dspChannel)) return -1;
  const uint32_t counter = header[5];
  if (two) {
    if (firstFrame) {
      // Buffer B counts as incomplete until the DSP writes it again after this start.
      MarkIncomplete(channel.pHeaderB, channel.pTrailerB);
    } else if (counter <= channel.lastFrameCounter &&
               channel.lastFrameCounter - counter <= kStaleCounterWindow) {
      // With the last counter at 10, a counter of 8 is 2 behind and old; with the last at 255, a
      // counter of 0 is 255 behind and counts as a wrap to a new frame.
      return -1;
    }
    // Switches only after a frame is accepted, so a rejected buffer is looked at again next time.
    channel.nextBuffer ^= 1;
  } else if (!firstFrame && counter == channel.lastFrameCounter) {
    // With a single buffer, an unchanged counter means the frame was already taken.
    return -1;
  }
  channel.lastFrameCounter = static_cast<uint16_t>(counter);
  *picture = header + kHeaderBytes;
  return 0;
}

// The pointer leads into the DMA area, which the DSP goes on writing after the lock is released. A
// framed picture taken here is no longer new to ShowFrame.
int CShowMotor::GetNewestFrame(int slot, uint8_t** picture) {
  if (picture == nullptr) return -1;
  *picture = nullptr;
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  CMutexGuard lock(&channel.slotMutex);
  return FindNewestLocked(slot, picture);
}

uint8_t* CShowMotor::ConvertPreviewFrame(int slot, uint8_t* picture, uint32_t width, uint32_t height) {
  if (!ValidSlot(slot) || picture == nullptr) return picture;
  ShowChannel& channel = m_channels[slot];
  if (!FieldFiltered(channel)) return picture;
  const uint32_t bytes = width * height * 3 / 2;
  uint8_t* shown = picture;
  // With a large enough buffer the filter works on a copy and leaves the DMA picture as it was;
  // otherwise it filters in place.
  if (channel.pFilterBuffer != nullptr && channel.dwFilterSize >= bytes) {
    memcpy(channel.pFilterBuffer, picture, bytes);
    shown = channel.pFilterBuffer;
  }
  VerticalFieldFilter(shown, width, height);
  return shown;
}

// Holds slotMutex from the search to the display, so a stop cannot clear the pointers midway.
// Returns -1 when there is no new frame.
int CShowMotor::ShowFrame(int slot) {
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  CMutexGuard lock(&channel.slotMutex);
  uint8_t* picture = nullptr;
  if (FindNewestLocked(slot, &picture) != 0) return -1;
  CountEvent(slot, EVENT_PREVIEW_FRAME);
  // The geometry of the start: the area was reserved and the overlay made for it.
  const uint32_t width = channel.previewWidth;
  const uint32_t height = channel.previewHeight;
  picture = ConvertPreviewFrame(slot, picture, width, height);
  uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
  // Computed after the filter step, since the picture may now be in the filter buffer.
  GetPlanePointers(picture, width, height, channel.format.yuvFormat, &y, &u, &v);

  if (channel.exMode) {
    if (channel.format.yuvFormat == YUV_SEMIPLANAR_420 && channel.pConversionBuffer != nullptr &&
        channel.dwConversionSize >= width * height * 3 / 2) {
      SemiPlanarToPlanar(channel.pConversionBuffer, picture, width, height);
    }
    // Posted after the conversion, so a woken reader finds the planar picture finished.
    if (channel.pSemaphoreArgument != nullptr && channel.bufferDescriptor.frameReady != nullptr) {
      sem_post(channel.bufferDescriptor.frameReady);
    }
    return 0;
  }
  if (channel.pOverlay == nullptr || channel.pfnFillOverlay == nullptr) return 0;
  channel.pfnFillOverlay(channel.pOverlay, channel.format.yuvFormat, y, u, v, width, height);
  // Taken inside slotMutex; code that needs both must keep this order to avoid a deadlock.
  pthread_mutex_lock(&m_core.sdlMutex);
  SDL_DisplayYUVOverlay(channel.pOverlay, &m_rects.displayRect[slot]);
  pthread_mutex_unlock(&m_core.sdlMutex);
  return 0;
}

int CShowMotor::ShowDeviceFrame(int device, int dspChannel) {
  const int slot = GetShowChannel(device, dspChannel);
  return slot < 0 ? -1 : ShowFrame(slot);
}

// A buffer preview is left running and reported as success.
int CShowMotor::StopPreviewForRestart(int slot) {
  if (!ValidSlot(slot)) return -1;
  pthread_mutex_lock(&m_core.restartMutex);
  int result = 0;
  bool userBuffer;
  {
    CMutexGuard lock(&m_channels[slot].slotMutex);
    userBuffer = m_channels[slot].exMode != 0;
  }
  if (!userBuffer) {
    CPreviewDevices* devices = m_pPreviewDevices;
    const int device = GetDeviceIndex(slot);
    const int dspChannel = GetDspChannel(slot);
    // Only a running preview is restarted: one the application stopped stays stopped. The
    // device's stop drops any restart; this one is wanted, so it is marked after the stop.
    const bool running = devices != nullptr && devices->IsPreviewOn(device, dspChannel) == 1;
    result = devices != nullptr && devices->StopVideoPreview(device, dspChannel) == 0 ? 0 : -1;
    if (result == 0 && running) m_restartPending[slot] = 1;
  }
  pthread_mutex_unlock(&m_core.restartMutex);
  return result;
}

void CShowMotor::CancelRestart(int slot) {
  if (!ValidSlot(slot)) return;
  pthread_mutex_lock(&m_core.restartMutex);
  m_restartPending[slot] = 0;
  pthread_mutex_unlock(&m_core.restartMutex);
}

// Makes one attempt per marked slot and returns 0 whatever the outcome.
int CShowMotor::RestartPendingPreviews() {
  pthread_mutex_lock(&m_core.restartMutex);
  for (int slot = 0; slot < m_core.slotCount; ++slot) {
    if (!m_restartPending[slot]) continue;
    CPreviewDevices* devices = m_pPreviewDevices;
    if (devices != nullptr) {
      ShowChannel& channel = m_channels[slot];
      uint32_t windowId;
      RECT windowRect, pictureRect;
      int rate;
      {
        // Copies the settings, so the start call gets pointers to locals rather than to slot
        // fields that a start overwrites.
        CMutexGuard lock(&channel.slotMutex);
        windowId = channel.windowId;
        windowRect = channel.windowRect;
        pictureRect = channel.pictureRect;
        rate = static_cast<int>(channel.previewFrameRate);
      }
      const int device = GetDeviceIndex(slot);
      const int dspChannel = GetDspChannel(slot);
      if (devices->StartVideoPreview(device, dspChannel, windowId, &windowRect, &pictureRect, rate) != 0) {
        devices->StopVideoPreview(device, dspChannel);
      }
    }
    // Cleared after a failed start too, so the slot is not tried again at the next call.
    m_restartPending[slot] = 0;
  }
  pthread_mutex_unlock(&m_core.restartMutex);
  return 0;
}
