// The frames of a channel's main stream that the SDK loses: the DSP wrote them into the ring and
// they were never handed out, because the board wrote over them while a slow stream callback held
// the stream thread, because a resynchronisation skipped them, or because a restart cleared the
// ring before they were read. Card_GetFramesStatistics adds them to the DSP's own losses.
//
// Which channel a record that is gone belonged to, its ring head no longer tells. The DSP counts,
// per channel, the frames it wrote: once a pass has reached the end of the written data, every
// frame counted before the pass began was either taken from the ring or is lost. So the counts
// read before a pass, less the frames taken when it ends, are never more than the frames lost,
// and are all of them once the stream rests.
#include <cstring>

#include "marvane/DriverRequest.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkLog.h"

namespace {

// Seconds the counts are still read after a channel's capture ended: the DSP reports them with
// every heartbeat (250 ms), so its last frames are in the driver's copy by then.
constexpr uint32_t kReadsAfterCapture = 3;

bool ReadWritten(int fd, uint32_t channel, uint32_t* video, uint32_t* audio) {
  // The input word, then the DSP's main-stream counts: video and audio written, and the losses.
  uint32_t reply[7] = {};
  uint32_t returned = 0;
  if (SendDriverRequest(fd, IOCTL_GET_CH_STATICS, &channel, sizeof channel, reply, sizeof reply, &returned) ==
          -1 ||
      returned < sizeof reply) {
    return false;
  }
  *video = reply[1];
  *audio = reply[2];
  return true;
}

void RaiseTo(std::atomic<uint32_t>& value, uint32_t to) {
  uint32_t now = value.load();
  while (now < to && !value.compare_exchange_weak(now, to)) {
  }
}

bool MainVideo(uint32_t type) { return type == STREAMDATA_I || type == STREAMDATA_P; }

}  // namespace

void CDspDevice::ReadWrittenCounts() {
  for (uint32_t ch = 0; ch < 8; ++ch) {
    LossWatch& watch = m_ch[ch].losses;
    if (m_ch[ch].mainCapture) {
      watch.readsLeft = kReadsAfterCapture;
    } else if (watch.readsLeft == 0) {
      continue;
    } else {
      --watch.readsLeft;
    }
    uint32_t video = 0;
    uint32_t audio = 0;
    if (!ReadWritten(m_fd, ch, &video, &audio)) continue;
    // Until the restarted program reports, the driver holds the counts of the one before.
    if (watch.staleKnown && video == watch.staleVideo && audio == watch.staleAudio) continue;
    watch.staleKnown = false;
    watch.writtenVideo = video;
    watch.writtenAudio = audio;
    watch.written = true;
  }
}

void CDspDevice::SettleLosses() {
  for (ChannelState& state : m_ch) {
    LossWatch& watch = state.losses;
    if (!watch.written) continue;
    watch.written = false;
    if (watch.writtenVideo > watch.takenVideo) RaiseTo(watch.lostVideo, watch.writtenVideo - watch.takenVideo);
    if (watch.writtenAudio > watch.takenAudio) RaiseTo(watch.lostAudio, watch.writtenAudio - watch.takenAudio);
  }
}

void CDspDevice::CountTaken(const StreamFrame& frame) {
  if (frame.channel >= 8) return;
  LossWatch& watch = m_ch[frame.channel].losses;
  if (MainVideo(frame.type)) ++watch.takenVideo;
  if (frame.type == STREAMDATA_AUDIO) ++watch.takenAudio;
}

void CDspDevice::WriteOffRing() {
  uint32_t unread[8] = {};
  m_parser.ForEachUnread(m_pRing, m_dwRingSize, [&](uint32_t channel, uint32_t type) {
    if (MainVideo(type) || type == STREAMDATA_AUDIO) ++unread[channel];
  });
  uint32_t total = 0;
  for (uint32_t n : unread) total += n;
  if (total != 0)
    WriteSdkLogF(SDKLOG_FILE, "device%u: %u frames the restart clears from the ring unread are lost\r\n",
                 m_dwDeviceIndex, total);
  for (uint32_t ch = 0; ch < 8; ++ch) {
    LossWatch& watch = m_ch[ch].losses;
    watch.lostEarlier += watch.lostVideo.exchange(0) + watch.lostAudio.exchange(0) + unread[ch];
    watch.takenVideo = 0;
    watch.takenAudio = 0;
    watch.written = false;
    watch.staleKnown = ReadWritten(m_fd, ch, &watch.staleVideo, &watch.staleAudio);
  }
  if (m_pRing != nullptr) memset(m_pRing, 0, m_dwRingSize);
}

StreamLosses CDspDevice::GetStreamLosses(int channel) const {
  if (!ValidChannel(channel)) return {0, 0, 0};
  const LossWatch& watch = m_ch[channel].losses;
  return {watch.lostVideo.load(), watch.lostAudio.load(), watch.lostEarlier.load()};
}
