// The runtime side of the board manager while the boards are up: the display engine, one
// CDspDevice per DSP that came up, the timer service with the SDK's housekeeping timers, the
// user's stream and image callbacks with the per-channel byte rates, and CachedIoctl, the
// request path of every settings request that a DSP restart must replay.
#pragma once

#include <atomic>
#include <cstdint>

#include "ketra_ioctl.h"
#include "marvane/CardTypes.h"
#include "marvane/DspRecord.h"
#include "marvane/PreviewDevices.h"
#include "marvane/StreamRing.h"

class CDspDevice;
class CShowMotor;
class CTimerService;
struct PreviewFormatInfo;

// The SDK's millisecond tick: +10 on every 10 ms timer tick, never reset; the device threads pace
// image frames by it.
extern std::atomic<uint32_t> g_msTick;

class CDeviceManager final : public CPreviewDevices {
 public:
  static constexpr uint32_t kRateWindowBytes = 3072;  // 3 s of bytes in KiB/s
  static constexpr int kRateEvery200msCalls = 15;

  // The DSP count goes to the display engine; the last two arguments are kept by the board
  // manager, not here.
  CDeviceManager(int dspCount, int totalEncodeChannels, uint32_t videoCardId, uint32_t libraryVersion);
  ~CDeviceManager();
  CDeviceManager(const CDeviceManager&) = delete;
  CDeviceManager& operator=(const CDeviceManager&) = delete;

  // A device with its regions mapped; its threads start with StartDevices.
  int AddDevice(int index, const DspRecord* record);
  // Starts the threads of every added device; a device whose threads do not start is logged and
  // removed.
  void StartDevices();
  int RemoveDevice(int index);
  CDspDevice* GetDevice(int index) const;
  CDspDevice* GetDeviceByFd(int fd) const;
  CShowMotor* GetShowMotor() const { return pShowMotor; }
  // The display engine's way to the devices' previews (CPreviewDevices).
  int IsPreviewOn(int device, int dspChannel) const override;
  int StartVideoPreview(int device, int dspChannel, uint32_t windowId, const RECT* windowRect,
                        const RECT* pictureRect, int frameRate) override;
  int StopVideoPreview(int device, int dspChannel) override;
  // The timer service while the timers run (StartTimers to StopTimers), else null.
  CTimerService* GetTimerService() const { return m_pTimerService; }
  int BindChannel(int dspIndex, int dspChannel, int globalChannel, const PreviewFormatInfo& info);

  void StartTimers();
  void StopTimers();

  int RegisterStreamDirectReadCallback(STREAM_DIRECT_READ_CALLBACK callback, void* user);
  int RegisterImageStreamCallback(IMAGE_STREAM_CALLBACK callback, void* user);
  int OnStreamFrame(StreamFrame* frame);
  void OnImageFrame(StreamFrame* image);

  void UpdateRate(int channel);
  uint32_t GetRate(int channel) const;

 private:
  static void OnTimer200ms(uint32_t id, void* manager);
  static void OnTick10ms(uint32_t id, void* manager);
  static void OnTimer1s(uint32_t id, void* showMotor);

  CTimerService* m_pTimerService = nullptr;
  std::atomic<STREAM_DIRECT_READ_CALLBACK> m_streamCallback{nullptr};
  std::atomic<IMAGE_STREAM_CALLBACK> m_imageCallback{nullptr};
  int m_fds[kMaxDsps] = {};
  CShowMotor* pShowMotor;
  CDspDevice* m_pDevices[kMaxDsps] = {};
  std::atomic<void*> m_pStreamUser{nullptr};
  std::atomic<void*> m_pImageUser{nullptr};
  std::atomic<uint32_t> m_byteCount[256] = {};
  std::atomic<uint32_t> m_byteRate[256] = {};
  uint32_t m_timerIds[3] = {};
};

// The device manager while the boards are up, else null.
extern CDeviceManager* g_pDeviceManager;

// A settings request with recording: sends it on the node and, when the driver accepted it,
// keeps its input block in the node's device cache for the replay after a DSP restart.
// 0 when the request succeeded (recorded or not), -1 when it failed or could not be sent.
int CachedIoctl(int fd, uint32_t code, S_IRP* irp);
// The same for a block without output: builds the request block itself.
int CachedRequest(int fd, uint32_t code, const void* input, uint32_t inputSize);
