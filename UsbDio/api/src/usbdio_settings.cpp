// The module settings slots of "/etc/usbdio/usbdio.ini": one section per slot with the owning
// module's serial and type, a display name and a limit per I/O type.
#include "usbdio/ini_file.h"
#include "usbdio/usbdio_device.h"

#include <mutex>

// Stores each module's settings in a numbered section of one INI file and converts between that
// section and a Config. The path is shared by all devices of the process, and each getConfig or
// setConfig opens the file anew, so a changed path takes effect with the next call. A module finds
// its slot by serial through getDevIndex, and readConfig then supplies its name and limits.
const char* const UsbDioDevice::confFile = "/etc/usbdio/usbdio.ini";

namespace {

// The settings key of each IoType, in code order.
constexpr const char* io_type_names[UsbDioTypes::IO_LAST] = {
    "inputs",    "outputs",    "buttons",     "psalarms",    "raidleds",        "watchdog",     "poe_enable",
    "poe_reset", "poe_status", "poe_voltage", "poe_current", "poe_temperature", "poe_maxpower",
};

std::mutex conf_path_mutex;
std::string conf_path = UsbDioDevice::confFile;

}  // namespace

std::string UsbDioDevice::confFilePath() {
  std::lock_guard<std::mutex> lock(conf_path_mutex);
  // Returns a copy, so the caller's string is unaffected by a later setConfFilePath.
  return conf_path;
}

void UsbDioDevice::setConfFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(conf_path_mutex);
  conf_path = path;
}

std::string UsbDioDevice::ioTypeName(int type) {
  if (type < 0 || type >= IO_LAST) return "Unknown IO Type";
  return io_type_names[type];
}

std::string UsbDioDevice::deviceSection(int slot) { return "device" + std::to_string(slot); }

int UsbDioDevice::getDevIndex(const IniFile& ini, const std::string& serial) {
  for (int slot = 0; slot < maxNumDevices; ++slot) {
    // The default "-1" stands for a slot without a serial; with an empty default, a module whose
    // serial is empty would match the first unused slot.
    if (ini.get(deviceSection(slot), "serial", "-1") == serial) return slot;
  }
  return -1;
}

void UsbDioDevice::initConfig(Config& config) {
  config.name.clear();
  for (int& limit : config.limits) limit = noIoLimit;
}

// Missing keys give no limit and an empty name, so a slot without a section is not an error.
void UsbDioDevice::readConfig(const IniFile& ini, int slot, Config& config) {
  const std::string section = deviceSection(slot);
  for (int type = 0; type < IO_LAST; ++type)
    config.limits[type] = ini.get<int>(section, ioTypeName(type), noIoLimit);
  config.name = ini.get(section, "name", "");
}

int UsbDioDevice::getConfig(int slot, Config& config) {
  const IniFile ini(confFilePath());
  readConfig(ini, slot, config);
  return ERROR_NONE;
}

int UsbDioDevice::getConfig(int slot, int& inputs, int& outputs, int& relays, std::string& name) {
  Config config;
  getConfig(slot, config);
  inputs = config.limits[IO_INPUT];
  outputs = config.limits[IO_OUTPUT];
  // No relay count is stored, so this is a fixed value.
  relays = 1;
  name = config.name;
  return ERROR_NONE;
}

int UsbDioDevice::setConfig(int slot, const Config& config) {
  if (!allowWriteIni()) return ERROR_CONFIG_FILE;
  IniFile ini(confFilePath());
  const std::string section = deviceSection(slot);
  // All keys are set within one update, on the file object it passes in, and other sections are
  // left untouched.
  const bool ok = ini.update([&](IniFile& file) {
    file.set(section, "name", config.name);
    for (int type = 0; type < IO_LAST; ++type) file.set<int>(section, ioTypeName(type), config.limits[type]);
    return true;
  });
  return ok ? ERROR_NONE : ERROR_CONFIG_FILE;
}

int UsbDioDevice::setConfig(int slot, int inputs, int outputs, int /*relays: not stored*/,
                            const std::string& name) {
  Config config;
  // Types without a parameter here are therefore written as unlimited, replacing any limits stored
  // for them before.
  initConfig(config);
  config.name = name;
  config.limits[IO_INPUT] = inputs;
  config.limits[IO_OUTPUT] = outputs;
  return setConfig(slot, config);
}

bool UsbDioDevice::allowWriteIni() { return true; }
