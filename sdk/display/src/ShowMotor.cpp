/*
 * Keeps the state of the display slots: which device and DSP channel feeds each one, its encoder
 * settings, its preview flag and the locks around them. The constructor sets up locks, fonts and
 * slot defaults; BindChannel then enters a slot in the map, which the lookup methods read directly
 * or search in reverse. Encoder settings are copied in and out as a whole under a recursive lock
 * per slot, while the preview state is written under the slot's own mutex.
 */
#include "marvane/ShowMotor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marvane/SdkState.h"

namespace {

// Reads a font file into its buffer; a missing or short file leaves the rest unfilled.
void LoadFont(const char* path, uint8_t* buffer, size_t size) {
  if (buffer == nullptr) return;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return;
  if (fread(buffer, 1, size, file) != size) {
    // A short font gives no defined glyphs past its end; the buffer stays as it is.
  }
  fclose(file);
}

}  // namespace

CShowMotor::CShowMotor(int dspCount, int slotCount) {
  for (auto& previewing : m_previewing) previewing = 0;
  memset(m_restartPending, 0, sizeof m_restartPending);
  memset(&m_rects, 0, sizeof m_rects);
  // Slot 0 is a real slot, so unbound entries need -1 rather than the zero left by memset.
  for (auto& device : m_rects.slotMap) {
    for (int32_t& slot : device) slot = -1;
  }
  memset(m_channels, 0, sizeof m_channels);
  memset(m_dmaSlotUsed, 0, sizeof m_dmaSlotUsed);
  memset(m_lockProbe, 0, sizeof m_lockProbe);
  // This has to precede the mutex and font setup below, which fills members of m_core.
  memset(&m_core, 0, sizeof m_core);
  m_core.dspCount = dspCount;
  // Loops over the slots run up to this count, so it is held within 0 .. kMaxSlots.
  m_core.slotCount = slotCount < 0 ? 0 : (slotCount > kMaxSlots ? kMaxSlots : slotCount);

  pthread_mutex_init(&m_core.sdlMutex, nullptr);
  // Recursive: a restart stops or starts a device's preview, whose stop drops pending restarts.
  pthread_mutexattr_t recursive;
  pthread_mutexattr_init(&recursive);
  pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_core.restartMutex, &recursive);
  pthread_mutexattr_destroy(&recursive);
  pthread_mutex_init(&m_core.dmaMutex, nullptr);
  pthread_mutex_init(&m_core.probeMutex, nullptr);
  // Every entry gets its semaphore, even past slotCount, and the destructor destroys the same full
  // range. The start value 1 lets one holder in at a time.
  for (ShowChannel& channel : m_channels) sem_init(&channel.contentLock, 0, 1);

  // The last argument replaces a value already present in the environment.
  setenv("SDL_VIDEO_YUV_HWACCEL", "1", 1);

  // Zeroed memory gives defined contents to glyphs that a missing or short font file does not
  // supply.
  m_core.pAsciiFont = static_cast<uint8_t*>(calloc(1, kAsciiFontSize));
  m_core.pHanziFont = static_cast<uint8_t*>(calloc(1, kHanziFontSize));
  LoadFont("./asc16", m_core.pAsciiFont, kAsciiFontSize);
  LoadFont("./hzk16", m_core.pHanziFont, kHanziFontSize);

  for (int slot = 0; slot < m_core.slotCount; ++slot) InitSlotDefaults(m_channels[slot]);
}

// ClearLogo takes the slot's contentLock, so the semaphores may go only after this loop. The slot
// mutexes are destroyed just for the slots the constructor initialised, and SDL shuts down after
// the overlays are freed.
CShowMotor::~CShowMotor() {
  for (int slot = 0; slot < m_core.slotCount; ++slot) {
    ClearLogo(slot);
    FreeOverlay(slot);
    free(m_channels[slot].pFilterBuffer);
    free(m_channels[slot].pConversionBuffer);
    pthread_mutex_destroy(&m_channels[slot].slotMutex);
  }
  for (ShowChannel& channel : m_channels) sem_destroy(&channel.contentLock);
  free(m_core.pAsciiFont);
  free(m_core.pHanziFont);
  pthread_mutex_destroy(&m_core.sdlMutex);
  pthread_mutex_destroy(&m_core.restartMutex);
  pthread_mutex_destroy(&m_core.dmaMutex);
  pthread_mutex_destroy(&m_core.probeMutex);
  SDL_Quit();
}

