// Life of a DSP device: construction from its record, start (regions mapped), thread start,
// stop, the region pieces, and the dispatch members it is given.
#include "marvane/DspDevice.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "marvane/DeviceManager.h"
#include "marvane/DriverRequest.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"

namespace {

// How a region of the driver is cut into pieces, by its full AddrType. Type 2 and 18 pieces
// depend on the image buffer class (2: small pieces).
struct PieceRule {
  uint32_t type;
  uint32_t pieceSize;  // 0: the region is one piece of `wholeSize` (0: its length)
  uint32_t wholeSize;
  uint32_t classTwoPiece;  // piece size with image buffer class 2, 0: as pieceSize
};
constexpr PieceRule kPieceRules[] = {
    {ADDRTYPE_CIF, 202752, 0, 0},         {ADDRTYPE_D1, 0, 811008, 0},     {ADDRTYPE_OV, 811008, 0, 202752},
    {ADDRTYPE_OV_HD, 3110400, 0, 777600}, {ADDRTYPE_CIF_HD, 777600, 0, 0}, {ADDRTYPE_D1_HD, 0, 3110400, 0},
};

constexpr uint32_t kMaxPreviewSlots = 20;
constexpr int kSignalNoVideo = 1;  // the DSP's signal state of an input without video
constexpr uint32_t kRegionTableSize = kMaxRegions * sizeof(_DIRECTADDR);

}  // namespace

CDspDevice::CDspDevice(uint32_t deviceIndex, const DspRecord& record)
    : m_dwChipType(record.chipType),
      m_dwEncodeChannels(record.channelCount),
      m_dwDeviceIndex(deviceIndex),
      m_fd(record.fd),
      m_record(record),
      m_dwDisplayFormat(record.chipType == 6 || record.chipType == 7 ? 33 : 1),
      m_dwImageBufferClass(record.chipType == 1 || record.chipType == 2 || record.chipType == 6 ? 2 : 8),
      m_bFieldFilter(record.chipType == 7 ? 1 : 0),
      m_pConversionBuffer(new uint8_t[kConversionBufferSize]) {
  m_commandCache.Init(deviceIndex, record.fd, record.chipType);
  m_headFrame.data = m_headBuffer;
  sem_init(&m_imageReady, 0, 0);
  sem_init(&m_mutex, 0, 1);
}

CDspDevice::~CDspDevice() {
  if (m_bDebugAttr) pthread_attr_destroy(&m_debugAttr);
  sem_destroy(&m_imageReady);
  sem_destroy(&m_mutex);
  delete[] m_pConversionBuffer;
}

CShowMotor* CDspDevice::ShowMotor() const {
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetShowMotor() : nullptr;
}

void CDspDevice::MapRegions(uint32_t count) {
  m_dwRegionCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    MappedRegion& region = m_regions[i];
    const uint32_t type = region.record.AddrType;
    const uint32_t length = region.record.BufferLength;
    if (type == ADDRTYPE_D1 || type == ADDRTYPE_D1_HD) {
      const uint32_t slots = length / kPreviewDmaUnit;
      g_previewSlotCount = slots > kMaxPreviewSlots ? kMaxPreviewSlots : slots;
    }
    region.address = nullptr;
    if (length == 0) continue;
    // The driver lists its regions in type order 1..5, each mapped at offset type x 4096.
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                         static_cast<off_t>(i + 1) * KETRA_MAP_PAGE);
    if (address == MAP_FAILED) continue;
    region.address = static_cast<uint8_t*>(address);
    region.record.DirectAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    if (type == ADDRTYPE_EV) memset(address, 0, length);
  }
}

void CDspDevice::UnmapRegions() {
  for (uint32_t i = 0; i < m_dwRegionCount; ++i) {
    MappedRegion& region = m_regions[i];
    if (region.address != nullptr) munmap(region.address, region.record.BufferLength);
    region.address = nullptr;
    region.record.DirectAddr = 0;
  }
  m_dwRegionCount = 0;
}

int CDspDevice::Start() {
  _DIRECTADDR table[kMaxRegions] = {};
  uint32_t returned = 0;
  if (SendDriverRequest(m_fd, IOCTL_GET_MAP_ADDR, nullptr, 0, table, kRegionTableSize, &returned) == -1)
    return 0;
  // Only whole records that the table can hold are taken.
  uint32_t count = returned / sizeof(_DIRECTADDR);
  if (count > kMaxRegions) count = kMaxRegions;
  for (uint32_t i = 0; i < count; ++i) m_regions[i].record = table[i];
  MapRegions(count);
  m_pRing = GetRegionBuffer(ADDRTYPE_EV, 0, &m_dwRingSize);
  return 1;
}

