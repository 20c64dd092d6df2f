// Preview bandwidth measure, plane layout of preview frames and the shared preview DMA pool.
#include <pthread.h>

#include "marvane/ShowMotor.h"

// Measures the load of the running previews, locates the planes of a frame, and hands out parts of
// the preview DMA memory. AllocPreviewSlots gives a slot either its DSP channel's fixed area or a
// run of pool units, and falls back to a smaller picture when no run is long enough. The units in
// use are kept in m_dmaSlotUsed under dmaMutex, and the channel remembers its run so that
// FreePreviewSlots can return it. This count limits how many units may be handed out.
uint32_t g_previewSlotCount = 0;

namespace {

bool IsHiSiliconFramedChip(uint32_t chipType) { return chipType == 6 || chipType == 7; }

// Bandwidth weight of one preview: QCIF 1, CIF 4, full picture 16 units plus one in the count
// byte above.
uint32_t PreviewWeight(uint32_t pictureFormat) {
  switch (pictureFormat) {
    case PICFMT_QCIF:
      return 1;
    case PICFMT_CIF:
      return 4;
    case PICFMT_FULL:
      // Two full pictures add up to 0x220: a count of 2 above 32 units.
      return 0x110;
    default:
      return 0;
  }
}

// The shortest run of at least `units` free pool units (the lowest such run on a tie), or -1.
int FindFreeRun(const uint32_t* used, uint32_t poolUnits, uint32_t units) {
  int best = -1;
  uint32_t bestLength = 0;
  uint32_t i = 0;
  while (i < poolUnits) {
    if (used[i]) {
      ++i;
      continue;
    }
    const uint32_t start = i;
    while (i < poolUnits && !used[i]) ++i;
    const uint32_t length = i - start;
    // Taking the tightest run keeps long runs whole: with runs of 4 and 3 units free, a request
    // for 3 takes the second.
    if (length >= units && (best < 0 || length < bestLength)) {
      best = static_cast<int>(start);
      bestLength = length;
    }
  }
  return best;
}

}  // namespace

uint32_t CShowMotor::GetPreviewLoad() {
  uint32_t load = 0;
  for (int slot = 0; slot < m_core.slotCount; ++slot) {
    if (!m_previewing[slot]) continue;
    ShowChannel& channel = m_channels[slot];
    pthread_mutex_lock(&channel.slotMutex);
    // Checked again under the lock, because the preview may have stopped since the first look.
    const uint32_t weight = m_previewing[slot] ? PreviewWeight(channel.previewPictureFormat) : 0;
    pthread_mutex_unlock(&channel.slotMutex);
    // Chip types 6 and 7 are summed in the upper half: one CIF there and one QCIF elsewhere give
    // 0x00040001.
    load += IsHiSiliconFramedChip(channel.format.chipType) ? weight << 16 : weight;
  }
  return load;
}

// For 352 x 288, s is 101376: the 4:2:0 chroma planes start at 101376 and 126720, the 4:2:2 ones
// at 101376 and 152064.
void CShowMotor::GetPlanePointers(uint8_t* frame, uint32_t width, uint32_t height, uint32_t yuvFormat,
                                  uint8_t** y, uint8_t** u, uint8_t** v) {
  const size_t s = static_cast<size_t>(width) * height;
  *y = frame;
  switch (yuvFormat) {
    case YUV_PLANAR_422_VU:
      *u = frame + s * 3 / 2;
      *v = frame + s;
      break;
    case YUV_PLANAR_420_VU:
      *u = frame + s * 5 / 4;
      *v = frame + s;
      break;
    case YUV_PLANAR_422_UV:
      *u = frame + s;
      *v = frame + s * 3 / 2;
      break;
    case YUV_PLANAR_420_UV:
      *u = frame + s;
      *v = frame + s * 5 / 4;
      break;
    // The chroma samples are interleaved, so both pointers get the start of the one chroma plane.
    case YUV_SEMIPLANAR_420:
      *u = frame + s;
      *v = frame + s;
      break;
    default:
      break;
  }
}

