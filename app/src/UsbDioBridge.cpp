#include "UsbDioBridge.h"

#include "CustomEvents.h"

void UsbDioTriggerCallback(unsigned index, bool state, const void* device) {
  g_customEvent.UsbDioTriggerEvent(index, state, device);
}

void UsbDioErrorCallback(int error, const void* device) { g_customEvent.UsbDioErrorEvent(error, device); }
