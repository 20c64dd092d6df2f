// Module listing: every attached module once, each given a persistent settings slot the first
// time it is seen, returned in slot order.
#include "usbdio/ini_file.h"
#include "usbdio/usbdio_device.h"

#include <algorithm>

namespace {

struct DeviceInfo {
  std::string serial;
  std::string type;  // the module's dev_id; empty when the module was busy
  int index;         // settings slot, -1 for none
  bool given;        // the slot is new to the file
};

using DevInfoList = std::vector<DeviceInfo>;

bool byIndex(const DeviceInfo& a, const DeviceInfo& b) { return a.index < b.index; }

bool holdsSlot(const DevInfoList& devices, int slot) {
  return std::any_of(devices.begin(), devices.end(), [slot](const DeviceInfo& d) { return d.index == slot; });
}

// Finds each module's slot in the file and gives each module without one the first slot that no
// listed module holds and that was not kept for another type. True when any slot was given.
bool assignSlots(const IniFile& ini, DevInfoList& devices) {
  for (DeviceInfo& device : devices) {
    device.index = UsbDioDevice::getDevIndex(ini, device.serial);
    device.given = false;
  }
  bool given = false;
  for (DeviceInfo& device : devices) {
    if (device.index >= 0) continue;
    for (int slot = 0; slot < UsbDioDevice::maxNumDevices; ++slot) {
      if (holdsSlot(devices, slot)) continue;
      const std::string type = ini.get(UsbDioDevice::deviceSection(slot), "type", "");
      if (!type.empty() && type != device.type) continue;
      device.index = slot;
      device.given = given = true;
      break;
    }
  }
  return given;
}

}  // namespace

void UsbDioDevice::listDevices(std::vector<std::string>& list) {
  list.clear();
  std::vector<std::string> serials;
  SspMessageChannel::listDevices(USBDIO_ID_LIST, serials);

  DevInfoList devices;
  {
    UsbDioDevice probe;
    for (const std::string& serial : serials) {
      const int result = probe.open(serial);
      if (result != ERROR_NONE && result != ERROR_RESOURCE_BUSY) continue;
      devices.push_back({serial, probe.boardInfo(), -1, false});
    }
  }

  // New slots are chosen again under the file's lock, against what it holds then: a process
  // that lists its modules at the same time keeps the slots it gave, and this one its own.
  IniFile ini(confFilePath());
  if (assignSlots(ini, devices) && allowWriteIni()) {
    ini.update([&](IniFile& file) {
      if (!assignSlots(file, devices)) return false;
      for (const DeviceInfo& device : devices) {
        if (!device.given) continue;
        file.set(deviceSection(device.index), "serial", device.serial);
        file.set(deviceSection(device.index), "type", device.type);
      }
      return true;
    });
  }

  std::stable_sort(devices.begin(), devices.end(), byIndex);
  for (const DeviceInfo& device : devices) list.push_back(device.serial);
}
