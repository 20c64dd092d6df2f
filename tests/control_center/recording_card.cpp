/*
 * Plays the board SDK from plain data: each SDK override first appends its name and arguments to
 * the call log, then works out its reply from the board list and the sets a test has filled.
 * Channels and display outputs are numbered globally, so a walk that adds up the counts of the
 * earlier boards turns a number into a board index. The preview start, the display calls and the
 * routing call reply through one helper that also logs refusals, which relies on the call having
 * been recorded just before.
 */
#include "recording_card.h"

#include <cstring>
#include <string>

namespace {
std::string Str(long long v) { return std::to_string(v); }
}  // namespace

// Matches at position 0 only, so "SetDisplay" picks both SetDisplayStandard and SetDisplayRegion.
// An empty prefix list gives an empty result.
std::vector<std::string> RecordingCard::Calls(std::initializer_list<const char*> prefixes) const {
  std::vector<std::string> out;
  for (const std::string& call : calls)
    for (const char* prefix : prefixes)
      if (call.rfind(prefix, 0) == 0) {
        out.push_back(call);
        // Without the break, a call that fits two prefixes would be listed twice.
        break;
      }
  return out;
}

// With boards of 1 and 2 outputs, display 2 falls in the second range [1, 3) and gives board 1,
// while display 3 gives -1. A board without outputs has an empty range and is passed over.
int RecordingCard::BoardOfDisplay(int display) const {
  int first = 0;
  for (size_t b = 0; b < boards.size(); ++b) {
    const int count = static_cast<int>(boards[b].displayChannels);
    if (display >= first && display < first + count) return static_cast<int>(b);
    first += count;
  }
  return -1;
}

// Works on handles because ChannelOpen hands out the global channel number itself as the handle.
int RecordingCard::BoardOfChannel(HANDLE channel) const {
  unsigned first = 0;
  for (size_t b = 0; b < boards.size(); ++b) {
    if (channel >= first && channel < first + boards[b].encodeChannels) return static_cast<int>(b);
    first += boards[b].encodeChannels;
  }
  return -1;
}

int RecordingCard::Answer(bool success) {
  if (success) return 0;
  // Takes the newest log entry, so Record must run before Answer in the same call.
  failedCalls.push_back(calls.back());
  return -1;
}

bool RecordingCard::DisplayAnswers(int display) const {
  return BoardOfDisplay(display) != -1 && refusedDisplays.count(display) == 0;
}

// Counts by prefix: "ChannelOpen(1" also counts ChannelOpen(10), and the closing bracket makes it
// exact.
size_t RecordingCard::Count(const std::string& prefix) const { return Calls({prefix.c_str()}).size(); }

int RecordingCard::SetDefaultVideoStandard(VideoStandard_t standard) {
  Record("SetDefaultVideoStandard(" + Str(standard) + ")");
  return 0;
}

int RecordingCard::InitDSPs() {
  Record("InitDSPs()");
  // Any value other than -2 is returned as it stands, whatever boards are listed.
  return initResult == -2 ? static_cast<int>(boards.size()) : initResult;
}

int RecordingCard::DeInitDSPs() {
  Record("DeInitDSPs()");
  return 0;
}

int RecordingCard::GetBoardCount() {
  Record("GetBoardCount()");
  return static_cast<int>(boards.size());
}

int RecordingCard::GetBoardDetail(int board, DS_BOARD_DETAIL* detail) {
  Record("GetBoardDetail(" + Str(board) + ")");
  // On failure the caller's struct stays untouched, and the call does not enter failedCalls.
  if (board < 0 || board >= static_cast<int>(boards.size()) || !boards[board].readable) return -1;
  DS_BOARD_DETAIL d{};
  unsigned dsp = 0, encode = 0, display = 0;
  // Unreadable boards still take up their numbers: after two boards of 4 encode channels, board 2
  // starts at channel 8.
  for (int i = 0; i < board; ++i) {
    dsp += boards[i].dspCount;
    encode += boards[i].encodeChannels;
    display += boards[i].displayChannels;
  }
  const FakeBoard& b = boards[board];
  d.type = b.type;
  // A longer serial is cut to the field; a shorter one is followed by the zeros from d{}.
  std::memcpy(d.sn, b.serial.data(), std::min<size_t>(b.serial.size(), sizeof d.sn));
  d.dspCount = b.dspCount;
  d.firstDspIndex = dsp;
  d.encodeChannelCount = b.encodeChannels;
  d.firstEncodeChannelIndex = encode;
  d.decodeChannelCount = b.decodeChannels;
  d.displayChannelCount = b.displayChannels;
  d.firstDisplayChannelIndex = display;
  *detail = d;
  return 0;
}

