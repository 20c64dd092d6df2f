// The transport seam served by simulated modules: each attached module is one HID interface (or
// several, as a module with more interfaces shows itself) on a named USB port.
#pragma once

#include "sim_module.h"

#include "usbdio/hid_transport.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SimHidTransport final : public HidTransport {
 public:
  SimHidTransport();
  ~SimHidTransport() override;  // uninstalls itself

  // Attaches a module on a port such as "1-1.2"; interfaces > 1 lists it that many times.
  void attach(std::shared_ptr<SimModule> module, const std::string& usb_path, int interfaces = 1);
  void detach(const std::shared_ptr<SimModule>& module);  // unplugs and removes it

  hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) override;
  void freeEnumeration(hid_device_info* devs) override;
  std::unique_ptr<HidDevice> open(unsigned short vendor_id, unsigned short product_id,
                                  const wchar_t* serial_number, int* err) override;

  void release(SimModule* module);  // a simulated device was closed

 private:
  struct Slot {
    std::shared_ptr<SimModule> module;
    std::string usbPath;
    int interfaces;
    bool open;
  };

  std::mutex m_mutex;
  std::vector<Slot> m_slots;
};
