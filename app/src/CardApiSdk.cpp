/*
 * Forwards the control center's board calls to the SDK's C functions and its message boxes to the
 * toolkit. Arguments, output pointers and result codes pass straight through, so judging a result
 * is left to the callers. Only the DSP bring-up does more: it holds a guard object for the length
 * of the call.
 */
#include "CardApiSdk.h"

#include <wx/msgdlg.h>

#include "TerminationSignals.h"

int CardApiSdk::SetDefaultVideoStandard(VideoStandard_t standard) {
  return Card_SetDefaultVideoStandard(standard);
}
// The bring-up blocks the GUI thread for as long as the DSPs take to answer: a termination signal
// meanwhile ends the program at once.
int CardApiSdk::InitDSPs() {
  // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // before the bring-up starts.
  const termination_signals::BlockingCall bringUp;
  // An error code comes back as an int here, which is why Mainframe::Create casts the result to
  // uint32_t before comparing it with CARD_ERR_INIT.
  return static_cast<int>(Card_InitDSPs());
}
int CardApiSdk::DeInitDSPs() { return Card_DeInitDSPs(); }
int CardApiSdk::GetBoardCount() { return Card_GetBoardCount(); }
int CardApiSdk::GetBoardDetail(int board, DS_BOARD_DETAIL* detail) {
  return Card_GetBoardDetail(board, detail);
}
int CardApiSdk::GetSDKVersion(VERSION_INFO* info) { return Card_GetSDKVersion(info); }
// A failed open is not translated; OpenBoardChannels compares the handle with
// kInvalidChannelHandle.
HANDLE CardApiSdk::ChannelOpen(int channel) { return Card_ChannelOpen(channel); }
int CardApiSdk::ChannelClose(HANDLE channel) { return Card_ChannelClose(channel); }
int CardApiSdk::SetVideoStandard(HANDLE channel, VideoStandard_t standard) {
  return Card_SetVideoStandard(channel, standard);
}
int CardApiSdk::GetCapability(HANDLE channel, CHANNEL_CAPABILITY* capability) {
  return Card_GetCapability(channel, capability);
}
int CardApiSdk::GetVideoPara(HANDLE channel, VideoStandard_t* standard, int* brightness, int* contrast,
                             int* saturation, int* hue) {
  return Card_GetVideoPara(channel, standard, brightness, contrast, saturation, hue);
}
int CardApiSdk::GetVideoSignal(HANDLE channel) { return Card_GetVideoSignal(channel); }
int CardApiSdk::StartVideoPreview(HANDLE channel, unsigned long window, RECT* mainRect, RECT* posRect,
                                  int frameRate) {
  return Card_StartVideoPreview(channel, window, mainRect, posRect, frameRate);
}
int CardApiSdk::StopVideoPreview(HANDLE channel) { return Card_StopVideoPreview(channel); }
int CardApiSdk::SetDisplayStandard(int display, int mode, VideoStandard_t standard, unsigned colour) {
  return Card_SetDisplayStandard(display, mode, standard, colour);
}
int CardApiSdk::SetDisplayRegion(int display, int count, REGION_PARAM* regions, int reserved) {
  return Card_SetDisplayRegion(display, count, regions, reserved);
}
int CardApiSdk::SetEncoderVideoExtOutput(HANDLE channel, int mode, int enable, int display, int region,
                                         int reserved) {
  return Card_SetEncoderVideoExtOutput(channel, mode, enable, display, region, reserved);
}

void WxUserPrompt::ShowMessage(const wxString& text, const wxString& caption) {
  // Returns once the user has answered. The box has a single button, so its result is not needed.
  wxMessageBox(text, caption, wxOK | wxCENTRE, nullptr);
}
