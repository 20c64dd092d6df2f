// Channel control: stream types, encoder settings, picture adjustment, audio preview, capture
// window, key frames, image stream, statistics, display-output routing and the forwarders to the
// channel's DSP device. Motion regions and their analysis are in ChannelMotion.cpp.
#include "marvane/ChannelControl.h"

#include <algorithm>
#include <cstring>

#include "ketra_ioctl.h"
#include "marvane/BoardManager.h"
#include "marvane/BoardModel.h"
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/PictureSizes.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"

namespace {

// Added to the DSP channel to address its sub stream: channel 3 is word 3 for the main stream and
// 19 for the sub stream.
constexpr uint32_t kSubChannelWord = 16;
constexpr uint32_t kMinQuant = 12, kMaxQuant = 30;
// The minimum is one above kLowBitrate, so a nonzero bitrate that went through SetupBitrateControl
// is never taken for a low one.
constexpr uint32_t kMinBitrate = 32768, kMaxBitrate = 0xA00000;
constexpr uint32_t kLowBitrate = 32767;            // at or below: the mode's default is sent
constexpr uint32_t kFixedQuantBitrate = 0x200000;  // mode 0 with a low bitrate
constexpr uint32_t kDefaultQuant = 16;
constexpr uint32_t kNoRegion = 0xFFFF;
constexpr uint32_t kOldPositionFirmware = 0x081118;  // chip type 1 before this takes no window

// Sets CARD_ERR_FAILED for a missing device or display engine, with the line that found it.
int Missing(int line) {
  SetLastError(CARD_ERR_FAILED);
  WriteSdkLogF(SDKLOG_FILE, "channel control(%d): no device or display engine\r\n", line);
  return -1;
}

// For requests the driver turned down; the error code differs from the one Missing sets, so a
// caller can tell the two cases apart. The -1 lets a setter return this call directly.
int Refused() {
  SetLastError(CARD_ERR_IOCTL);
  return -1;
}

// The encoder block of one stream: the stored values with the bitrate mode's rules applied.
EncoderParams EncoderBlock(const EncoderParams& stored, uint32_t channelWord, uint32_t mode) {
  // Works on a copy, so the substitutes below reach the driver but never the stored settings.
  EncoderParams block = stored;
  block.channel = channelWord;
  // Mode 0 sends no quantiser and needs a real bitrate: a stored 0 goes out as 0x200000, while a
  // stored 1000000 goes out as it is.
  if (mode == 0) {
    block.quant = 0;
    if (block.bitrate <= kLowBitrate) block.bitrate = kFixedQuantBitrate;
  } else {
    // In the other modes the quantiser must not be 0 and a low bitrate is sent as 0. Stored values
    // of quant 0 and bitrate 20000 go out as 16 and 0.
    if (block.quant == 0) block.quant = kDefaultQuant;
    if (block.bitrate <= kLowBitrate) block.bitrate = 0;
  }
  return block;
}

// A frame rate the standard's base rate divides into: PAL 25, NTSC 30 (base / (base / rate)); for
// the other standards only clamped to 1..30.
int FitFrameRate(uint32_t standard, int rate) {
  const int base = standard == STANDARD_PAL ? 25 : standard == STANDARD_NTSC ? 30 : 0;
  // The lower clamp to 1 also keeps the division below from dividing by zero; the upper one keeps
  // base / rate at 1 or more, so the outer division is sound too.
  rate = std::min(std::max(rate, 1), base != 0 ? base : 30);
  // Integer division rounds the rate up to one the base reaches with a whole divisor. PAL 10 gives
  // 25 / 10 = 2 and then 25 / 2 = 12; NTSC 20 gives 30 / 20 = 1 and then 30.
  return base != 0 ? base / (base / rate) : rate;
}

}  // namespace

