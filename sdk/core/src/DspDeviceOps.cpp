// The per-channel operations of a DSP device: captures, motion detection and intelligent search,
// blind detection, routing to a display output, standard re-detection, frame-rate fitting, the
// image stream and one-shot raw pictures.
#include <algorithm>
#include <cstring>

#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"
#include "marvane/SleepMs.h"

namespace {

constexpr uint32_t kSubChannelWord = 16;
constexpr uint32_t kDisplayRouteCommand = 6;
constexpr uint16_t kDisplayRouteRate = 25;
// Ten tries of 20 ms let GetOriginalImage wait about 200 ms for its picture.
constexpr int kImageTries = 10;
constexpr unsigned kImageTryMs = 20;
constexpr int kRedetectAttempts = 3;
constexpr int kRedetectReads = 3;
constexpr unsigned kRedetectReadMs = 200;

#pragma pack(push, 1)
// Display command 6: route a DSP channel to a region of a display output, or remove it.
struct DisplayRouteBlock {
  uint32_t command;
  uint32_t zero;
  uint32_t channel;
  uint32_t mode;
  uint32_t enable;
  uint16_t output;
  uint16_t region;
  uint16_t third;
  uint16_t rate;
};
// IOCTL_CAPTURE_IMAGE: one raw picture of a channel.
struct CaptureImageBlock {
  uint32_t channel;
  uint32_t one;
  uint32_t zero;
  uint8_t reserved0;
  uint8_t reserved1;
  uint8_t quality;  // quality / 10
  uint8_t reserved3;
};
#pragma pack(pop)
// These blocks go to the driver as raw bytes, so a moved or resized field must stop the build.
// Five 32-bit words and four 16-bit ones make 20 + 8 = 28 bytes, without padding thanks to the
// packing.
static_assert(offsetof(DisplayRouteBlock, channel) == 8, "DisplayRouteBlock.channel");
static_assert(offsetof(DisplayRouteBlock, mode) == 12, "DisplayRouteBlock.mode");
static_assert(offsetof(DisplayRouteBlock, enable) == 16, "DisplayRouteBlock.enable");
static_assert(offsetof(DisplayRouteBlock, output) == 20, "DisplayRouteBlock.output");
static_assert(offsetof(DisplayRouteBlock, region) == 22, "DisplayRouteBlock.region");
static_assert(offsetof(DisplayRouteBlock, third) == 24, "DisplayRouteBlock.third");
static_assert(offsetof(DisplayRouteBlock, rate) == 26, "DisplayRouteBlock.rate");
static_assert(sizeof(DisplayRouteBlock) == 28, "DisplayRouteBlock size");
static_assert(offsetof(CaptureImageBlock, one) == 4, "CaptureImageBlock.one");
static_assert(offsetof(CaptureImageBlock, zero) == 8, "CaptureImageBlock.zero");
static_assert(offsetof(CaptureImageBlock, quality) == 14, "CaptureImageBlock.quality");
static_assert(sizeof(CaptureImageBlock) == 16, "CaptureImageBlock size");

}  // namespace

int CDspDevice::SendCached(uint32_t code, const void* input, uint32_t inputSize) {
  return CachedRequest(m_fd, code, input, inputSize);
}

// The sub stream of a channel is addressed by adding 16 to its number: channel 3 is sent as 3 for
// the main stream and as 19 for the sub stream.
int CDspDevice::SetCapture(int channel, bool sub, bool on) {
  const uint32_t block[2] = {static_cast<uint32_t>(channel) + (sub ? kSubChannelWord : 0), on ? 1u : 0u};
  return SendCached(IOCTL_SET_CH_CAPTURE, block, sizeof block);
}

// The flags are set only after the driver accepts the switch. mainHeadPending makes BeforeRecord
// send a stream header ahead of the channel's next record; starting a capture that already runs
// returns 0 and asks for no new header.
int CDspDevice::StartCapture(int channel) {
  if (!ValidChannel(channel)) return -1;
  ChannelState& state = m_ch[channel];
  if (state.mainCapture) return 0;
  if (SetCapture(channel, false, true) != 0) {
    state.mainCapture = 0;
    return -1;
  }
  state.mainHeadPending = 1;
  state.mainCapture = 1;
  return 0;
}

int CDspDevice::StopCapture(int channel) {
  if (!ValidChannel(channel)) return -1;
  // The exchange lets only one of several concurrent stops send the request, and a stop without a
  // running capture sends nothing.
  if (m_ch[channel].mainCapture.exchange(0)) SetCapture(channel, false, false);
  return 0;
}

