// HID transport over libusb-1.0: enumeration, exclusive open, the read thread with its report
// queue, reads with time-out, writes and the string descriptors.
#include "usbdio/hid.h"

#include "hid_lang_map.h"

#include <libusb.h>

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr unsigned read_transfer_timeout_ms = 5000;
constexpr unsigned control_timeout_ms = 1000;
constexpr unsigned write_timeout_ms = 1000;
constexpr int cancel_poll_ms = 20;
// How long a cancelled transfer is waited for. One of a present module comes back at the next
// event; one that was in flight when its module was unplugged may never come back (a discard
// fails on a vanished device, and libusb's own time-out only cancels it once more). After
// this wait such a transfer is left to libusb_close, which takes it off libusb's list.
constexpr int cancel_wait_limit_ms = 500;
// The pause after a failed turn of the event loop, before the next turn.
constexpr int failed_turn_pause_ms = 20;

constexpr uint8_t hid_class = LIBUSB_CLASS_HID;
constexpr char sysfs_usb_devices[] = "/sys/bus/usb/devices";

libusb_context* usb_context = nullptr;
std::mutex init_mutex;

// A transfer this layer starts and waits for itself (interrupt OUT and control), with the flag
// its callback sets on whichever thread handles libusb's events.
struct own_transfer {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  std::vector<unsigned char> buffer;
  int completed = 0;

  explicit own_transfer(size_t length) : buffer(length) {}
  ~own_transfer() { libusb_free_transfer(transfer); }
  own_transfer(const own_transfer&) = delete;
  own_transfer& operator=(const own_transfer&) = delete;
};

}  // namespace

struct hid_device {
  libusb_device_handle* device_handle = nullptr;
  int input_endpoint = 0;
  int output_endpoint = 0;
  int input_ep_max_packet_size = 0;
  int interface = 0;
  int manufacturer_index = 0;
  int product_index = 0;
  int serial_index = 0;
  std::atomic<int> blocking{1};
  bool kernel_driver_detached = false;

  std::thread thread;
  std::mutex mutex;
  std::condition_variable condition;
  std::promise<void> barrier;  // the read thread has submitted its first transfer

  // Written by the transfer callback (on whichever thread runs the libusb event loop), by the
  // read thread and by hid_close; read in loops on other threads.
  std::atomic<bool> shutdown_thread{false};
  std::atomic<bool> cancelled{false};

  libusb_transfer* transfer = nullptr;
  std::deque<std::vector<unsigned char>> input_reports;  // guarded by mutex
  int fd_lock = -1;
  // Own transfers that never came back; freed once the handle is closed. Used by the one
  // thread that writes, and by hid_close after it.
  std::vector<std::unique_ptr<own_transfer>> stranded;
};

namespace {

char* make_path(libusb_device* dev, int interface_number) {
  char str[64];
  snprintf(str, sizeof(str), "%04x:%04x:%02x", libusb_get_bus_number(dev), libusb_get_device_address(dev),
           interface_number);
  return strdup(str);
}

bool read_devnum(const char* entry, int* devnum) {
  char file[512];
  snprintf(file, sizeof(file), "%s/%s/devnum", sysfs_usb_devices, entry);
  FILE* f = fopen(file, "r");
  if (!f) return false;
  const bool ok = fscanf(f, "%d", devnum) == 1;
  fclose(f);
  return ok;
}

// The name of the device's sysfs directory, such as "1-1.2". A directory belongs to the bus only
// when its name is the bus number followed by '-', so bus 1 never takes the devices of bus 10.
char* make_usb_path(libusb_device* dev) {
  const int bus = libusb_get_bus_number(dev);
  const int address = libusb_get_device_address(dev);
  char prefix[16];
  const int prefix_len = snprintf(prefix, sizeof(prefix), "%d-", bus);

  DIR* dir = opendir(sysfs_usb_devices);
  if (!dir) return nullptr;
  char* result = nullptr;
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, prefix, static_cast<size_t>(prefix_len)) != 0) continue;
    int devnum = 0;
    if (read_devnum(entry->d_name, &devnum) && devnum == address) {
      result = strdup(entry->d_name);
      break;
    }
  }
  closedir(dir);
  return result;
}

