// A recording stand-in for the board SDK behind the control center's seam: boards are described
// by the test, every call is appended to a text log ("ChannelOpen(3)") in call order. Display
// calls fail as the SDK's do for an output no board has, and a routing call for a channel and an
// output of different boards.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CardApi.h"

struct FakeBoard {
  uint32_t type = 18;
  std::string serial = "SN0001";
  unsigned dspCount = 1;
  unsigned encodeChannels = 4;
  unsigned displayChannels = 1;
  unsigned decodeChannels = 0;
  bool readable = true;
};

class RecordingCard : public CardApi {
 public:
  // Boards in SDK order; channel and display numbers follow one another across the boards.
  std::vector<FakeBoard> boards;
  int initResult = -2;                               // -2: the board count
  std::set<int> unopenable;                          // global channels ChannelOpen refuses
  std::set<HANDLE> noSignal;                         // handles without video
  std::set<HANDLE> audio;                            // handles that report audio
  std::set<int> refusedDisplays;                     // display outputs whose calls fail
  std::set<HANDLE> refusedStops;  // previews whose stop fails as on a silent DSP (CARD_ERR_PREVIEW)
  std::set<HANDLE> refusedStarts;  // previews whose start fails as on a silent DSP
  VideoStandard_t reportedStandard = STANDARD_NTSC;  // what GetVideoPara reports
  std::vector<std::string> calls;
  std::vector<std::string> failedCalls;  // the recorded calls that returned -1
  std::map<HANDLE, RECT> lastPosRect;
  std::vector<std::vector<REGION_PARAM>> regionTables;
  unsigned long lastWindow = 0;

  // The calls whose name starts with one of the prefixes, in order.
  std::vector<std::string> Calls(std::initializer_list<const char*> prefixes) const;
  size_t Count(const std::string& prefix) const;

  int SetDefaultVideoStandard(VideoStandard_t standard) override;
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

 private:
  void Record(const std::string& call) { calls.push_back(call); }
  // The board a global display output or channel belongs to; -1 for none.
  int BoardOfDisplay(int display) const;
  int BoardOfChannel(HANDLE channel) const;
  // Display calls fail (-1) for an output of no board and for a refused one.
  bool DisplayAnswers(int display) const;
  // 0, or -1 with the last recorded call kept as failed.
  int Answer(bool success);
};

// Answers every message box at once, keeps what it was asked and prints it to standard error
// ("box <caption>: <text>"), where a death test can match it.
class RecordingPrompt : public UserPrompt {
 public:
  struct Box {
    std::string text, caption;
  };
  std::vector<Box> boxes;
  void ShowMessage(const wxString& text, const wxString& caption) override {
    boxes.push_back({text.ToStdString(), caption.ToStdString()});
    std::fprintf(stderr, "box %s: %s\n", boxes.back().caption.c_str(), boxes.back().text.c_str());
  }
};
