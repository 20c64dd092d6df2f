#include "marvane/CommandCache.h"

#include <sys/ioctl.h>

#include <cstring>

#include "ketra_ioctl.h"
#include "ketra_msg.h"
#include "marvane/BoardManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/SleepMs.h"

namespace {

// The replayable requests, in replay order: preview DMA first, so that every later setting
// finds its buffers, and the preview switches last, so that previews resume only when every
// other setting is back. Rows 20 to 24 are unused.
constexpr uint32_t kReplayRows[CCommandCache::kRows] = {
    IOCTL_SET_DMA_PADDR, IOCTL_SET_CH_INPUTPOS,   IOCTL_SET_AUDIO_PREVIEW,  IOCTL_SET_CH_VTYPE,
    IOCTL_SET_CH_VPARA,  IOCTL_SET_CH_STREAMTYPE, IOCTL_SET_CH_ENCODER,     IOCTL_SET_CH_CAPTURE,
    IOCTL_SET_CH_BLIND,  IOCTL_SET_CH_OSDDATA,    IOCTL_SET_CH_OSD,         IOCTL_SET_CH_LOGODATA,
    IOCTL_SET_CH_LOGO,   IOCTL_SET_CH_MASKDATA,   IOCTL_SET_CH_MASK,        IOCTL_SET_CH_MDSENSE,
    IOCTL_SET_CH_MOTION, IOCTL_DSP_CMD_3F,        IOCTL_SET_CH_IMAGESTREAM, IOCTL_SET_CH_PREVIEW,
};

constexpr uint32_t kLogoFlagsTopByte = 7;  // top byte of the logo block's second word
constexpr unsigned kStatePollMs = 10;

}  // namespace

int StartPollLimit(uint32_t chipType) {
  switch (chipType) {
    case 2:
    case 3:
    case 5:
      return 500;
    case 6:
    case 7:
      return 2000;
    default:
      return 200;
  }
}

bool SleepPause(unsigned milliseconds) {
  SleepMs(milliseconds);
  return true;
}

int WaitDspRunning(int fd, uint32_t chipType, const CCommandCache::Pause& pause) {
  const int limit = StartPollLimit(chipType);
  for (int polls = 0; polls <= limit; ++polls) {
    uint32_t state = 0;
    uint32_t returned = 0;
    if (SendDriverRequest(fd, IOCTL_GET_DSP_STATE, nullptr, 0, &state, sizeof state, &returned) != -1 &&
        returned >= sizeof state && state == DSP_ST_RUNNING) {
      return 0;
    }
    if (polls < limit && !pause(kStatePollMs)) return -1;
  }
  return -1;
}

int CCommandCache::Init(uint32_t deviceIndex, int fd, uint32_t chipType) {
  m_dwDeviceIndex = deviceIndex;
  m_fd = fd;
  m_dwChipType = chipType;
  return 0;
}

int CCommandCache::FindRow(uint32_t code) {
  if (code == 0) return -1;
  for (int row = 0; row < kRows; ++row) {
    if (kReplayRows[row] == code) return row;
  }
  return -1;
}

CCommandCache::Entry* CCommandCache::EntryFor(uint32_t code, uint32_t channelWord, const void* block,
                                              uint32_t length) {
  const int row = FindRow(code);
  if (row < 0 || channelWord >= static_cast<uint32_t>(kSlots)) return nullptr;
  if (code != IOCTL_SET_CH_OSDDATA) return &m_entries[row][channelWord];
  uint32_t line = 0;
  if (block == nullptr || length < 8) return nullptr;
  memcpy(&line, static_cast<const uint8_t*>(block) + 4, sizeof line);
  if (channelWord >= static_cast<uint32_t>(kOsdChannels) ||
      line >= static_cast<uint32_t>(kOsdLinesPerChannel)) {
    return nullptr;
  }
  return &m_osdLines[channelWord][line];
}

int CCommandCache::Store(uint32_t code, uint32_t channelWord, const void* block, uint32_t length) {
  std::lock_guard<std::mutex> lock(m_lock);
  return StoreLocked(code, channelWord, block, length);
}

int CCommandCache::SendAndStore(int fd, uint32_t code, S_IRP* irp) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (ioctl(fd, KETRA_SDK_CODE(code), irp) != 0) return -1;
  // The request succeeded; a block without a channel word is not kept.
  if (irp->inBuffer == nullptr || irp->inSize < 4) return 0;
  uint32_t channelWord;
  memcpy(&channelWord, irp->inBuffer, sizeof channelWord);
  StoreLocked(code, channelWord, irp->inBuffer, irp->inSize);
  return 0;
}

