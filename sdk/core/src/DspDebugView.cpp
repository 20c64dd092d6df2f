// The DSP device's memory views for the monitor's device memory command.
#include "marvane/DspDevice.h"

namespace {

// Any part number found neither here nor in kChannelParts is answered with 0, a null address and
// size 0.
enum DebugPart : uint32_t {
  PART_HEAD = 0,
  PART_REGIONS = 16,
  PART_EX_PREVIEW = 18,
  PART_STREAM_THREAD = 21,
  PART_STATE_THREAD = 22,
  PART_CALLING_THREAD = 23,
};
// Groups of per-channel state, all held by the channel-state table.
constexpr uint32_t kChannelParts[] = {2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 19, 20};

}  // namespace

// Returns -1 only for a null output pointer. A part with nothing to show still returns 0, so
// callers must look at the address and size. The views point at live members, not at copies.
int CDspDevice::GetDebugView(uint32_t part, void** address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return -1;
  *address = nullptr;
  *size = 0;
  for (uint32_t channelPart : kChannelParts) {
    if (part == channelPart) {
      *address = m_ch;
      *size = sizeof m_ch;
      return 0;
    }
  }
  switch (part) {
    case PART_HEAD: {
      // The view runs from m_bRunning to the byte just past m_record, so it depends on the order
      // in which the class declares its members.
      auto* first = reinterpret_cast<uint8_t*>(&m_bRunning);
      auto* end = reinterpret_cast<uint8_t*>(const_cast<DspRecord*>(&m_record) + 1);
      *address = first;
      *size = static_cast<uint32_t>(end - first);
      return 0;
    }
    case PART_EX_PREVIEW:
      *address = m_exPreview;
      *size = sizeof m_exPreview;
      return 0;
    case PART_REGIONS:
      *address = m_regions;
      *size = m_dwRegionCount * static_cast<uint32_t>(sizeof(MappedRegion));
      return 0;
    case PART_STREAM_THREAD:
    case PART_STATE_THREAD:
    case PART_CALLING_THREAD: {
      const bool own = part != PART_CALLING_THREAD;
      const int index = part == PART_STREAM_THREAD ? 0 : 1;
      // A thread that was not started or is already joined has no valid pthread_t to query.
      if (own && !m_bThreads[index]) return 0;
      const pthread_t thread = !own ? pthread_self() : index == 0 ? m_streamThread : m_stateThread;
      // All thread parts share m_debugAttr, so a new request first releases the previous one's
      // attributes.
      if (m_bDebugAttr) pthread_attr_destroy(&m_debugAttr);
      m_bDebugAttr = pthread_getattr_np(thread, &m_debugAttr) == 0;
      if (m_bDebugAttr) {
        *address = &m_debugAttr;
        *size = sizeof m_debugAttr;
      }
      return 0;
    }
    default:
      return 0;
  }
}
