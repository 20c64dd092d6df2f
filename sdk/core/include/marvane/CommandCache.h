// The command cache of one DSP device: the input block of the last successful settings request
// of each replayable kind, per channel word, so that a DSP restarted from scratch can be given
// every channel setting again, in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ketra_ioctl.h"

class CCommandCache {
 public:
  static constexpr int kRows = 25;
  static constexpr int kSlots = 32;  // channel word: DSP channel 0..7, 16..23 for the sub stream
  static constexpr int kReplaySends = 4;
  static constexpr unsigned kReplayPauseMs = 20;
  static constexpr unsigned kLogoDataPauseMs = 80;
  static constexpr int kOsdChannels = 8;  // OSD lines belong to the main channels
  static constexpr int kOsdLinesPerChannel = 8;

  // How a restart waits: between two polls of the DSP's state and between two sendings of the
  // replay (the stream thread keeps reading its ring there). False when the device stopped
  // meanwhile: the restart then ends at once.
  using Pause = std::function<bool(unsigned milliseconds)>;

  CCommandCache() = default;
  CCommandCache(const CCommandCache&) = delete;
  CCommandCache& operator=(const CCommandCache&) = delete;

  int Init(uint32_t deviceIndex, int fd, uint32_t chipType);
  // The row of a request code, -1 when the code is not replayed.
  static int FindRow(uint32_t code);
  // Keeps a copy of the block. 0, or -1 for a null block, a zero length, a channel word outside
  // 0..31 or a code outside the table. OSD line blocks are kept per line (word 1 of the block),
  // so that a restart brings every line back.
  int Store(uint32_t code, uint32_t channelWord, const void* block, uint32_t length);
  // Sends a request on `fd` and, when the driver accepted it, stores its input block (whose first
  // word is the channel word), both under the cache's lock, as the replay sends: whatever the
  // order of the threads, the stored block is the one the DSP was sent last. 0 when the request
  // succeeded (stored or not), -1 when it failed.
  int SendAndStore(int fd, uint32_t code, S_IRP* irp);
  // Forgets the kept block of one OSD line.
  void DropOsdLine(uint32_t channel, uint32_t line);
  // Sends every stored block again in table order. 0, or -1 without a node or when a pause said
  // the device stopped.
  int Replay(const Pause& pause);
  // Reset, download, start, DMA set-up, no-signal picture, clock, DSP parameters, then the
  // replay. 0 when the DSP runs again and the replay was done, -1 otherwise (also when a pause
  // says the device stopped).
  int RestartDsp(const Pause& pause);

  // The stored block of a code and channel word (empty when none): for diagnostics and suites.
  std::vector<uint8_t> StoredBlock(uint32_t code, uint32_t channelWord) const;
  std::vector<uint8_t> StoredOsdLine(uint32_t channel, uint32_t line) const;

 private:
  struct Entry {
    bool valid = false;
    uint32_t code = 0;
    std::vector<uint8_t> block;  // capacity only grows; `length` bytes are sent
    uint32_t length = 0;
  };

  // The entry of a block, or null when the code and channel word have none.
  Entry* EntryFor(uint32_t code, uint32_t channelWord, const void* block, uint32_t length);
  int StoreLocked(uint32_t code, uint32_t channelWord, const void* block, uint32_t length);
  // Sends one entry kReplaySends times, each time as it is then. False when a pause said the
  // device stopped.
  bool ReplayEntry(const Entry& entry, const Pause& pause);

  uint32_t m_dwDeviceIndex = 0;
  int m_fd = -1;
  uint32_t m_dwChipType = 0;
  // Requests run on API, timer and state threads, Replay on the stream thread or an API thread.
  // The lock is held across each sending and the Store that follows it, so that no two of them
  // interleave: the DSP's last block of an entry and the stored one are the same.
  mutable std::mutex m_lock;
  Entry m_entries[kRows][kSlots];
  Entry m_osdLines[kOsdChannels][kOsdLinesPerChannel];
};

// Polls before a started DSP must report the running state, by chip type.
int StartPollLimit(uint32_t chipType);
// Sleeps, and goes on: the pause of a DSP that has no device to stop yet.
bool SleepPause(unsigned milliseconds);
// Polls IOCTL_GET_DSP_STATE 10 ms apart, at most limit + 1 times, pausing with `pause` between
// two polls. 0 running, -1 not (or the pause said the device stopped).
int WaitDspRunning(int fd, uint32_t chipType, const CCommandCache::Pause& pause = SleepPause);
