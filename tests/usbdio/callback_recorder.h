// Records what a device's callbacks deliver, for checks from the test thread.
#pragma once

#include "usbdio/usbdio_device.h"

#include <mutex>
#include <utility>
#include <vector>

class CallbackRecorder {
 public:
  explicit CallbackRecorder(UsbDioDevice& device) : m_device(device) {
    current() = this;
    device.onTrigger(&CallbackRecorder::trigger);
    device.onError(&CallbackRecorder::error);
  }
  ~CallbackRecorder() {
    m_device.onTrigger(nullptr);
    m_device.onError(nullptr);
    current() = nullptr;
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
  bool fromOtherDevice() const { return m_foreign; }

 private:
  static CallbackRecorder*& current() {
    static CallbackRecorder* recorder = nullptr;
    return recorder;
  }
  static void trigger(unsigned index, bool state, const void* device) {
    CallbackRecorder* self = current();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_foreign = self->m_foreign || device != &self->m_device;
    self->m_triggers.emplace_back(index, state);
  }
  static void error(int err, const void* device) {
    CallbackRecorder* self = current();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_foreign = self->m_foreign || device != &self->m_device;
    self->m_errors.push_back(err);
  }

  UsbDioDevice& m_device;
  mutable std::mutex m_mutex;
  std::vector<std::pair<unsigned, bool>> m_triggers;
  std::vector<int> m_errors;
  bool m_foreign = false;
};