// Members are initialised in the order of their declaration, and the stream and picture blocks
// read m_dwDspChannel, so it must be declared before them. The image size class, 2 for chip types
// 1, 2 and 6 and otherwise 8, later bounds the size SetImageStream accepts.
CChannelControl::CChannelControl(const EncodeChannelParams& params, int globalChannel)
    : m_dwGlobalChannel(static_cast<uint32_t>(globalChannel)),
      m_dwDeviceIndex(static_cast<uint32_t>(params.dspIndex)),
      m_dwDspChannel(static_cast<uint32_t>(params.dspChannel)),
      m_dwBoardPosition(static_cast<uint32_t>(params.dspPosition)),
      m_fd(params.fd),
      m_mainStream{m_dwDspChannel, 3},
      m_subStream{m_dwDspChannel + kSubChannelWord, 3},
      m_picture{m_dwDspChannel, 128, 128, 128, 128},
      m_bSubChannelCapable(params.subStream != 0 ? 1 : 0),
      m_dwChipType(params.chipType),
      m_dwDspVersion(params.dspVersion),
      m_dwImageSizeClass(params.chipType == 1 || params.chipType == 2 || params.chipType == 6 ? 2 : 8) {
  for (MotionRegion& region : m_motionRegions) {
    region.state = -1;
    region.blockCount = 0;
    memset(region.mask, 0, sizeof region.mask);
  }
  // Sends a request to the driver, so it must follow the initialisation of the descriptor, chip
  // type and version it reads. The result is ignored: a refusal does not stop the channel from
  // being built.
  SetInputVideoPosition(8, 1);
}

CDspDevice* CChannelControl::Device() const {
  // Looked up on each call instead of being kept, so no pointer outlives the device manager.
  // Callers must handle null, which is the answer when there is no manager.
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetDevice(static_cast<int>(m_dwDeviceIndex))
                                     : nullptr;
}

CShowMotor* CChannelControl::ShowMotor() const {
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetShowMotor() : nullptr;
}

// Follows the choice made with SetupSubChannel.
uint32_t CChannelControl::SelectedChannelWord() const {
  return m_dwDspChannel + (m_bSubChannelSelected ? kSubChannelWord : 0);
}

// ---- Stream types -------------------------------------------------------------------------

int CChannelControl::GetStreamType(uint32_t* type) const {
  if (type == nullptr) return -1;
  // m_blocksLock guards the two stream blocks and the picture block, which other threads may be
  // changing.
  std::lock_guard<std::mutex> lock(m_blocksLock);
  *type = m_mainStream.type;
  return 0;
}

int CChannelControl::SetStreamType(uint32_t type) {
  std::lock_guard<std::mutex> lock(m_blocksLock);
  // Only the low byte is kept: 0x103 is stored and sent as 3.
  m_mainStream.type = type & 0xFF;
  // The lock is still held while the block is sent, so two callers cannot send their types in one
  // order and store them in another.
  return CachedRequest(m_fd, IOCTL_SET_CH_STREAMTYPE, &m_mainStream, sizeof m_mainStream) == 0 ? 0 : -1;
}

int CChannelControl::GetSubStreamType(uint32_t* type) const {
  if (!m_bSubChannelCapable || type == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_blocksLock);
  *type = m_subStream.type;
  return 0;
}

int CChannelControl::SetSubStreamType(uint32_t type) {
  if (!m_bSubChannelCapable) return -1;
  std::lock_guard<std::mutex> lock(m_blocksLock);
  m_subStream.type = type & 0xFF;
  return CachedRequest(m_fd, IOCTL_SET_CH_STREAMTYPE, &m_subStream, sizeof m_subStream) == 0 ? 0 : -1;
}

int CChannelControl::SetupSubChannel(uint32_t sub) {
  if (!m_bSubChannelCapable) return -1;
  // Values other than 0 and 1 leave the selection as it is and still return success. The selection
  // steers the setters that use Stream::kSelected and the key frame request; stream types and
  // picture formats have separate calls for each stream.
  if (sub == 0 || sub == 1) m_bSubChannelSelected = sub;
  return 0;
}

// ---- Encoder settings ---------------------------------------------------------------------

