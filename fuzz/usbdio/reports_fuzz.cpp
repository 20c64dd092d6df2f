// Incoming reports: the module's answers during identification and the unsolicited messages the
// worker handles, as a sequence of records of a flags byte and 64 report bytes. Flags bit 0 seals
// the record with a valid key and CRC (so the fuzzer reaches past validation), bit 1 delivers a
// short report of (flags >> 2) bytes instead. Bit 7 of the first record's flags also starts the
// worker on what follows identification.
#include "usbdio/hid_transport.h"
#include "usbdio/ssp_message_channel.h"
#include "usbdio/usbdio_device.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t record_size = 1 + USBDIO_MSG_SIZE;

class FuzzReports {
 public:
  void load(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = data;
    m_size = size;
    m_pos = 0;
  }
  // -1 once every record has been read: the device then counts as gone.
  int next(unsigned char* out, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pos + record_size > m_size) {
      m_drained.notify_all();
      return -1;
    }
    const uint8_t flags = m_data[m_pos];
    unsigned char report[USBDIO_MSG_SIZE];
    memcpy(report, m_data + m_pos + 1, sizeof(report));
    m_pos += record_size;
    if (flags & 1) {
      UsbDioMessage msg;
      memcpy(&msg, report, sizeof(msg));
      SspMessageChannel::finalizeMessage(msg);
      memcpy(report, &msg, sizeof(report));
    }
    const size_t n = (flags & 2) ? std::min<size_t>(flags >> 2, sizeof(report)) : sizeof(report);
    memcpy(out, report, std::min(n, length));
    return static_cast<int>(std::min(n, length));
  }
  void waitDrained() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_drained.wait_for(lock, std::chrono::seconds(1), [this] { return m_pos + record_size > m_size; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_drained;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
};

FuzzReports reports;

class FuzzDevice final : public HidDevice {
 public:
  int write(const unsigned char*, size_t length) override { return static_cast<int>(length); }
  int readTimeout(unsigned char* data, size_t length, int) override { return reports.next(data, length); }
  int productString(wchar_t* string, size_t maxlen) override {
    if (maxlen < 2) return -1;
    string[0] = L'F';
    string[1] = L'\0';
    return 0;
  }
};

class FuzzTransport final : public HidTransport {
 public:
  hid_device_info* enumerate(unsigned short, unsigned short) override { return nullptr; }
  void freeEnumeration(hid_device_info*) override {}
  std::unique_ptr<HidDevice> open(unsigned short, unsigned short, const wchar_t*, int* err) override {
    *err = HID_OPEN_OK;
    return std::make_unique<FuzzDevice>();
  }
};

FuzzTransport transport;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setHidTransport(&transport);
  UsbDioDevice::setConfFilePath("usbdio-fuzz-absent/usbdio.ini");  // read only: no slots
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reports.load(data, size);
  UsbDioDevice device;
  device.onTrigger([](unsigned, bool, const void*) {});
  device.onError([](int, const void*) {});
  if (device.open("FUZZ") == ERROR_NONE) {
    for (unsigned i = 0; i < 3; ++i) {
      device.setOutput(i, true);
      device.inputState(i);
    }
    device.setIoState(UsbDioDevice::IO_WATCHDOG, 0, 5);
    if (size > 0 && (data[0] & 0x80) && device.run() == ERROR_NONE) reports.waitDrained();
  }
  device.close();
  return 0;
}
