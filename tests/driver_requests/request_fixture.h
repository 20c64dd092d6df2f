// The simulated bus with the firmware model, and the request helpers the driver request suites
// share. The suites call the driver the way the device node does (ketrasim_ioctl with a request
// block in user memory) and look into the device record for what the Parts keep there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <initializer_list>
#include <thread>
#include <vector>

#include "ketra_ioctl.h"
extern "C" {
#include "ketra_device.h"
#include "ketra_mailbox.h"
#include "ketrax.h"
}
#include "ketrasim/ketrasim.h"
#include "ketrasim_firmware.h"

namespace ketratest {

struct Reply {
  long result = 0;
  uint32_t retSize = 0;
  std::vector<uint8_t> out;
  uint32_t Word(size_t i) const {
    uint32_t w = 0;
    if (out.size() >= 4 * i + 4) std::memcpy(&w, &out[4 * i], 4);
    return w;
  }
};

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(&bytes[4 * i++], &w, 4);
  return bytes;
}

// How long a case waits for the simulated DSP to answer. The wait ends as soon as the answer is
// there; the margin is for loaded machines.
constexpr int kAnswerMs = 5000;

inline bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A board of one DSP with `channels` channels.
ketrasim_board_config Board(uint32_t pciId, uint32_t strap, uint32_t channels = 4);

// One bus per suite: SetUpTestSuite starts it with the suite's boards, TearDownTestSuite stops it.
class SimBus : public ::testing::Test {
 protected:
  static void StartBus(std::initializer_list<ketrasim_board_config> boards);
  static void StopBus();
  void TearDown() override;  // clears the knobs a test set

  static Reply Call(int node, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize);
  static Reply Sdk(int node, uint32_t nr, const std::vector<uint8_t>& in = {}, uint32_t outSize = 0) {
    return Call(node, KETRA_SDK_CODE(nr), in, outSize);
  }
  static Reply Diag(int node, uint32_t nr, const std::vector<uint8_t>& in, uint32_t outSize = 0) {
    return Call(node, KETRA_DIAG_CODE(nr), in, outSize);
  }
  // Reset, download, start and wait for DSP_ST_RUNNING, then the DMA addresses, as the SDK does.
  static void BringUp(int node, uint32_t sdkCaps = SDKCAPS_EV_FULL | SDKCAPS_DSPCAPS);
  // Reset, download and start; true when DSP_ST_RUNNING is reached within ms.
  static bool Start(int node, int ms);
  // What the record says about a DSP that did not come up.
  static std::string StateReport(int node);
  // Waits until the DSP has taken everything the driver queued and sent.
  static bool Idle(int node);
  static uint32_t DdrAddress(int node);

  static ketra_device* Dev(int node) { return ketrasim_node_device(node); }
  static ketrasim::DspFirmware* Fw(int node) { return ketrasim::FirmwareOfNode(node); }
};

}  // namespace ketratest
