// The settings file: any content is read through the slot functions, then one slot is written
// and read back.
#include "usbdio/ini_file.h"
#include "usbdio/usbdio_device.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// In the working directory, which the test runner makes fresh for the run.
const std::string path = "usbdio-fuzz.ini";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UsbDioDevice::setConfFilePath(path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
  IniFile ini(path);
  for (int slot = -1; slot <= UsbDioDevice::maxNumDevices; ++slot) {
    UsbDioDevice::Config config;
    UsbDioDevice::getConfig(slot, config);
    ini.get<int>(UsbDioDevice::deviceSection(slot), "inputs", -1);
  }
  UsbDioDevice::getDevIndex(ini, "-1");
  UsbDioDevice::getDevIndex(ini, std::string(reinterpret_cast<const char*>(data), size < 16 ? size : 16));

  if (ini.writable() && UsbDioDevice::setConfig(3, 2, 4, 1, "name") == ERROR_NONE) {
    UsbDioDevice::Config back;
    UsbDioDevice::getConfig(3, back);
    if (back.limits[UsbDioDevice::IO_INPUT] != 2 || back.limits[UsbDioDevice::IO_OUTPUT] != 4)
      abort();  // a written slot reads back as written
  }
  unlink(path.c_str());
  return 0;
}
