// The DSP devices as the display engine reaches them to restart a window preview after a
// standard or rate change. The device manager that owns the engine hands itself in, so the
// engine stands below the devices and never names them.
#pragma once

#include <cstdint>

#include "marvane/CardTypes.h"

class CPreviewDevices {
 public:
  // 1 when the DSP channel of the device previews, 0 when it does not, -1 without such a device.
  virtual int IsPreviewOn(int device, int dspChannel) const = 0;
  // 0, or the device's failure code; -1 without such a device.
  virtual int StartVideoPreview(int device, int dspChannel, uint32_t windowId, const RECT* windowRect,
                                const RECT* pictureRect, int frameRate) = 0;
  virtual int StopVideoPreview(int device, int dspChannel) = 0;

 protected:
  ~CPreviewDevices() = default;
};
