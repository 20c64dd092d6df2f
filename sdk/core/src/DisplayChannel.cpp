/*
 * Drives one video output by building command blocks and sending them to the display DSP, and on
 * some chips to the board's other DSPs too. SetStandard fixes the picture size against which
 * SetRegions and SetRegionPosition check their input, and SetRegions sets the region count that
 * BindChannel requires, so the calls belong in that order. A binding records which DSP channel a
 * region shows, and its release command goes to that channel's own DSP. One semaphore guards the
 * region list and the bindings.
 */
#include "marvane/DisplayChannel.h"

#include <cstring>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/PictureSizes.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"

namespace {

constexpr uint32_t kCommandBlockSize = 272;
constexpr uint32_t kCommandHeadBytes = 16;  // command word, two zero words, word 3
constexpr uint32_t kStandardBytes = 20;
constexpr uint32_t kRegionPositionBytes = 20;
constexpr uint32_t kRegionEnableBytes = 20;
constexpr uint32_t kReleaseBytes = 28;
constexpr uint8_t kFanOutMode = 4;  // mode byte of the standard sent to a board's other DSPs

// A cleared command block with its command word and word 3.
struct CommandBlock {
  uint8_t bytes[kCommandBlockSize] = {};
  CommandBlock(uint32_t command, uint32_t word3) {
    Put(0, command);
    Put(12, word3);
  }
  // Values are copied in host byte order; memcpy avoids any alignment demand on the offset.
  void Put(uint32_t offset, uint32_t value) { memcpy(bytes + offset, &value, sizeof value); }
  void Put16(uint32_t offset, uint16_t value) { memcpy(bytes + offset, &value, sizeof value); }
};

CommandBlock StandardBlock(uint32_t standard, uint32_t color, uint8_t mode) {
  CommandBlock block(DISPLAY_CMD_STANDARD, standard);
  // Only the low 16 bits of the color travel, low byte first: 0x1234 becomes 0x34, 0x12.
  block.bytes[16] = static_cast<uint8_t>(color);
  block.bytes[17] = static_cast<uint8_t>(color >> 8);
  block.bytes[18] = mode;
  return block;
}

CommandBlock RegionListBlock(const DisplayRegion* regions, uint32_t count) {
  CommandBlock block(DISPLAY_CMD_REGIONS, count);
  memcpy(block.bytes + kCommandHeadBytes, regions, count * sizeof(DisplayRegion));
  return block;
}

CommandBlock RegionEnableBlock(uint32_t region, uint32_t enable) {
  CommandBlock block(DISPLAY_CMD_REGION_ENABLE, region);
  block.Put(16, enable);
  return block;
}

}  // namespace

// With 272 bytes in all and a 16-byte head, 256 bytes remain for the list, so the copy in
// RegionListBlock fits for any count up to kMaxDisplayRegions.
static_assert(kCommandHeadBytes + kMaxDisplayRegions * sizeof(DisplayRegion) == kCommandBlockSize,
              "the command block holds the whole region list");

CDisplayChannel::CDisplayChannel(const DisplayChannelParams& params)
    : m_params(params), m_nDisplayNumber(g_displayChannelCount++) {
  sem_init(&m_lock, 0, 1);
  // All bits set makes each fd -1, which marks a region with no channel bound.
  memset(m_bindings, 0xFF, sizeof m_bindings);
}

CDisplayChannel::~CDisplayChannel() { sem_destroy(&m_lock); }

int CDisplayChannel::SendCommand(int fd, const uint8_t* block, uint32_t bytes) {
  if (fd < 0) return -1;
  return SendDriverRequest(fd, IOCTL_SET_DISPLAY, block, bytes, nullptr, 0, nullptr) == -1 ? -1 : 0;
}

int CDisplayChannel::SendRelease(const DisplayBinding& binding) {
  CommandBlock block(DISPLAY_CMD_RELEASE, binding.mode);
  // Release puts the DSP channel at offset 8, a word the other commands leave zero, and the mode
  // in word 3.
  block.Put(8, binding.dspChannel);
  return SendCommand(binding.fd, block.bytes, kReleaseBytes);
}

