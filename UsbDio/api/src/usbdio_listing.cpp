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
};

using DevInfoList = std::vector<DeviceInfo>;

bool byIndex(const DeviceInfo& a, const DeviceInfo& b)
{
    return a.index < b.index;
}

bool holdsSlot(const DevInfoList& devices, int slot)
{
    return std::any_of(devices.begin(), devices.end(), [slot](const DeviceInfo& d) { return d.index == slot; });
}

}  // namespace

void UsbDioDevice::listDevices(std::vector<std::string>& list)
{
    list.clear();
    UsbDioDevice probe;
    IniFile ini(confFilePath());

    std::vector<std::string> serials;
    SspMessageChannel::listDevices(USBDIO_ID_LIST, serials);

    DevInfoList devices;
    for (const std::string& serial : serials) {
        const int result = probe.open(serial);
        if (result != ERROR_NONE && result != ERROR_RESOURCE_BUSY)
            continue;
        devices.push_back({serial, probe.boardInfo(), getDevIndex(ini, serial)});
    }
    probe.close();

    for (DeviceInfo& device : devices) {
        if (device.index >= 0)
            continue;
        for (int slot = 0; slot < maxNumDevices; ++slot) {
            if (holdsSlot(devices, slot))
                continue;
            const std::string type = ini.get(deviceSection(slot), "type", "");
            if (!type.empty() && type != device.type)
                continue;
            device.index = slot;
            if (allowWriteIni()) {
                ini.put(deviceSection(slot), "serial", device.serial);
                ini.put(deviceSection(slot), "type", device.type);
            }
            break;
        }
    }

    std::stable_sort(devices.begin(), devices.end(), byIndex);
    for (const DeviceInfo& device : devices)
        list.push_back(device.serial);
}