// The format is both input and output, as the fallback may lower it. It also sets bufferCount, on
// which ArmFrameArea and GetFrameAreaSize rely, so it must run before the preview starts.
int CShowMotor::AllocPreviewSlots(int slot, uint32_t* pictureFormat, uint32_t* offset, uint32_t* size) {
  if (!ValidSlot(slot) || pictureFormat == nullptr || offset == nullptr || size == nullptr) return -1;
  const int dspChannel = GetDspChannel(slot);
  if (dspChannel < 0) return -1;
  ShowChannel& channel = m_channels[slot];
  const uint32_t chipType = channel.format.chipType;
  const uint32_t fixedArea = chipType == 6 ? kFixedPreviewAreaType6 : kFixedPreviewArea;
  const uint32_t fixedOffset = static_cast<uint32_t>(dspChannel) * fixedArea;

  // QCIF, and CIF outside chip type 6, always use the DSP channel's fixed area.
  if (*pictureFormat == PICFMT_QCIF || (*pictureFormat == PICFMT_CIF && chipType != 6)) {
    *offset = fixedOffset;
    *size = fixedArea;
    channel.bufferCount = *pictureFormat == PICFMT_QCIF ? 2 : 1;
    channel.poolAllocated = 0;
    return 0;
  }

  ChannelConfig config{};
  GetChannelConfig(slot, &config);
  const uint8_t standard = config.actualStandard;
  pthread_mutex_lock(&m_core.dmaMutex);
  const uint32_t poolUnits = g_previewSlotCount < kMaxPreviewUnits ? g_previewSlotCount : kMaxPreviewUnits;
  // Runs at most twice: the second pass comes when a full picture on chip type 6 finds no run and
  // is tried again as CIF.
  for (;;) {
    uint32_t units;
    uint8_t buffers;
    if (chipType == 6) {
      const bool highDefinition = standard == STANDARD_1080I || standard == STANDARD_1080P;
      if (highDefinition) {
        units = *pictureFormat == PICFMT_FULL ? 20 : 5;
      } else {
        units = *pictureFormat == PICFMT_FULL ? 10 : 3;
      }
      buffers = 2;
      // A smaller pool gets one buffer and half the units, rounded up: 20 becomes 10, 5 becomes 3
      // and 3 becomes 2.
      if (poolUnits < kMaxPreviewUnits) {
        units = (units + 1) / 2;
        buffers = 1;
      }
    } else if (chipType == 7) {
      units = 4;
      buffers = 2;
    } else {
      units = 2;
      buffers = 1;
    }

    const int first = FindFreeRun(m_dmaSlotUsed, poolUnits, units);
    if (first >= 0) {
      // Marked under the same lock as the search, so two slots cannot be given the same run.
      for (uint32_t i = 0; i < units; ++i) m_dmaSlotUsed[first + i] = 1;
      channel.poolAllocated = 1;
      channel.firstPoolUnit = static_cast<uint8_t>(first);
      channel.poolUnitCount = static_cast<uint16_t>(units);
      channel.bufferCount = buffers;
      *offset = static_cast<uint32_t>(first) * kPreviewDmaUnit;
      *size = units * kPreviewDmaUnit;
      break;
    }
    // The pool is full: fall back to a smaller picture; the caller tells the DSP the new format.
    if (chipType == 6 && *pictureFormat == PICFMT_FULL) {
      *pictureFormat = PICFMT_CIF;
      continue;
    }
    *pictureFormat = chipType == 6 ? PICFMT_QCIF : PICFMT_CIF;
    *offset = fixedOffset;
    *size = fixedArea;
    channel.bufferCount = 1;
    channel.poolAllocated = 0;
    break;
  }
  pthread_mutex_unlock(&m_core.dmaMutex);
  return 0;
}

int CShowMotor::FreePreviewSlots(int slot) {
  if (!ValidSlot(slot)) return -1;
  ShowChannel& channel = m_channels[slot];
  pthread_mutex_lock(&m_core.dmaMutex);
  // Clearing the flag afterwards makes a second call harmless: it cannot release units that
  // another slot has taken since.
  if (channel.poolAllocated) {
    for (uint32_t i = 0; i < channel.poolUnitCount && channel.firstPoolUnit + i < kMaxPreviewUnits; ++i) {
      m_dmaSlotUsed[channel.firstPoolUnit + i] = 0;
    }
    channel.poolAllocated = 0;
  }
  pthread_mutex_unlock(&m_core.dmaMutex);
  return 0;
}
