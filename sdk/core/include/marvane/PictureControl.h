// The picture-control part of an encode channel: the video standard (set, or detected in
// automatic mode), the DSP's date and time, the OSD switch, lines and their one-second refresh,
// the logo with its colour key, translucency and flashing, and the privacy masks. The display
// engine keeps the content and builds the blocks; this part decides when they go to the DSP.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "marvane/CardTypes.h"

class CShowMotor;
class CTimerService;
struct EncodeChannelParams;

class CPictureControl {
 public:
  CPictureControl(const EncodeChannelParams& params, int globalChannel);
  ~CPictureControl();
  CPictureControl(const CPictureControl&) = delete;
  CPictureControl& operator=(const CPictureControl&) = delete;

  // standard: a VideoStandard_t (low byte), 0 detects it.
  int SetVideoStandard(uint32_t standard);
  int SetupDateTime(const DATETIME_PARAM* time);

  int SetOsd(uint32_t on);
  // An OSD line is x, y, then character codes ended by 0 (at most 44 are taken).
  int SetOsdDisplayMode(uint32_t brightness, uint32_t flag1, uint32_t flag2, const uint16_t* line1,
                        const uint16_t* line2);
  int SetOsdDisplayModeEx(uint32_t brightness, uint32_t flag1, uint32_t flag2, uint32_t count,
                          const uint16_t* const* lines);
  // Sends the OSD lines that changed or show the time; also the OSD timer's work.
  void UploadOsd();
  static void OsdTimerProc(uint32_t timerId, void* control);

  int SetLogo(int x, int y, int width, int height, const uint8_t* bitmap);
  // flash: seconds shown in bits 8-15, seconds hidden in bits 0-7.
  int SetLogoDisplayMode(uint32_t colorKey, uint16_t translucency, uint32_t flash);
  int StopLogo();
  void OnLogoFlashTick();
  static void LogoFlashTimerProc(uint32_t timerId, void* control);

  int SetupMask(const RECT* rects, uint32_t count);
  int StopMask();
  int GetDebugView(void** address, uint32_t* size);

 private:
  CShowMotor* ShowMotor() const;
  CTimerService* Timers() const;
  int SendSwitch(uint32_t code, uint32_t on) const;
  // Sends {channel, 0} until three reads agree on a standard; the standard, or 0 (-1 with the
  // error code set on a refused request).
  int DetectStandard(uint32_t* standard) const;
  int SetOsdLines(uint32_t brightness, uint32_t flag1, uint32_t flag2, uint32_t count,
                  const uint16_t* const* lines, uint32_t given);
  void RemoveFlashTimer();

  uint32_t m_dwGlobalChannel;
  uint32_t m_dwDeviceIndex;
  uint32_t m_dwDspChannel;
  uint32_t m_dwBoardPosition;
  std::atomic<uint32_t> m_dwOsdLineCount{0};
  int m_fd;
  uint32_t m_dwOsdTimer = 0;
  uint32_t m_dwLogoTimer = 0;
  // Read by the flash ticks on the timer thread while a set-up may change them.
  std::atomic<uint32_t> m_dwSecondsShown{0};
  std::atomic<uint32_t> m_dwSecondsHidden{0};
  uint32_t m_dwLogoColorKey = 0xFF00FF;
  uint32_t m_dwTranslucency = 0;
  std::atomic<uint32_t> m_dwFlashCounter{0};
  std::atomic<uint32_t> m_dwFlashShown{1};
  uint32_t m_bLogoOn = 0;
  uint32_t m_bSubChannelCapable;
  uint32_t m_dwChipType;
  uint32_t m_dwDspVersion;
  // One upload at a time, so a block built earlier is never sent after one built later.
  std::mutex m_uploadLock;
};
