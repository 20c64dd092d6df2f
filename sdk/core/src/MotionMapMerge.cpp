// The merged motion map of a channel for intelligent search: the largest value of each block
// above the noise floor since the last main key frame.
#include <cstring>

#include "marvane/DspDevice.h"

namespace {

constexpr uint8_t kMotionFloor = 15;
// Map sizes of the DSPs' motion grids: 22 x 15, 22 x 18, 40 x 22 and 60 x 33 blocks.
constexpr uint32_t kMapLengths[] = {330, 396, 880, 1980};

struct MotionLayout {
  uint32_t head;
  uint32_t trailer;
  uint32_t mapLength;
};

// Head, trailer and map length of a motion frame; false when the frame is too short for its head.
bool LayoutOf(const StreamFrame& motion, MotionLayout* layout) {
  uint32_t word;
  if (motion.length >= sizeof(VXSTD_FRAME_HEAD) && memcmp(motion.data, VXSTD_MAGIC, 4) == 0) {
    memcpy(&word, motion.data + offsetof(VXSTD_FRAME_HEAD, dwFrameLen), sizeof word);
    const uint32_t overhead = sizeof(VXSTD_FRAME_HEAD) + VXSTD_TRAILER_LEN;
    *layout = {sizeof(VXSTD_FRAME_HEAD), VXSTD_TRAILER_LEN, word >= overhead ? word - overhead : 0};
    return true;
  }
  if (motion.length >= sizeof(NEW_FRAME_HEAD)) {
    memcpy(&word, motion.data + offsetof(NEW_FRAME_HEAD, dwFrameLen), sizeof word);
    *layout = {sizeof(NEW_FRAME_HEAD), 0, word};
    return true;
  }
  return false;
}

}  // namespace

int CDspDevice::MergeMotionMap(uint32_t channel, const StreamFrame& motion) {
  if (channel >= 8 || motion.data == nullptr) return -1;
  MotionLayout layout;
  if (!LayoutOf(motion, &layout)) return -1;
  bool known = false;
  for (uint32_t length : kMapLengths) known = known || layout.mapLength == length;
  // The map the head announces must be one of the grids and lie inside the frame.
  if (!known || static_cast<uint64_t>(layout.head) + layout.mapLength + layout.trailer > motion.length)
    return -1;

  uint8_t* merged = m_mergedMaps[channel];
  memcpy(merged, motion.data, layout.head);
  const uint8_t* map = motion.data + layout.head;
  ChannelState& state = m_ch[channel];
  for (uint32_t i = 0; i < layout.mapLength; ++i) {
    if (map[i] > kMotionFloor && map[i] > merged[layout.head + i]) {
      merged[layout.head + i] = map[i];
      state.mergedDirty = 1;
    }
  }
  state.mergedLength = layout.head + layout.mapLength + layout.trailer;
  memcpy(merged + layout.head + layout.mapLength, map + layout.mapLength, layout.trailer);
  return 0;
}
