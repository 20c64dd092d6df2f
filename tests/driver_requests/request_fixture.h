// The simulated bus with the firmware model, and the request helpers the driver request suites
// share. The suites call the driver the way the device node does (ketrasim_ioctl with a request
// block in user memory) and check the driver's state in the board's device record (counters,
// DSP state, the send queue, the channel mirror) and in its DMA buffers.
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

// A copy of a device record taken with the driver's three record locks held, in the driver's
// order, so that a case reads one state of the requests, the timer and the bottom half running
// meanwhile. The glue's own objects (spinlocks, timer, task) are left out.
class RecordCopy {
 public:
  explicit RecordCopy(ketra_device* dev);
  const ketra_device* operator->() const { return &copy_; }

 private:
  ketra_device copy_;
};

// A node's device record as the cases see it: reading through -> reads a fresh RecordCopy,
// Change runs with the locks held, and the record itself goes to the driver functions a case
// calls.
class DeviceRecord {
 public:
  explicit DeviceRecord(ketra_device* dev) : dev_(dev) {}
  RecordCopy operator->() const { return RecordCopy(dev_); }
  operator ketra_device*() const { return dev_; }
  void Change(const std::function<void(ketra_device&)>& change) const;

 private:
  ketra_device* dev_;
};

// n bytes of DMA memory at a bus address as the bus shows them (under the simulated bus's lock,
// which the firmware's writes take too), and writes there.
std::vector<uint8_t> BusRead(uint32_t busAddress, uint32_t n);
void BusFill(uint32_t busAddress, uint32_t n, uint8_t value);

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

  static DeviceRecord Dev(int node) { return DeviceRecord(ketrasim_node_device(node)); }
  static ketrasim::DspFirmware* Fw(int node) { return ketrasim::FirmwareOfNode(node); }
};

}  // namespace ketratest
