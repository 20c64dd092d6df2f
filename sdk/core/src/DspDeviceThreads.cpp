// The three threads of a DSP device: the stream thread (ring passes, resynchronisation, the DSP's
// debug text and heartbeat watch), the state thread (signal states, the DSP clock) and the image
// thread (image-stream pictures and raw pictures). The state thread also paces the preview
// frames to the display engine.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "marvane/ApiMonitor.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkThread.h"
#include "marvane/ShowMotor.h"
#include "marvane/SleepMs.h"

namespace {

constexpr uint32_t kSilentSecondsCap = 10;
constexpr uint32_t kSilentSecondsRestart = 12;
// Signal answers taken once a silent DSP's heartbeat moves again before its signal states count:
// the driver's copy may still be the one from before the silence, the next is the DSP's answer to
// the query the first one sent.
constexpr uint32_t kSignalAnswersToWait = 2;
constexpr uint32_t kDebugTextSize = 128;
constexpr unsigned kResyncRetryMs = 15;
constexpr time_t kClockPeriodSeconds = 1800;
constexpr uint32_t kNotifyCapture = NOTIFY_CP | NOTIFY_CP_TYPE;
constexpr uint32_t kNotifyImage = NOTIFY_OV | NOTIFY_OV_TYPE;
constexpr uint32_t kNotifyPreview = NOTIFY_PV | NOTIFY_PV_TYPE;
constexpr uint32_t kFramedDisplayFormat = 33;
// DSP picture codes of a captured raw picture.
constexpr uint32_t kCapturePictureCodes[] = {21, 193, 194, 197, 198, 199};

#pragma pack(push, 1)
struct DspDebugReply {
  uint32_t heartbeat;
  uint32_t textLength;
  char text[kDebugTextSize];
};
#pragma pack(pop)
static_assert(offsetof(DspDebugReply, textLength) == 4, "DspDebugReply.textLength");
static_assert(offsetof(DspDebugReply, text) == 8, "DspDebugReply.text");
static_assert(sizeof(DspDebugReply) == 136, "DspDebugReply size");

// The notice records of one IOCTL_GET_VIDEO_NOTIFY; the count is what the reply holds.
uint32_t AskNotices(int fd, uint32_t flags, _S_VDPACK records[8]) {
  const uint32_t ask[2] = {flags, 0};
  uint32_t returned = 0;
  if (SendDriverRequest(fd, IOCTL_GET_VIDEO_NOTIFY, ask, sizeof ask, records, 8 * sizeof(_S_VDPACK),
                        &returned) == -1) {
    return 0;
  }
  return std::min<uint32_t>(returned / sizeof(_S_VDPACK), 8);
}

// True when `due` (a g_msTick time) has come.
bool Due(uint32_t due) { return static_cast<int32_t>(due - g_msTick.load(std::memory_order_relaxed)) <= 0; }

}  // namespace

// Pass counters of the device's group in g_threadLoopCount, for the monitoring tool.
void CDspDevice::CountThreadLoop(uint32_t word) const {
  const uint32_t at = m_dwDeviceIndex * kThreadLoopWords + word;
  if (at < std::size(g_threadLoopCount)) g_threadLoopCount[at].fetch_add(1, std::memory_order_relaxed);
}

// ---- Stream thread ---------------------------------------------------------------------------

void* CDspDevice::StreamThreadProc(void* arg) {
  const CSdkThreadMark mark;
  auto* self = static_cast<CDspDevice*>(arg);
  while (self->m_bRunning) {
    self->CountThreadLoop(kStreamPassWord);
    SleepMs(5);
    {
      std::lock_guard<std::recursive_mutex> lock(self->m_ringLock);
      // Once a second, before the pass: the heartbeat watch, and the DSP's counts of the frames
      // it wrote, which the end of the pass settles against the frames taken.
      const time_t now = time(nullptr);
      const bool newSecond = now != self->m_lastStreamSecond;
      self->m_lastStreamSecond = now;
      if (newSecond) self->WatchHeartbeat();
      if (self->m_pRing != nullptr) {
        if (newSecond) self->ReadWrittenCounts();
        self->StreamPass(self->m_pRing, self->m_dwRingSize);
        if (self->m_parser.m_bAtWrittenEnd) self->SettleLosses();
      }
    }
    SleepMs(5);
  }
  return nullptr;
}

void CDspDevice::StreamPass(uint8_t* ring, uint32_t size) {
  if (ParseStreamRing(ring, size, CStreamRingParser::kSavedPosition) != 0) return;
  // The pass stopped on a head it could not read: go on at the DSP's write position.
  _S_VDPACK records[8] = {};
  if (AskNotices(m_fd, NOTIFY_EVPOS, records) == 0) {
    SleepMs(kResyncRetryMs);
    return;
  }
  WriteSdkLogF(SDKLOG_FILE, "device%u: stream resynchronised from 0x%08x to 0x%08x\r\n", m_dwDeviceIndex,
               m_parser.m_dwSavedPos, records[0].Address);
  m_parser.NoteResync();
  ParseStreamRing(ring, size, records[0].Address);
}