int CDspDevice::StartThreads() {
  m_bRunning = 1;
  void* (*const bodies[3])(void*) = {&StreamThreadProc, &StateThreadProc, &ImageThreadProc};
  pthread_t* const threads[3] = {&m_streamThread, &m_stateThread, &m_imageThread};
  for (int t = 0; t < 3; ++t) {
    if (pthread_create(threads[t], nullptr, bodies[t], this) != 0) return 0;
    m_bThreads[t] = true;
  }
  if (geteuid() == 0) {
    sched_param priority{};
    priority.sched_priority = 99;
    if (pthread_setschedparam(m_stateThread, SCHED_RR, &priority) != 0) {
      printf("state thread priority adjust failed!\r\n");
    }
  }
  return 1;
}

int CDspDevice::Stop() {
  m_bStopBegun = 1;
  m_bRunning = 0;
  for (int ch = 0; ch < 8; ++ch) {
    ChannelState& state = m_ch[ch];
    // Also drops a restart the preview waits for; sends nothing for a preview that is off.
    StopVideoPreview(ch);
    if (state.mainCapture) StopCapture(ch);
    if (state.subCapture) StopSubCapture(ch);
    if (state.intelligentSearch) StopIntelligentSearch(ch);
    bool imageBuffer;
    {
      CSemGuard guard(&m_mutex);
      imageBuffer = m_imageSettings[ch].buffer != nullptr;
    }
    if (imageBuffer) SetImageStream(ch, 0, 0, 0, 0, 0, nullptr, nullptr);
    if (state.motionDetection) StopMotionDetection(ch);
    for (uint32_t mode = 0; mode < 2; ++mode) {
      if (state.extOutput[mode]) SetExtOutput(ch, mode, 0, 0, 0xFFFF, 0xFFFF);
    }
  }
  const uint32_t stop = 0xFFFFFFFF;
  uint32_t state = 0;
  SendDriverRequest(m_fd, IOCTL_SET_DMA_CLOSE, &stop, sizeof stop, &state, sizeof state, nullptr);
  pthread_t* const threads[3] = {&m_streamThread, &m_stateThread, &m_imageThread};
  for (int t = 0; t < 3; ++t) {
    if (m_bThreads[t]) pthread_join(*threads[t], nullptr);
    m_bThreads[t] = false;
  }
  m_pRing = nullptr;
  m_dwRingSize = 0;
  UnmapRegions();
  return 1;
}

uint8_t* CDspDevice::GetRegionBuffer(uint32_t type, uint32_t piece, uint32_t* size) const {
  if (size == nullptr) return nullptr;
  *size = 0;
  if (type > ADDRTYPE_D1_HD) return nullptr;
  const MappedRegion* region = nullptr;
  for (uint32_t i = 0; i < m_dwRegionCount && region == nullptr; ++i) {
    if ((m_regions[i].record.AddrType & 0x0F) == type && m_regions[i].address != nullptr)
      region = &m_regions[i];
  }
  if (region == nullptr) return nullptr;

  const uint32_t length = region->record.BufferLength;
  uint64_t offset = 0;
  uint64_t pieceSize = length;
  for (const PieceRule& rule : kPieceRules) {
    if (rule.type != region->record.AddrType) continue;
    if (rule.pieceSize == 0) {
      pieceSize = rule.wholeSize;
    } else {
      pieceSize = m_dwImageBufferClass == 2 && rule.classTwoPiece != 0 ? rule.classTwoPiece : rule.pieceSize;
      offset = pieceSize * piece;
    }
  }
  // A piece must lie inside the mapping.
  if (offset >= length || pieceSize > length - offset) return nullptr;
  *size = static_cast<uint32_t>(pieceSize);
  return region->address + offset;
}

int CDspDevice::SetStreamCallback(StreamDispatch dispatch, CDeviceManager* object) {
  if (m_pStreamObject.load(std::memory_order_acquire) != nullptr) return 0;
  m_streamDispatch = dispatch;
  m_pStreamObject.store(object, std::memory_order_release);
  return 0;
}

int CDspDevice::SetImageCallback(ImageDispatch dispatch, CDeviceManager* object) {
  // Every registration hands the same member of the same manager; the first one publishes it.
  if (m_pImageObject.load(std::memory_order_acquire) != nullptr) return 0;
  m_imageDispatch = dispatch;
  m_pImageObject.store(object, std::memory_order_release);
  return 0;
}

int CDspDevice::SetDebugFlag(uint16_t word) {
  if ((word >> 8) == 1) m_bWatchdog = (word & 0xFF) != 0 ? 1 : 0;
  return 0;
}

int CDspDevice::GetVideoSignal(int channel) const {
  if (!ValidChannel(channel)) return -1;
  // The last answer of a DSP that has stopped answering tells nothing of its inputs now.
  if (m_dwSignalAnswersDue != 0) return kSignalNoVideo;
  return static_cast<int>(m_ch[channel].signalState.load());
}

int CDspDevice::GetSoundLevel(int channel) const {
  return ValidChannel(channel) ? static_cast<int>(m_ch[channel].soundLevel.load()) : -1;
}

uint32_t CDspDevice::GetDeliveredFrames(int channel) const {
  return ValidChannel(channel) ? m_ch[channel].deliveredFrames.load() : 0;
}
