// The board SDK behind the control center's seam: each call goes to the exported Card_* function.
#pragma once

#include "CardApi.h"

// Keeps no state of its own: handles and board records stay with the caller, and no call order is
// enforced here. The caller has to run InitDSPs before it works with channels and DeInitDSPs after
// closing them, as Mainframe does.
class CardApiSdk : public CardApi {
 public:
  int SetDefaultVideoStandard(VideoStandard_t standard) override;
  // Blocks the calling thread until the bring-up ends, so anything that must be visible meanwhile
  // has to be painted beforehand.
  int InitDSPs() override;
  int DeInitDSPs() override;
  int GetBoardCount() override;
  int GetBoardDetail(int board, DS_BOARD_DETAIL* detail) override;
  int GetSDKVersion(VERSION_INFO* info) override;
  HANDLE ChannelOpen(int channel) override;
  int ChannelClose(HANDLE channel) override;
  int SetVideoStandard(HANDLE channel, VideoStandard_t standard) override;
  int GetCapability(HANDLE channel, CHANNEL_CAPABILITY* capability) override;
  int GetVideoPara(HANDLE channel, VideoStandard_t* standard, int* brightness, int* contrast, int* saturation,
                   int* hue) override;
  int GetVideoSignal(HANDLE channel) override;
  int StartVideoPreview(HANDLE channel, unsigned long window, RECT* mainRect, RECT* posRect,
                        int frameRate) override;
  int StopVideoPreview(HANDLE channel) override;
  int SetDisplayStandard(int display, int mode, VideoStandard_t standard, unsigned colour) override;
  int SetDisplayRegion(int display, int count, REGION_PARAM* regions, int reserved) override;
  int SetEncoderVideoExtOutput(HANDLE channel, int mode, int enable, int display, int region,
                               int reserved) override;
};

// Message boxes as the toolkit shows them.
class WxUserPrompt : public UserPrompt {
 public:
  // Blocks until the box is answered, so start-up or a settings change waits at the call.
  void ShowMessage(const wxString& text, const wxString& caption) override;
};
