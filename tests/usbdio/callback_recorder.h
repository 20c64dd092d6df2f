// Records what a device's callbacks deliver, for checks from the test thread. Several recorders,
// each on a device of its own, may record at once.
#pragma once

#include "usbdio/usbdio_device.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

class CallbackRecorder {
 public:
  explicit CallbackRecorder(UsbDioDevice& device) : m_device(device) {
    {
      std::lock_guard<std::mutex> lock(registryMutex());
      registry().push_back(this);
    }
    device.onTrigger(&CallbackRecorder::trigger);
    device.onError(&CallbackRecorder::error);
  }
  ~CallbackRecorder() {
    // Once these return, no callback of this device is running or will run.
    m_device.onTrigger(nullptr);
    m_device.onError(nullptr);
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(std::find(registry().begin(), registry().end(), this));
  }

  std::vector<std::pair<unsigned, bool>> triggers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_triggers;
  }
  std::vector<int> errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_triggers.clear();
    m_errors.clear();
  }
  bool fromOtherDevice() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_foreign;
  }

 private:
  static std::vector<CallbackRecorder*>& registry() {
    static std::vector<CallbackRecorder*> recorders;
    return recorders;
  }
  static std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
  }
  // The recorder of the calling device; a call from a device nobody records marks them all.
  template <typename Record>
  static void deliver(const void* device, Record record) {
    std::lock_guard<std::mutex> registered(registryMutex());
    bool known = false;
    for (CallbackRecorder* self : registry()) {
      if (device != &self->m_device) continue;
      known = true;
      std::lock_guard<std::mutex> lock(self->m_mutex);
      record(*self);
    }
    if (known) return;
    for (CallbackRecorder* self : registry()) {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_foreign = true;
    }
  }
  static void trigger(unsigned index, bool state, const void* device) {
    deliver(device, [&](CallbackRecorder& self) { self.m_triggers.emplace_back(index, state); });
  }
  static void error(int err, const void* device) {
    deliver(device, [&](CallbackRecorder& self) { self.m_errors.push_back(err); });
  }

  UsbDioDevice& m_device;
  mutable std::mutex m_mutex;
  std::vector<std::pair<unsigned, bool>> m_triggers;
  std::vector<int> m_errors;
  bool m_foreign = false;
};
