// Helpers of the picture-control suites against the simulated boards: channels by chip type,
// the simulated firmware behind a channel's node, blocks as word lists, and waits for the
// firmware to have taken what the SDK sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ketra_ioctl.h"
#include "ketrasim_firmware.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/ShowMotor.h"
#include "runtime_fixture.h"

namespace pc {

constexpr int kWaitMs = 8000;

// Global number of the k-th channel of a DSP of this chip type, or -1.
inline int ChannelOfChip(uint32_t chipType, int k = 0) {
  for (int n = 0; n < GetTotalChannels(); ++n) {
    const CEncodeChannel* channel = g_cBoardManager.GetEncodeChannel(n);
    if (channel != nullptr && channel->GetChipType() == chipType && k-- == 0) return n;
  }
  return -1;
}

inline CEncodeChannel* Channel(int global) { return g_cBoardManager.GetEncodeChannel(global); }
inline int NodeOf(int global) { return rt::NodeOfFd(Channel(global)->GetFd()); }
inline uint32_t DspChannelOf(int global) { return static_cast<uint32_t>(Channel(global)->GetDspChannel()); }
inline ketrasim::DspFirmware* Fw(int global) { return ketrasim::FirmwareOfNode(NodeOf(global)); }
inline CShowMotor* Engine() { return g_pDeviceManager->GetShowMotor(); }

inline ChannelConfig ConfigOf(int global) {
  ChannelConfig config{};
  Engine()->GetChannelConfig(global, &config);
  return config;
}

// The little-endian bytes of these words.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(&bytes[4 * i++], &w, 4);
  return bytes;
}

inline uint32_t WordAt(const std::vector<uint8_t>& block, size_t i) {
  uint32_t w = 0;
  if (block.size() >= 4 * i + 4) std::memcpy(&w, &block[4 * i], 4);
  return w;
}

// Inputs of the traced requests `nr` on `node`, in order.
inline std::vector<std::vector<uint8_t>> Sent(const std::vector<rt::TracedRequest>& trace, int node,
                                              uint32_t nr) {
  std::vector<std::vector<uint8_t>> out;
  for (const rt::TracedRequest& r : trace) {
    if (r.node == node && r.nr == nr) out.push_back(r.input);
  }
  return out;
}

inline std::vector<uint8_t> Last(const std::vector<std::vector<uint8_t>>& blocks) {
  return blocks.empty() ? std::vector<uint8_t>{} : blocks.back();
}
inline std::vector<uint8_t> LastSent(const std::vector<rt::TracedRequest>& trace, int node, uint32_t nr) {
  return Last(Sent(trace, node, nr));
}

// Polls `done` every 10 ms for up to `timeoutMs`.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the firmware of `global`'s DSP holds `block` as the last block of `code` / `key`.
inline bool FirmwareHas(int global, uint8_t code, uint32_t key, const std::vector<uint8_t>& block) {
  return WaitUntil([&] { return Fw(global)->LastBlock(code, key) == block; });
}

}  // namespace pc
