// Live preview of a DSP channel: the preview picture format within the bandwidth the running
// previews leave, the preview DMA area in the display engine and the driver, the window and
// buffer previews, and their stop.
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/PictureSizes.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"

namespace {

#pragma pack(push, 1)
// The first nine words of the driver's PVDMA_INFO.
struct PreviewDmaBlock {
  uint32_t channel;
  uint32_t displayFormat;
  uint32_t frameRate;
  uint32_t pictureFormat;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t areaOffset;
  uint32_t areaSize;
};
struct PreviewDmaReply {
  uint32_t offset;  // of the frame area within the mapped region
  uint32_t pageSize;
  uint32_t regionIndex;
  uint32_t zero;
};
#pragma pack(pop)
static_assert(offsetof(PreviewDmaBlock, pictureFormat) == 12, "PreviewDmaBlock.pictureFormat");
static_assert(offsetof(PreviewDmaBlock, areaOffset) == 28, "PreviewDmaBlock.areaOffset");
static_assert(sizeof(PreviewDmaBlock) == 36, "PreviewDmaBlock size");
static_assert(sizeof(PreviewDmaReply) == 16, "PreviewDmaReply size");

// Region-table indices a preview area may lie in: the CIF area and the full-size area.
constexpr uint32_t kCifRegionIndex = 2;
constexpr uint32_t kFullRegionIndex = 3;
constexpr uint32_t kMaxLoadUnits = 95;    // bandwidth units of all running previews
constexpr uint32_t kMaxFullPreviews = 3;  // full-picture previews of all chips
constexpr uint32_t kMaxOrdinaryFull = 1;  // full-picture previews of the ordinary chips

bool FramedChip(uint32_t chipType) { return chipType == 6 || chipType == 7; }

// The width rule: three quarters of the full picture or more, full; above three quarters of
// CIF, CIF; else QCIF. The height takes no part.
uint32_t FormatByWidth(uint32_t standard, uint32_t width) {
  if (width >= 3 * PictureSizeOf(standard, PICFMT_FULL).width / 4) return PICFMT_FULL;
  if (width > 3 * PictureSizeOf(standard, PICFMT_CIF).width / 4) return PICFMT_CIF;
  return PICFMT_QCIF;
}

uint32_t FormatByMode(uint32_t standard, uint32_t width, uint32_t mode) {
  switch (mode) {
    case 0:
      return FormatByWidth(standard, width);
    case 1:
      return PICFMT_FULL;
    case 3:
      return PICFMT_QCIF;
    default:
      return PICFMT_CIF;
  }
}

}  // namespace

int CDspDevice::IsPreviewOn(int channel) const {
  return ValidChannel(channel) ? static_cast<int>(m_ch[channel].previewOn.load()) : -1;
}

int CDspDevice::GetPreviewFormat(int channel, uint32_t* format) const {
  if (!ValidChannel(channel) || format == nullptr) return -1;
  *format = static_cast<uint32_t>(m_ch[channel].previewFormat.load());
  return 0;
}

int CDspDevice::SettlePreviewFormat(int channel, uint32_t choice) {
  CShowMotor* showMotor = ShowMotor();
  const uint32_t load = showMotor->GetPreviewLoad();
  const uint32_t ordinaryUnits = load & 0xFF, ordinaryFull = load >> 8 & 0xFF;
  const uint32_t framedUnits = load >> 16 & 0xFF, framedFull = load >> 24 & 0xFF;
  if (choice == PICFMT_FULL) {
    for (int other = 0; other < 8; ++other) {
      if (other != channel && m_ch[other].previewFormat == static_cast<int32_t>(PICFMT_FULL))
        choice = PICFMT_CIF;
    }
  }
  if (choice == PICFMT_FULL && !FramedChip(m_dwChipType) && ordinaryFull > kMaxOrdinaryFull)
    choice = PICFMT_CIF;
  if (choice == PICFMT_FULL && ordinaryFull + framedFull > kMaxFullPreviews) choice = PICFMT_CIF;
  if (ordinaryUnits + framedUnits > kMaxLoadUnits) choice = PICFMT_QCIF;
  m_ch[channel].previewFormat = static_cast<int32_t>(choice);
  return 0;
}

int CDspDevice::ChoosePreviewFormat(int channel, const RECT* pictureRect) {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr || !ValidChannel(channel) || pictureRect == nullptr) return -1;
  const int slot = showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel);
  if (slot < 0) return -1;
  const int64_t width = int64_t{pictureRect->right} - pictureRect->left + 1;
  const int64_t height = int64_t{pictureRect->bottom} - pictureRect->top + 1;
  if (width < 2 || height < 2) return -1;
  ChannelConfig config{};
  showMotor->GetChannelConfig(slot, &config);
  return SettlePreviewFormat(channel, FormatByWidth(config.actualStandard, static_cast<uint32_t>(width)));
}