// Runs once per slot, from the constructor: it also initialises slotMutex, so calling it on a slot
// in use would reset a mutex that may be held.
void CShowMotor::InitSlotDefaults(ShowChannel& channel) {
  channel.requestedStandard = g_defaultVideoStandard;
  channel.actualStandard = g_defaultVideoStandard;
  channel.frameRate = 0;
  channel.previewPictureFormat = PICFMT_FULL;
  channel.mainBitrateMode = 0;
  channel.main = EncoderParams{0, PICFMT_CIF, 25, 100, 16, 0x500000};
  channel.subBitrateMode = 1;
  channel.sub = EncoderParams{0, PICFMT_QCIF, 25, 100, 16, 0x500000};
  channel.lastFrameCounter = 256;
  channel.debugFlag = 1;
  pthread_mutex_init(&channel.slotMutex, nullptr);
}

// Returns 1 when bound and 0 when refused, unlike the setters below that use 0 and -1.
int CShowMotor::BindChannel(int device, int dspChannel, int slot, const PreviewFormatInfo& info) {
  if (device < 0 || device >= kMaxDevices || dspChannel < 0 || dspChannel >= kDspChannels ||
      !ValidSlot(slot)) {
    return 0;
  }
  m_rects.slotMap[device][dspChannel] = slot;
  m_channels[slot].dspChannel = static_cast<uint32_t>(dspChannel);
  m_channels[slot].format = info;
  return 1;
}

// The result -1 covers both an index out of range and a channel that is not bound.
int CShowMotor::GetShowChannel(int device, int dspChannel) const {
  if (device < 0 || device >= kMaxDevices || dspChannel < 0 || dspChannel >= kDspChannels) return -1;
  return m_rects.slotMap[device][dspChannel];
}

// The map is indexed by device and channel, so the reverse lookup scans it and takes the first
// match in device order.
int CShowMotor::GetDspChannel(int slot) const {
  if (!ValidSlot(slot)) return -1;
  for (int device = 0; device < kMaxDevices; ++device) {
    for (int channel = 0; channel < kDspChannels; ++channel) {
      if (m_rects.slotMap[device][channel] == slot) return channel;
    }
  }
  return -1;
}

// Scans in the same order as GetDspChannel, so on an unchanged map both answers come from the same
// entry.
int CShowMotor::GetDeviceIndex(int slot) const {
  if (!ValidSlot(slot)) return -1;
  for (int device = 0; device < kMaxDevices; ++device) {
    for (int channel = 0; channel < kDspChannels; ++channel) {
      if (m_rects.slotMap[device][channel] == slot) return device;
    }
  }
  return -1;
}

// The caller owns the returned lock and can hold it across GetChannelConfig and SetChannelConfig
// to make a read, change and write one step; the recursive mutex lets both lock again on that
// thread. An invalid slot gives an empty lock that holds nothing.
std::unique_lock<std::recursive_mutex> CShowMotor::LockChannelConfig(int slot) const {
  if (!ValidSlot(slot)) return {};
  return std::unique_lock<std::recursive_mutex>(m_configLocks[slot]);
}

void CShowMotor::GetChannelConfig(int slot, ChannelConfig* config) const {
  if (!ValidSlot(slot) || config == nullptr) return;
  const auto lock = LockChannelConfig(slot);
  const ShowChannel& channel = m_channels[slot];
  config->requestedStandard = channel.requestedStandard;
  config->actualStandard = channel.actualStandard;
  config->frameRate = channel.frameRate;
  config->mainBitrateMode = channel.mainBitrateMode;
  config->subBitrateMode = channel.subBitrateMode;
  // The channel words are not kept (they read 0): the caller fills in the DSP channel.
  config->main = channel.main;
  config->sub = channel.sub;
}

void CShowMotor::SetChannelConfig(int slot, const ChannelConfig* config) {
  if (!ValidSlot(slot) || config == nullptr) return;
  const auto lock = LockChannelConfig(slot);
  ShowChannel& channel = m_channels[slot];
  channel.requestedStandard = config->requestedStandard;
  channel.actualStandard = config->actualStandard;
  channel.frameRate = config->frameRate;
  channel.mainBitrateMode = config->mainBitrateMode;
  channel.subBitrateMode = config->subBitrateMode;
  channel.main = config->main;
  channel.sub = config->sub;
  // Clearing these after the copy keeps the stored channel words 0, whatever the caller passed.
  channel.main.channel = 0;
  channel.sub.channel = 0;
}

int CShowMotor::SetPreviewState(int slot, bool previewing, uint32_t pictureFormat) {
  if (!ValidSlot(slot)) return -1;
  pthread_mutex_lock(&m_channels[slot].slotMutex);
  // Stopping ignores pictureFormat, so the format of the last preview stays stored.
  if (previewing) m_channels[slot].previewPictureFormat = pictureFormat;
  m_previewing[slot] = previewing ? 1 : 0;
  pthread_mutex_unlock(&m_channels[slot].slotMutex);
  return 0;
}
