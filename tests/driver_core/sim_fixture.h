// A simulated bus for one test: boards from a configuration, started in SetUp-like helpers and
// always stopped; the driver headers with C linkage.
#ifndef DRIVER_CORE_SIM_FIXTURE_H
#define DRIVER_CORE_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "ketra_device.h"
#include "ketra_setup.h"
#include "ketrax.h"
#include "ketrasim/ketrasim.h"
}

// One board of the given id, with its defaults and an optional change.
inline ketrasim_config OneBoard(uint32_t pci_id, uint32_t strap, uint32_t dsps = 1) {
  ketrasim_config config{};
  config.board_count = 1;
  ketrasim_board_defaults(&config.board[0], pci_id);
  config.board[0].strap = strap;
  config.board[0].dsps = dsps;
  return config;
}

// Starts the bus for the test and stops it on destruction.
class SimBus {
 public:
  explicit SimBus(const ketrasim_config& config) { nodes_ = ketrasim_start_config(&config); }
  ~SimBus() { ketrasim_stop(); }
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;
  int nodes() const { return nodes_; }
  ketra_device* device(int minor = 0) const { return ketrasim_node_device(minor); }

 private:
  int nodes_;
};

// The text of a device's error ring up to its write position.
inline std::string Ring(const ketra_device* d) {
  return std::string(reinterpret_cast<const char*>(d->ErrorRec.ErrLog), d->ErrorRec.ErrWrPos);
}

// A record set up by hand on a function of a running bus (the test owns and frees it).
struct ManualRecord {
  ketra_device* device;
  explicit ManualRecord(void* function, int serial = 9)
      : device(static_cast<ketra_device*>(calloc(1, sizeof(ketra_device)))) {
    ketrasim_fill_record(device, function, serial);
  }
  ~ManualRecord() {
    DeInitDevice(device);
    free(device);
  }
  ManualRecord(const ManualRecord&) = delete;
  ManualRecord& operator=(const ManualRecord&) = delete;
};

#endif