int CDspDevice::ChoosePreviewFormatEx(int channel, const PreviewBufferDesc* descriptor, uint32_t mode) {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr || !ValidChannel(channel) || descriptor == nullptr) return -1;
  const int slot = showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel);
  if (slot < 0 || descriptor->width < 2 || descriptor->height < 2) return -1;
  ChannelConfig config{};
  showMotor->GetChannelConfig(slot, &config);
  return SettlePreviewFormat(channel, FormatByMode(config.actualStandard, descriptor->width, mode));
}

void CDspDevice::AbandonPreviewStart(int channel, int slot) {
  // Nothing of a failed start stays reserved, and its format choice counts for no later one.
  ShowMotor()->FreePreviewSlots(slot);
  m_ch[channel].previewFormat = -1;
}

int CDspDevice::SetUpPreviewDma(int channel, int slot, uint32_t frameRate, uint8_t** area,
                                uint32_t* pageSize) {
  CShowMotor* showMotor = ShowMotor();
  uint32_t format = static_cast<uint32_t>(m_ch[channel].previewFormat.load());
  uint32_t offset = 0, size = 0;
  if (showMotor->AllocPreviewSlots(slot, &format, &offset, &size) != 0) return -1;
  m_ch[channel].previewFormat = static_cast<int32_t>(format);

  ChannelConfig config{};
  showMotor->GetChannelConfig(slot, &config);
  const PictureSize picture = PictureSizeOf(config.actualStandard, format);
  const PreviewDmaBlock block{static_cast<uint32_t>(channel),
                              m_dwDisplayFormat,
                              frameRate,
                              format,
                              picture.width,
                              picture.height,
                              0,
                              offset,
                              size};
  PreviewDmaReply reply{};
  S_IRP irp{};
  irp.inBuffer = const_cast<PreviewDmaBlock*>(&block);
  irp.inSize = sizeof block;
  irp.outBuffer = &reply;
  irp.outSize = sizeof reply;
  if (CachedIoctl(m_fd, IOCTL_SET_DMA_PADDR, &irp) != 0) {
    WriteSdkLog("Set preview dma addr error!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    AbandonPreviewStart(channel, slot);
    return -1;
  }
  if (reply.regionIndex != kCifRegionIndex && reply.regionIndex != kFullRegionIndex) {
    WriteSdkLog("Get preview dma MapIdx error!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    AbandonPreviewStart(channel, slot);
    return -1;
  }
  // The reply comes from the driver: the frames the display engine reads (both buffers, with
  // their headers and trailers) must lie inside the mapped region it names.
  const MappedRegion& region = m_regions[reply.regionIndex];
  const bool mapped = reply.regionIndex < m_dwRegionCount && region.address != nullptr;
  const uint64_t length = mapped ? region.record.BufferLength : 0;
  const uint32_t frames = showMotor->GetFrameAreaSize(slot, picture.width, picture.height);
  if (!mapped || reply.offset > length || reply.pageSize > length - reply.offset || frames > reply.pageSize ||
      frames == 0) {
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR,
                 "Preview dma area outside its region: index %u offset 0x%08x page 0x%08x frames 0x%08x\r\n",
                 reply.regionIndex, reply.offset, reply.pageSize, frames);
    AbandonPreviewStart(channel, slot);
    return -1;
  }
  *area = region.address + reply.offset;
  *pageSize = reply.pageSize;
  return 0;
}

int CDspDevice::SwitchPreviewOn(int channel, int slot, int engineError, const char* engineCall) {
  if (engineError != 0) {
    WriteSdkLogF(SDKLOG_FILE | SDKLOG_MONITOR, "pShowMotor->%s error=%d", engineCall, engineError);
    AbandonPreviewStart(channel, slot);
    return engineError;
  }
  // The driver may still hold the notice of the last frame of the channel's preview before
  // this one: taken while the channel's preview is off, it ends none of this preview's waits.
  TakePreviewNotices();
  const uint32_t on[2] = {static_cast<uint32_t>(channel), 1};
  if (SendCached(IOCTL_SET_CH_PREVIEW, on, sizeof on) != 0) {
    WriteSdkLog("Start video preview error!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    ShowMotor()->StopVideoPreview_DM(slot);
    AbandonPreviewStart(channel, slot);
    return -1;
  }
  return 0;
}

int CDspDevice::StartVideoPreview(int channel, uint32_t windowId, const RECT* mainRect,
                                  const RECT* pictureRect, int frameRate) {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr || !ValidChannel(channel)) return -1;
  const int slot = showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel);
  if (slot < 0) return -1;
  std::lock_guard<std::mutex> lock(m_previewLock);
  if (m_ch[channel].previewOn) return 0;
  if (ClampFrameRate(channel, &frameRate) != 1) return -1;
  if (ChoosePreviewFormat(channel, pictureRect) != 0) return -1;
  uint8_t* area = nullptr;
  uint32_t pageSize = 0;
  if (SetUpPreviewDma(channel, slot, static_cast<uint32_t>(frameRate), &area, &pageSize) != 0) return -1;
  const uint32_t format = static_cast<uint32_t>(m_ch[channel].previewFormat.load());
  const int error = showMotor->StartVideoPreview_DM(slot, windowId, mainRect, pictureRect, 0,
                                                    static_cast<uint32_t>(frameRate), format, area);
  if (const int result = SwitchPreviewOn(channel, slot, error, "StartVideoPreview_DM")) return result;
  m_ch[channel].previewRate = static_cast<uint32_t>(frameRate);
  m_ch[channel].previewCountdown = kStartCountdown;
  m_ch[channel].previewAwaitsFrame = 0;
  m_ch[channel].windowPreview = 1;
  m_ch[channel].previewOn = 1;
  return 0;
}

