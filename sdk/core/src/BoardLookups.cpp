// The board manager's lookups by global number, the version record and the custom command.
#include <cstring>

#include "marvane/BoardManager.h"
#include "marvane/SdkState.h"
#include "marvane/StreamRing.h"

CBoard* CBoardManager::GetBoard(int index) const {
  return index >= 0 && index < m_nBoardCount ? m_pBoards[index] : nullptr;
}

// The pointer leads into the manager's own table, so the caller sees later changes to the record,
// and FreeRecord resets it in place.
DspRecord* CBoardManager::GetDspRecord(int index) { return RecordInUse(index) ? &m_records[index] : nullptr; }

int CBoardManager::CopyDspRecord(int index, DspRecord* out) const {
  // Only the range is checked: a place with no DSP is copied too, and shows as a record with fd
  // -1.
  if (index < 0 || index >= kMaxDsps || out == nullptr) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  *out = m_records[index];
  return 0;
}

int CBoardManager::GetEncodeChannelCount() const {
  int total = 0;
  for (int i = 0; i < m_iTotalDSPs; ++i) {
    // CreateBoard can free a record in the middle of the table without lowering m_iTotalDSPs, so
    // each place is tested. The sum can then be lower than the total GroupBoards took earlier.
    if (RecordInUse(i)) total += static_cast<int>(m_records[i].channelCount);
  }
  return total;
}

int GetTotalChannels() { return g_encodeChannelCount; }
int GetTotalDisplayChannels() { return g_displayChannelCount; }

// Takes the global channel number and searches board by board, DSP by DSP, comparing the number
// each channel carries. No position is computed from it, so gaps left by DSPs that failed to start
// do no harm.
CEncodeChannel* CBoardManager::GetEncodeChannel(int number) const {
  if (number < 0 || number >= g_encodeChannelCount) return nullptr;
  for (int b = 0; b < m_nBoardCount; ++b) {
    for (int d = 0; d < m_pBoards[b]->GetDspCount(); ++d) {
      const CDsp* dsp = m_pBoards[b]->GetDsp(d);
      // A board's range can hold an empty place where a device failed to start.
      if (dsp == nullptr) continue;
      for (int k = 0; k < dsp->GetEncodeChannelCount(); ++k) {
        CEncodeChannel* channel = dsp->GetEncodeChannel(k);
        if (channel != nullptr && channel->GetChannelNumber() == number) return channel;
      }
    }
  }
  return nullptr;
}

CChannelControl* CBoardManager::GetChannelControl(int number) const {
  CEncodeChannel* channel = GetEncodeChannel(number);
  return channel != nullptr ? channel->GetChannelControl() : nullptr;
}

CPictureControl* CBoardManager::GetPictureControl(int number) const {
  CEncodeChannel* channel = GetEncodeChannel(number);
  return channel != nullptr ? channel->GetPictureControl() : nullptr;
}

// Same search as GetEncodeChannel, but without a check against the display count: a number out of
// range simply matches nothing and gives null.
CDisplayChannel* CBoardManager::GetDisplayChannel(int number) const {
  for (int b = 0; b < m_nBoardCount; ++b) {
    for (int d = 0; d < m_pBoards[b]->GetDspCount(); ++d) {
      const CDsp* dsp = m_pBoards[b]->GetDsp(d);
      if (dsp == nullptr) continue;
      for (int k = 0; k < dsp->GetDisplayChannelCount(); ++k) {
        CDisplayChannel* display = dsp->GetDisplayChannel(k);
        if (display != nullptr && display->GetDisplayNumber() == number) return display;
      }
    }
  }
  return nullptr;
}

// The index is the DSP's place in the record table, not its position on a board.
CDsp* CBoardManager::GetDsp(int index) const {
  for (int b = 0; b < m_nBoardCount; ++b) {
    for (int d = 0; d < m_pBoards[b]->GetDspCount(); ++d) {
      CDsp* dsp = m_pBoards[b]->GetDsp(d);
      if (dsp != nullptr && dsp->GetDspIndex() == index) return dsp;
    }
  }
  return nullptr;
}

int CBoardManager::GetSDKVersion(VERSION_INFO* info) const {
  if (info == nullptr) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  info->SDKVersion = kSdkVersion;
  info->SDKBuildNum = kSdkVersionWord;
  info->DriverVersion = DriverInfoWord(0);
  info->DriverBuildNum = DriverInfoWord(1);
  info->DspVersion = m_records[0].DspVersion();
  info->DspBuildNum = m_records[0].hardwareVersion;
  // 0xFFFFFFFF means that no library version is set. Any other value replaces both DSP fields just
  // taken from record 0.
  if (m_dwLibraryVersion != 0xFFFFFFFF) {
    info->DspVersion = m_dwLibraryVersion;
    info->DspBuildNum = m_dwLibraryVersion;
  }
  return 0;
}

int CBoardManager::DoCustomCmd(uint32_t command, void*, uint32_t, void*, uint32_t) {
  // One command is known; its buffers and sizes are ignored, and it only raises a flag that this
  // function never lowers.
  if (command != CUSTOM_CMD_FRAME_CHANNEL) return -1;
  g_bFrameChannelRewrite = true;
  return 0;
}

int CBoardManager::GetChannelDebugInfo(uint32_t objectId, void** address, uint32_t* size) const {
  // The leading :: is needed: without it the name would find this member function instead of the
  // free one.
  return ::GetChannelDebugInfo(m_pBoards, m_nBoardCount, objectId, address, size);
}