// Works as StartCapture does but with flags of its own, so main and sub stream start, stop and get
// their headers independently.
int CDspDevice::StartSubCapture(int channel) {
  if (!ValidChannel(channel)) return -1;
  ChannelState& state = m_ch[channel];
  if (state.subCapture) return 0;
  if (SetCapture(channel, true, true) != 0) {
    state.subCapture = 0;
    return -1;
  }
  state.subHeadPending = 1;
  state.subCapture = 1;
  return 0;
}

int CDspDevice::StopSubCapture(int channel) {
  if (!ValidChannel(channel)) return -1;
  if (m_ch[channel].subCapture.exchange(0)) SetCapture(channel, true, false);
  return 0;
}

int CDspDevice::SetMotionReport(int channel, bool on) {
  const uint32_t block[2] = {static_cast<uint32_t>(channel), on ? 1u : 0u};
  return SendCached(IOCTL_SET_CH_MOTION, block, sizeof block);
}

// Motion detection and intelligent search share the DSP's motion reporting: it is switched on
// by the first of the two and off by the last.
int CDspDevice::StartMotionDetection(int channel) {
  if (!ValidChannel(channel)) return -1;
  ChannelState& state = m_ch[channel];
  if (state.motionDetection) return 0;
  // With intelligent search running the reports are already on, and setting the flag is enough:
  // from then on DispatchFrame passes motion frames to the callback as well.
  if (!state.intelligentSearch && SetMotionReport(channel, true) != 0) return -1;
  state.motionDetection = 1;
  return 0;
}

int CDspDevice::StopMotionDetection(int channel) {
  if (!ValidChannel(channel)) return -1;
  ChannelState& state = m_ch[channel];
  // Returning here when detection was off matters: going on would be a needless request to the
  // driver.
  if (!state.motionDetection.exchange(0)) return 0;
  if (state.intelligentSearch) return 0;
  return SetMotionReport(channel, false) == 0 ? 0 : -1;
}

int CDspDevice::StartIntelligentSearch(int channel) {
  if (!ValidChannel(channel)) return -1;
  ChannelState& state = m_ch[channel];
  if (state.intelligentSearch) return 0;
  if (!state.motionDetection && SetMotionReport(channel, true) != 0) return -1;
  // The flag alone does not start the merging of motion maps; DispatchFrame also wants the main
  // capture to be on.
  state.intelligentSearch = 1;
  return 0;
}

int CDspDevice::StopIntelligentSearch(int channel) {
  if (!ValidChannel(channel)) return -1;
  ChannelState& state = m_ch[channel];
  if (!state.intelligentSearch.exchange(0)) return 0;
  if (state.motionDetection) return 0;
  return SetMotionReport(channel, false) == 0 ? 0 : -1;
}

// Levels run from 1 to 3 because level 0 is what StopBlindDetection sends to switch the detection
// off.
int CDspDevice::StartBlindDetection(int channel, uint32_t level, uint32_t a, uint32_t b, uint32_t c,
                                    uint32_t d) {
  if (!ValidChannel(channel) || level < 1 || level > 3 || a > 255 || b > 255 || c > 255 || d > 255) return -1;
  const uint32_t block[6] = {static_cast<uint32_t>(channel), level, a, b, c, d};
  return SendCached(IOCTL_SET_CH_BLIND, block, sizeof block) == 0 ? 0 : -1;
}

int CDspDevice::StopBlindDetection(int channel) {
  const uint32_t block[6] = {static_cast<uint32_t>(channel), 0, 0, 0, 0, 0};
  return SendCached(IOCTL_SET_CH_BLIND, block, sizeof block) == 0 ? 0 : -1;
}

int CDspDevice::SendDisplayRoute(int channel, uint32_t mode, uint32_t enable, uint16_t output,
                                 uint16_t region, uint16_t third) {
  DisplayRouteBlock block{
      kDisplayRouteCommand, 0, static_cast<uint32_t>(channel), mode, enable, output, region, third,
      kDisplayRouteRate};
  return SendDriverRequest(m_fd, IOCTL_SET_DISPLAY, &block, sizeof block, nullptr, 0, nullptr) == -1 ? -1 : 0;
}

