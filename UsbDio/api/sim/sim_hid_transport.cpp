// Simulated HID devices over SimModule, installed as the transport in use while they exist.
#include "sim_hid_transport.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Makes one wide character of each byte, without decoding UTF-8. The cast through unsigned char
// keeps a byte such as 0xE9 from turning negative, and the extra zeroed element ends the string.
// The caller owns the result and releases it with free.
wchar_t* wideCopy(const std::string& text) {
  auto* out = static_cast<wchar_t*>(calloc(text.size() + 1, sizeof(wchar_t)));
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  return out;
}

// Shares ownership of the module, so an open device stays usable as an object after detach has
// dropped the slot. The transport is held by reference only and must outlive the device, whose
// destructor calls it.
class SimHidDevice final : public HidDevice {
 public:
  SimHidDevice(SimHidTransport& transport, std::shared_ptr<SimModule> module)
      : m_transport(transport), m_module(std::move(module)) {}
  ~SimHidDevice() override { m_transport.release(m_module.get()); }

  int write(const unsigned char* data, size_t length) override {
    // The length test also protects the read of data[0] below.
    if (m_module->isUnplugged() || length == 0) return -1;
    // A leading 0 is the report number and is not passed on, yet it counts in the result: of 65
    // bytes the module receives 64 and the caller gets 65. With another first byte the whole
    // buffer is the message.
    if (data[0] == 0) {
      m_module->receive(data + 1, length - 1);
      return static_cast<int>(length);
    }
    m_module->receive(data, length);
    return static_cast<int>(length);
  }
  int readTimeout(unsigned char* data, size_t length, int milliseconds) override {
    // Waits without the transport's mutex, so a blocked read does not hold up attach, detach or
    // open.
    return m_module->read(data, length, milliseconds);
  }
  int productString(wchar_t* string, size_t maxlen) override {
    if (maxlen == 0) return -1;
    const std::string& product = m_module->config().product;
    size_t i = 0;
    // Keeps one element for the terminator: with maxlen 4, "ABCDE" becomes "ABC", and the
    // shortened copy still returns 0.
    for (; i + 1 < maxlen && i < product.size(); ++i)
      string[i] = static_cast<wchar_t>(static_cast<unsigned char>(product[i]));
    string[i] = L'\0';
    return 0;
  }

 private:
  SimHidTransport& m_transport;
  std::shared_ptr<SimModule> m_module;
};

}  // namespace

SimHidTransport::SimHidTransport() { setHidTransport(this); }

// Goes back to libusb and not to a transport installed earlier, so two of these objects should not
// overlap.
SimHidTransport::~SimHidTransport() { setHidTransport(nullptr); }

void SimHidTransport::attach(std::shared_ptr<SimModule> module, const std::string& usb_path, int interfaces) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slots.push_back({std::move(module), usb_path, interfaces, false});
}

void SimHidTransport::detach(const std::shared_ptr<SimModule>& module) {
  // Done first, so that a device still open on the module sees it unplugged; its writes then
  // return -1.
  module->unplug();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
    if (it->module == module) {
      m_slots.erase(it);
      break;
    }
  }
}

// Finds nothing when the module was detached before its device closed. It takes the mutex, which
// is not recursive, so a device must not be destroyed while the lock is held.
void SimHidTransport::release(SimModule* module) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Slot& slot : m_slots) {
    if (slot.module.get() == module) slot.open = false;
  }
}

hid_device_info* SimHidTransport::enumerate(unsigned short vendor_id, unsigned short product_id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  hid_device_info* root = nullptr;
  hid_device_info** tail = &root;
  for (size_t n = 0; n < m_slots.size(); ++n) {
    const Slot& slot = m_slots[n];
    const SimModuleConfig& config = slot.module->config();
    // An id of 0 matches every module here, while open compares both ids exactly.
    if ((vendor_id && vendor_id != config.vendorId) || (product_id && product_id != config.productId))
      continue;
    for (int intf = 0; intf < slot.interfaces; ++intf) {
      auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
      // n is the slot's present position, so detaching an earlier module turns "sim:2:0" into
      // "sim:1:0".
      const std::string path = "sim:" + std::to_string(n) + ":" + std::to_string(intf);
      info->path = strdup(path.c_str());
      info->usb_path = slot.usbPath.empty() ? nullptr : strdup(slot.usbPath.c_str());
      info->vendor_id = config.vendorId;
      info->product_id = config.productId;
      info->serial_number = wideCopy(config.serial);
      info->manufacturer_string = wideCopy(config.manufacturer);
      info->product_string = wideCopy(config.product);
      info->interface_number = intf;
      *tail = info;
      tail = &info->next;
    }
  }
  return root;
}

void SimHidTransport::freeEnumeration(hid_device_info* devs) { hid_free_enumeration(devs); }

std::unique_ptr<HidDevice> SimHidTransport::open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number, int* err) {
  int local_err;
  // Lets the code below set the result without testing for null each time. Failure is set in
  // advance, so only the busy and success paths change it.
  if (!err) err = &local_err;
  *err = HID_OPEN_FAILED;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Slot& slot : m_slots) {
    const SimModuleConfig& config = slot.module->config();
    if (config.vendorId != vendor_id || config.productId != product_id) continue;
    // Without a serial number the first slot with matching ids is taken.
    if (serial_number) {
      wchar_t* serial = wideCopy(config.serial);
      const bool same = wcscmp(serial, serial_number) == 0;
      free(serial);
      if (!same) continue;
    }
    // The first match decides: if it is unplugged or busy the search ends, even when a later slot
    // would also match.
    if (slot.module->isUnplugged()) return nullptr;
    if (slot.open || slot.module->isHeldElsewhere()) {
      *err = HID_OPEN_BUSY;
      return nullptr;
    }
    // Set under the same lock as the test above, so two threads cannot both open the module.
    slot.open = true;
    *err = HID_OPEN_OK;
    return std::make_unique<SimHidDevice>(*this, slot.module);
  }
  return nullptr;
}
