// HID transport: a small layer of plain functions over libusb-1.0 (one process-wide context) that
// lists the HID interfaces on the USB buses, opens one for the exclusive use of the calling
// process (an advisory lock on the device node makes a second opener fail with "busy"),
// collects its input reports on a read thread of its own and sends output reports.
#pragma once

#include <cstddef>
#include <cwchar>

struct hid_device_info {
  char* path;      // "%04x:%04x:%02x": bus number, device address, interface number
  char* usb_path;  // the device's directory under /sys/bus/usb/devices, or null
  unsigned short vendor_id;
  unsigned short product_id;
  wchar_t* serial_number;
  unsigned short release_number;  // bcdDevice
  wchar_t* manufacturer_string;
  wchar_t* product_string;
  unsigned short usage_page;  // always 0 in this layer
  unsigned short usage;       // always 0 in this layer
  int interface_number;
  hid_device_info* next;
};

struct hid_device;

// Results of the open functions in *err.
constexpr int HID_OPEN_OK = 0;
constexpr int HID_OPEN_FAILED = -1;
constexpr int HID_OPEN_BUSY = -2;

// The number of input reports a device queues; a newer one pushes out the oldest.
constexpr size_t HID_MAX_QUEUED_REPORTS = 32;

int hid_init();
int hid_exit();

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id);
void hid_free_enumeration(hid_device_info* devs);

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number,
                     int* err);
hid_device* hid_open_path(const char* path, int* err);

int hid_write(hid_device* dev, const unsigned char* data, size_t length);
// milliseconds: -1 waits without limit, 0 does not wait. Returns the bytes copied, 0 on time-out,
// -1 once the device is gone and its queue is empty.
int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds);
int hid_read(hid_device* dev, unsigned char* data, size_t length);
int hid_set_nonblocking(hid_device* dev, int nonblock);

int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length);
int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length);

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen);
int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen);
int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen);
int hid_get_indexed_string(hid_device* dev, int string_index, wchar_t* string, size_t maxlen);
const wchar_t* hid_error(hid_device* dev);

void hid_close(hid_device* dev);
