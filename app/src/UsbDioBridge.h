// The USB I/O library's callbacks of the main window. They run on the module's worker thread,
// where no window may be touched, so each only queues a custom event that the main window
// handles on the GUI thread.
#pragma once

#include <string>

// Names the module whose worker calls the callbacks below; set on the GUI thread after the
// module opens and before its worker starts. Each trigger event carries this name, so one that
// the old module's worker queued just before a switch is still known as the old module's when the
// window handles it after the switch (the library passes the same device object for every module).
void UsbDioBridgeServe(const std::string& devName);

void UsbDioTriggerCallback(unsigned index, bool state, const void* device);
void UsbDioErrorCallback(int error, const void* device);
