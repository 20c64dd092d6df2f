// Fixture of the suites that run against simulated modules: the simulated transport installed
// for the test, and the settings file in a temporary folder of the test's own.
#pragma once

#include "sim_hid_transport.h"
#include "sim_module.h"

#include "usbdio/usbdio_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class TempSettings {
 public:
  TempSettings() {
    char pattern[] = "/tmp/usbdio-test.XXXXXX";
    m_dir = mkdtemp(pattern);
    UsbDioDevice::setConfFilePath(path());
  }
  ~TempSettings() {
    UsbDioDevice::setConfFilePath(UsbDioDevice::confFile);
    const std::string cmd = "rm -rf '" + m_dir + "'";
    (void)system(cmd.c_str());
  }
  const std::string& dir() const { return m_dir; }
  std::string path() const { return m_dir + "/usbdio/usbdio.ini"; }

 private:
  std::string m_dir;
};

class SimTest : public testing::Test {
 protected:
  std::shared_ptr<SimModule> attach(SimModuleConfig config, const std::string& port = "1-1") {
    auto module = std::make_shared<SimModule>(std::move(config));
    transport.attach(module, port);
    return module;
  }
  std::shared_ptr<SimModule> attach(const std::string& serial, const std::string& port = "1-1") {
    SimModuleConfig config;
    config.serial = serial;
    return attach(config, port);
  }

  TempSettings settings;
  SimHidTransport transport;
};

// Waits for a condition that another thread makes true; the limit only tells "never" apart, so it
// is far beyond what a loaded machine needs.
inline bool eventually(const std::function<bool()>& condition, int limit_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts the worker and tells whether it runs. run() waits at most 200 ms for the worker to say
// so; on a loaded machine the new thread may not have had the processor by then, and run() still
// says -100 while the worker is about to start. The worker must then say it runs by itself: one
// that ends at its start, or never starts, still fails here.
inline bool runs(UsbDioDevice& device) {
  const int started = device.run();
  if (started == ERROR_NOT_RUNNING) return eventually([&] { return device.isRunning(); });
  return started == ERROR_NONE;
}