void CDspDevice::WatchHeartbeat() {
  DspDebugReply reply{};
  uint32_t returned = 0;
  const bool answered =
      SendDriverRequest(m_fd, IOCTL_GET_DSP_DEBUG, nullptr, 0, &reply, sizeof reply, &returned) != -1 &&
      reply.textLength <= kDebugTextSize && returned == reply.textLength + 8;
  if (answered && reply.textLength != 0) {
    char text[kDebugTextSize + 1];
    memcpy(text, reply.text, reply.textLength);
    text[reply.textLength] = '\0';
    WriteSdkLogF(SDKLOG_FILE, "device%u: %s", m_dwDeviceIndex, text);
  }
  const bool moved = answered && reply.heartbeat != m_dwLastHeartbeat;
  // A failed restart is tried again after a full count, whatever the heartbeat does meanwhile;
  // with the watchdog off nothing is restarted, and the heartbeat alone counts.
  const bool retryDue = m_bRestartPending && m_bWatchdog;
  // A heartbeat that moves from one it was seen at (not from the 0 of a reset watch) is the
  // DSP's own: unless a restart is still to come, its signal answers count again.
  uint32_t awaiting = kSignalAwaitingDsp;
  if (moved && m_dwLastHeartbeat != 0 && !retryDue)
    m_dwSignalAnswersDue.compare_exchange_strong(awaiting, kSignalAnswersToWait);
  if (moved) m_dwLastHeartbeat = reply.heartbeat;
  if (retryDue)
    ++m_dwSilentSeconds;
  else if (moved)
    m_dwSilentSeconds = std::min(m_dwSilentSeconds + 1, kSilentSecondsCap);
  else if (answered)
    ++m_dwSilentSeconds;
  if (m_dwSilentSeconds <= kSilentSecondsRestart) return;
  m_dwSignalAnswersDue = kSignalAwaitingDsp;
  RestartLocked();
}

void CDspDevice::ResetHeartbeatWatch() {
  m_dwSilentSeconds = 0;
  m_dwLastHeartbeat = 0;
}

void CDspDevice::NoteSignalAnswer() {
  uint32_t due = m_dwSignalAnswersDue.load();
  while (due != 0 && due != kSignalAwaitingDsp && !m_dwSignalAnswersDue.compare_exchange_weak(due, due - 1)) {
  }
}

bool CDspDevice::PauseReadingRing(unsigned milliseconds) {
  const timespec step{0, 5 * 1000 * 1000};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A device that stops ends the pause: nothing more is read or sent.
  while (m_bRunning) {
    if (m_pRing != nullptr) StreamPass(m_pRing, m_dwRingSize);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= static_cast<long>(milliseconds)) return true;
    nanosleep(&step, nullptr);
  }
  return false;
}

// ---- State thread ----------------------------------------------------------------------------

void* CDspDevice::StateThreadProc(void* arg) {
  const CSdkThreadMark mark;
  auto* self = static_cast<CDspDevice*>(arg);
  time_t lastSignal = 0;
  time_t lastClock = 0;
  bool clockSet = false;
  // Preview pacing starts from the tick of now, not from 0: the tick runs since the library
  // loaded, and a due time far behind would show frames at every pass until it caught up.
  uint32_t nextDue[8];
  for (uint32_t& due : nextDue) due = g_msTick.load(std::memory_order_relaxed);
  while (self->m_bRunning) {
    self->CountThreadLoop(kStatePassStartWord);
    SleepMs(5);
    self->PreviewPass(nextDue);
    const time_t now = time(nullptr);
    if (now != lastSignal) {
      lastSignal = now;
      uint32_t words[8] = {};
      uint32_t returned = 0;
      if (SendDriverRequest(self->m_fd, IOCTL_GET_SIGL_STATE, nullptr, 0, words, sizeof words, &returned) !=
              -1 &&
          returned >= sizeof words) {
        self->ProcessSignalState(words);
        self->NoteSignalAnswer();
      }
    }
    if (!clockSet || now - lastClock > kClockPeriodSeconds - 1) {
      clockSet = true;
      lastClock = now;
      g_cBoardManager.SetDspClock(static_cast<int>(self->m_dwDeviceIndex));
    }
    self->CountThreadLoop(kStatePassEndWord);
  }
  return nullptr;
}

