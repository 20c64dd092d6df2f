// The sound output of the window back end: one 8 kHz, 16-bit, mono ALSA PCM (the device in
// VXRENDER_ALSA_DEVICE, else "default") fed by a mixer on its own clock. Each slot has a queue
// and a volume; every 20 ms the mixer takes up to one period from each queue, weights it by
// the slot's volume and sums with saturation. Periods in which no slot has sound are not
// written, and while no slot has any the mixer's thread ("vxsoundmix") sleeps. The device is
// opened without waiting for it: when it is busy or cannot be opened the periods go to a null
// sink that counts them, and OpenError says why.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr int kSoundRate = 8000;
constexpr size_t kSoundPeriod = kSoundRate / 50;  // 20 ms
constexpr size_t kSoundQueueMax = kSoundRate;     // a slot holds at most 1 s

// acc[i] += s[i] x volume / 100.
inline void MixAdd(int32_t* acc, const int16_t* s, size_t n, uint16_t volume) {
  for (size_t i = 0; i < n; ++i) acc[i] += s[i] * static_cast<int32_t>(volume) / 100;
}
inline int16_t Saturate(int32_t v) {
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}

class SoundMixer {
 public:
  explicit SoundMixer(int slots);
  ~SoundMixer();
  SoundMixer(const SoundMixer&) = delete;
  SoundMixer& operator=(const SoundMixer&) = delete;

  // 16-bit mono PCM at 8 kHz; other formats are refused (false).
  bool Push(int slot, const uint8_t* pcm, int length, int bits, int rate);
  void SetVolume(int slot, uint16_t volume);
  // Empties the slot's queue and gives it volume 100 again.
  void Reset(int slot);
  // Frames the null sink took (0 while the device is open).
  uint64_t NullFrames() const;
  // Samples queued in the slots, not yet mixed.
  uint64_t Pending() const;
  // Why the device could not be opened; null when it was.
  const char* OpenError() const { return m_openError.empty() ? nullptr : m_openError.c_str(); }

 private:
  void Run();
  // One period from the queues into out; false when no slot had sound.
  bool MixPeriod(std::vector<int16_t>& out);
  bool HasSound() const;

  struct Slot {
    std::deque<int16_t> queue;
    uint16_t volume = 100;
  };
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Slot> m_slots;
  bool m_quit = false;
  bool m_idle = false;  // the mixer waits for sound: a Push wakes it
  uint64_t m_nullFrames = 0;
  void* m_pcm = nullptr;  // snd_pcm_t*
  std::string m_openError;
  std::thread m_thread;
};
