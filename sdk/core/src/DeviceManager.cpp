/*
 * Keeps the table of DSP devices and the show motor, and passes preview calls, stream frames and
 * timer ticks between them. Devices enter through AddDevice, which starts them, and StartDevices
 * then starts their threads. Stream frames add to per-channel byte counts before they reach the
 * registered callback, and the 200 ms timer turns those counts into rates. Stream and image
 * callbacks are installed on the devices present at registration, so devices should be added
 * first. Timers and devices have to be shut down before the manager is destroyed.
 */
#include "marvane/DeviceManager.h"

#include "marvane/DspDevice.h"
#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"
#include "marvane/TimerService.h"

// Milliseconds counted in steps of 10 by OnTick10ms. The value wraps after about 49.7 days, so
// elapsed time needs unsigned subtraction.
std::atomic<uint32_t> g_msTick{0};
CDeviceManager* g_pDeviceManager = nullptr;

namespace {
// Calls of the 200 ms timer, process-wide and never reset.
std::atomic<uint32_t> g_timer200msCalls{0};
}  // namespace

// The show motor gets a pointer back to this manager for its previews, so the manager has to
// outlive it. The last two arguments are ignored.
CDeviceManager::CDeviceManager(int dspCount, int totalEncodeChannels, uint32_t, uint32_t)
    : pShowMotor(new CShowMotor(dspCount, totalEncodeChannels)) {
  pShowMotor->SetPreviewDevices(this);
}

// Frees the show motor only. StopTimers has to come first, because the timer callbacks use the
// show motor, and devices are released by RemoveDevice.
CDeviceManager::~CDeviceManager() { delete pShowMotor; }

// The manager owns the device from here on. An occupied slot is refused rather than replaced, and
// a device that fails to start is stopped before it is deleted and never enters the table.
int CDeviceManager::AddDevice(int index, const DspRecord* record) {
  if (index < 0 || index >= kMaxDsps || record == nullptr || m_pDevices[index] != nullptr) return -1;
  CDspDevice* device = new CDspDevice(static_cast<uint32_t>(index), *record);
  if (device->Start() != 1) {
    device->Stop();
    delete device;
    return -1;
  }
  m_pDevices[index] = device;
  m_fds[index] = record->fd;
  return 0;
}

void CDeviceManager::StartDevices() {
  for (int i = 0; i < kMaxDsps; ++i) {
    // A device whose threads do not start is logged and removed; the loop goes on, so one failure
    // does not hold back the others.
    if (m_pDevices[i] == nullptr || m_pDevices[i]->StartThreads() == 1) continue;
    WriteSdkLogF(SDKLOG_FILE, "device%d: device threads failed\r\n", i);
    RemoveDevice(i);
  }
}

int CDeviceManager::RemoveDevice(int index) {
  if (index < 0 || index >= kMaxDsps || m_pDevices[index] == nullptr) return -1;
  m_fds[index] = 0;
  CDspDevice* device = m_pDevices[index];
  // The slot is emptied before the device stops, so later lookups get null instead of a device
  // being torn down.
  m_pDevices[index] = nullptr;
  device->Stop();
  delete device;
  return 0;
}

CDspDevice* CDeviceManager::GetDevice(int index) const {
  return index >= 0 && index < kMaxDsps ? m_pDevices[index] : nullptr;
}

int CDeviceManager::IsPreviewOn(int device, int dspChannel) const {
  const CDspDevice* dsp = GetDevice(device);
  return dsp != nullptr ? dsp->IsPreviewOn(dspChannel) : -1;
}

int CDeviceManager::StartVideoPreview(int device, int dspChannel, uint32_t windowId, const RECT* windowRect,
                                      const RECT* pictureRect, int frameRate) {
  CDspDevice* dsp = GetDevice(device);
  return dsp != nullptr ? dsp->StartVideoPreview(dspChannel, windowId, windowRect, pictureRect, frameRate)
                        : -1;
}

int CDeviceManager::StopVideoPreview(int device, int dspChannel) {
  CDspDevice* dsp = GetDevice(device);
  return dsp != nullptr ? dsp->StopVideoPreview(dspChannel) : -1;
}

CDspDevice* CDeviceManager::GetDeviceByFd(int fd) const {
  for (CDspDevice* device : m_pDevices) {
    if (device != nullptr && device->GetFd() == fd) return device;
  }
  return nullptr;
}