int CCommandCache::StoreLocked(uint32_t code, uint32_t channelWord, const void* block, uint32_t length) {
  // The audio-preview word 0 selects an output, not a channel: one entry for the device.
  if (code == IOCTL_SET_AUDIO_PREVIEW) channelWord = 0;
  if (block == nullptr || length == 0) return -1;

  Entry* found = EntryFor(code, channelWord, block, length);
  if (found == nullptr) return -1;
  Entry& entry = *found;
  if (entry.block.size() < length) entry.block.resize(length);
  memcpy(entry.block.data(), block, length);
  if (code == IOCTL_SET_CH_LOGODATA) {
    // A header-only update rewrites the head of a stored full logo; the bitmap behind it stays,
    // and the replay always sends the full block.
    if (entry.length < length) entry.length = length;
    if (length > kLogoFlagsTopByte) entry.block[kLogoFlagsTopByte] = 0;
  } else {
    entry.length = length;
  }
  entry.code = code;
  entry.valid = true;
  return 0;
}

void CCommandCache::DropOsdLine(uint32_t channel, uint32_t line) {
  if (channel >= static_cast<uint32_t>(kOsdChannels) || line >= static_cast<uint32_t>(kOsdLinesPerChannel))
    return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_osdLines[channel][line].valid = false;
}

std::vector<uint8_t> CCommandCache::StoredBlock(uint32_t code, uint32_t channelWord) const {
  const int row = FindRow(code);
  if (row < 0 || channelWord >= static_cast<uint32_t>(kSlots)) return {};
  std::lock_guard<std::mutex> lock(m_lock);
  const Entry& entry = m_entries[row][channelWord];
  if (!entry.valid) return {};
  return std::vector<uint8_t>(entry.block.begin(), entry.block.begin() + entry.length);
}

std::vector<uint8_t> CCommandCache::StoredOsdLine(uint32_t channel, uint32_t line) const {
  if (channel >= static_cast<uint32_t>(kOsdChannels) || line >= static_cast<uint32_t>(kOsdLinesPerChannel))
    return {};
  std::lock_guard<std::mutex> lock(m_lock);
  const Entry& entry = m_osdLines[channel][line];
  if (!entry.valid) return {};
  return std::vector<uint8_t>(entry.block.begin(), entry.block.begin() + entry.length);
}

bool CCommandCache::ReplayEntry(const Entry& entry, const Pause& pause) {
  for (int send = 0; send < kReplaySends; ++send) {
    uint32_t code = 0;
    int result = -1;
    {
      // The entry as it is now: a setting made between two sendings is sent from then on, never
      // followed by the block it replaced. The pause is unlocked, for the setters.
      std::lock_guard<std::mutex> lock(m_lock);
      if (!entry.valid || entry.length == 0) return true;
      code = entry.code;
      result = SendDriverRequest(m_fd, code, entry.block.data(), entry.length, nullptr, 0, nullptr);
    }
    if (!pause(kReplayPauseMs)) return false;
    if (code == IOCTL_SET_CH_LOGODATA && !pause(kLogoDataPauseMs)) return false;
    if (result == -1) break;
  }
  return true;
}

int CCommandCache::Replay(const Pause& pause) {
  if (m_fd == -1) return -1;
  for (int row = 0; row < kRows; ++row) {
    if (kReplayRows[row] == IOCTL_SET_CH_OSDDATA) {
      for (const auto& channel : m_osdLines) {
        for (const Entry& line : channel) {
          if (!ReplayEntry(line, pause)) return -1;
        }
      }
      continue;
    }
    for (const Entry& entry : m_entries[row]) {
      if (!ReplayEntry(entry, pause)) return -1;
    }
  }
  return 0;
}

int CCommandCache::RestartDsp(const Pause& pause) {
  const int index = static_cast<int>(m_dwDeviceIndex);
  g_cBoardManager.ResetDSP(index);
  g_cBoardManager.LoadDspCode(index);
  g_cBoardManager.InterruptDSP(index);
  if (WaitDspRunning(m_fd, m_dwChipType, pause) != 0) return -1;
  if (SendDriverRequest(m_fd, IOCTL_SET_DMA_VADDR, nullptr, 0, nullptr, 0, nullptr) == -1 ||
      SendDriverRequest(m_fd, IOCTL_SET_DMA_OADDR, nullptr, 0, nullptr, 0, nullptr) == -1) {
    return -1;
  }
  g_cBoardManager.SendNoSignalPicture(index);
  g_cBoardManager.SetDspClock(index);
  g_cBoardManager.SendDspInitCommand(index);
  // A replay cut short by the device's stop is not a restart done.
  return Replay(pause);
}