template <typename Change>
int CChannelControl::ChangeEncoder(Stream stream, Change&& change) {
  // Shared path of the encoder setters: reads the channel's stored record, lets the caller's
  // change edit it, sends the resulting block and stores the record. The record lives in the show
  // motor under the global channel number, while the driver is addressed by the channel number on
  // the DSP.
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  // kMain and kSub are fixed; only kSelected depends on the SetupSubChannel choice.
  const bool sub = stream == Stream::kSub || (stream == Stream::kSelected && m_bSubChannelSelected);
  const int slot = static_cast<int>(m_dwGlobalChannel);
  // The whole read-change-write under the slot's lock: a change made meanwhile on another
  // thread is neither lost nor overwritten with an older record.
  const auto lock = showMotor->LockChannelConfig(slot);
  ChannelConfig config{};
  showMotor->GetChannelConfig(slot, &config);
  // References into the local copy: whatever the change writes through them ends up in config,
  // which is stored below.
  EncoderParams& params = sub ? config.sub : config.main;
  uint32_t& mode = sub ? config.subBitrateMode : config.mainBitrateMode;
  change(params, mode, config);
  const uint32_t channelWord = m_dwDspChannel + (sub ? kSubChannelWord : 0);
  // The block carries the whole encoder state of the stream, so changing one value sends the
  // others again with it.
  const EncoderParams block = EncoderBlock(params, channelWord, mode);
  // On refusal the function leaves before the store, so the record keeps the settings from before
  // the change.
  if (CachedRequest(m_fd, IOCTL_SET_CH_ENCODER, &block, sizeof block) != 0) return Refused();
  // Stores the values as the caller set them, not as EncoderBlock adjusted them. A quantiser of 20
  // is sent as 0 in mode 0, yet is still 20 when the mode changes back.
  showMotor->SetChannelConfig(slot, &config);
  return 0;
}

int CChannelControl::SetEncoderPictureFormat(int* format) {
  if (format == nullptr) return -1;
  // Chip types 1 and 2 go no higher than format 2. The lowered value is written back through the
  // pointer, so the caller learns which format was used.
  if ((m_dwChipType == 1 || m_dwChipType == 2) && *format > 2) *format = 2;
  const uint32_t value = static_cast<uint32_t>(*format);
  return ChangeEncoder(Stream::kMain,
                       [value](EncoderParams& p, uint32_t&, ChannelConfig&) { p.pictureFormat = value; });
}

int CChannelControl::SetSubEncoderPictureFormat(int* format) {
  if (!m_bSubChannelCapable || format == nullptr) return -1;
  // The sub stream has the limit on chip types 3 and 5 as well, which may use higher formats on
  // their main stream.
  if ((m_dwChipType == 1 || m_dwChipType == 2 || m_dwChipType == 3 || m_dwChipType == 5) && *format > 2)
    *format = 2;
  const uint32_t value = static_cast<uint32_t>(*format);
  return ChangeEncoder(Stream::kSub,
                       [value](EncoderParams& p, uint32_t&, ChannelConfig&) { p.pictureFormat = value; });
}

int CChannelControl::SetDefaultQuant(uint32_t quant) {
  // Out of range is refused, not clamped as the bitrate is. A quantiser of 0 is refused too, so
  // the default of 16 cannot be requested that way.
  if (quant < kMinQuant || quant > kMaxQuant) return -1;
  return ChangeEncoder(Stream::kSelected,
                       [quant](EncoderParams& p, uint32_t&, ChannelConfig&) { p.quant = quant; });
}

int CChannelControl::SetupBitrateControl(uint32_t bitrate) {
  // 0 passes unclamped and asks for the mode's default, which EncoderBlock fills in. Other values
  // are brought into range: 10000 becomes 32768 and 20000000 becomes 0xA00000, that is 10485760.
  if (bitrate != 0) bitrate = std::min(std::max(bitrate, kMinBitrate), kMaxBitrate);
  return ChangeEncoder(Stream::kSelected,
                       [bitrate](EncoderParams& p, uint32_t&, ChannelConfig&) { p.bitrate = bitrate; });
}

int CChannelControl::SetBitrateControlMode(uint32_t mode) {
  // The mode is stored unchecked; EncoderBlock only tells 0 from the rest. The stored bitrate and
  // quantiser stay as they are, but the block is sent again under the new mode's rules.
  return ChangeEncoder(Stream::kSelected, [mode](EncoderParams&, uint32_t& m, ChannelConfig&) { m = mode; });
}

int CChannelControl::SetIBPMode(int keyFrameInterval, uint32_t, uint32_t, int frameRate) {
  // An interval of 0 or less becomes 1. The two unnamed parameters have no effect.
  const uint32_t interval = static_cast<uint32_t>(std::max(keyFrameInterval, 1));
  return ChangeEncoder(Stream::kSelected,
                       [interval, frameRate](EncoderParams& p, uint32_t&, ChannelConfig& c) {
                         p.iFrameInterval = interval;
                         // Fitted inside the change because the video standard comes from the
                         // record that ChangeEncoder reads under the slot's lock.
                         p.frameRate = static_cast<uint32_t>(FitFrameRate(c.actualStandard, frameRate));
                       });
}

