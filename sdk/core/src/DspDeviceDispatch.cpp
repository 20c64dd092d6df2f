// What a DSP device does with what its threads find: ring frames with their stream heads and
// merged motion maps to the stream callback, image-stream pictures to the caller's buffer and the
// image callback, and the channels' signal states.
#include <algorithm>
#include <cstring>

#include "marvane/ApiMonitor.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/PlaneOps.h"
#include "marvane/SdkLog.h"
#include "marvane/SemGuard.h"
#include "marvane/ShowMotor.h"
#include "marvane/SleepMs.h"

namespace {

constexpr uint32_t kNoGlobalChannel = 0xFFFFFFFF;
constexpr uint32_t kSemiPlanar = 33;
constexpr uint32_t kRedetectHoldOff = 4;

}  // namespace

int CDspDevice::GlobalChannel(uint32_t dspChannel) {
  CShowMotor* showMotor = ShowMotor();
  return showMotor != nullptr
             ? showMotor->GetShowChannel(static_cast<int>(m_dwDeviceIndex), static_cast<int>(dspChannel))
             : -1;
}

// The exchange clears the pending mark as it reads it, so each capture start yields one stream
// header, sent ahead of the record. The header goes straight to DispatchFrame and is not counted
// by CountTaken. The channel is used as an index unchecked and must be below 8.
void CDspDevice::BeforeRecord(uint32_t dspChannel) {
  ChannelState& state = m_ch[dspChannel];
  if (state.mainHeadPending.exchange(0)) {
    BuildStreamHeader(&m_headFrame, dspChannel, 0);
    DispatchFrame(&m_headFrame);
  }
  if (state.subHeadPending.exchange(0)) {
    BuildStreamHeader(&m_headFrame, dspChannel, 1);
    DispatchFrame(&m_headFrame);
  }
}

// CountTaken has to come first, because DispatchFrame overwrites frame->channel with the global
// channel number.
void CDspDevice::Deliver(StreamFrame* frame) {
  CountTaken(*frame);
  DispatchFrame(frame);
}

void CDspDevice::Pause() { SleepMs(5); }

void CDspDevice::Log(const char* text) { WriteSdkLog(text, SDKLOG_FILE); }

int CDspDevice::ParseStreamRing(uint8_t* ring, uint32_t size, uint32_t start) {
  if (ShowMotor() == nullptr) return 0;
  return m_parser.Parse(ring, size, start, *this);
}

// Expects the DSP's channel number in the frame and leaves the global one there, or
// kNoGlobalChannel, so the same frame must not be passed in twice.
void CDspDevice::DispatchFrame(StreamFrame* frame) {
  const uint32_t dspChannel = frame->channel;
  if (dspChannel >= 8) return;
  ChannelState& state = m_ch[dspChannel];
  CShowMotor* showMotor = ShowMotor();
  const int global = GlobalChannel(dspChannel);
  frame->channel = global >= 0 ? static_cast<uint32_t>(global) : kNoGlobalChannel;
  if (global >= 0 && global < kApiChannels)
    g_channelBytes[global].fetch_add(frame->length, std::memory_order_relaxed);
  const bool merging = state.intelligentSearch && state.mainCapture;

  if (frame->type != STREAMDATA_MOTION) {
    if (showMotor != nullptr) showMotor->CountEvent(global, EVENT_STREAM_FRAME);
  } else {
    // Merging comes before the motion-detection check because intelligent search alone also
    // switches the motion reports on. Such maps are merged but not handed to the callback.
    if (merging) MergeMotionMap(dspChannel, *frame);
    if (!state.motionDetection) return;
    if (showMotor != nullptr) showMotor->CountEvent(global, EVENT_MOTION);
  }

  // The acquire pairs with the release store in SetStreamCallback: once the object is seen,
  // m_streamDispatch is set too.
  CDeviceManager* object = m_pStreamObject.load(std::memory_order_acquire);
  auto deliver = [&](StreamFrame* f) {
    if (object == nullptr) return;
    (object->*m_streamDispatch)(f);
    state.deliveredFrames.fetch_add(1, std::memory_order_relaxed);
    state.deliveredBytes.fetch_add(f->length, std::memory_order_relaxed);
  };
  deliver(frame);

  if (frame->type == STREAMDATA_I) {
    if (merging && state.mergedDirty) {
      StreamFrame merged{frame->channel, m_mergedMaps[dspChannel], state.mergedLength, STREAMDATA_MOTION_MAP};
      deliver(&merged);
    }
    memset(m_mergedMaps[dspChannel], 0, kMergedMapSize);
    state.mergedDirty = 0;
  }
}

