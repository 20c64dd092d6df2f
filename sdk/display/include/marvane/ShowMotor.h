// The display engine: one display slot per encode channel (indexed by the global channel
// number), the map from (device, DSP channel) to slots, the channel configuration store, the
// preview bandwidth measure and plane layout, the shared pool of preview DMA units, the event
// counters published once a second, picture files, and the diagnostic views.
#pragma once

#include <SDL/SDL.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "marvane/CardTypes.h"
#include "marvane/ColorConverter.h"
#include "marvane/PreviewBuffer.h"
#include "marvane/PreviewDevices.h"
#include "marvane/SdkMsgQueue.h"
#include "marvane/ShowChannel.h"

constexpr int kMaxSlots = 256;
constexpr int kMaxDevices = 32;
constexpr int kDspChannels = 8;
constexpr uint32_t kPreviewDmaUnit = 311072;  // 720 x 288 x 3/2 + 32
constexpr uint32_t kMaxPreviewUnits = 20;
constexpr uint32_t kFixedPreviewArea = 202752;       // per DSP channel, QCIF and CIF previews
constexpr uint32_t kFixedPreviewAreaType6 = 777600;  // per DSP channel on chip type 6
constexpr int kEventCodes = 8;
constexpr uint32_t kAsciiFontSize = 4096;
constexpr uint32_t kHanziFontSize = 267616;

// Units of the preview DMA pool, set by each device start from its full-size preview region.
extern uint32_t g_previewSlotCount;

// Event codes of the counters sent to the message queue.
enum ShowEvent : uint32_t {
  EVENT_PREVIEW_FRAME = 0,  // a new preview frame was found, to be shown or handed to the user
                            // (counted before the slot's overlay is looked at)
  EVENT_STREAM_FRAME = 1,   // a stream frame other than motion data was delivered
  EVENT_IMAGE = 2,          // a picture of the image stream was delivered
  EVENT_MOTION = 5,         // motion data was delivered
  EVENT_SIGNAL_1 = 6,       // the channel's signal state read 1
  EVENT_SIGNAL_2 = 7,       // the channel's signal state read 2
};

// Diagnostic views of GetDebugView.
enum ShowDebugView : uint32_t {
  VIEW_PREVIEWING = 0,
  VIEW_RESTART_PENDING = 1,
  VIEW_LOCK_PROBE = 2,
  VIEW_RECTS_AND_MAP = 3,
  VIEW_SLOT_MAP = 4,
  VIEW_SLOT = 8,
  VIEW_ENGINE = 9,
};

class CShowMotor {
 public:
  CShowMotor(int dspCount, int slotCount);
  ~CShowMotor();
  CShowMotor(const CShowMotor&) = delete;
  CShowMotor& operator=(const CShowMotor&) = delete;

  // Slot map and configuration store.
  int BindChannel(int device, int dspChannel, int slot, const PreviewFormatInfo& info);
  int GetShowChannel(int device, int dspChannel) const;
  int GetDspChannel(int slot) const;
  int GetDeviceIndex(int slot) const;
  void GetChannelConfig(int slot, ChannelConfig* config) const;
  void SetChannelConfig(int slot, const ChannelConfig* config);
  // Held around a read-change-write of the slot's configuration, so that two threads changing
  // settings of one channel never lose a change. Get and Set take it too (it is recursive).
  std::unique_lock<std::recursive_mutex> LockChannelConfig(int slot) const;
  int GetSlotCount() const { return m_core.slotCount; }

  // Preview measure, plane layout and DMA pool.
  uint32_t GetPreviewLoad();
  static void GetPlanePointers(uint8_t* frame, uint32_t width, uint32_t height, uint32_t yuvFormat,
                               uint8_t** y, uint8_t** u, uint8_t** v);
  int AllocPreviewSlots(int slot, uint32_t* pictureFormat, uint32_t* offset, uint32_t* size);
  int FreePreviewSlots(int slot);
  // Marks the slot's preview running (with its picture format) or stopped.
  int SetPreviewState(int slot, bool previewing, uint32_t pictureFormat);
  bool IsPreviewing(int slot) const { return ValidSlot(slot) && m_previewing[slot] != 0; }

