// The board SDK calls of the control center, behind one interface: the program uses CardApiSdk
// (the exported Card_* functions); tests put a recording fake in its place.
#pragma once

#include <marvane.h>
#include <wx/string.h>

class CardApi {
 public:
  virtual ~CardApi() = default;

  virtual int SetDefaultVideoStandard(VideoStandard_t standard) = 0;
  virtual int InitDSPs() = 0;  // board count, -1, or CARD_ERR_INIT as an int
  virtual int DeInitDSPs() = 0;
  virtual int GetBoardCount() = 0;
  virtual int GetBoardDetail(int board, DS_BOARD_DETAIL* detail) = 0;
  virtual int GetSDKVersion(VERSION_INFO* info) = 0;

  virtual HANDLE ChannelOpen(int channel) = 0;  // 0xFFFFFFFF when the channel cannot be opened
  virtual int ChannelClose(HANDLE channel) = 0;
  virtual int SetVideoStandard(HANDLE channel, VideoStandard_t standard) = 0;
  virtual int GetCapability(HANDLE channel, CHANNEL_CAPABILITY* capability) = 0;
  virtual int GetVideoPara(HANDLE channel, VideoStandard_t* standard, int* brightness, int* contrast,
                           int* saturation, int* hue) = 0;
  virtual int GetVideoSignal(HANDLE channel) = 0;  // 0: video present

  virtual int StartVideoPreview(HANDLE channel, unsigned long window, RECT* mainRect, RECT* posRect,
                                int frameRate) = 0;
  virtual int StopVideoPreview(HANDLE channel) = 0;

  virtual int SetDisplayStandard(int display, int mode, VideoStandard_t standard, unsigned colour) = 0;
  virtual int SetDisplayRegion(int display, int count, REGION_PARAM* regions, int reserved) = 0;
  virtual int SetEncoderVideoExtOutput(HANDLE channel, int mode, int enable, int display, int region,
                                       int reserved) = 0;
};

constexpr HANDLE kInvalidChannelHandle = 0xFFFFFFFFu;

// Message boxes of the program, behind one interface as well, so that tests can answer them.
class UserPrompt {
 public:
  virtual ~UserPrompt() = default;
  // A modal box with an OK button, centred, without parent.
  virtual void ShowMessage(const wxString& text, const wxString& caption) = 0;
};