void CDspDevice::DeliverImage(uint32_t channel, uint8_t* address, uint32_t size) {
  if (channel >= 8 || address == nullptr) return;
  uint32_t copied = 0;
  {
    // The lock keeps SetImageStream from replacing or withdrawing the buffer during the copy and
    // the picture operations. It is released before the image callback runs.
    CSemGuard guard(&m_mutex);
    const ImageStreamSetting& setting = m_imageSettings[channel];
    if (setting.buffer == nullptr || setting.size == 0) return;
    copied = std::min(setting.size, size);
    memcpy(setting.buffer, address, copied);
    // The picture operations work on width x height 4:2:0 pictures: only one that lies wholly
    // in the copied bytes is touched.
    const uint64_t luma = static_cast<uint64_t>(setting.width) * setting.height;
    // A 352 x 288 picture has 101376 luma bytes and needs 152064 in all; with fewer copied, it is
    // left as it came.
    const bool wholePicture = luma > 0 && luma * 3 / 2 <= copied;
    const uint32_t format = setting.pictureFormat & 0xFF;
    if (wholePicture && (format == 7 || format == 8) && m_bFieldFilter) {
      VerticalFieldFilter(setting.buffer, setting.width, setting.height);
    }
    if (wholePicture && m_record.pictureFormats[1] == kSemiPlanar && luma / 2 <= kConversionBufferSize) {
      SemiPlanarToPlanarInPlace(setting.buffer, m_pConversionBuffer, setting.width, setting.height);
    }
  }
  const int global = GlobalChannel(channel);
  if (CDeviceManager* object = m_pImageObject.load(std::memory_order_acquire)) {
    StreamFrame image{global >= 0 ? static_cast<uint32_t>(global) : kNoGlobalChannel, address, copied, 0};
    (object->*m_imageDispatch)(&image);
  }
  if (CShowMotor* showMotor = ShowMotor()) showMotor->CountEvent(global, EVENT_IMAGE);
}

// Each word holds one channel's signal state in the low byte and its sound level in the upper 16
// bits: 0x00500001 means signal 1, level 80.
void CDspDevice::ProcessSignalState(const uint32_t words[8]) {
  CShowMotor* showMotor = ShowMotor();
  for (int ch = 0; ch < 8; ++ch) {
    ChannelState& state = m_ch[ch];
    const uint32_t w = words[ch];
    // After a re-detection the counter stands at 1, then goes 2, 3, 4 on the next calls and back
    // to 0 on the fourth, which may itself detect again. A failed detection holds off just the
    // same.
    if (state.redetectHoldOff != 0 && ++state.redetectHoldOff > kRedetectHoldOff) state.redetectHoldOff = 0;
    const uint32_t signal = w & 0xFF;
    state.signalState = signal;
    const int global = GlobalChannel(static_cast<uint32_t>(ch));
    if (signal == 1) {
      if (showMotor != nullptr) showMotor->CountEvent(global, EVENT_SIGNAL_1);
    } else if (signal == 0 || signal == 2) {
      if (signal == 2 && showMotor != nullptr) showMotor->CountEvent(global, EVENT_SIGNAL_2);
      // A signal that returns after a loss: the standard may have changed.
      if (state.lastStableSignal == 1 && state.redetectHoldOff == 0 &&
          static_cast<uint32_t>(ch) < m_dwEncodeChannels) {
        RedetectStandard(ch);
        ++state.redetectHoldOff;
      }
    }
    // State 2 is not remembered, so after a loss the re-detection can repeat until a 0 arrives.
    if (signal == 0 || signal == 1) state.lastStableSignal = signal;
    state.soundLevel = w >> 16;
  }
}