// Returns 1 on success, unlike the setters, which return 0; SetImageStream tests for exactly 1.
// The rate is adjusted in place.
int CChannelControl::ClampFrameRate(int* rate) const {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  if (rate == nullptr) return -1;
  ChannelConfig config{};
  showMotor->GetChannelConfig(static_cast<int>(m_dwGlobalChannel), &config);
  *rate = FitFrameRate(config.actualStandard, *rate);
  return 1;
}

// ---- Picture, audio, capture window, key frame --------------------------------------------

int CChannelControl::SetVideoPara(uint32_t brightness, uint32_t contrast, uint32_t saturation, uint32_t hue) {
  if (brightness > 255 || contrast > 255 || saturation > 255 || hue > 255) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_blocksLock);
  // The block holds hue before saturation, the reverse of the parameter order; swapping them here
  // would exchange the two settings without any error.
  m_picture = PictureBlock{m_dwDspChannel, brightness, contrast, hue, saturation};
  return CachedRequest(m_fd, IOCTL_SET_CH_VPARA, &m_picture, sizeof m_picture) == 0 ? 0 : Refused();
}

int CChannelControl::GetVideoPara(uint32_t* standard, uint32_t* brightness, uint32_t* contrast,
                                  uint32_t* saturation, uint32_t* hue) const {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  if (standard == nullptr || brightness == nullptr || contrast == nullptr || saturation == nullptr ||
      hue == nullptr) {
    return -1;
  }
  // The standard comes from the show motor's record, the four picture values from the block last
  // set here. The driver is not asked, so before the first SetVideoPara each of the four reads
  // 128.
  ChannelConfig config{};
  showMotor->GetChannelConfig(static_cast<int>(m_dwGlobalChannel), &config);
  *standard = config.actualStandard;
  std::lock_guard<std::mutex> lock(m_blocksLock);
  *brightness = m_picture.brightness;
  *contrast = m_picture.contrast;
  *saturation = m_picture.saturation;
  *hue = m_picture.hue;
  return 0;
}

int CChannelControl::SetAudioPreview(uint32_t selector, uint32_t) {
  // The selector is sent exactly as given; this channel's number is not added, so the caller must
  // already have put the channel into it.
  return CachedRequest(m_fd, IOCTL_SET_AUDIO_PREVIEW, &selector, sizeof selector) == 0 ? 0 : Refused();
}

int CChannelControl::SetInputVideoPosition(uint32_t offset, uint32_t mode) {
  // The offset must be even and from 2 to 16, the mode from 1 to 5. The constructor's 8 and 1
  // pass.
  if (offset % 2 != 0 || offset < 2 || offset > 16 || mode < 1 || mode > 5) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  // Modes 2 and 3 are folded into 1 and 4, so the driver receives only 1, 4 or 5.
  if (mode == 2)
    mode = 1;
  else if (mode == 3)
    mode = 4;
  // Only the low 24 bits of the version are compared. Older firmware reports success with nothing
  // sent, so callers need no special case for it.
  if (m_dwChipType == 1 && (m_dwDspVersion & 0xFFFFFF) < kOldPositionFirmware) return 0;
  const uint32_t block[3] = {m_dwDspChannel, offset, mode};
  return CachedRequest(m_fd, IOCTL_SET_CH_INPUTPOS, block, sizeof block) == 0 ? 0 : Refused();
}

int CChannelControl::CaptureIFrame() {
  const uint32_t channelWord = SelectedChannelWord();
  // Goes straight to the driver instead of through CachedRequest: a key frame is a single event,
  // not a setting to be replayed after a DSP restart.
  return SendDriverRequest(m_fd, IOCTL_SET_CH_IFRAME, &channelWord, sizeof channelWord, nullptr, 0,
                           nullptr) == -1
             ? Refused()
             : 0;
}

// Accepts any precision and changes nothing.
int CChannelControl::SetVideoDetectPrecision(uint32_t) { return 0; }

// ---- Image stream, statistics, display output ---------------------------------------------

