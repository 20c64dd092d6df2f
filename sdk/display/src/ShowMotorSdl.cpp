// The SDL 1.2 side of the preview: SDL reads "SDL_WINDOWID" only when its video starts, so the
// process has one video surface, bound to the window of the first window preview; every slot's
// overlay is shown at its own rectangle inside it. A start for another window is refused while
// any slot shows; once none shows, the next start initialises SDL video for its window afresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marvane/PictureSizes.h"
#include "marvane/PreviewFills.h"
#include "marvane/SdkLog.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"
#include "segvguard.h"

namespace {

constexpr uint32_t kHardwareSurfaceFlags[] = {0x40000021, 0x40000020};

// The overlay's planes as the plain fills see them; the overlay is locked meanwhile.
void FillOverlay(SDL_Overlay* overlay, uint32_t yuvFormat, const uint8_t* y, const uint8_t* u,
                 const uint8_t* v, uint32_t width, uint32_t height) {
  if (SDL_LockYUVOverlay(overlay) != 0) return;
  const OverlayPlanes planes{{overlay->pixels[0], overlay->pixels[1], overlay->pixels[2]},
                             {overlay->pitches[0], overlay->pitches[1], overlay->pitches[2]},
                             static_cast<uint32_t>(overlay->w),
                             static_cast<uint32_t>(overlay->h)};
  FillOverlayPlanes(planes, yuvFormat, y, u, v, width, height);
  SDL_UnlockYUVOverlay(overlay);
}

}  // namespace

int CShowMotor::InitSdl(uint32_t windowId) {
  CMutexGuard lock(&m_core.sdlMutex);
  if (m_core.sdlVideoInitialised && m_core.sdlSlotsShowing != 0 && m_core.sdlWindowId != windowId) {
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "Preview window 0x%x refused: SDL video shows window 0x%x\r\n",
                 windowId, m_core.sdlWindowId);
    return -1;
  }
  if (m_core.sdlVideoInitialised && m_core.sdlSlotsShowing == 0) {
    // No slot shows any more: SDL video starts again for this start's window. Even the same id
    // may name a new window now (X reuses the ids of destroyed windows).
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    m_core.sdlVideoInitialised = 0;
    m_core.pVideoInfo = nullptr;
    m_core.pScreen = nullptr;
  }
  if (!m_core.sdlVideoInitialised) {
    char id[32];
    snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(windowId));
    setenv("SDL_WINDOWID", id, 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE) < 0) {
      WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "Couldn't initialize SDL: %s\r\n", SDL_GetError());
      return -1;
    }
    static bool quitAtExit = (atexit(SDL_Quit), true);
    (void)quitAtExit;
    m_core.pVideoInfo = SDL_GetVideoInfo();
    m_core.sdlVideoInitialised = 1;
    m_core.sdlWindowId = windowId;
  }
  ++m_core.sdlSlotsShowing;
  return 0;
}

void CShowMotor::ReleaseSdlWindow() {
  CMutexGuard lock(&m_core.sdlMutex);
  if (m_core.sdlSlotsShowing > 0) --m_core.sdlSlotsShowing;
}

int CShowMotor::SetVideoMode(const RECT& windowRect) {
  CMutexGuard lock(&m_core.sdlMutex);
  if (m_core.pVideoInfo == nullptr) return -1;
  if (m_core.pScreen != nullptr) return 0;
  const int width = windowRect.right - windowRect.left + 1;
  const int height = windowRect.bottom - windowRect.top + 1;
  const int bpp = m_core.pVideoInfo->vfmt != nullptr ? m_core.pVideoInfo->vfmt->BitsPerPixel : 0;
  Uint32 flags = SDL_DOUBLEBUF | SDL_NOFRAME;
  uint32_t infoWord;
  static_assert(sizeof infoWord <= sizeof(SDL_VideoInfo), "the flag word opens the video information");
  memcpy(&infoWord, m_core.pVideoInfo, sizeof infoWord);
  for (uint32_t hardware : kHardwareSurfaceFlags) {
    if (infoWord == hardware) flags |= SDL_HWSURFACE;
  }
  m_core.pScreen = SDL_SetVideoMode(width, height, bpp, flags);
  if (m_core.pScreen == nullptr) {
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "Couldn't set %dx%dx%d video mode: %s\r\n", width, height, bpp,
                 SDL_GetError());
    return -1;
  }
  return 0;
}

int CShowMotor::CreateOverlay(int slot) {
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  pthread_mutex_lock(&channel.slotMutex);
  pthread_mutex_lock(&m_core.sdlMutex);
  const int width = static_cast<int>(channel.previewWidth);
  const int height = static_cast<int>(channel.previewHeight);
  int result = -1;
  channel.pOverlay = nullptr;
  channel.pfnFillOverlay = nullptr;
  SDL_Surface* const screen = m_core.pScreen;
  // Some video drivers fault inside overlay creation; such a fault fails this start only.
  const bool finished = RunGuarded([&] {
    if (screen == nullptr) return;
    channel.pOverlay = SDL_CreateYUVOverlay(width, height, SDL_YV12_OVERLAY, screen);
    if (channel.pOverlay == nullptr) {
      WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "Couldn't create overlay: %s\r\n", SDL_GetError());
      return;
    }
    channel.pfnFillOverlay = &FillOverlay;
    result = 0;
  });
  if (!finished) {
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR,
                 "SDL_CreateYUVOverlay Segment Fault, w:%d h:%d d:%08x p:%08x!\r\n", width, height,
                 static_cast<unsigned>(SDL_YV12_OVERLAY),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(screen)));
    channel.pOverlay = nullptr;
    channel.pfnFillOverlay = nullptr;
    result = -1;
  }
  pthread_mutex_unlock(&m_core.sdlMutex);
  pthread_mutex_unlock(&channel.slotMutex);
  return result;
}

void CShowMotor::FreeOverlay(int slot) {
  if (!ValidSlot(slot)) return;
  ShowChannel& channel = m_channels[slot];
  pthread_mutex_lock(&channel.slotMutex);
  if (channel.pOverlay != nullptr) {
    // With XVideo the overlay's release talks to the X server: under the SDL mutex like every
    // other X call.
    pthread_mutex_lock(&m_core.sdlMutex);
    SDL_FreeYUVOverlay(channel.pOverlay);
    pthread_mutex_unlock(&m_core.sdlMutex);
  }
  channel.pOverlay = nullptr;
  channel.pfnFillOverlay = nullptr;
  pthread_mutex_unlock(&channel.slotMutex);
}

void CShowMotor::FreeScreenSurface(int slot) {
  if (FindWindowSharer(slot) != -1) return;
  CMutexGuard lock(&m_core.sdlMutex);
  if (m_core.pScreen != nullptr) SDL_FreeSurface(m_core.pScreen);
  m_core.pScreen = nullptr;
}