// On an enable the flag is set whatever the driver answers, so Stop later sends a removal for this
// channel and mode.
int CDspDevice::SetExtOutput(int channel, uint32_t mode, uint32_t enable, uint16_t output, uint16_t region,
                             uint16_t third) {
  // The flags are per DSP channel and mode; callers check the channel, the tables are checked here.
  if (!ValidChannel(channel) || mode > 1) return -1;
  std::atomic<uint32_t>& flag = m_ch[channel].extOutput[mode];
  if (enable != 0) {
    // A route that is already set is removed before the new one is sent, with 0xFFFF for region
    // and third, the same values Stop uses.
    if (flag) SendDisplayRoute(channel, mode, 0, output, 0xFFFF, 0xFFFF);
    flag = 1;
  } else {
    flag = 0;
  }
  return SendDisplayRoute(channel, mode, enable, output, region, third);
}

// Puts the input on automatic detection, then reads the result three times, and tries this up to
// three times. It sleeps 200 ms after each read, so it blocks its caller for 600 ms to 1.8 s once
// detection begins. A channel whose requested standard is not automatic returns 0 untouched.
int CDspDevice::RedetectStandard(int channel) {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) {
    SetLastError(CARD_ERR_FAILED);
    return -1;
  }
  if (!ValidChannel(channel)) return -1;
  const int slot = showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel);
  ChannelConfig config{};
  showMotor->GetChannelConfig(slot, &config);
  if (config.requestedStandard != STANDARD_AUTO) return 0;

  for (int attempt = 0; attempt < kRedetectAttempts; ++attempt) {
    const uint32_t automatic[2] = {static_cast<uint32_t>(channel), STANDARD_AUTO};
    if (SendCached(IOCTL_SET_CH_VTYPE, automatic, sizeof automatic) != 0) {
      SetLastError(CARD_ERR_IOCTL);
      return -1;
    }
    uint32_t words[kRedetectReads] = {};
    for (int read = 0; read < kRedetectReads; ++read) {
      const uint32_t ask = static_cast<uint32_t>(channel);
      uint32_t reply[2] = {};
      uint32_t returned = 0;
      // A reply shorter than both words counts as a failure, since reply[1] would otherwise be
      // taken as a valid zero.
      if (SendDriverRequest(m_fd, IOCTL_GET_CH_VTYPE, &ask, sizeof ask, reply, sizeof reply, &returned) ==
              -1 ||
          returned < sizeof reply) {
        SetLastError(CARD_ERR_IOCTL);
        return -1;
      }
      words[read] = reply[1];
      SleepMs(kRedetectReadMs);
    }
    // The first read plays no part, which gives the input time to settle. The second and third
    // must name the same nonzero standard, or the next attempt begins.
    const uint32_t standard = words[1] & 0xFF;
    if (standard == 0 || standard != (words[2] & 0xFF)) continue;

    // The rate is the second byte of the word: 0x1E02 means standard 2 at 30 frames. A rate of 0
    // is replaced by the usual one of the standard.
    uint32_t rate = words[1] >> 8 & 0xFF;
    if (rate == 0) rate = standard == STANDARD_NTSC ? 30 : 25;
    // Declared outside the block so that the preview is stopped only after the configuration lock
    // is released.
    bool changed;
    {
      // The record as it is now: settings changed during the detection are kept.
      const auto lock = showMotor->LockChannelConfig(slot);
      showMotor->GetChannelConfig(slot, &config);
      changed = config.actualStandard != standard || config.frameRate != rate;
      config.actualStandard = static_cast<uint8_t>(standard);
      config.frameRate = static_cast<uint8_t>(rate);
      showMotor->SetChannelConfig(slot, &config);
    }
    // The running preview's frames have the old size: the display engine restarts it.
    if (m_ch[channel].previewOn && changed) showMotor->StopPreviewForRestart(slot);
    return 0;
  }
  return -1;
}

// Success is 1 here, not 0 as in the other operations, and callers test for exactly that.
int CDspDevice::ClampFrameRate(int channel, int* rate) const {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) {
    SetLastError(CARD_ERR_FAILED);
    return -1;
  }
  if (rate == nullptr) return -1;
  ChannelConfig config{};
  showMotor->GetChannelConfig(showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), channel), &config);
  // A configured rate of 0 counts as 25, which also keeps the divisions below away from zero.
  int base = config.frameRate == 0 ? 25 : config.frameRate;
  if (base > 30) base = 30;
  // The result is the base divided by a whole number, at or above the request: base 25 and request
  // 10 give 25 / 10 = 2, then 25 / 2 = 12. With base 30, a request of 20 gives 30. Requests below
  // 1 count as 1, those above the base as the base.
  const int requested = std::min(std::max(*rate, 1), base);
  *rate = base / (base / requested);
  return 1;
}

