// The libusb-backed transport behind the seam, and the selection of the transport in use.
#include "usbdio/hid_transport.h"

#include <atomic>

namespace {

// Puts libusb-backed HID calls behind two replaceable interfaces and holds the process-wide choice
// of transport. Callers get the current transport from hidTransport, enumerate or open through it,
// and receive a device object that owns its handle and closes it on destruction. Copying is
// deleted because two owners would close the same handle twice.
class LibusbHidDevice final : public HidDevice {
 public:
  explicit LibusbHidDevice(hid_device* dev) : m_dev(dev) {}
  ~LibusbHidDevice() override { hid_close(m_dev); }
  LibusbHidDevice(const LibusbHidDevice&) = delete;
  LibusbHidDevice& operator=(const LibusbHidDevice&) = delete;

  int write(const unsigned char* data, size_t length) override { return hid_write(m_dev, data, length); }
  int readTimeout(unsigned char* data, size_t length, int milliseconds) override {
    return hid_read_timeout(m_dev, data, length, milliseconds);
  }
  int productString(wchar_t* string, size_t maxlen) override {
    return hid_get_product_string(m_dev, string, maxlen);
  }

 private:
  hid_device* m_dev;
};

class LibusbHidTransport final : public HidTransport {
 public:
  hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) override {
    return hid_enumerate(vendor_id, product_id);
  }
  void freeEnumeration(hid_device_info* devs) override { hid_free_enumeration(devs); }
  std::unique_ptr<HidDevice> open(unsigned short vendor_id, unsigned short product_id,
                                  const wchar_t* serial_number, int* err) override {
    hid_device* dev = hid_open(vendor_id, product_id, serial_number, err);
    // A failed open becomes an empty pointer, so a LibusbHidDevice never holds a null handle.
    if (!dev) return nullptr;
    return std::make_unique<LibusbHidDevice>(dev);
  }
};

LibusbHidTransport libusb_transport;
std::atomic<HidTransport*> current_transport{&libusb_transport};

}  // namespace

HidTransport& hidTransport() { return *current_transport.load(); }

void setHidTransport(HidTransport* transport) {
  // Null puts the built-in transport back. The pointer is stored without taking ownership, so a
  // replacement must outlive its use here.
  current_transport = transport ? transport : &libusb_transport;
}