int RecordingCard::GetSDKVersion(VERSION_INFO* info) {
  Record("GetSDKVersion()");
  *info = VERSION_INFO{1, 2, 3, 4, 5, 6};
  return 0;
}

HANDLE RecordingCard::ChannelOpen(int channel) {
  Record("ChannelOpen(" + Str(channel) + ")");
  return unopenable.count(channel) ? kInvalidChannelHandle : static_cast<HANDLE>(channel);
}

int RecordingCard::ChannelClose(HANDLE channel) {
  Record("ChannelClose(" + Str(channel) + ")");
  return 0;
}

int RecordingCard::SetVideoStandard(HANDLE channel, VideoStandard_t standard) {
  Record("SetVideoStandard(" + Str(channel) + "," + Str(standard) + ")");
  return 0;
}

int RecordingCard::GetCapability(HANDLE channel, CHANNEL_CAPABILITY* capability) {
  Record("GetCapability(" + Str(channel) + ")");
  // The flag is only ever set, so for other channels it keeps what the caller put there.
  if (audio.count(channel)) capability->bAudioPreview = 1;
  return 0;
}

int RecordingCard::GetVideoPara(HANDLE channel, VideoStandard_t* standard, int*, int*, int*, int*) {
  Record("GetVideoPara(" + Str(channel) + ")");
  *standard = reportedStandard;
  return 0;
}

int RecordingCard::GetVideoSignal(HANDLE channel) {
  Record("GetVideoSignal(" + Str(channel) + ")");
  // The sense is inverted: 1 means no video, 0 means a signal is present.
  return noSignal.count(channel) ? 1 : 0;
}

int RecordingCard::StartVideoPreview(HANDLE channel, unsigned long window, RECT* mainRect, RECT* posRect,
                                     int frameRate) {
  Record("StartVideoPreview(" + Str(channel) + "," + Str(frameRate) + ")");
  (void)mainRect;
  // Stored before the answer, so a refused start updates the rectangle and window too.
  lastPosRect[channel] = *posRect;
  lastWindow = window;
  return Answer(refusedStarts.count(channel) == 0);
}

int RecordingCard::StopVideoPreview(HANDLE channel) {
  Record("StopVideoPreview(" + Str(channel) + ")");
  // Returns the SDK error code instead of -1 and leaves failedCalls alone.
  return refusedStops.count(channel) ? static_cast<int>(CARD_ERR_PREVIEW) : 0;
}

int RecordingCard::SetDisplayStandard(int display, int mode, VideoStandard_t standard, unsigned colour) {
  Record("SetDisplayStandard(" + Str(display) + "," + Str(mode) + "," + Str(standard) + "," + Str(colour) +
         ")");
  return Answer(DisplayAnswers(display));
}

int RecordingCard::SetDisplayRegion(int display, int count, REGION_PARAM* regions, int reserved) {
  Record("SetDisplayRegion(" + Str(display) + "," + Str(count) + "," + Str(reserved) + ")");
  // Copies the regions, so they can be inspected after the caller's array is gone; refused calls
  // add a table as well.
  regionTables.emplace_back(regions, regions + count);
  return Answer(DisplayAnswers(display));
}

int RecordingCard::SetEncoderVideoExtOutput(HANDLE channel, int mode, int enable, int display, int region,
                                            int reserved) {
  Record("SetEncoderVideoExtOutput(" + Str(channel) + "," + Str(mode) + "," + Str(enable) + "," +
         Str(display) + "," + Str(region) + "," + Str(reserved) + ")");
  // DisplayAnswers must come first: an unknown output and an unknown channel both map to -1 and
  // would otherwise compare as the same board.
  return Answer(DisplayAnswers(display) && BoardOfDisplay(display) == BoardOfChannel(channel));
}