int CDeviceManager::BindChannel(int dspIndex, int dspChannel, int globalChannel,
                                const PreviewFormatInfo& info) {
  return pShowMotor->BindChannel(dspIndex, dspChannel, globalChannel, info);
}

void CDeviceManager::StartTimers() {
  // The counters are cleared even when the timers already run; only the creation of the service is
  // skipped then.
  for (int c = 0; c < 256; ++c) {
    m_byteCount[c] = 0;
    m_byteRate[c] = 0;
  }
  if (m_pTimerService != nullptr) return;
  m_pTimerService = new CTimerService();
  m_timerIds[0] = m_pTimerService->AddTimer(0, 200, &CDeviceManager::OnTimer200ms, this);
  m_timerIds[1] = m_pTimerService->AddTimer(0, 10, &CDeviceManager::OnTick10ms, this);
  // This timer gets the show motor as its argument, not the manager, to match the cast in
  // OnTimer1s.
  m_timerIds[2] = m_pTimerService->AddTimer(0, 1000, &CDeviceManager::OnTimer1s, pShowMotor);
}

void CDeviceManager::StopTimers() {
  if (m_pTimerService == nullptr) return;
  for (uint32_t id : m_timerIds) m_pTimerService->RemoveTimer(id);
  delete m_pTimerService;
  // The null pointer lets StartTimers create the service again and makes a second stop harmless.
  m_pTimerService = nullptr;
}

void CDeviceManager::OnTick10ms(uint32_t, void*) { g_msTick.fetch_add(10, std::memory_order_relaxed); }

void CDeviceManager::OnTimer200ms(uint32_t, void* manager) {
  auto* self = static_cast<CDeviceManager*>(manager);
  self->pShowMotor->RestartPendingPreviews();
  if (g_timer200msCalls.fetch_add(1) + 1 < kRateEvery200msCalls) return;
  // The count starts over here, so the rates are renewed once in every kRateEvery200msCalls calls,
  // while pending previews are looked after on each call.
  g_timer200msCalls = 0;
  for (int c = 0; c < 256; ++c) self->UpdateRate(c);
}

void CDeviceManager::OnTimer1s(uint32_t, void* showMotor) {
  static_cast<CShowMotor*>(showMotor)->SendEventCounters();
}

void CDeviceManager::UpdateRate(int channel) {
  if (channel < 0 || channel >= 256) return;
  // Reading and clearing in one atomic step keeps bytes that arrive meanwhile for the next window.
  // The division drops the remainder, so a count below kRateWindowBytes gives rate 0.
  m_byteRate[channel] = m_byteCount[channel].exchange(0) / kRateWindowBytes;
}

uint32_t CDeviceManager::GetRate(int channel) const {
  return channel >= 0 && channel < 256 ? m_byteRate[channel].load() : 0;
}

int CDeviceManager::RegisterStreamDirectReadCallback(STREAM_DIRECT_READ_CALLBACK callback, void* user) {
  if (callback == nullptr) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  // The user pointer is stored before the callback, so a frame that sees the first registered
  // callback also finds its pointer.
  m_pStreamUser = user;
  m_streamCallback = callback;
  for (CDspDevice* device : m_pDevices) {
    if (device != nullptr) device->SetStreamCallback(&CDeviceManager::OnStreamFrame, this);
  }
  return 0;
}

int CDeviceManager::RegisterImageStreamCallback(IMAGE_STREAM_CALLBACK callback, void* user) {
  if (callback == nullptr) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  m_pImageUser = user;
  m_imageCallback = callback;
  for (CDspDevice* device : m_pDevices) {
    if (device != nullptr) device->SetImageCallback(&CDeviceManager::OnImageFrame, this);
  }
  return 0;
}

int CDeviceManager::OnStreamFrame(StreamFrame* frame) {
  // Bytes are counted before the callback is looked up, so GetRate works without one. A channel of
  // 256 or more is left uncounted but still delivered.
  if (frame->channel < 256) m_byteCount[frame->channel].fetch_add(frame->length, std::memory_order_relaxed);
  const STREAM_DIRECT_READ_CALLBACK callback = m_streamCallback.load();
  if (callback == nullptr) return 0;
  return callback(frame->channel, frame->data, frame->type, frame->length, m_pStreamUser.load());
}

void CDeviceManager::OnImageFrame(StreamFrame* image) {
  const IMAGE_STREAM_CALLBACK callback = m_imageCallback.load();
  // The image callback receives the channel and length only, not the data pointer.
  if (callback != nullptr) callback(image->channel, image->length, m_pImageUser.load());
}
