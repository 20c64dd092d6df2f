/*
 * Mixes the PCM queued per slot into one stream, paced by a thread of its own, and writes it to an
 * ALSA device or merely counts it. Callers fill the queues through Push; the thread in Run wakes
 * once a period, has MixPeriod drain and sum them, and does the device write. One mutex guards the
 * queues, volumes and flags, and it is released for that write so that callers do not wait on the
 * device.
 */
#include "soundmix.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>

SoundMixer::SoundMixer(int slots) : m_slots(static_cast<size_t>(slots)) {
  const char* env = std::getenv("VXRENDER_ALSA_DEVICE");
  const std::string device = env && *env ? env : "default";
  snd_pcm_t* pcm = nullptr;
  // A device another program holds would make a blocking open wait for it: the player's start
  // does not wait. The mixer's writes block again, paced by the device.
  int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err == 0) {
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSoundRate, 1,
                             200000);
    if (err == 0) err = snd_pcm_nonblock(pcm, 0);
    if (err == 0)
      m_pcm = pcm;
    else
      snd_pcm_close(pcm);
  }
  if (err != 0)
    m_openError = "sound device \"" + device + "\" " + (err == -EBUSY ? "busy" : "cannot be opened") + ": " +
                  snd_strerror(err) + "; sound goes nowhere";
  // Started last: the thread reads m_pcm without further setup, and the pointer stays unchanged
  // until the destructor has joined it.
  m_thread = std::thread(&SoundMixer::Run, this);
}

// The join comes before the close because the thread may be inside a device write. Draining then
// plays what the device already holds; samples still in the queues are dropped.
SoundMixer::~SoundMixer() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = true;
  }
  m_cv.notify_all();
  m_thread.join();
  if (m_pcm) {
    auto* pcm = static_cast<snd_pcm_t*>(m_pcm);
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
  }
}

bool SoundMixer::Push(int slot, const uint8_t* pcm, int length, int bits, int rate) {
  if (bits != 16 || rate != kSoundRate || length <= 0 || !pcm) return false;
  std::lock_guard<std::mutex> g(m_lock);
  if (slot < 0 || slot >= static_cast<int>(m_slots.size())) return false;
  std::deque<int16_t>& q = m_slots[static_cast<size_t>(slot)].queue;
  // An odd last byte is ignored: 5 bytes give 2 samples. The memcpy allows data at any alignment.
  for (int i = 0; i + 1 < length; i += 2) {
    int16_t s;
    std::memcpy(&s, pcm + i, 2);
    q.push_back(s);
  }
  // A slot that runs ahead of the clock loses its oldest sound, not the others' time.
  while (q.size() > kSoundQueueMax) q.pop_front();
  if (m_idle) m_cv.notify_all();
  return true;
}

void SoundMixer::SetVolume(int slot, uint16_t volume) {
  std::lock_guard<std::mutex> g(m_lock);
  if (slot >= 0 && slot < static_cast<int>(m_slots.size()))
    m_slots[static_cast<size_t>(slot)].volume = std::min<uint16_t>(volume, 100);
}

void SoundMixer::Reset(int slot) {
  std::lock_guard<std::mutex> g(m_lock);
  if (slot >= 0 && slot < static_cast<int>(m_slots.size())) m_slots[static_cast<size_t>(slot)] = Slot{};
}

uint64_t SoundMixer::NullFrames() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nullFrames;
}

uint64_t SoundMixer::Pending() const {
  std::lock_guard<std::mutex> g(m_lock);
  uint64_t n = 0;
  for (const Slot& s : m_slots) n += s.queue.size();
  return n;
}

// The caller holds m_lock. The output is as long as the largest take: queues of 160 and 40 samples
// give 160 frames, the last 120 from the first slot alone.
bool SoundMixer::MixPeriod(std::vector<int16_t>& out) {
  // Sums stay in 32 bits and are clamped once at the end, so opposite peaks cancel: 30000 + 10000
  // - 20000 gives 20000, where clamping at each step would give 12767.
  int32_t acc[kSoundPeriod] = {};
  size_t n = 0;
  for (Slot& s : m_slots) {
    const size_t take = std::min(kSoundPeriod, s.queue.size());
    if (take == 0) continue;
    int16_t block[kSoundPeriod];
    std::copy_n(s.queue.begin(), take, block);
    s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(take));
    MixAdd(acc, block, take, s.volume);
    n = std::max(n, take);
  }
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = Saturate(acc[i]);
  return n > 0;
}

bool SoundMixer::HasSound() const {
  for (const Slot& s : m_slots)
    if (!s.queue.empty()) return true;
  return false;
}

void SoundMixer::Run() {
  pthread_setname_np(pthread_self(), "vxsoundmix");
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(1000 * kSoundPeriod / kSoundRate);
  auto next = Clock::now();
  std::vector<int16_t> out;
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    // While no slot has sound the mixer sleeps until one gets some, and its clock starts then.
    if (!HasSound()) {
      m_idle = true;
      m_cv.wait(g, [&] { return m_quit || HasSound(); });
      m_idle = false;
      if (m_quit) return;
      next = Clock::now();
    }
    next += period;
    m_cv.wait_until(g, next, [&] { return m_quit; });
    if (m_quit) return;
    // Up to 10 periods (200 ms) of delay are caught up by mixing without a wait; beyond that the
    // schedule restarts from now.
    if (Clock::now() > next + 10 * period) next = Clock::now();  // the clock was held up
    if (!MixPeriod(out)) continue;
    if (!m_pcm) {
      m_nullFrames += out.size();
      continue;
    }
    g.unlock();
    auto* pcm = static_cast<snd_pcm_t*>(m_pcm);
    snd_pcm_sframes_t r = snd_pcm_writei(pcm, out.data(), out.size());
    if (r < 0) {
      // An underrun, as after a silence, must be recovered before the device accepts the period
      // again.
      snd_pcm_recover(pcm, static_cast<int>(r), 1);
      snd_pcm_writei(pcm, out.data(), out.size());
    }
    g.lock();
  }
}
