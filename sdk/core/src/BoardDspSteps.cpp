// The per-DSP steps of bring-up and of a DSP restart: reset, start, clock, DSP parameters, the
// no-signal picture, and the default video standard of every channel.
#include <cstring>
#include <ctime>
#include <memory>

#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/DspImage.h"
#include "marvane/PlaneOps.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"
#include "marvane/SleepMs.h"

namespace {

// Matches kNoSignalArea: at most 16384 pixels fit there at two bytes each, and the same pixels
// take 24576 bytes at one and a half.
constexpr uint32_t kNoSignalPictureMax = 24576;  // YUV 4:2:0 bytes
constexpr uint32_t kNoSignalArea = 32768;
constexpr int32_t kNoSignalFrameWidth = 704;
constexpr int32_t kNoSignalFrameHeight = 480;

#pragma pack(push, 1)
// Sent to the driver as raw bytes, so the packing and the field order are part of the interface:
// eight 32-bit words, then the picture, 32 + 32768 = 32800 bytes. The assertions below stop the
// build if an edit shifts anything.
struct NoSignalBlock {
  uint32_t zero0;
  uint32_t zero1;
  int32_t xOffset;
  int32_t yOffset;
  uint32_t width;
  uint32_t height;
  uint32_t zero6;
  uint32_t zero7;
  uint8_t picture[kNoSignalArea];
};
#pragma pack(pop)
static_assert(offsetof(NoSignalBlock, xOffset) == 8, "NoSignalBlock.xOffset");
static_assert(offsetof(NoSignalBlock, yOffset) == 12, "NoSignalBlock.yOffset");
static_assert(offsetof(NoSignalBlock, width) == 16, "NoSignalBlock.width");
static_assert(offsetof(NoSignalBlock, height) == 20, "NoSignalBlock.height");
static_assert(offsetof(NoSignalBlock, picture) == 32, "NoSignalBlock.picture");
static_assert(sizeof(NoSignalBlock) == 32800, "NoSignalBlock size");

// Every standard other than NTSC gets 25, including a detected value that is not a known standard.
uint8_t FrameRateOf(uint32_t standard) { return standard == STANDARD_NTSC ? 30 : 25; }

}  // namespace

// Returns 1 on success and 0 for a failed request or an unused record, as InterruptDSP does; the
// other steps here use 0 for success and -1 for failure.
int CBoardManager::ResetDSP(int index) {
  if (!RecordInUse(index)) return 0;
  return SendDriverRequest(m_records[index].fd, IOCTL_RESET_DSP, nullptr, 0, nullptr, 0, nullptr) == -1 ? 0
                                                                                                        : 1;
}

int CBoardManager::InterruptDSP(int index) {
  if (!RecordInUse(index)) return 0;
  return SendDriverRequest(m_records[index].fd, IOCTL_INT_TO_DSP, nullptr, 0, nullptr, 0, nullptr) == -1 ? 0
                                                                                                         : 1;
}

int CBoardManager::LoadDspCode(int index) {
  if (!RecordInUse(index)) return -1;
  // The library version is a single member shared by all DSPs, so each download is given the same
  // variable.
  return DownLoadDspCode(m_records[index], &m_dwLibraryVersion) == 0 ? 0 : -1;
}

int CBoardManager::SetDspClock(int index) {
  if (!RecordInUse(index)) return -1;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 is held as 124 and 2 and is sent as
  // 2024 and 3.
  const uint32_t date[6] = {
      static_cast<uint32_t>(local.tm_year + 1900), static_cast<uint32_t>(local.tm_mon + 1),
      static_cast<uint32_t>(local.tm_mday),        static_cast<uint32_t>(local.tm_hour),
      static_cast<uint32_t>(local.tm_min),         static_cast<uint32_t>(local.tm_sec)};
  return SendDriverRequest(m_records[index].fd, IOCTL_SET_DATETIME, date, sizeof date, nullptr, 0, nullptr) ==
                 -1
             ? -1
             : 0;
}

int CBoardManager::SendDspInitCommand(int index) {
  if (!RecordInUse(index)) return -1;
  const uint32_t parameters[2] = {16, 8};
  return SendDriverRequest(m_records[index].fd, IOCTL_SET_DSP_PARAM, parameters, sizeof parameters, nullptr,
                           0, nullptr) == -1
             ? -1
             : 0;
}

