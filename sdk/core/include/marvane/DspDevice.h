// The runtime object of one opened DSP node "/dev/ketra%d": the driver's mapped buffers, the
// stream, state and image threads, the per-channel operations that need the DSP (captures,
// detections, display routing, image stream, raw pictures, live preview), the stream file head,
// the merged motion maps, the command cache and the watchdog restart.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "ketra_ioctl.h"
#include "marvane/CardTypes.h"
#include "marvane/CommandCache.h"
#include "marvane/DspRecord.h"
#include "marvane/PictureSizes.h"
#include "vexlo/MediaFormats.h"
#include "marvane/PreviewBuffer.h"
#include "marvane/StreamRing.h"

class CDeviceManager;
class CShowMotor;

// Region types of the driver's region list (IOCTL_GET_MAP_ADDR).
enum AddrType : uint32_t {
  ADDRTYPE_EV = 1,   // the stream ring
  ADDRTYPE_OV = 2,   // image-stream pictures
  ADDRTYPE_CIF = 3,  // QCIF and CIF preview areas
  ADDRTYPE_D1 = 4,   // full-size preview area
  ADDRTYPE_CP = 5,   // captured raw pictures
  ADDRTYPE_OV_HD = 18,
  ADDRTYPE_CIF_HD = 19,
  ADDRTYPE_D1_HD = 20,
};

// One entry of the driver's region list and where this process mapped it (null: not mapped).
// The record keeps the driver's layout; the mapping address lives beside it.
struct MappedRegion {
  _DIRECTADDR record;
  uint8_t* address;
};

// A picture the image thread found: DSP channel, address in a mapped region, length, the DSP's
// picture type byte, and the size the DSP reported with it (its notice's Width and Height bytes,
// in units of 8 pixels; 0 x 0 when it reported none).
struct ImageNotice {
  uint32_t channel;
  uint8_t* address;
  uint32_t length;
  uint32_t typeByte;
  PictureSize reported;
};

// Where an image-stream picture of a channel goes.
struct ImageStreamSetting {
  uint8_t* buffer;
  uint32_t width;
  uint32_t height;
  uint32_t size;
  uint32_t frameRate;
  uint32_t pictureFormat;
};

constexpr uint32_t kMergedMapSize = 2012;  // 24-byte head + 1980 map bytes + 8-byte trailer
constexpr uint32_t kMaxRegions = 8;
constexpr uint32_t kConversionBufferSize = 1036800;
constexpr uint32_t kStartCountdown = 10;

// What a buffer preview of a channel was started with (from the caller's descriptor).
struct ExPreviewSetting {
  uint32_t frameSize;
  uint32_t width;
  uint32_t height;
  sem_t* frameReady;
  uintptr_t userWord;
};

// Frames of a channel's main stream that the DSP wrote into the ring and the SDK never handed
// out: video and audio of the DSP's running program, and all of earlier programs.
struct StreamLosses {
  uint32_t video;
  uint32_t audio;
  uint32_t earlier;
};

class CDspDevice : public IStreamRingSink {
 public:
  // The device manager's dispatch operations, called on the device's threads.
  using StreamDispatch = int (CDeviceManager::*)(StreamFrame* frame);
  using ImageDispatch = void (CDeviceManager::*)(StreamFrame* image);

  // deviceIndex: the global DSP index (also the display engine's device index).
  CDspDevice(uint32_t deviceIndex, const DspRecord& record);
  ~CDspDevice() override;
  CDspDevice(const CDspDevice&) = delete;
  CDspDevice& operator=(const CDspDevice&) = delete;

  // Maps the driver's regions: 1, or 0 on failure.
  int Start();
  // Starts the stream, state and image threads: 1, or 0 on failure. Called once the device's
  // channels are bound to their display slots, which the threads read.
  int StartThreads();
  // Ends every channel activity, closes DMA, ends the threads, unmaps: 1.
  int Stop();

  uint32_t GetIndex() const { return m_dwDeviceIndex; }
  int GetFd() const { return m_fd; }
  uint32_t GetChipType() const { return m_dwChipType; }
  const DspRecord& GetRecord() const { return m_record; }
  CCommandCache* GetCommandCache() { return &m_commandCache; }
  // Piece k of the mapped region of `type` (its low four bits compared) and its size.
  uint8_t* GetRegionBuffer(uint32_t type, uint32_t piece, uint32_t* size) const;

  int SetStreamCallback(StreamDispatch dispatch, CDeviceManager* object);
  int SetImageCallback(ImageDispatch dispatch, CDeviceManager* object);
  // Bits 8-15 equal to 1: watchdog flag = (bits 0-7 != 0).
  int SetDebugFlag(uint16_t word);