int CChannelControl::SetImageStream(uint32_t enable, int frameRate, uint32_t width, uint32_t height,
                                    uint8_t* buffer) {
  CShowMotor* showMotor = ShowMotor();
  CDspDevice* device = Device();
  if (showMotor == nullptr || device == nullptr) return Missing(__LINE__);
  ChannelConfig config{};
  showMotor->GetChannelConfig(static_cast<int>(m_dwGlobalChannel), &config);
  const PictureSize largest = PictureSizeOf(config.actualStandard, m_dwImageSizeClass);
  // Sizes above the largest for this chip and standard are reduced, not refused. The format search
  // below sees the reduced values.
  width = std::min(width, largest.width);
  height = std::min(height, largest.height);
  // When the stream is switched off this format is passed along and neither size nor rate is
  // checked, so stopping cannot fail on them.
  uint32_t format = PICFMT_CIF;
  int rate = frameRate;
  if (enable != 0) {
    format = 0;
    // Finds the first of formats 1 to 7 whose size under the current standard matches exactly; the
    // format == 0 condition ends the loop at the match. The width test keeps a format without a
    // size from matching a request of 0 by 0.
    for (uint32_t f = 1; f <= 7 && format == 0; ++f) {
      const PictureSize size = PictureSizeOf(config.actualStandard, f);
      if (size.width == width && size.height == height && size.width != 0) format = f;
    }
    if (format == 0) return -1;
    if (ClampFrameRate(&rate) != 1) return -1;
  }
  // Three bytes for every two pixels: 352 by 288 takes 152064 bytes.
  uint32_t size = width * height * 3 / 2;
  return device->SetImageStream(static_cast<int>(m_dwDspChannel), enable, rate, format, width, height, buffer,
                                &size);
}

int CChannelControl::GetFramesStatistics(FRAMES_STATISTICS* statistics) const {
  if (statistics == nullptr) return -1;
  // The input word followed by the DSP's counts: video, audio, video and audio lost, and the
  // sub stream's losses.
  uint32_t reply[7] = {};
  uint32_t returned = 0;
  // The request is keyed by the DSP's channel number. The reply starts out zeroed, so words the
  // driver does not fill count as 0.
  if (SendDriverRequest(m_fd, IOCTL_GET_CH_STATICS, &m_dwDspChannel, sizeof m_dwDspChannel, reply,
                        sizeof reply, &returned) == -1) {
    return Refused();
  }
  // The DSP counts what it wrote into the ring; of that, what the SDK never handed out is lost
  // as well.
  const CDspDevice* device = Device();
  const StreamLosses sdk = device != nullptr ? device->GetStreamLosses(static_cast<int>(m_dwDspChannel))
                                             : StreamLosses{0, 0, 0};
  // The minimum keeps the unsigned subtraction from wrapping. The two counts are taken at
  // different moments, so the SDK's losses can exceed the DSP's count: 100 counted and 120 lost
  // gives 0, not a huge number.
  statistics->VideoFrames = reply[1] - std::min(reply[1], sdk.video);
  statistics->AudioFrames = reply[2] - std::min(reply[2], sdk.audio);
  // Adds the DSP's video and audio losses to the SDK's own, including its earlier ones. With 2 and
  // 1 from the DSP and 5, 0 and 4 from the SDK the result is 12. The sub stream's words, reply[5]
  // and reply[6], are left out.
  statistics->FramesLost = reply[3] + reply[4] + sdk.video + sdk.audio + sdk.earlier;
  statistics->Reserved = 0;
  // The rate is kept by global channel number, unlike the losses above, which go by the channel on
  // the DSP.
  statistics->ByteRate =
      g_pDeviceManager != nullptr ? g_pDeviceManager->GetRate(static_cast<int>(m_dwGlobalChannel)) : 0;
  return 0;
}

int CChannelControl::SetEncoderVideoExtOutput(uint32_t mode, uint32_t enable, uint32_t display,
                                              uint32_t region, uint32_t) {
  CDspDevice* device = Device();
  if (device == nullptr) return Missing(__LINE__);
  if (mode != 0) mode = 1;
  // The display number is global across boards, so the output found may belong to another DSP.
  CDisplayChannel* output = g_cBoardManager.GetDisplayChannel(static_cast<int>(display));
  // Display routing needs a chip type above 5.
  if (output == nullptr || m_dwChipType <= 5) return -1;
  // A multi-channel Hi3520 shows only its own inputs; the single-channel one any of its board.
  if (m_dwChipType == 7 && output->GetDspIndex() != static_cast<int>(m_dwDeviceIndex)) return 0;
  uint32_t shownRegion = kNoRegion;
  if (enable != 0) {
    // The region is bound before the device is told, so a refused binding leaves the device's
    // routing untouched.
    if (output->BindChannel(region, m_fd, m_dwDspChannel, mode) != 0) return -1;
    shownRegion = region;
  }
  // When switching off, both the region and the last argument are kNoRegion, and the binding made
  // by BindChannel is not undone here. kNoRegion is 0xFFFF, so it survives the casts to 16 bits.
  return device->SetExtOutput(static_cast<int>(m_dwDspChannel), mode, enable, static_cast<uint16_t>(display),
                              static_cast<uint16_t>(shownRegion),
                              static_cast<uint16_t>(enable != 0 ? 0 : kNoRegion));
}

