// The USB I/O library's callbacks of the main window. They run on the module's worker thread,
// where no window may be touched, so each only queues a custom event that the main window
// handles on the GUI thread.
#pragma once

void UsbDioTriggerCallback(unsigned index, bool state, const void* device);
void UsbDioErrorCallback(int error, const void* device);