void CDspDevice::PreviewPass(uint32_t nextDue[8]) {
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) return;
  // A started preview waits for its first frame: the driver's notice ends the wait (a window
  // preview's early, before its countdown runs out).
  bool starting = false;
  for (const ChannelState& state : m_ch)
    starting = starting || (state.previewOn && (state.previewCountdown || state.previewAwaitsFrame));
  if (starting) TakePreviewNotices();
  for (uint32_t ch = 0; ch < 8; ++ch) {
    ChannelState& state = m_ch[ch];
    bool show;
    if (Due(nextDue[ch])) {
      const uint32_t rate = state.previewRate != 0 ? state.previewRate.load() : 25;
      nextDue[ch] += 1000 / rate;
      // A thread held up for longer than a frame takes up the pace again from now.
      if (Due(nextDue[ch] + 1000 / rate))
        nextDue[ch] = g_msTick.load(std::memory_order_relaxed) + 1000 / rate;
      show = state.previewCountdown == 0;
      if (!show) --state.previewCountdown;
    } else {
      // Framed frames are shown as soon as they are complete; the others only when due.
      show = m_dwDisplayFormat == kFramedDisplayFormat && state.previewCountdown == 0;
    }
    const int32_t format = state.previewFormat;
    if (show && state.previewOn && !state.previewAwaitsFrame &&
        (format == PICFMT_QCIF || format == PICFMT_CIF || format == PICFMT_FULL)) {
      showMotor->ShowDeviceFrame(static_cast<int>(m_dwDeviceIndex), static_cast<int>(ch));
    }
  }
}

void CDspDevice::TakePreviewNotices() {
  _S_VDPACK records[8];
  const uint32_t count = AskNotices(m_fd, kNotifyPreview, records);
  for (uint32_t i = 0; i < count; ++i) {
    ChannelState& state = m_ch[records[i].Channel & 7];
    if (state.previewOn && static_cast<int32_t>(records[i].VDType & 15) == state.previewFormat) {
      state.previewCountdown = 0;
      state.previewAwaitsFrame = 0;
    }
  }
}

// ---- Image thread ----------------------------------------------------------------------------

void* CDspDevice::ImageThreadProc(void* arg) {
  const CSdkThreadMark mark;
  auto* self = static_cast<CDspDevice*>(arg);
  uint32_t nextDue[8] = {};
  while (self->m_bRunning) {
    SleepMs(5);
    self->ImagePass(nextDue);
  }
  return nullptr;
}

void CDspDevice::ImagePass(uint32_t nextDue[8]) {
  _S_VDPACK records[8];
  if (m_bWaitingForImage) {
    const uint32_t count = AskNotices(m_fd, kNotifyCapture, records);
    uint32_t captureSize = 0;
    uint8_t* capture = GetRegionBuffer(ADDRTYPE_CP, 0, &captureSize);
    for (uint32_t i = 0; i < count && capture != nullptr; ++i) {
      const uint32_t code = records[i].VDType & 0xFF;
      if (std::find(std::begin(kCapturePictureCodes), std::end(kCapturePictureCodes), code) ==
          std::end(kCapturePictureCodes)) {
        continue;
      }
      // The picture's length comes from the DSP: it must lie inside the capture region.
      const uint32_t length = records[i].Address;
      if (length > captureSize) {
        WriteSdkLogF(SDKLOG_FILE, "device%u: raw picture of 0x%08x bytes beyond the capture region\r\n",
                     m_dwDeviceIndex, length);
        continue;
      }
      const PictureSize reported{(records[i].VDType >> 16 & 0xFF) * 8, (records[i].VDType >> 24) * 8};
      HandOverOriginalImage(
          {records[i].Channel & 7, capture, length, records[i].VDType >> 8 & 0xFF, reported});
    }
  }

  bool starting = false;
  for (const ChannelState& state : m_ch) starting = starting || (state.imageStreamOn && state.imageCountdown);
  if (starting) {
    const uint32_t count = AskNotices(m_fd, kNotifyImage, records);
    for (uint32_t i = 0; i < count; ++i) {
      ChannelState& state = m_ch[records[i].Channel & 7];
      if (state.imageStreamOn && (records[i].VDType & 15) == (state.imageFormat & 15))
        state.imageCountdown = 0;
    }
  }

  for (uint32_t ch = 0; ch < 8; ++ch) {
    ChannelState& state = m_ch[ch];
    if (!Due(nextDue[ch])) continue;
    const uint32_t rate = state.imageRate != 0 ? state.imageRate.load() : 25;
    nextDue[ch] += 1000 / rate;
    if (!state.imageStreamOn) continue;
    if (state.imageCountdown > 0) {
      --state.imageCountdown;
      continue;
    }
    uint32_t size = 0;
    if (uint8_t* piece = GetRegionBuffer(ADDRTYPE_OV, ch, &size)) {
      DeliverImage(ch, piece, size);
      SleepMs(1);
    }
  }
}