// A string descriptor in the current locale's language when the device offers it, else in the
// device's first language; null when it cannot be read or converted.
wchar_t* get_usb_string(libusb_device_handle* dev, uint8_t idx) {
  unsigned char langs[64];
  uint16_t lang = get_usb_code_for_current_locale();
  const int nlangs =
      libusb_control_transfer(dev, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8,
                              0, langs, sizeof(langs), control_timeout_ms);
  bool found = false;
  for (int i = 2; i + 1 < nlangs; i += 2) {
    if ((langs[i] | (langs[i + 1] << 8)) == lang) found = true;
  }
  if (!found) lang = nlangs >= 4 ? static_cast<uint16_t>(langs[2] | (langs[3] << 8)) : 0;

  unsigned char buf[512];
  const int len = libusb_control_transfer(dev, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                          static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | idx), lang, buf,
                                          sizeof(buf), control_timeout_ms);
  if (len < 2) return nullptr;

  iconv_t ic = iconv_open("WCHAR_T", "UTF-16LE");
  if (ic == reinterpret_cast<iconv_t>(-1)) return nullptr;
  wchar_t wbuf[256];
  char* inptr = reinterpret_cast<char*>(buf) + 2;
  size_t inbytes = static_cast<size_t>(len) - 2;
  char* outptr = reinterpret_cast<char*>(wbuf);
  size_t outbytes = sizeof(wbuf) - sizeof(wchar_t);  // room for the terminator
  const size_t res = iconv(ic, &inptr, &inbytes, &outptr, &outbytes);
  iconv_close(ic);
  if (res == static_cast<size_t>(-1)) return nullptr;
  *reinterpret_cast<wchar_t*>(outptr) = L'\0';
  return wcsdup(wbuf);
}

bool is_matching_interface(const libusb_interface_descriptor& intf) {
  return intf.bInterfaceClass == hid_class;
}

// Takes the exclusive advisory lock on the device's node. HID_OPEN_BUSY when another open
// description holds it.
int hiddev_lock(hid_device* dev, libusb_device* usb_dev) {
  char node[64];
  snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(usb_dev),
           libusb_get_device_address(usb_dev));
  const int fd = ::open(node, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HID_OPEN_FAILED;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? HID_OPEN_BUSY : HID_OPEN_FAILED;
  }
  dev->fd_lock = fd;
  return HID_OPEN_OK;
}

void hiddev_unlock(hid_device* dev) {
  if (dev->fd_lock < 0) return;
  flock(dev->fd_lock, LOCK_UN);
  ::close(dev->fd_lock);
  dev->fd_lock = -1;
}

void LIBUSB_CALL read_callback(libusb_transfer* transfer) {
  auto* dev = static_cast<hid_device*>(transfer->user_data);

  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: {
      std::vector<unsigned char> report(transfer->buffer, transfer->buffer + transfer->actual_length);
      std::lock_guard<std::mutex> lock(dev->mutex);
      dev->input_reports.push_back(std::move(report));
      if (dev->input_reports.size() == 1)
        dev->condition.notify_all();
      else if (dev->input_reports.size() > HID_MAX_QUEUED_REPORTS)
        dev->input_reports.pop_front();  // keep the newest
      break;
    }
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE:

      dev->shutdown_thread = true;
      dev->cancelled = true;
      return;
    default:  // time-out, error, stall, overflow: nothing to queue
      break;
  }

  // hid_close may be waiting for this transfer: do not start another one.
  if (dev->shutdown_thread) {
    dev->cancelled = true;
    return;
  }
  if (libusb_submit_transfer(transfer) != 0) {
    dev->shutdown_thread = true;
    dev->cancelled = true;
  }
}

