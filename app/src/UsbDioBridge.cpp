#include "UsbDioBridge.h"

#include <mutex>

#include "CustomEvents.h"

namespace {

// Written on the GUI thread while no worker runs, read by the worker; the lock keeps a read
// sound should a close and a callback overlap.
std::mutex g_servedLock;
std::string g_served;

std::string Served() {
  std::lock_guard<std::mutex> hold(g_servedLock);
  return g_served;
}

}  // namespace

void UsbDioBridgeServe(const std::string& devName) {
  std::lock_guard<std::mutex> hold(g_servedLock);
  g_served = devName;
}

void UsbDioTriggerCallback(unsigned index, bool state, const void* device) {
  g_customEvent.UsbDioTriggerEvent(index, state, device, Served());
}

void UsbDioErrorCallback(int error, const void* device) { g_customEvent.UsbDioErrorEvent(error, device); }