int CDspDevice::StartVideoPreviewEx(int channel, PreviewBufferDesc* descriptor, void* semaphore,
                                    uint32_t mode, int frameRate) {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr || !ValidChannel(channel) || descriptor == nullptr) return -1;
  const int slot = showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel);
  if (slot < 0) return -1;
  std::lock_guard<std::mutex> lock(m_previewLock);
  if (m_ch[channel].previewOn) return 0;
  if (ChoosePreviewFormatEx(channel, descriptor, mode) != 0) return -1;
  uint8_t* area = nullptr;
  uint32_t pageSize = 0;
  if (SetUpPreviewDma(channel, slot, static_cast<uint32_t>(frameRate), &area, &pageSize) != 0) return -1;
  const uint32_t format = static_cast<uint32_t>(m_ch[channel].previewFormat.load());
  ChannelConfig config{};
  showMotor->GetChannelConfig(slot, &config);
  const PictureSize picture = PictureSizeOf(config.actualStandard, format);
  descriptor->width = picture.width;
  descriptor->height = picture.height;
  descriptor->frameAddress = area;
  descriptor->frameSize = picture.width * picture.height * 3 / 2;
  m_exPreview[channel] = {descriptor->frameSize, picture.width, picture.height, descriptor->frameReady,
                          descriptor->userWord};
  m_ch[channel].exSemaphore = semaphore;
  const int error = showMotor->StartVideoPreviewEx_DM(
      slot, descriptor, semaphore, 0, static_cast<uint32_t>(frameRate), format, area, pageSize);
  if (const int result = SwitchPreviewOn(channel, slot, error, "StartVideoPreviewEx_DM")) return result;
  m_ch[channel].windowPreview = 0;
  // A framed area tells by its headers which buffers the DSP wrote since the start.
  m_ch[channel].previewAwaitsFrame = FramedChip(m_dwChipType) ? 0 : 1;
  m_ch[channel].previewOn = 1;
  return 0;
}

int CDspDevice::StopVideoPreview(int channel) {
  if (!ValidChannel(channel)) return -1;
  CShowMotor* showMotor = ShowMotor();
  const int slot =
      showMotor != nullptr ? showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel) : -1;
  // A preview stopped while it waits for its restart stays stopped.
  if (showMotor != nullptr) showMotor->CancelRestart(slot);
  std::lock_guard<std::mutex> lock(m_previewLock);
  if (!m_ch[channel].previewOn) return 0;
  const uint32_t off[2] = {static_cast<uint32_t>(channel), 0};
  const bool stopped = SendCached(IOCTL_SET_CH_PREVIEW, off, sizeof off) == 0;
  // Whatever the DSP answers, a window preview draws no more: the window's place is the
  // application's again, and another board's pictures may be shown there now.
  if (showMotor != nullptr && (stopped || m_ch[channel].windowPreview)) showMotor->StopVideoPreview_DM(slot);
  if (!stopped) {
    // The DSP may still write the preview, now or after a restart that replays its switch: the
    // preview stays on, with its DMA area, until a stop goes through.
    WriteSdkLog("IOCTL_SET_CH_PREVIEW error\r\n", SDKLOG_FILE);
    return static_cast<int>(CARD_ERR_PREVIEW);
  }
  m_ch[channel].previewOn = 0;
  m_ch[channel].previewFormat = -1;
  if (showMotor != nullptr) showMotor->FreePreviewSlots(slot);
  return 0;
}