void read_thread(hid_device* dev) {
  const int length = dev->input_ep_max_packet_size;
  auto* buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
  dev->transfer = libusb_alloc_transfer(0);
  libusb_fill_interrupt_transfer(dev->transfer, dev->device_handle,
                                 static_cast<unsigned char>(dev->input_endpoint), buf, length, read_callback,
                                 dev, read_transfer_timeout_ms);
  if (!buf || libusb_submit_transfer(dev->transfer) != 0) {
    // No transfer in flight: nothing to cancel or to wait for.
    dev->shutdown_thread = true;
    dev->cancelled = true;
  }
  dev->barrier.set_value();

  // The context's events are those of every open device, so a failed turn may be another
  // device's (libusb stops a turn at the first device whose reap fails) and says nothing of
  // this one: it ends only when its own transfer does (gone, cancelled, not resubmitted) or at
  // hid_close. A failing turn is not retried at once, so that a failure that stays does not
  // keep a core busy.
  while (!dev->shutdown_thread) {
    const int res = libusb_handle_events(usb_context);
    if (res < 0 && res != LIBUSB_ERROR_INTERRUPTED && !dev->shutdown_thread)
      std::this_thread::sleep_for(std::chrono::milliseconds(failed_turn_pause_ms));
  }
  {
    // Readers get what is queued, then -1, without waiting for the transfer to come back.
    std::lock_guard<std::mutex> lock(dev->mutex);
    dev->shutdown_thread = true;
    dev->condition.notify_all();
  }

  // A transfer that is no longer in flight has its callback behind or running, and that callback
  // does not resubmit any more; one whose device has gone never comes back.
  if (!dev->cancelled && libusb_cancel_transfer(dev->transfer) == LIBUSB_ERROR_NO_DEVICE)
    dev->cancelled = true;
  for (int waited = 0; !dev->cancelled && waited < cancel_wait_limit_ms; waited += cancel_poll_ms) {
    timeval tv{0, cancel_poll_ms * 1000};
    libusb_handle_events_timeout(usb_context, &tv);
  }
}

int return_data(hid_device* dev, unsigned char* data, size_t length) {
  std::vector<unsigned char>& report = dev->input_reports.front();
  const size_t len = std::min(length, report.size());
  if (len) memcpy(data, report.data(), len);
  dev->input_reports.pop_front();
  return static_cast<int>(len);
}

void free_hid_device(hid_device* dev) { delete dev; }

void LIBUSB_CALL own_transfer_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Submits a filled own transfer and handles libusb's events until it comes back (the read thread
// may have ended, so nobody else might). libusb's synchronous calls wait without bound for a
// transfer that never comes back, as one in flight when its module is unplugged; this wait ends
// at the time-out, cancels, and after cancel_wait_limit_ms keeps the transfer for hid_close.
// The transfer's status, or LIBUSB_TRANSFER_ERROR when it did not come back.
libusb_transfer_status run_transfer(hid_device* dev, std::unique_ptr<own_transfer>& own,
                                    unsigned timeout_ms) {
  libusb_transfer* transfer = own->transfer;
  transfer->user_data = &own->completed;
  transfer->callback = own_transfer_done;
  transfer->timeout = timeout_ms;
  if (libusb_submit_transfer(transfer) != 0) return LIBUSB_TRANSFER_ERROR;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  bool cancelled = false;
  while (!own->completed) {
    if (clock::now() >= deadline) {
      if (cancelled) {
        dev->stranded.push_back(std::move(own));
        return LIBUSB_TRANSFER_ERROR;
      }
      libusb_cancel_transfer(transfer);
      cancelled = true;
      deadline = clock::now() + std::chrono::milliseconds(cancel_wait_limit_ms);
    }
    timeval tv{0, cancel_poll_ms * 1000};
    libusb_handle_events_timeout_completed(usb_context, &tv, &own->completed);
  }
  return transfer->status;
}