  // Live preview of a slot (the DSP writes its frames into the mapped area P): drawn with an SDL
  // YV12 overlay into the application's X window, or served to the application's buffer.
  int StartVideoPreview_DM(int slot, uint32_t windowId, const RECT* windowRect, const RECT* pictureRect,
                           uint32_t reserved, uint32_t frameRate, uint32_t pictureFormat, uint8_t* area);
  int StartVideoPreviewEx_DM(int slot, PreviewBufferDesc* descriptor, void* semaphore, uint32_t reserved,
                             uint32_t frameRate, uint32_t pictureFormat, uint8_t* area, uint32_t areaLength);
  int StopVideoPreview_DM(int slot);
  // Draws or hands out the newest complete frame: 0 handled (or nothing to draw), -1 none new.
  int ShowFrame(int slot);
  int ShowDeviceFrame(int device, int dspChannel);
  // 0 and the address of a new picture, or -1 and null.
  int GetNewestFrame(int slot, uint8_t** picture);
  // The picture to show: a field-filtered copy for the full pictures of chip types 2 and 7.
  uint8_t* ConvertPreviewFrame(int slot, uint8_t* picture, uint32_t width, uint32_t height);
  // The first other slot that previews into the same X window, or -1.
  int FindWindowSharer(int slot);
  // The devices a restarted preview is stopped and started on; set once, before any device
  // thread runs. Without them no preview is restarted.
  void SetPreviewDevices(CPreviewDevices* devices) { m_pPreviewDevices = devices; }
  // A standard or rate change stops a window preview; the 200 ms timer starts it again.
  int StopPreviewForRestart(int slot);
  int RestartPendingPreviews();
  // The application stopped the slot's preview: a restart that waits for it is dropped.
  void CancelRestart(int slot);
  // Bytes the slot's frames take in its DMA area at this picture size (headers, trailers and
  // the second buffer included), known once AllocPreviewSlots chose the buffer count.
  uint32_t GetFrameAreaSize(int slot, uint32_t width, uint32_t height) const;

  // OSD content (ShowMotorOsd.cpp). Slots are global channel numbers; blocks are kOsdBlockSize.
  int SetOsdLines(int slot, uint32_t brightness, uint32_t flag1, uint32_t flag2, uint32_t count,
                  const OsdLine* lines);
  int GetOsdLineBlock(int slot, int line, uint8_t* block, uint32_t* isStatic);
  uint32_t BuildOsdText(int slot, int line, char* text, uint32_t* x, uint32_t* y, uint32_t* isStatic);
  int RenderOsdLine(int slot, int line, const char* text, uint8_t* block);
  int DrawGlyphs(uint8_t* bitmap, const char* text, uint32_t width) const;
  int GetAsciiGlyph(uint8_t* out, uint8_t code) const;
  int GetGb2312Glyph(uint8_t* out, const uint8_t* bytes) const;
  int SetOsdEnable(int slot, uint32_t on);
  // The clock the placeholders show: the host's local time unless a test fixes it.
  void SetOsdClock(time_t (*now)());

  // Logo and masks (ShowMotorLogoMask.cpp).
  int SetLogoImage(int slot, int* x, int* y, int* width, int* height, const uint8_t* picture);
  int ClearLogo(int slot);
  int SetLogoShown(int slot, uint32_t shown);
  int SetLogoColor(int slot, uint32_t colorKey, uint16_t translucency, uint32_t flash);
  int BuildLogoBlock(int slot, uint8_t* block);
  int SetMaskRegions(int slot, const RECT* rects, uint32_t count);
  int GetMaskRegions(int slot, RECT* rects, uint32_t* count);
  int ClearMask(int slot);
  static int ConvertColor(uint32_t color, uint8_t* y, uint8_t* u, uint8_t* v);

  // Event counters.
  int CountEvent(int slot, uint32_t code);
  void SendEventCounters();