  int GetVideoSignal(int channel) const;
  int GetSoundLevel(int channel) const;
  int IsPreviewOn(int channel) const;
  int GetPreviewFormat(int channel, uint32_t* format) const;

  // Live preview of a channel: into an X window (drawn by the display engine) or into the
  // caller's buffer (a semaphore posted per new frame). 0, -1, or the display engine's error.
  int StartVideoPreview(int channel, uint32_t windowId, const RECT* mainRect, const RECT* pictureRect,
                        int frameRate);
  int StartVideoPreviewEx(int channel, PreviewBufferDesc* descriptor, void* semaphore, uint32_t mode,
                          int frameRate);
  // 0, -1 for a bad channel, CARD_ERR_PREVIEW when the driver refuses (the preview stays on with
  // its DMA area; a window preview draws into its window no more).
  int StopVideoPreview(int channel);
  int ChoosePreviewFormat(int channel, const RECT* pictureRect);
  int ChoosePreviewFormatEx(int channel, const PreviewBufferDesc* descriptor, uint32_t mode);

  int StartCapture(int channel);
  int StopCapture(int channel);
  int StartSubCapture(int channel);
  int StopSubCapture(int channel);
  int StartMotionDetection(int channel);
  int StopMotionDetection(int channel);
  int StartIntelligentSearch(int channel);
  int StopIntelligentSearch(int channel);
  int StartBlindDetection(int channel, uint32_t level, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  int StopBlindDetection(int channel);
  int SetExtOutput(int channel, uint32_t mode, uint32_t enable, uint16_t output, uint16_t region,
                   uint16_t third);
  int RedetectStandard(int channel);
  int ClampFrameRate(int channel, int* rate) const;
  int SetImageStream(int channel, uint32_t enable, int frameRate, uint32_t pictureFormat, uint32_t width,
                     uint32_t height, uint8_t* buffer, uint32_t* size);
  // *reported, when given: the size the DSP reported with the picture (0 x 0 when none).
  int GetOriginalImage(int channel, uint8_t* buffer, uint32_t* size, uint32_t* flag, uint32_t quality,
                       PictureSize* reported = nullptr);
  void HandOverOriginalImage(const ImageNotice& notice);

  // The 128-byte stream file head of the channel, built at the current local time.
  int BuildStreamHeader(StreamFrame* out, uint32_t channel, int subStream);
  int MergeMotionMap(uint32_t channel, const StreamFrame& motion);

  // One pass of the ring parser (start kSavedPosition: where the last pass ended). 1 at the end
  // of the data, 0 on an error or without a display engine.
  int ParseStreamRing(uint8_t* ring, uint32_t size, uint32_t start);
  void DispatchFrame(StreamFrame* frame);
  void DeliverImage(uint32_t channel, uint8_t* address, uint32_t size);
  void ProcessSignalState(const uint32_t words[8]);
  // Logs and restarts the DSP while the watchdog flag is set. 1 restarted, 0 not (flag clear),
  // -1 the restart failed.
  int CheckWatchDog();

  // Memory view of one field group for the monitor's device memory command: 0 the device head,
  // 16 the region table, 18 the buffer-preview settings, 21/22/23 the thread attributes of the stream thread,
  // the state thread and the calling thread, and every per-channel group (2-9, 11-15, 19, 20) the
  // channel-state table that holds them. 0, or -1 when an out pointer is null; an unknown group gives a null
  // address and size 0.
  int GetDebugView(uint32_t part, void** address, uint32_t* size);

  // Parser state and per-channel counters, for diagnostics and suites.
  const CStreamRingParser& GetRingParser() const { return m_parser; }
  uint32_t GetDeliveredFrames(int channel) const;
  // The frames of the channel's main stream the SDK lost: as many as known so far while the
  // stream runs (never more than were lost), all of them once it rests. Zeros for a bad channel.
  StreamLosses GetStreamLosses(int channel) const;

 private:
  // The lost frames of a channel's main stream: the DSP's counts of the frames it wrote, read
  // before a pass, against the frames taken from the ring once the pass has reached the end of
  // the written data (everything written before it began was then taken, or is lost). Stream
  // thread (ring lock held) but for the three results.
  struct LossWatch {
    uint32_t takenVideo = 0;  // taken from the ring since the DSP's program started
    uint32_t takenAudio = 0;
    uint32_t writtenVideo = 0;  // the DSP's counts read before the last pass
    uint32_t writtenAudio = 0;
    bool written = false;     // read, and not yet compared
    uint32_t readsLeft = 0;   // reads still due after the capture ended
    // The driver's counts at the last restart: they stay in place until the new program reports.
    uint32_t staleVideo = 0;
    uint32_t staleAudio = 0;
    bool staleKnown = false;
    std::atomic<uint32_t> lostVideo{0};
    std::atomic<uint32_t> lostAudio{0};
    std::atomic<uint32_t> lostEarlier{0};
  };

  struct ChannelState {
    std::atomic<uint32_t> previewOn{0};
    std::atomic<uint32_t> windowPreview{0};  // the preview on draws into a window, not a buffer
    std::atomic<uint32_t> previewCountdown{0};
    // A buffer preview of an unframed area hands out nothing before the driver's notice of its
    // first frame: the area itself does not tell whether the DSP has written it since the start.
    std::atomic<uint32_t> previewAwaitsFrame{0};
    std::atomic<uint32_t> previewRate{0};     // frames per second, 0 = 25
    std::atomic<int32_t> previewFormat{-1};   // -1 none, 1 QCIF, 2 CIF, 7 full picture
    std::atomic<void*> exSemaphore{nullptr};  // the semaphore argument of a buffer preview
    std::atomic<uint32_t> mainCapture{0};
    std::atomic<uint32_t> subCapture{0};
    std::atomic<uint32_t> mainHeadPending{0};
    std::atomic<uint32_t> subHeadPending{0};
    std::atomic<uint32_t> motionDetection{0};
    std::atomic<uint32_t> intelligentSearch{0};
    std::atomic<uint32_t> imageStreamOn{0};
    std::atomic<uint32_t> imageCountdown{0};
    std::atomic<uint32_t> imageRate{0};
    std::atomic<uint32_t> imageFormat{0};
    std::atomic<uint32_t> extOutput[2]{};
    std::atomic<uint32_t> signalState{0};
    std::atomic<uint32_t> soundLevel{0};
    uint32_t lastStableSignal = 0;  // state thread only
    uint32_t redetectHoldOff = 0;   // state thread only
    std::atomic<uint32_t> deliveredFrames{0};
    std::atomic<uint64_t> deliveredBytes{0};
    uint32_t mergedDirty = 0;  // stream thread only
    uint32_t mergedLength = 0;
    LossWatch losses;
  };

  // IStreamRingSink: the parser's view of this device.
  int GlobalChannel(uint32_t dspChannel) override;
  void BeforeRecord(uint32_t dspChannel) override;
  void Deliver(StreamFrame* frame) override;
  void Pause() override;
  void Log(const char* text) override;
  bool Stopping() override { return m_bStopBegun != 0; }

  static void* StreamThreadProc(void* device);
  static void* StateThreadProc(void* device);
  static void* ImageThreadProc(void* device);
  // Words of the device's group of pass counters: the stream thread's passes, the state
  // thread's pass starts and ends.
  static constexpr uint32_t kThreadLoopWords = 4;
  static constexpr uint32_t kStreamPassWord = 0;
  static constexpr uint32_t kStatePassStartWord = 2;
  static constexpr uint32_t kStatePassEndWord = 3;
  void CountThreadLoop(uint32_t word) const;
  void StreamPass(uint8_t* ring, uint32_t size);
  // The DSP's counts of each capturing channel, read before a pass (ring lock held).
  void ReadWrittenCounts();
  // After a pass that reached the end of the written data: what the counts read before it tell.
  void SettleLosses();
  // A frame the parser takes from the ring.
  void CountTaken(const StreamFrame& frame);
  // The DSP's program is restarted and its ring cleared: what was not read yet is lost, and the
  // losses found so far are the earlier program's.
  void WriteOffRing();
  // The DSP's debug text and heartbeat, once a second: a DSP silent for too long is restarted.
  void WatchHeartbeat();
  // The heartbeat watch starts again from 0 silent seconds and no heartbeat seen.
  void ResetHeartbeatWatch();
  // The state thread took a signal answer of the DSP.
  void NoteSignalAnswer();
  void ImagePass(uint32_t nextDue[8]);
  void PreviewPass(uint32_t nextDue[8]);
  // Takes the driver's preview notices: one of a started preview's format ends its wait for a
  // first frame; those of channels whose preview is off end nothing.
  void TakePreviewNotices();
  // Steps 4-9 of the format choice: one full picture per device, the load limits; stores it.
  int SettlePreviewFormat(int channel, uint32_t choice);
  void AbandonPreviewStart(int channel, int slot);
  // The end of a start: the display engine's result, then the DSP's preview switch. 0, or the
  // error with nothing of the start left reserved.
  int SwitchPreviewOn(int channel, int slot, int engineError, const char* engineCall);
  // Reserves the DMA area, tells the driver and checks its reply: the address of the frame
  // area and its page size. 0, or -1 with the area released again.
  int SetUpPreviewDma(int channel, int slot, uint32_t frameRate, uint8_t** area, uint32_t* pageSize);
  // Waits `milliseconds` while still reading the ring (the restart's pauses); ends as soon as the
  // device stops, and then returns false.
  bool PauseReadingRing(unsigned milliseconds);
  // CheckWatchDog with the ring lock held.
  int RestartLocked();

  int SendCached(uint32_t code, const void* input, uint32_t inputSize);
  int SetCapture(int channel, bool sub, bool on);
  int SetMotionReport(int channel, bool on);
  int SendDisplayRoute(int channel, uint32_t mode, uint32_t enable, uint16_t output, uint16_t region,
                       uint16_t third);
  void MapRegions(uint32_t count);
  void UnmapRegions();
  static bool ValidChannel(int channel) { return channel >= 0 && channel < 8; }
  CShowMotor* ShowMotor() const;

  std::atomic<uint32_t> m_bRunning{0};
  std::atomic<uint32_t> m_bStopBegun{0};  // set first by Stop: the ring hands out nothing more
  const uint32_t m_dwChipType;
  const uint32_t m_dwEncodeChannels;
  const uint32_t m_dwDeviceIndex;
  const int m_fd;
  pthread_t m_streamThread{};
  pthread_t m_stateThread{};
  pthread_t m_imageThread{};
  bool m_bThreads[3] = {};
  std::atomic<uint32_t> m_bWatchdog{1};

  // Held by the stream thread for each pass and by a restart: one thread at a time reads the
  // ring, and a restart asked for on another thread reads it during the replay's pauses.
  // Recursive, so that a stream callback that asks for a restart does not wait on itself.
  std::recursive_mutex m_ringLock;
  CStreamRingParser m_parser;
  uint8_t* m_pRing = nullptr;
  uint32_t m_dwRingSize = 0;
  time_t m_lastStreamSecond = 0;  // of the stream thread's last once-a-second step
  // Heartbeat watch of the stream thread.
  uint32_t m_dwSilentSeconds = 0;
  uint32_t m_dwLastHeartbeat = 0;
  // Set by a restart that failed, cleared by one that succeeded: while the watchdog flag is set
  // it tries again every 13 s, whatever the heartbeat does meanwhile.
  std::atomic<uint32_t> m_bRestartPending{0};
  // Signal answers the state thread takes before the channels' signal states count as the DSP's
  // again; kSignalAwaitingDsp while the DSP does not answer (its heartbeat stopped long enough
  // for the watchdog, or a restart failed). Meanwhile every channel reports no video.
  static constexpr uint32_t kSignalAwaitingDsp = 0xFFFFFFFF;
  std::atomic<uint32_t> m_dwSignalAnswersDue{0};

  CCommandCache m_commandCache;
  const DspRecord m_record;
  ChannelState m_ch[8];
  uint8_t m_mergedMaps[8][kMergedMapSize] = {};
  MappedRegion m_regions[kMaxRegions] = {};
  ExPreviewSetting m_exPreview[8] = {};
  // One preview start or stop of this device at a time: the application's and the display
  // engine's restarts on the timer thread. Taken after the engine's restart mutex.
  std::mutex m_previewLock;
  const uint32_t m_dwDisplayFormat;  // 33 for chip types 6 and 7, else 1: preview frame layout
  uint32_t m_dwRegionCount = 0;

  // Each member is written before its object is published (release); the threads read the object
  // first (acquire).
  StreamDispatch m_streamDispatch = nullptr;
  std::atomic<CDeviceManager*> m_pStreamObject{nullptr};
  ImageDispatch m_imageDispatch = nullptr;
  std::atomic<CDeviceManager*> m_pImageObject{nullptr};
  StreamFrame m_headFrame{};
  uint8_t m_headBuffer[STREAM_FILE_HEAD_LEN] = {};

  // Image stream and raw-picture hand-over, guarded by m_mutex (a semaphore of value 1).
  ImageStreamSetting m_imageSettings[8] = {};
  uint8_t* m_pHandOverAddress = nullptr;
  uint32_t m_dwHandOverLength = 0;
  uint32_t m_dwHandOverFlag = 0;
  PictureSize m_handOverReported{};
  sem_t m_imageReady;
  sem_t m_mutex;
  std::atomic<uint32_t> m_dwRequestedImageChannel{0};
  std::atomic<uint32_t> m_bWaitingForImage{0};
  const uint32_t m_dwImageBufferClass;  // how the Ov region is cut into pieces
  const uint32_t m_bFieldFilter;
  uint8_t* m_pConversionBuffer;
  pthread_attr_t m_debugAttr{};  // the thread attributes last read for a debug view
  bool m_bDebugAttr = false;
};