// One control transfer on the device's handle: the bytes of the data stage, or -1.
int control_transfer(hid_device* dev, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                     unsigned char* data, uint16_t length) {
  auto own = std::make_unique<own_transfer>(LIBUSB_CONTROL_SETUP_SIZE + length);
  libusb_fill_control_setup(own->buffer.data(), request_type, request, value, index, length);
  const bool in = (request_type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
  if (!in && length) memcpy(own->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  libusb_fill_control_transfer(own->transfer, dev->device_handle, own->buffer.data(), nullptr, nullptr, 0);
  if (run_transfer(dev, own, control_timeout_ms) != LIBUSB_TRANSFER_COMPLETED) return -1;
  const int actual = own->transfer->actual_length;
  if (in && actual > 0)
    memcpy(data, libusb_control_transfer_get_data(own->transfer), static_cast<size_t>(actual));
  return actual;
}

}  // namespace

int hid_init() {
  std::lock_guard<std::mutex> lock(init_mutex);
  if (usb_context) return 0;
  if (libusb_init(&usb_context) != 0) {
    usb_context = nullptr;
    return -1;
  }
  if (!setlocale(LC_CTYPE, nullptr)) setlocale(LC_CTYPE, "");
  return 0;
}

int hid_exit() {
  std::lock_guard<std::mutex> lock(init_mutex);
  if (usb_context) {
    libusb_exit(usb_context);
    usb_context = nullptr;
  }
  return 0;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  if (hid_init() < 0) return nullptr;
  libusb_device** devs = nullptr;
  if (libusb_get_device_list(usb_context, &devs) < 0) return nullptr;

  hid_device_info* root = nullptr;
  hid_device_info* cur = nullptr;
  for (int i = 0; devs[i]; ++i) {
    libusb_device* dev = devs[i];
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
    libusb_config_descriptor* conf = nullptr;
    if (libusb_get_active_config_descriptor(dev, &conf) != 0 &&
        libusb_get_config_descriptor(dev, 0, &conf) != 0)
      continue;

    for (int j = 0; j < conf->bNumInterfaces; ++j) {
      const libusb_interface& intf = conf->interface[j];
      for (int k = 0; k < intf.num_altsetting; ++k) {
        const libusb_interface_descriptor& intf_desc = intf.altsetting[k];
        if (!is_matching_interface(intf_desc)) continue;
        if ((vendor_id != 0 && vendor_id != desc.idVendor) ||
            (product_id != 0 && product_id != desc.idProduct))
          continue;

        auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
        if (cur)
          cur->next = info;
        else
          root = info;
        cur = info;

        info->path = make_path(dev, intf_desc.bInterfaceNumber);
        info->usb_path = make_usb_path(dev);
        libusb_device_handle* handle = nullptr;
        if (libusb_open(dev, &handle) == 0) {
          if (desc.iSerialNumber > 0) info->serial_number = get_usb_string(handle, desc.iSerialNumber);
          if (desc.iManufacturer > 0) info->manufacturer_string = get_usb_string(handle, desc.iManufacturer);
          if (desc.iProduct > 0) info->product_string = get_usb_string(handle, desc.iProduct);
          libusb_close(handle);
        }
        info->vendor_id = desc.idVendor;
        info->product_id = desc.idProduct;
        info->release_number = desc.bcdDevice;
        info->interface_number = intf_desc.bInterfaceNumber;
      }
    }
    libusb_free_config_descriptor(conf);
  }
  libusb_free_device_list(devs, 1);
  return root;
}

void hid_free_enumeration(hid_device_info* devs) {
  while (devs) {
    hid_device_info* next = devs->next;
    free(devs->path);
    free(devs->usb_path);
    free(devs->serial_number);
    free(devs->manufacturer_string);
    free(devs->product_string);
    free(devs);
    devs = next;
  }
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number,
                     int* err) {
  int local_err;
  if (!err) err = &local_err;
  *err = HID_OPEN_FAILED;

  hid_device_info* devs = hid_enumerate(vendor_id, product_id);
  const char* path_to_open = nullptr;
  for (hid_device_info* cur = devs; cur; cur = cur->next) {
    if (cur->vendor_id != vendor_id || cur->product_id != product_id) continue;
    if (serial_number && !(cur->serial_number && wcscmp(serial_number, cur->serial_number) == 0)) continue;
    path_to_open = cur->path;
    break;
  }
  hid_device* handle = path_to_open ? hid_open_path(path_to_open, err) : nullptr;
  hid_free_enumeration(devs);
  return handle;
}

hid_device* hid_open_path(const char* path, int* err) {
  int local_err;
  if (!err) err = &local_err;
  *err = HID_OPEN_FAILED;
  if (hid_init() < 0) return nullptr;

  auto* dev = new hid_device;
  libusb_device** devs = nullptr;
  if (libusb_get_device_list(usb_context, &devs) < 0) {
    free_hid_device(dev);
    return nullptr;
  }

  bool good_open = false;
  bool attempted = false;
  for (int d = 0; devs[d] && !attempted; ++d) {
    libusb_device* usb_dev = devs[d];
    libusb_device_descriptor desc;
    libusb_config_descriptor* conf = nullptr;
    if (libusb_get_device_descriptor(usb_dev, &desc) != 0 ||
        libusb_get_active_config_descriptor(usb_dev, &conf) != 0)
      continue;
    for (int j = 0; j < conf->bNumInterfaces && !attempted; ++j) {
      const libusb_interface& intf = conf->interface[j];
      for (int k = 0; k < intf.num_altsetting && !attempted; ++k) {
        const libusb_interface_descriptor& intf_desc = intf.altsetting[k];
        if (!is_matching_interface(intf_desc)) continue;
        char* dev_path = make_path(usb_dev, intf_desc.bInterfaceNumber);
        const bool match = strcmp(dev_path, path) == 0;
        free(dev_path);
        if (!match) continue;
        attempted = true;

        const int lock = hiddev_lock(dev, usb_dev);
        if (lock != HID_OPEN_OK) {
          *err = lock;
          break;
        }
        if (libusb_open(usb_dev, &dev->device_handle) != 0) {
          dev->device_handle = nullptr;
          hiddev_unlock(dev);
          break;
        }
        if (libusb_kernel_driver_active(dev->device_handle, intf_desc.bInterfaceNumber) == 1) {
          if (libusb_detach_kernel_driver(dev->device_handle, intf_desc.bInterfaceNumber) != 0) {
            libusb_close(dev->device_handle);
            dev->device_handle = nullptr;
            hiddev_unlock(dev);
            break;
          }
          dev->kernel_driver_detached = true;
        }
        if (libusb_claim_interface(dev->device_handle, intf_desc.bInterfaceNumber) != 0) {
          if (dev->kernel_driver_detached)
            libusb_attach_kernel_driver(dev->device_handle, intf_desc.bInterfaceNumber);
          libusb_close(dev->device_handle);
          dev->device_handle = nullptr;
          hiddev_unlock(dev);
          break;
        }

        dev->manufacturer_index = desc.iManufacturer;
        dev->product_index = desc.iProduct;
        dev->serial_index = desc.iSerialNumber;
        dev->interface = intf_desc.bInterfaceNumber;
        for (int e = 0; e < intf_desc.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = intf_desc.endpoint[e];
          const bool is_interrupt =
              (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
          const bool is_in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
          if (is_interrupt && is_in && dev->input_endpoint == 0) {
            dev->input_endpoint = ep.bEndpointAddress;
            dev->input_ep_max_packet_size = ep.wMaxPacketSize;
          }
          if (is_interrupt && !is_in && dev->output_endpoint == 0) dev->output_endpoint = ep.bEndpointAddress;
        }

        std::future<void> started = dev->barrier.get_future();
        dev->thread = std::thread(read_thread, dev);
        started.wait();
        good_open = true;
      }
    }
    libusb_free_config_descriptor(conf);
  }
  libusb_free_device_list(devs, 1);

  if (!good_open) {
    free_hid_device(dev);
    return nullptr;
  }
  *err = HID_OPEN_OK;
  return dev;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (length == 0) return -1;
  const unsigned char report_number = data[0];
  bool skipped_report_id = false;
  if (report_number == 0) {
    ++data;
    --length;
    skipped_report_id = true;
  }

  if (dev->output_endpoint <= 0) {
    const int res =
        control_transfer(dev, LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE | LIBUSB_ENDPOINT_OUT,
                         0x09 /* SET_REPORT */, static_cast<uint16_t>((2 << 8) | report_number),
                         static_cast<uint16_t>(dev->interface), const_cast<unsigned char*>(data),
                         static_cast<uint16_t>(length));
    if (res < 0) return -1;
    return static_cast<int>(length + (skipped_report_id ? 1 : 0));
  }

  auto own = std::make_unique<own_transfer>(length);
  memcpy(own->buffer.data(), data, length);
  libusb_fill_interrupt_transfer(own->transfer, dev->device_handle,
                                 static_cast<unsigned char>(dev->output_endpoint), own->buffer.data(),
                                 static_cast<int>(length), nullptr, nullptr, 0);
  if (run_transfer(dev, own, write_timeout_ms) != LIBUSB_TRANSFER_COMPLETED) return -1;
  return own->transfer->actual_length + (skipped_report_id ? 1 : 0);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  std::unique_lock<std::mutex> lock(dev->mutex);
  if (!dev->input_reports.empty()) return return_data(dev, data, length);
  if (dev->shutdown_thread) return -1;

  const auto ready = [dev] { return !dev->input_reports.empty() || dev->shutdown_thread; };
  if (milliseconds == -1) {
    dev->condition.wait(lock, ready);
  } else if (milliseconds > 0) {
    // steady_clock: a change of the wall clock neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!dev->condition.wait_until(lock, deadline, ready)) return 0;
  } else {
    return 0;
  }
  if (!dev->input_reports.empty()) return return_data(dev, data, length);
  return -1;
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, dev->blocking ? -1 : 0);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
  dev->blocking = !nonblock;
  return 0;
}

namespace {

// One feature-report control transfer. Report number 0 means the device uses no numbered
// reports: that byte is not sent, but it still counts in the length given back.
int feature_report_transfer(hid_device* dev, unsigned char* data, size_t length, bool in) {
  if (length == 0) return -1;
  const unsigned char report_number = data[0];
  const bool skipped_report_id = report_number == 0;
  if (skipped_report_id) {
    ++data;
    --length;
  }
  const int res = control_transfer(
      dev,
      LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE |
          (in ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT),
      in ? 0x01 /* GET_REPORT */ : 0x09 /* SET_REPORT */, static_cast<uint16_t>((3 << 8) | report_number),
      static_cast<uint16_t>(dev->interface), data, static_cast<uint16_t>(length));
  if (res < 0) return -1;
  return (in ? res : static_cast<int>(length)) + (skipped_report_id ? 1 : 0);
}

}  // namespace

int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
  return feature_report_transfer(dev, const_cast<unsigned char*>(data), length, false);
}