// Only an unused record gives -1. The picture is optional: without a display engine, a readable
// file or a fitting size nothing is sent and the result is still 0, and the outcome of the request
// itself is not reported either.
int CBoardManager::SendNoSignalPicture(int index) {
  if (!RecordInUse(index)) return -1;
  CShowMotor* showMotor = m_pDeviceManager != nullptr ? m_pDeviceManager->GetShowMotor() : nullptr;
  if (showMotor == nullptr) return 0;
  std::unique_ptr<uint8_t[]> yuv(new uint8_t[kNoSignalPictureMax]());
  int width = 0;
  int height = 0;
  if (showMotor->LoadYUVFromBmpFile("NoSignal.bmp", yuv.get(), kNoSignalPictureMax, &width, &height) != 0)
    return 0;
  // The DSP's layout takes twice the luma size; a picture that does not fit is not sent.
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * height * 2 > kNoSignalArea) return 0;
  // The empty parentheses zero the whole block, so the reserved words and the part of the area
  // behind a smaller picture go out as 0.
  std::unique_ptr<NoSignalBlock> block(new NoSignalBlock());
  // Centres the picture in the 704 x 480 frame: 128 x 64 gets offsets 288 and 208. The offsets are
  // signed because a wide, flat picture can pass the size test, and 1024 x 16 gives -160.
  block->xOffset = (kNoSignalFrameWidth - width) / 2;
  block->yOffset = (kNoSignalFrameHeight - height) / 2;
  block->width = static_cast<uint32_t>(width);
  block->height = static_cast<uint32_t>(height);
  CopyYuvPlanes(block->picture, yuv.get(), block->width, block->height);
  SendDriverRequest(m_records[index].fd, IOCTL_SET_NOSIGNAL_PIC, block.get(), sizeof *block, nullptr, 0,
                    nullptr);
  return 0;
}

// A fixed standard is sent to each channel and entered in its configuration at once. With
// STANDARD_AUTO the configuration waits until the device has told what it detected. Only a missing
// display engine gives -1; a channel whose request fails does not change the result.
int CBoardManager::ApplyDefaultVideoStandard() {
  CShowMotor* showMotor = m_pDeviceManager != nullptr ? m_pDeviceManager->GetShowMotor() : nullptr;
  if (showMotor == nullptr) {
    SetLastError(CARD_ERR_FAILED);
    return -1;
  }
  // Read once, so that all channels get the same standard even if the global changes during the
  // loops.
  const uint32_t standard = g_defaultVideoStandard;
  auto forEachChannel = [this](auto&& action) {
    for (int r = 0; r < kMaxDsps; ++r) {
      if (!RecordInUse(r)) continue;
      for (uint32_t c = 0; c < m_records[r].channelCount; ++c) action(r, c);
    }
  };
  // Reads the slot's configuration, changes two fields and writes it back, so the other settings
  // survive. The lock object lives until the lambda returns and so covers both the read and the
  // write.
  auto setSlot = [showMotor](int r, uint32_t c, uint32_t actual, uint8_t rate) {
    const int slot = showMotor->GetShowChannel(r, static_cast<int>(c));
    const auto lock = showMotor->LockChannelConfig(slot);
    ChannelConfig config{};
    showMotor->GetChannelConfig(slot, &config);
    config.actualStandard = static_cast<uint8_t>(actual);
    config.frameRate = rate;
    showMotor->SetChannelConfig(slot, &config);
  };
  // The output word is written only when both reply words have arrived; on false it still holds
  // the value of an earlier channel and must not be used.
  auto askStandard = [this](int r, uint32_t c, uint32_t* word) {
    uint32_t reply[2] = {};
    uint32_t returned = 0;
    const int result =
        SendDriverRequest(m_records[r].fd, IOCTL_GET_CH_VTYPE, &c, sizeof c, reply, sizeof reply, &returned);
    if (result == -1 || returned < sizeof reply) return false;
    *word = reply[1];
    return true;
  };

  forEachChannel([&](int r, uint32_t c) {
    const uint32_t block[2] = {c, standard & 0xFF};
    CachedRequest(m_records[r].fd, IOCTL_SET_CH_VTYPE, block, sizeof block);
    if (standard != STANDARD_AUTO) setSlot(r, c, standard, FrameRateOf(standard));
  });
  if (standard == STANDARD_AUTO) {
    // The first answers only start the detection; the ones after 200 ms are used.
    uint32_t word = 0;
    forEachChannel([&](int r, uint32_t c) { askStandard(r, c, &word); });
    SleepMs(200);
    forEachChannel([&](int r, uint32_t c) {
      // A channel that gives no answer keeps the configuration it had.
      if (!askStandard(r, c, &word)) return;
      const uint32_t detected = word & 0xFF;
      // The low byte is the standard and the next one the frame rate: 0x1901 means standard 1 at
      // 25 pictures a second. A rate of 0 is replaced by the usual one for the detected standard.
      const uint32_t rate = word >> 8 & 0xFF;
      setSlot(r, c, detected, rate != 0 ? static_cast<uint8_t>(rate) : FrameRateOf(detected));
    });
  }
  return 0;
}

// Leaves the work to the device's watchdog check. An index out of range or a missing device gives
// 0, any negative result becomes -1, and a positive one is passed on unchanged.
int CBoardManager::RestartDSP(int index) {
  if (index < 0 || index >= m_iTotalDSPs || m_pDeviceManager == nullptr) return 0;
  CDspDevice* device = m_pDeviceManager->GetDevice(index);
  if (device == nullptr) return 0;
  const int result = device->CheckWatchDog();
  return result < 0 ? -1 : result;
}