int CDisplayChannel::OtherBoardNodes(int* fds, int capacity) const {
  const CBoard* board = g_cBoardManager.GetBoard(m_params.boardIndex);
  if (board == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < board->GetDspCount() && n < capacity; ++i) {
    const CDsp* dsp = board->GetDsp(i);
    // The output's own DSP is told apart by its position on the board. A DSP without an open node
    // is passed over.
    if (dsp == nullptr || dsp->GetPosition() == m_params.dspPosition || dsp->GetFd() < 0) continue;
    fds[n++] = dsp->GetFd();
  }
  return n;
}

void CDisplayChannel::FullPicture(uint32_t* width, uint32_t* height) const {
  const PictureSize full = PictureSizeOf(m_dwStandard, 7);
  *width = full.width;
  *height = full.height;
}

int CDisplayChannel::SetStandard(uint32_t mode, uint32_t standard, uint32_t color) {
  if (standard > STANDARD_VGA800x600) return -1;
  // The own DSP gets the caller's mode unless the standard also went to other DSPs; then it gets 0
  // and they get kFanOutMode. A chip 6 board with a single DSP therefore keeps the caller's mode.
  uint8_t ownMode = static_cast<uint8_t>(mode);
  if (m_params.chipType == 6) {
    if (standard == STANDARD_AUTO) standard = STANDARD_1080I;
    int fds[kMaxDspsPerBoard];
    const int n = OtherBoardNodes(fds, kMaxDspsPerBoard);
    const CommandBlock block = StandardBlock(standard, color, kFanOutMode);
    for (int i = 0; i < n; ++i) {
      if (SendCommand(fds[i], block.bytes, kStandardBytes) != 0) return -1;
      ownMode = 0;
    }
  } else if (m_params.chipType == 7) {
    if (standard == STANDARD_AUTO) standard = STANDARD_VGA1280x1024;
  } else if (standard != STANDARD_NTSC) {
    standard = STANDARD_PAL;
  }
  {
    // The new standard frees every region: a channel shown there is released on its DSP.
    CSemGuard guard(&m_lock);
    for (DisplayBinding& binding : m_bindings) {
      if (binding.fd == -1) continue;
      const DisplayBinding released = binding;
      // The slot is emptied before the release is sent, so the region is free even if the DSP
      // refuses; the result is ignored here, unlike in BindChannel.
      binding.fd = -1;
      SendRelease(released);
    }
  }
  const CommandBlock block = StandardBlock(standard, color, ownMode);
  if (SendCommand(m_params.fd, block.bytes, kStandardBytes) != 0) return -1;
  // Stored only once the output has accepted it, since FullPicture derives the limits for regions
  // from it.
  m_dwStandard = standard;
  return 0;
}