int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
  return feature_report_transfer(dev, data, length, true);
}

int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return hid_get_indexed_string(dev, dev->manufacturer_index, string, maxlen);
}

int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return hid_get_indexed_string(dev, dev->product_index, string, maxlen);
}

int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return hid_get_indexed_string(dev, dev->serial_index, string, maxlen);
}

int hid_get_indexed_string(hid_device* dev, int string_index, wchar_t* string, size_t maxlen) {
  if (maxlen == 0 || string_index <= 0 || string_index > 255) return -1;
  wchar_t* str = get_usb_string(dev->device_handle, static_cast<uint8_t>(string_index));
  if (!str) return -1;
  wcsncpy(string, str, maxlen);
  string[maxlen - 1] = L'\0';
  free(str);
  return 0;
}

const wchar_t* hid_error(hid_device*) { return nullptr; }

void hid_close(hid_device* dev) {
  if (!dev) return;
  dev->shutdown_thread = true;
  libusb_cancel_transfer(dev->transfer);
  dev->thread.join();

  libusb_release_interface(dev->device_handle, dev->interface);
  if (dev->kernel_driver_detached) libusb_attach_kernel_driver(dev->device_handle, dev->interface);
  hiddev_unlock(dev);
  // After the handle: the transfer of a device that vanished stays on libusb's in-flight list
  // until its handle is closed.
  libusb_close(dev->device_handle);
  dev->stranded.clear();
  free(dev->transfer->buffer);
  libusb_free_transfer(dev->transfer);
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    dev->input_reports.clear();
  }
  free_hid_device(dev);
}
