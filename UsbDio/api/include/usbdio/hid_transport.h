// The seam between the message channel and the HID transport: the hid_* calls that the channel
// makes, as one interface. The libusb implementation is the default; tests install a simulated
// one.
#pragma once

#include "usbdio/hid.h"

#include <cstddef>
#include <cwchar>
#include <memory>

class HidDevice {
 public:
  virtual ~HidDevice() = default;  // closes the device
  virtual int write(const unsigned char* data, size_t length) = 0;
  virtual int readTimeout(unsigned char* data, size_t length, int milliseconds) = 0;
  virtual int productString(wchar_t* string, size_t maxlen) = 0;
};

class HidTransport {
 public:
  virtual ~HidTransport() = default;
  virtual hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) = 0;
  virtual void freeEnumeration(hid_device_info* devs) = 0;
  // Null on failure with *err HID_OPEN_FAILED or HID_OPEN_BUSY.
  virtual std::unique_ptr<HidDevice> open(unsigned short vendor_id, unsigned short product_id,
                                          const wchar_t* serial_number, int* err) = 0;
};

// The transport in use: the libusb one unless a test has installed another.
HidTransport& hidTransport();
// Installs a transport (null restores libusb). Only while no channel is open.
void setHidTransport(HidTransport* transport);
