// Card_SetAudioPreview: the DSPs' audio outputs are chained, each DSP with a source selector
// (0 passes the audio arriving from the chain, 1 to 4 one of its own inputs). A board chains all
// its DSPs when bit 17 of its first DSP's hardware-version word is set, else only its first DSP
// has a selector.
#include "marvane/ApiCall.h"
#include "marvane/ChannelControl.h"

namespace {

constexpr uint32_t kAudioChained = 0x00020000;

// The selector of DSP position `position` of `board`: its channel 0's channel control, or null.
CChannelControl* Selector(const CBoard& board, int position) {
  const CDsp* dsp = board.GetDsp(position);
  CEncodeChannel* channel = dsp != nullptr ? dsp->GetEncodeChannel(0) : nullptr;
  return channel != nullptr ? channel->GetChannelControl() : nullptr;
}

bool Chained(const CBoard& board, bool* chained) {
  const DspRecord* record = g_cBoardManager.GetDspRecord(board.GetFirstDspIndex());
  if (record == nullptr) return false;
  *chained = (record->hardwareVersion & kAudioChained) != 0;
  return true;
}

// Source 0 on every selector of the board; false when an object is missing.
bool Silence(const CBoard& board, uint32_t on) {
  bool chained = false;
  if (!Chained(board, &chained)) return false;
  const int selectors = chained ? board.GetDspCount() : 1;
  for (int j = 0; j < selectors; ++j) {
    CChannelControl* selector = Selector(board, j);
    if (selector == nullptr) return false;
    selector->SetAudioPreview(0, on);
  }
  return true;
}

}  // namespace

int Card_SetAudioPreview(HANDLE channel, int on) {
  ReportEntry(API_SetAudioPreview);
  const uint32_t enable = static_cast<uint32_t>(on);
  for (int b = 0; b < g_cBoardManager.GetBoardCount(); ++b) {
    const CBoard* board = g_cBoardManager.GetBoard(b);
    if (board == nullptr || !Silence(*board, 0)) return -1;
  }
  if (on == 0) return 0;

  const CEncodeChannel* target = g_cBoardManager.GetEncodeChannel(static_cast<int>(channel));
  if (target == nullptr) return -1;
  const int boardIndex = target->GetBoardIndex();
  for (int b = 0; b < boardIndex; ++b) {
    const CBoard* board = g_cBoardManager.GetBoard(b);
    if (board == nullptr || !Silence(*board, enable)) return -1;
  }
  const CBoard* board = g_cBoardManager.GetBoard(boardIndex);
  bool chained = false;
  if (board == nullptr || !Chained(*board, &chained)) return -1;
  const int p = target->GetDspPosition();
  const uint32_t s = static_cast<uint32_t>(4 * p + target->GetDspChannel() + 1);
  const int dsps = chained ? board->GetDspCount() : 1;
  for (int j = 0; j < dsps; ++j) {
    CChannelControl* selector = Selector(*board, j);
    if (selector == nullptr) return -1;
    if (!chained || s <= 4) return selector->SetAudioPreview(s, enable);
    if (p > j) {
      selector->SetAudioPreview(0, enable);
      continue;
    }
    return selector->SetAudioPreview(s - 4 * static_cast<uint32_t>(j), enable);
  }
  return 0;
}
