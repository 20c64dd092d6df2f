/*
 * Drains a ring of frame bytes on a thread of its own. Each pass of Run takes one stretch under
 * the ring lock, records it if asked, then hands it without the lock to the data callback and the
 * player. With a delay set, Run first collects that many KB and reopens the player stream, after
 * which Pace holds the passes back. InitPreview must succeed before Run starts.
 */
#include "VXPreview.h"

#include "ClientGlobals.h"
#include "strell.h"

namespace queltan {

namespace {
constexpr int kIdlePasses = 199;  // 10 ms each: the ring counts as drained after about 2 s
}

CPreview::CPreview() { sem_init(&m_endSem, 0, 0); }

CPreview::~CPreview() { Cleanup(); }

int CPreview::InitPreview() {
  m_recorder = new (std::nothrow) C264Writer();
  if (!m_recorder || !m_ring.Allocate()) {
    Cleanup();
    return 0;
  }
  return 1;
}

// m_cleaned lets the destructor call this again after a failed InitPreview without destroying the
// semaphore twice. The recorder goes under the ring lock because Run uses it under that lock.
void CPreview::Cleanup() {
  if (m_cleaned) return;
  m_cleaned = true;
  {
    std::lock_guard<std::mutex> l(m_ring.lock);
    delete m_recorder;
    m_recorder = nullptr;
  }
  m_serverIP = 0;
  m_channel = 0;
  m_receiverSlot = -1;
  m_ring.Free();
  sem_destroy(&m_endSem);
}

void CPreview::SetBufferNum(uint16_t n) {
  std::lock_guard<std::mutex> l(m_ring.lock);
  m_ring.SetUnits(n);
}

void CPreview::CleanBuffer() {
  std::lock_guard<std::mutex> l(m_ring.lock);
  m_ring.Reset();
  if (!m_delayMode) {
    Strell_ResetSourceBuffer(m_port);
  } else {
    // Run set m_delayKB to 0 when it opened the delayed stream; putting the saved value back makes
    // it collect the delay again and reopen the player.
    m_delayMode = 0;
    m_delayKB = m_savedDelay.load();
  }
}

bool CPreview::StartPlayer(int bufferBytes) {
  Strell_SetDisplayFrames(m_port, kDisplayFrames);
  Strell_OpenStream(m_port, m_streamHead, sizeof m_streamHead, static_cast<unsigned long>(bufferBytes));
  Strell_SetOpenStreamMode(m_port, 0);
  const tagRect rect{m_rect[0], m_rect[1], m_rect[2], m_rect[3]};
  return Strell_Play(m_port, rect) == 0;
}

void CPreview::EndWithError() {
  m_state = CLIENT_STATE_ERROR;
  sem_post(&m_endSem);
  CallMessage(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END, nullptr, 0, m_serverIP);
}

bool CPreview::Pace(int* idle) {
  for (;;) {
    if (m_stop) return false;
    const uint32_t want = static_cast<uint32_t>(m_savedDelay) * 1024;
    uint32_t fill;
    bool empty;
    {
      std::lock_guard<std::mutex> l(m_ring.lock);
      empty = m_ring.W == m_ring.R;
      // Adding C first keeps the unsigned subtraction from wrapping when W is below R: with C
      // 1000, W 100 and R 900 the fill is 200.
      fill = (m_ring.C + m_ring.W - m_ring.R) % m_ring.C;
    }
    if (empty && ++*idle <= kIdlePasses) {
      SleepMs(10);
      continue;
    }
    if (*idle > kIdlePasses) {
      // Drained: wait until the delay's worth is held again.
      if (fill < want) {
        SleepMs(10);
        continue;
      }
      *idle = 0;
      return true;
    }
    *idle = 0;
    // Below the wanted fill, more goes out only once the player reports less than a tenth of the
    // delay left: for 500 KB, want is 512000 and the limit 51200 bytes.
    if (fill > 0 && fill < want && Strell_GetSourceBufferRemain(m_port) >= static_cast<int>(want / 10)) {
      SleepMs(1);
      continue;
    }
    return true;
  }
}

int CPreview::Run() {
  if (!StartPlayer(m_delayKB * 1024 + static_cast<int>(PreviewRing::kBytes))) {
    EndWithError();
    return 0;
  }
  m_state = CLIENT_STATE_RUNNING;
  int idle = 0;
  bool firstWrite = true;
  m_savedDelay = m_delayKB.load();
  for (;;) {
    SleepMs(10);
    m_passes.fetch_add(1, std::memory_order_relaxed);
    if (m_stop || (m_delayMode && !Pace(&idle))) {
      m_state = CLIENT_STATE_STOPPED;
      return 1;
    }
    std::unique_lock<std::mutex> lk(m_ring.lock);
    PreviewRing& ring = m_ring;
    uint32_t pos;
    if (ring.GetReadBufPos(ring.W, &pos) != 0) continue;
    const uint32_t end = ring.E;
    const int delay = m_delayKB;
    if (m_record && m_recorder) {
      if (firstWrite || delay > 0) {
        // A recording begins with the last key frame the ring holds.
        if (ring.E == ring.W && ring.L != -1) {
          m_recorder->WriteVideoData(ring.data + ring.L, static_cast<int>(ring.E - ring.L), 1, 1);
          // Nothing is consumed while the delay builds up, so without this the next pass would
          // record the same bytes again.
          if (delay > 0) ring.L = static_cast<int32_t>(ring.E);
          firstWrite = false;
        }
      } else {
        m_recorder->WriteVideoData(ring.data + pos, static_cast<int>(end - pos), 1, 1);
      }
      m_recording = 1;
    } else {
      if (m_recording && m_recorder) m_recorder->Close();
      firstWrite = true;
      m_recording = 0;
    }
    if (delay > 0) {
      // Collect the delay's worth, then give it to a player stream sized for it.
      if (ring.W > ring.R && end - pos < static_cast<uint32_t>(delay) * 1024) continue;
      Strell_Stop(m_port);
      Strell_CloseStream(m_port);
      if (!StartPlayer(delay * 1024 + static_cast<int>(PreviewRing::kBytes))) {
        lk.unlock();
        EndWithError();
        return 0;
      }
      m_delayMode = 1;
      // A delay of 0 keeps later passes out of this branch; m_savedDelay still holds the value for
      // Pace and CleanBuffer.
      m_delayKB = 0;
    }
    // The bytes go out without the ring lock, so that a slow callback holds up no receiver.
    ring.SetBusy(pos, end);
    const uint32_t generation = ring.generation;
    const uint32_t frames = ring.FramesToRead();
    const uint32_t framesAtEnd = ring.framesAtE;
    uint8_t* bytes = ring.data + pos;
    lk.unlock();
    const ClientDataCallBack cb = m_dataCallback;
    if (m_capture && cb) {
      CallbackScope scope;
      cb(m_channel, reinterpret_cast<char*>(bytes), static_cast<int>(end - pos));
    }
    // Bytes the player refuses are counted as lost frames and not offered again.
    if (g_decoder && Strell_InputData(m_port, bytes, end - pos) != 0) {
      g_PreviewLosses[m_port].player += frames;
      ring.recovering = true;
      ring.dropFlag = 1;
    }
    lk.lock();
    ring.SetBusy(0, 0);
    // If the generation changed while the lock was open, end no longer fits the ring and must not
    // be stored as R.
    if (generation == ring.generation) {
      ring.R = end;
      ring.framesRead = framesAtEnd;
    }
  }
}

}  // namespace queltan