int CDspDevice::SetImageStream(int channel, uint32_t enable, int frameRate, uint32_t pictureFormat,
                               uint32_t width, uint32_t height, uint8_t* buffer, uint32_t* size) {
  if (m_dwChipType == 3 || m_dwChipType == 5) {
    WriteSdkLog("device not support yuv org stream!\r\n", SDKLOG_FILE | SDKLOG_MONITOR);
    return -1;
  }
  if (!ValidChannel(channel)) return -1;
  int rate = 0;
  if (enable != 0) {
    if (buffer == nullptr || size == nullptr || *size == 0) return -1;
    rate = frameRate;
    if (ClampFrameRate(channel, &rate) != 1) return -1;
  }
  {
    // The setting changes before the driver is asked. On a start the buffer is in place when the
    // first picture comes; on a stop DeliverImage finds no buffer and drops pictures still on
    // their way.
    CSemGuard guard(&m_mutex);
    ImageStreamSetting& setting = m_imageSettings[channel];
    if (enable != 0) {
      setting = {buffer, width, height, *size, static_cast<uint32_t>(rate), pictureFormat};
    } else {
      setting.buffer = nullptr;
      setting.size = 0;
    }
  }
  const uint32_t block[4] = {static_cast<uint32_t>(channel), enable, static_cast<uint32_t>(rate),
                             pictureFormat & 0xFF};
  if (SendCached(IOCTL_SET_CH_IMAGESTREAM, block, sizeof block) != 0) return -1;
  ChannelState& state = m_ch[channel];
  state.imageRate = static_cast<uint32_t>(rate);
  state.imageFormat = pictureFormat;
  state.imageCountdown = kStartCountdown;
  state.imageStreamOn = enable != 0 ? 1 : 0;
  return 0;
}

// Asks the driver for one picture and waits until HandOverOriginalImage posts m_imageReady, then
// copies the picture out. *size is the buffer's capacity on entry and the copied length on return;
// a larger picture is cut to the capacity. A timeout returns -1 with size and flag set to 0.
int CDspDevice::GetOriginalImage(int channel, uint8_t* buffer, uint32_t* size, uint32_t* flag,
                                 uint32_t quality, PictureSize* reported) {
  if (!ValidChannel(channel) || buffer == nullptr || size == nullptr || flag == nullptr) return -1;
  // The driver gets a tenth of the quality, so 1 to 9 would become 0. They are raised to 10 and
  // sent as 1; 85 is sent as 8, and 0 stays 0.
  if (quality >= 1 && quality <= 9) quality = 10;
  const CaptureImageBlock block{static_cast<uint32_t>(channel),     1, 0, 0, 0,
                                static_cast<uint8_t>(quality / 10), 0};
  m_dwRequestedImageChannel = static_cast<uint32_t>(channel);
  {
    // With the length at 0, a post left over from an earlier request that timed out ends in -1
    // instead of handing out that old picture.
    CSemGuard guard(&m_mutex);
    m_dwHandOverLength = 0;
  }
  if (SendCached(IOCTL_CAPTURE_IMAGE, &block, sizeof block) != 0) return -1;

  m_bWaitingForImage = 1;
  bool ready = false;
  for (int i = 0; i < kImageTries && !ready; ++i) {
    ready = sem_trywait(&m_imageReady) == 0;
    if (!ready) SleepMs(kImageTryMs);
  }
  m_bWaitingForImage = 0;
  if (!ready) {
    *size = 0;
    *flag = 0;
    return -1;
  }
  // Held during the copy so that a new hand-over cannot change address and length halfway.
  CSemGuard guard(&m_mutex);
  *flag = m_dwHandOverFlag;
  if (reported != nullptr) *reported = m_handOverReported;
  *size = std::min(*size, m_dwHandOverLength);
  memcpy(buffer, m_pHandOverAddress, *size);
  return *size != 0 ? 0 : -1;
}

// Keeps only the picture's address, not its bytes, so that memory must stay mapped until
// GetOriginalImage has copied it. Notices for a channel other than the last requested one are
// dropped.
void CDspDevice::HandOverOriginalImage(const ImageNotice& notice) {
  if (notice.channel >= 8 || notice.address == nullptr) return;
  CSemGuard guard(&m_mutex);
  if (notice.channel != m_dwRequestedImageChannel || notice.length == 0) return;
  m_pHandOverAddress = notice.address;
  m_dwHandOverLength = notice.length;
  m_dwHandOverFlag = notice.typeByte == 0x20 ? 1 : 0;
  m_handOverReported = notice.reported;
  // Posted last, when all the hand-over fields are set; the woken caller still waits for the mutex
  // before it reads them.
  sem_post(&m_imageReady);
}