// Hands out the live object, not a copy: the address is valid only as long as this channel control
// exists, and reading through it takes no lock.
int CChannelControl::GetDebugView(void** address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return -1;
  *address = this;
  *size = sizeof *this;
  return 0;
}

// ---- Forwarders to the DSP device ---------------------------------------------------------

#define VX_FORWARD(call)                             \
  do {                                               \
    CDspDevice* device = Device();                   \
    if (device == nullptr) return Missing(__LINE__); \
    return device->call;                             \
  } while (0)

// VX_FORWARD returns on both of its paths, so nothing placed after it would run. As a macro it
// also makes __LINE__ the line of the forwarder, which lets the log show which call found no
// device.
int CChannelControl::StartVideoCapture() { VX_FORWARD(StartCapture(static_cast<int>(m_dwDspChannel))); }
int CChannelControl::StopVideoCapture() { VX_FORWARD(StopCapture(static_cast<int>(m_dwDspChannel))); }
int CChannelControl::StartSubVideoCapture() {
  // Checked before the device lookup, so a channel without a sub stream gives a plain -1 with no
  // log entry. The device gets the bare DSP channel; the separate method, not an added 16, selects
  // the sub stream.
  if (!m_bSubChannelCapable) return -1;
  VX_FORWARD(StartSubCapture(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::StopSubVideoCapture() {
  if (!m_bSubChannelCapable) return -1;
  VX_FORWARD(StopSubCapture(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::StartMotionDetection() {
  VX_FORWARD(StartMotionDetection(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::StopMotionDetection() {
  VX_FORWARD(StopMotionDetection(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::StartBlindDetection(uint32_t level, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  VX_FORWARD(StartBlindDetection(static_cast<int>(m_dwDspChannel), level, a, b, c, d));
}
int CChannelControl::StopBlindDetection() {
  VX_FORWARD(StopBlindDetection(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::StartIntelligentSearch() {
  VX_FORWARD(StartIntelligentSearch(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::StopIntelligentSearch() {
  VX_FORWARD(StopIntelligentSearch(static_cast<int>(m_dwDspChannel)));
}
int CChannelControl::GetOriginalImage(uint8_t* buffer, uint32_t* size, uint32_t* flag, uint32_t quality,
                                      PictureSize* reported) {
  VX_FORWARD(GetOriginalImage(static_cast<int>(m_dwDspChannel), buffer, size, flag, quality, reported));
}
int CChannelControl::StartVideoPreview(uint32_t windowId, const RECT* mainRect, const RECT* pictureRect,
                                       int frameRate) {
  VX_FORWARD(StartVideoPreview(static_cast<int>(m_dwDspChannel), windowId, mainRect, pictureRect, frameRate));
}
int CChannelControl::StartVideoPreviewEx(PREVIEW_BUFFER_DESC* descriptor, void* semaphore, uint32_t mode,
                                         int frameRate) {
  VX_FORWARD(StartVideoPreviewEx(static_cast<int>(m_dwDspChannel), descriptor, semaphore, mode, frameRate));
}
int CChannelControl::StopVideoPreview() { VX_FORWARD(StopVideoPreview(static_cast<int>(m_dwDspChannel))); }
// The device's answer is passed on unchanged, so a caller has to treat the -1 for a missing device
// apart from a signal state.
int CChannelControl::GetVideoSignal() const { VX_FORWARD(GetVideoSignal(static_cast<int>(m_dwDspChannel))); }
int CChannelControl::GetSoundLevel() const { VX_FORWARD(GetSoundLevel(static_cast<int>(m_dwDspChannel))); }

#undef VX_FORWARD
