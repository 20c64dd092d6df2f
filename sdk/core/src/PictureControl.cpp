// Picture control: video standard and its detection, DSP date and time, the OSD switch, lines
// and refresh, the logo with its flashing, and the masks.
#include "marvane/PictureControl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ketra_ioctl.h"
#include "marvane/BoardModel.h"
#include "marvane/CommandCache.h"
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"
#include "marvane/SleepMs.h"
#include "marvane/TimerService.h"

namespace {

constexpr int kDetectAttempts = 3;
constexpr int kDetectReads = 3;
// One attempt takes three reads of 400 ms, 1.2 s; a detection that never settles holds the caller
// for about 3.6 s.
constexpr unsigned kDetectReadMs = 400;
constexpr uint32_t kRefreshMs = 1000;
constexpr uint32_t kFullLogoFlags = 0x110000;
constexpr uint32_t kLogoHeadOnlyFlag = 0x10000000;
// Two words, channel and count, then four words for each mask.
constexpr uint32_t kMaskBlockSize = 8 + kMaxMasks * 16;  // 520

int Fail(uint32_t code) {
  SetLastError(code);
  return -1;
}

// All these failures share one error code, so the caller's line number in the log is what tells
// them apart.
int Missing(int line) {
  WriteSdkLogF(SDKLOG_FILE, "picture control(%d): no device or display engine\r\n", line);
  return Fail(CARD_ERR_FAILED);
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;
// The memory is zeroed and comes from calloc, so it must go back through free, hence the deleter.
// The result is null when memory runs out.
Block NewBlock(size_t bytes) { return Block(static_cast<uint8_t*>(calloc(1, bytes))); }

// Words 4 and 5 of a logo block are its width and height; a side of 0 or above the limit keeps the
// block from being sent.
bool LogoSizeSendable(const uint8_t* block) {
  const uint32_t width = BlockWord(block, 4), height = BlockWord(block, 5);
  return width >= 1 && width <= kLogoMaxSide && height >= 1 && height <= kLogoMaxSide;
}

}  // namespace

CPictureControl::CPictureControl(const EncodeChannelParams& params, int globalChannel)
    : m_dwGlobalChannel(static_cast<uint32_t>(globalChannel)),
      m_dwDeviceIndex(static_cast<uint32_t>(params.dspIndex)),
      m_dwDspChannel(static_cast<uint32_t>(params.dspChannel)),
      m_dwBoardPosition(static_cast<uint32_t>(params.dspPosition)),
      m_fd(params.fd),
      m_bSubChannelCapable(params.subStream != 0 ? 1 : 0),
      m_dwChipType(params.chipType),
      m_dwDspVersion(params.dspVersion) {}

// Both timers carry this object's address as their callback argument, so they must be removed
// before the object goes.
CPictureControl::~CPictureControl() {
  CTimerService* timers = Timers();
  if (timers == nullptr) return;
  if (m_dwOsdTimer != 0) timers->RemoveTimer(m_dwOsdTimer);
  if (m_dwLogoTimer != 0) timers->RemoveTimer(m_dwLogoTimer);
}

// Looked up anew at each call and null without a device manager, so callers test the result each
// time.
CShowMotor* CPictureControl::ShowMotor() const {
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetShowMotor() : nullptr;
}

CTimerService* CPictureControl::Timers() const {
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetTimerService() : nullptr;
}

// The second word is not just on or off: the standard methods send a standard code in it. The
// request goes through the command cache, from which a restart replays settings.
int CPictureControl::SendSwitch(uint32_t code, uint32_t on) const {
  const uint32_t block[2] = {m_dwDspChannel, on};
  return CachedRequest(m_fd, code, block, sizeof block);
}

// ---- Standard and clock --------------------------------------------------------------------

int CPictureControl::DetectStandard(uint32_t* standard) const {
  // Each attempt puts the channel on automatic detection and reads it three times. The first read
  // follows the switch at once and is not used; the last two must agree and not be 0. Reads of 0,
  // 2, 2 give 2, while 2, 0, 2 start another attempt.
  for (int attempt = 0; attempt < kDetectAttempts; ++attempt) {
    if (SendSwitch(IOCTL_SET_CH_VTYPE, STANDARD_AUTO) != 0) return Fail(CARD_ERR_IOCTL);
    uint32_t reads[kDetectReads] = {};
    for (uint32_t& read : reads) {
      uint32_t reply[2] = {};
      uint32_t returned = 0;
      // A short reply counts as a failure, because reply[1] would otherwise still hold its initial
      // 0 and pass for a reading.
      if (SendDriverRequest(m_fd, IOCTL_GET_CH_VTYPE, &m_dwDspChannel, sizeof m_dwDspChannel, reply,
                            sizeof reply, &returned) == -1 ||
          returned < sizeof reply) {
        return Fail(CARD_ERR_IOCTL);
      }
      read = reply[1] & 0xFF;
      SleepMs(kDetectReadMs);
    }
    if (reads[1] != 0 && reads[1] == reads[2]) {
      *standard = reads[1];
      return 0;
    }
  }
  printf("time expired!\n");
  return -1;
}

int CPictureControl::SetVideoStandard(uint32_t standard) {
  CDspDevice* device =
      g_pDeviceManager != nullptr ? g_pDeviceManager->GetDevice(static_cast<int>(m_dwDeviceIndex)) : nullptr;
  if (device == nullptr) return Missing(__LINE__);
  // Only the low byte counts, here as in the detection, and it fits the 8-bit fields of the
  // channel configuration.
  standard &= 0xFF;
  uint32_t actual = standard;
  if (standard != STANDARD_AUTO) {
    if (SendSwitch(IOCTL_SET_CH_VTYPE, standard) != 0) return Fail(CARD_ERR_IOCTL);
  } else if (DetectStandard(&actual) != 0) {
    return -1;
  }
  // Anything but NTSC gets 25 frames. With STANDARD_AUTO requested and NTSC detected, the
  // configuration stores the request as automatic, the actual standard as NTSC and the rate as 30.
  const uint8_t rate = actual == STANDARD_NTSC ? 30 : 25;
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  const int slot = static_cast<int>(m_dwGlobalChannel);
  bool changed;
  {
    // The lock spans the read, the change and the write back, so that another holder's change to
    // the other fields is not overwritten with old values. It is released before the preview is
    // stopped.
    const auto lock = showMotor->LockChannelConfig(slot);
    ChannelConfig config{};
    showMotor->GetChannelConfig(slot, &config);
    changed = config.actualStandard != actual || config.frameRate != rate;
    config.requestedStandard = static_cast<uint8_t>(standard);
    config.actualStandard = static_cast<uint8_t>(actual);
    config.frameRate = rate;
    showMotor->SetChannelConfig(slot, &config);
  }
  // A running preview has the old picture size: the display engine restarts it at the new one.
  if (changed && device->IsPreviewOn(static_cast<int>(m_dwDspChannel)) > 0)
    showMotor->StopPreviewForRestart(slot);
  return 0;
}

int CPictureControl::SetupDateTime(const DATETIME_PARAM* time) {
  if (time == nullptr) return Fail(CARD_ERR_PARAM);
  // The block has no channel word. It is sent directly and not through the cache: replaying it
  // later would set the clock back to an old time.
  const uint32_t block[6] = {time->year, time->month, time->day, time->hour, time->minute, time->second};
  return SendDriverRequest(m_fd, IOCTL_SET_DATETIME, block, sizeof block, nullptr, 0, nullptr) == -1
             ? Fail(CARD_ERR_IOCTL)
             : 0;
}

// ---- OSD ------------------------------------------------------------------------------------

int CPictureControl::SetOsd(uint32_t on) {
  if (SendSwitch(IOCTL_SET_CH_OSD, on) != 0) return Fail(CARD_ERR_IOCTL);
  CTimerService* timers = Timers();
  // A timer number of 0 means that none runs. Switching on twice therefore keeps the one timer,
  // and switching off twice removes it only once.
  if (on != 0 && m_dwOsdTimer == 0) {
    m_dwOsdTimer =
        timers != nullptr ? timers->AddTimer(0, kRefreshMs, &CPictureControl::OsdTimerProc, this) : 0;
    if (m_dwOsdTimer == 0) return Fail(CARD_ERR_TIMER);
  } else if (on == 0 && m_dwOsdTimer != 0) {
    if (timers != nullptr) timers->RemoveTimer(m_dwOsdTimer);
    m_dwOsdTimer = 0;
  }
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  return showMotor->SetOsdEnable(static_cast<int>(m_dwGlobalChannel), on);
}

int CPictureControl::SetOsdLines(uint32_t brightness, uint32_t flag1, uint32_t flag2, uint32_t count,
                                 const uint16_t* const* lines, uint32_t given) {
  // Each line is x, y and then codes up to a 0; codes beyond kOsdMaxCodes are cut off. Filled
  // lines move up: of three lines with an empty second one, the third lands in slot 1 and filled
  // is 2. The callers must keep given within kOsdLines, the size of slots.
  OsdLine slots[kOsdLines] = {};
  uint32_t filled = 0;
  for (uint32_t i = 0; i < given; ++i) {
    const uint16_t* line = lines[i];
    uint32_t n = 0;
    while (n < static_cast<uint32_t>(kOsdMaxCodes) && line[2 + n] != 0) ++n;
    if (n == 0) continue;  // a line without codes takes no slot
    OsdLine& slot = slots[filled++];
    slot.x = line[0];
    slot.y = line[1];
    memcpy(slot.codes, line + 2, n * sizeof(uint16_t));
  }
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  const int result =
      showMotor->SetOsdLines(static_cast<int>(m_dwGlobalChannel), brightness, flag1, flag2, count, slots);
  if (result != 0) {
    SetLastError(CARD_ERR_FAILED);
    return result;
  }
  // Must be set before the upload, which uses it to decide which lines go into the cache. It
  // changes only once the show motor has accepted the lines.
  m_dwOsdLineCount = filled;
  UploadOsd();
  return 0;
}

int CPictureControl::SetOsdDisplayMode(uint32_t brightness, uint32_t flag1, uint32_t flag2,
                                       const uint16_t* line1, const uint16_t* line2) {
  if (brightness > 255 || line1 == nullptr || line2 == nullptr) return Fail(CARD_ERR_PARAM);
  const uint16_t* const lines[2] = {line1, line2};
  // The count covers all slots though only two lines are given, so the slots after them are passed
  // on empty.
  return SetOsdLines(brightness, flag1, flag2, kOsdLines, lines, 2);
}

int CPictureControl::SetOsdDisplayModeEx(uint32_t brightness, uint32_t flag1, uint32_t flag2, uint32_t count,
                                         const uint16_t* const* lines) {
  if (brightness > 255 || count > static_cast<uint32_t>(kOsdLines) || lines == nullptr)
    return Fail(CARD_ERR_PARAM);
  // Every pointer is checked before any line is used, because SetOsdLines reads through them
  // without a test.
  for (uint32_t i = 0; i < count; ++i) {
    if (lines[i] == nullptr) return Fail(CARD_ERR_PARAM);
  }
  return SetOsdLines(brightness, flag1, flag2, count, lines, count);
}

void CPictureControl::UploadOsd() {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return;
  const Block block = NewBlock(kOsdBlockSize);
  if (block == nullptr) return;
  // The manager needs no test here: ShowMotor() returned an engine, which it does only when there
  // is a manager.
  CDspDevice* device = g_pDeviceManager->GetDevice(static_cast<int>(m_dwDeviceIndex));
  // Uploads come from the refresh timer as well as from SetOsdLines. The lock keeps their blocks
  // in sequence and each line's request together with its change to the cache.
  std::lock_guard<std::mutex> serialised(m_uploadLock);
  for (int line = 0; line < kOsdLines; ++line) {
    // The block is reused for all lines, so it is cleared to keep one line's text out of the next.
    memset(block.get(), 0, kOsdBlockSize);
    uint32_t isStatic = 0;
    if (showMotor->GetOsdLineBlock(static_cast<int>(m_dwGlobalChannel), line, block.get(), &isStatic) != 1)
      continue;
    if (isStatic != 0 && static_cast<uint32_t>(line) < m_dwOsdLineCount) {
      CachedRequest(m_fd, IOCTL_SET_CH_OSDDATA, block.get(), kOsdBlockSize);
    } else {
      SendDriverRequest(m_fd, IOCTL_SET_CH_OSDDATA, block.get(), kOsdBlockSize, nullptr, 0, nullptr);
      // What a restart replays for this line must not be an older text: a cleared line stays
      // clear, and a line that shows the time is sent again by the next refresh.
      if (device != nullptr)
        device->GetCommandCache()->DropOsdLine(m_dwDspChannel, static_cast<uint32_t>(line));
    }
  }
}

void CPictureControl::OsdTimerProc(uint32_t, void* control) {
  static_cast<CPictureControl*>(control)->UploadOsd();
}

// ---- Logo -----------------------------------------------------------------------------------

int CPictureControl::SetLogo(int x, int y, int width, int height, const uint8_t* bitmap) {
  // Only the upper limit is tested here; the block built below is checked against both limits
  // before it is sent.
  if (width > static_cast<int>(kLogoMaxSide) || height > static_cast<int>(kLogoMaxSide))
    return Fail(CARD_ERR_PARAM);
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  const int slot = static_cast<int>(m_dwGlobalChannel);
  if (showMotor->SetLogoImage(slot, &x, &y, &width, &height, bitmap) != 0) return Fail(CARD_ERR_FAILED);
  const Block block = NewBlock(kLogoBlockSize);
  if (block == nullptr) return Fail(CARD_ERR_FAILED);
  PutBlockWord(block.get(), 0, m_dwDspChannel);
  if (showMotor->BuildLogoBlock(slot, block.get()) == 1 && LogoSizeSendable(block.get())) {
    // The flags are added to word 1, so the bits BuildLogoBlock put there are kept.
    PutBlockWord(block.get(), 1, BlockWord(block.get(), 1) | kFullLogoFlags);
    if (CachedRequest(m_fd, IOCTL_SET_CH_LOGODATA, block.get(), kLogoBlockSize) != 0)
      return Fail(CARD_ERR_IOCTL);
  }
  // The switch follows the picture, so that the DSP has the new logo before it is told to show it.
  if (SendSwitch(IOCTL_SET_CH_LOGO, 1) != 0) return Fail(CARD_ERR_IOCTL);
  m_bLogoOn = 1;
  return 0;
}

void CPictureControl::RemoveFlashTimer() {
  if (m_dwLogoTimer == 0) return;
  CTimerService* timers = Timers();
  if (timers != nullptr) timers->RemoveTimer(m_dwLogoTimer);
  // Cleared even when the timer service is gone, so that a later flash setting can start a new
  // timer.
  m_dwLogoTimer = 0;
}

int CPictureControl::SetLogoDisplayMode(uint32_t colorKey, uint16_t translucency, uint32_t flash) {
  // Each call starts the flash cycle afresh in its shown phase. The second-lowest byte of flash is
  // the seconds shown, the lowest the seconds hidden: 0x0503 means 5 s shown and 3 s hidden.
  m_dwFlashCounter = 0;
  m_dwFlashShown = 1;
  m_dwLogoColorKey = colorKey;
  m_dwTranslucency = translucency;
  m_dwSecondsShown = (flash >> 8) & 0xFF;
  m_dwSecondsHidden = flash & 0xFF;
  if (!m_bLogoOn) return 0;  // the values wait for the next call with the logo on

  if (m_dwSecondsShown != 0 && m_dwSecondsHidden != 0) {
    // A timer that already runs is kept; its next tick works with the new times.
    if (m_dwLogoTimer == 0) {
      CTimerService* timers = Timers();
      m_dwLogoTimer =
          timers != nullptr ? timers->AddTimer(0, kRefreshMs, &CPictureControl::LogoFlashTimerProc, this) : 0;
      if (m_dwLogoTimer == 0) return Fail(CARD_ERR_TIMER);
    }
  } else {
    // No flashing: the logo stays hidden when it has hidden seconds, else shown.
    RemoveFlashTimer();
    // For example, 0x0003 hides the logo for good, while 0x0500 and 0 both show it steadily.
    SendSwitch(IOCTL_SET_CH_LOGO, m_dwSecondsHidden != 0 ? 0 : 1);
    m_dwSecondsShown = 0;
    m_dwSecondsHidden = 0;
  }
  CShowMotor* showMotor = ShowMotor();
  const int slot = static_cast<int>(m_dwGlobalChannel);
  if (showMotor == nullptr || showMotor->SetLogoColor(slot, colorKey, translucency, flash) != 0) return -1;
  const Block block = NewBlock(kLogoBlockSize);
  if (block == nullptr) return 0;
  PutBlockWord(block.get(), 0, m_dwDspChannel);
  if (showMotor->BuildLogoBlock(slot, block.get()) == 1 && LogoSizeSendable(block.get())) {
    // The head alone: the new colour key and translucency over the logo the DSP has.
    PutBlockWord(block.get(), 1, BlockWord(block.get(), 1) | kLogoHeadOnlyFlag);
    // Only the header's length is sent, so the picture itself is not transferred again.
    CachedRequest(m_fd, IOCTL_SET_CH_LOGODATA, block.get(), kLogoBlockHeader);
  }
  return 0;
}

void CPictureControl::OnLogoFlashTick() {
  // Called once a second by the flash timer, so ticks count as seconds. With 5 s shown and 3 s
  // hidden, four ticks return early, the fifth hides the logo, and the third after that shows it
  // again: a cycle of 8 s.
  const uint32_t counter = ++m_dwFlashCounter;
  uint32_t shown;
  if (m_dwFlashShown) {
    if (counter < m_dwSecondsShown) return;
    shown = 0;
  } else {
    if (counter < m_dwSecondsHidden) return;
    shown = 1;
  }
  // The count restarts with every change, so each phase is measured from its own beginning.
  m_dwFlashCounter = 0;
  m_dwFlashShown = shown;
  SendSwitch(IOCTL_SET_CH_LOGO, shown);
  CShowMotor* showMotor = ShowMotor();
  // The display engine is given the same state as the DSP, so that both follow one flash cycle.
  if (showMotor != nullptr) showMotor->SetLogoShown(static_cast<int>(m_dwGlobalChannel), shown);
}

void CPictureControl::LogoFlashTimerProc(uint32_t, void* control) {
  static_cast<CPictureControl*>(control)->OnLogoFlashTick();
}

int CPictureControl::StopLogo() {
  // The timer goes first, since a later tick could switch the logo on again after it was switched
  // off.
  RemoveFlashTimer();
  if (SendSwitch(IOCTL_SET_CH_LOGO, 0) != 0) return Fail(CARD_ERR_IOCTL);
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  // Cleared only after the DSP took the switch; from then on SetLogoDisplayMode just stores its
  // values.
  m_bLogoOn = 0;
  return showMotor->ClearLogo(static_cast<int>(m_dwGlobalChannel));
}

// ---- Masks ----------------------------------------------------------------------------------

int CPictureControl::SetupMask(const RECT* rects, uint32_t count) {
  if (rects == nullptr || count > static_cast<uint32_t>(kMaxMasks)) return Fail(CARD_ERR_PARAM);
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  const int slot = static_cast<int>(m_dwGlobalChannel);
  if (showMotor->SetMaskRegions(slot, rects, count) != 0) return Fail(CARD_ERR_FAILED);
  RECT stored[kMaxMasks];
  uint32_t storedCount = 0;
  // The regions are read back and the stored ones sent, so the DSP masks what the show motor holds
  // even where that differs from the caller's rectangles.
  if (showMotor->GetMaskRegions(slot, stored, &storedCount) != 1) return Fail(CARD_ERR_FAILED);
  // Entries beyond storedCount stay 0, and the block is sent at its full size whatever the count.
  uint32_t block[kMaskBlockSize / 4] = {m_dwDspChannel, storedCount};
  for (uint32_t i = 0; i < storedCount; ++i) {
    const RECT& r = stored[i];
    uint32_t* entry = &block[2 + 4 * i];
    entry[0] = static_cast<uint32_t>(r.left);
    entry[1] = static_cast<uint32_t>(r.top);
    // Right and bottom belong to the rectangle, hence the 1: left 0 and right 15 give a width of
    // 16.
    entry[2] = static_cast<uint32_t>(r.right - r.left + 1);
    entry[3] = static_cast<uint32_t>(r.bottom - r.top + 1);
  }
  if (CachedRequest(m_fd, IOCTL_SET_CH_MASKDATA, block, sizeof block) != 0) return Fail(CARD_ERR_IOCTL);
  // Masking is switched on only after the regions have been accepted, so it does not start with
  // older ones.
  if (SendSwitch(IOCTL_SET_CH_MASK, 1) != 0) return Fail(CARD_ERR_IOCTL);
  return 0;
}

int CPictureControl::StopMask() {
  // If the DSP refuses the switch, the show motor keeps its regions, so the two do not drift
  // apart.
  if (SendSwitch(IOCTL_SET_CH_MASK, 0) != 0) return Fail(CARD_ERR_IOCTL);
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return Missing(__LINE__);
  return showMotor->ClearMask(static_cast<int>(m_dwGlobalChannel));
}

int CPictureControl::GetDebugView(void** address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return -1;
  *address = this;
  *size = sizeof *this;
  return 0;
}