int CDisplayChannel::SetRegions(uint32_t count, const REGION_PARAM* regions) {
  CShowMotor* showMotor = g_pDeviceManager != nullptr ? g_pDeviceManager->GetShowMotor() : nullptr;
  if (count > kMaxDisplayRegions || regions == nullptr || showMotor == nullptr) return -1;
  // The lock is held across the driver requests. GetRegionCount takes the same semaphore and would
  // block forever if called from here.
  CSemGuard guard(&m_lock);
  uint32_t width = 0, height = 0;
  FullPicture(&width, &height);
  DisplayRegion accepted[kMaxDisplayRegions] = {};
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const REGION_PARAM& r = regions[i];
    // A region that fails is skipped and later ones move up: if entry 1 of three is refused, entry
    // 2 becomes region 1. Callers have to count accepted regions, not their own entries.
    if (r.left >= width || r.top >= height || r.width > width || r.height > height) continue;
    uint8_t y = 0, u = 0, v = 0;
    CShowMotor::ConvertColor(r.r + (r.g << 8) + (r.b << 16), &y, &u, &v);
    // Positions and sizes are rounded down to multiples of 8, so 100 becomes 96 and 355 becomes
    // 352.
    accepted[n++] = DisplayRegion{static_cast<uint16_t>(r.left & ~7u),
                                  static_cast<uint16_t>(r.top & ~7u),
                                  static_cast<uint16_t>(r.width & ~7u),
                                  static_cast<uint16_t>(r.height & ~7u),
                                  uint32_t{y} + (uint32_t{u} << 8) + (uint32_t{v} << 16),
                                  r.param};
  }
  const CommandBlock list = RegionListBlock(accepted, n);
  const uint32_t listBytes = kCommandHeadBytes + n * static_cast<uint32_t>(sizeof(DisplayRegion));
  if (m_params.chipType == 6) {
    int fds[kMaxDspsPerBoard];
    const int others = OtherBoardNodes(fds, kMaxDspsPerBoard);
    for (int i = 0; i < others; ++i) {
      if (SendCommand(fds[i], list.bytes, listBytes) != 0) return -1;
    }
  }
  if (n == 0) return -1;
  // On the own DSP the regions are switched off, described anew and then switched on, so none is
  // active while its description changes. The other DSPs get the list alone.
  for (uint32_t i = 0; i < n; ++i) {
    if (SendCommand(m_params.fd, RegionEnableBlock(i, 0).bytes, kRegionEnableBytes) != 0) return -1;
  }
  if (SendCommand(m_params.fd, list.bytes, listBytes) != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (SendCommand(m_params.fd, RegionEnableBlock(i, 1).bytes, kRegionEnableBytes) != 0) return -1;
  }
  // The whole array is copied, so entries past n become zero. A failed command returns earlier and
  // leaves the stored list as it was.
  memcpy(m_regions, accepted, sizeof m_regions);
  m_dwRegionCount = n;
  return 0;
}

int CDisplayChannel::SetRegionPosition(uint32_t region, uint32_t x, uint32_t y) {
  uint32_t width = 0, height = 0;
  FullPicture(&width, &height);
  // The count is read before the lock is taken below, because GetRegionCount locks the semaphore
  // itself.
  if (region >= GetRegionCount() || x >= width || y >= height) return -1;
  CommandBlock block(DISPLAY_CMD_REGION_POSITION, region);
  // Unlike in SetRegions, the position is not rounded to a multiple of 8.
  block.Put16(16, static_cast<uint16_t>(x));
  block.Put16(18, static_cast<uint16_t>(y));
  if (SendCommand(m_params.fd, block.bytes, kRegionPositionBytes) != 0) return -1;
  CSemGuard guard(&m_lock);
  m_regions[region].x = static_cast<uint16_t>(x);
  m_regions[region].y = static_cast<uint16_t>(y);
  return 0;
}

// Records the channel for a region and sends no command of its own except the release of the
// previous channel. If that release fails, the region stays unbound and the call returns -1.
int CDisplayChannel::BindChannel(uint32_t region, int fd, uint32_t dspChannel, uint32_t mode) {
  CSemGuard guard(&m_lock);
  if (region >= m_dwRegionCount) return -1;
  DisplayBinding& target = m_bindings[region];
  if (target.fd != -1) {
    const DisplayBinding released = target;
    target.fd = -1;
    if (SendRelease(released) != 0) return -1;
  }
  // A channel shows in one region of an output at a time.
  for (DisplayBinding& other : m_bindings) {
    // Only the record is dropped. The release command names channel and mode but no region, so it
    // could not single out the old place.
    if (other.fd == fd && other.dspChannel == dspChannel && other.mode == mode) other.fd = -1;
  }
  target = DisplayBinding{fd, dspChannel, mode, 0};
  return 0;
}

uint32_t CDisplayChannel::GetRegionCount() const {
  CSemGuard guard(&m_lock);
  return m_dwRegionCount;
}

DisplayRegion CDisplayChannel::GetRegion(uint32_t region) const {
  CSemGuard guard(&m_lock);
  return region < kMaxDisplayRegions ? m_regions[region] : DisplayRegion{};
}

DisplayBinding CDisplayChannel::GetBinding(uint32_t region) const {
  CSemGuard guard(&m_lock);
  return region < kMaxDisplayRegions ? m_bindings[region] : DisplayBinding{-1, 0, 0, 0};
}