  // Picture files. The 4:2:0 pictures have the SDK's layout, that of the raw pictures it hands
  // out: Y, V at Y + w*h, U at Y + w*h*5/4.
  // GetJpegImage: *size is the capacity of `buffer` on entry and the JPEG's length on return
  // (0 when it did not fit, which fails).
  int GetJpegImage(uint8_t* buffer, const uint8_t* picture, uint32_t* size, int width, int height,
                   int quality);
  int SaveYUVToBmpFile(const char* path, const uint8_t* picture, int width, int height);
  int LoadYUVFromBmpFile(const char* path, uint8_t* buffer, uint32_t capacity, int* width, int* height);

  // Diagnostics for the monitor's requests.
  int DebugCommand(uint32_t command);
  int GetDebugView(uint32_t view, int slot, void** address, uint32_t* size);
  void ProbeLocks();

  const uint8_t* GetAsciiFont() const { return m_core.pAsciiFont; }
  const uint8_t* GetHanziFont() const { return m_core.pHanziFont; }

 private:
  bool ValidSlot(int slot) const { return slot >= 0 && slot < m_core.slotCount; }
  // The full picture of the slot's actual standard (format 7 of the size table).
  void FullPicture(int slot, uint32_t* width, uint32_t* height) const;
  void InitSlotDefaults(ShowChannel& channel);
  // Frame area, header and trailer positions of a start, and the geometry they follow.
  void ArmFrameArea(ShowChannel& channel, uint8_t* area, uint32_t width, uint32_t height);
  bool EnsureFilterBuffer(ShowChannel& channel, uint32_t pictureFormat, uint32_t bytes);
  // GetNewestFrame with the slot's mutex held.
  int FindNewestLocked(int slot, uint8_t** picture);

  // SDL: one video surface per process, bound to the window of the first window preview.
  // Binds SDL video to the window (refused while another window shows) and counts the slot
  // as showing; ReleaseSdlWindow counts it off again.
  int InitSdl(uint32_t windowId);
  void ReleaseSdlWindow();
  int SetVideoMode(const RECT& windowRect);
  int CreateOverlay(int slot);
  void FreeOverlay(int slot);
  void FreeScreenSurface(int slot);

  // The scalar state, locks, SDL state, buffers and event tables (diagnostic view 9).
  struct EngineCore {
    int32_t slotCount;
    int32_t dspCount;  // kept only
    uint32_t diagnosticFlag;
    pthread_mutex_t sdlMutex;
    pthread_mutex_t restartMutex;
    pthread_mutex_t dmaMutex;
    pthread_mutex_t probeMutex;  // exists only for the lock probe
    const SDL_VideoInfo* pVideoInfo;
    SDL_Surface* pScreen;
    uint8_t sdlVideoInitialised;
    uint32_t sdlWindowId;      // the X window SDL video was initialised for
    uint32_t sdlSlotsShowing;  // window previews started and not stopped
    uint8_t* pAsciiFont;
    uint8_t* pHanziFont;
    uint8_t events[kEventCodes][kMaxSlots];
    uint8_t eventSnapshot[kEventCodes][kMaxSlots];
  };
  static_assert(sizeof(EngineCore::eventSnapshot) == kEventSnapshotSize, "snapshot is the queue's text");

  // The SDL destination rectangles and the slot map, adjacent for diagnostic view 3.
  struct SlotRects {
    SDL_Rect displayRect[kMaxSlots];
    int32_t slotMap[kMaxDevices][kDspChannels];
  };

  std::atomic<uint32_t> m_previewing[kMaxSlots];  // written under the slot mutex, read anywhere
  uint32_t m_restartPending[kMaxSlots];
  SlotRects m_rects;
  ShowChannel m_channels[kMaxSlots];
  uint32_t m_dmaSlotUsed[kMaxPreviewUnits];
  int32_t m_lockProbe[3 + kMaxSlots];
  EngineCore m_core;
  CColorConverter m_converter;
  mutable std::recursive_mutex m_configLocks[kMaxSlots];
  time_t (*m_osdClock)() = nullptr;
  CPreviewDevices* m_pPreviewDevices = nullptr;
};
