// A umockdev testbed holding emulated I/O modules as USB devices (a HID interface with an
// interrupt IN and an interrupt OUT endpoint) whose usbdevfs requests are answered through a
// SimModule: control transfers give the descriptors and strings, OUT transfers carry the host's
// messages to the module and IN transfers carry the module's reports back.
//
// The process must run under umockdev's preload library (umockdev-wrapper).
#pragma once

#include "sim_module.h"

#include <umockdev.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class UmockdevUsbModule;

class UmockdevBed {
 public:
  UmockdevBed();
  ~UmockdevBed();
  UmockdevBed(const UmockdevBed&) = delete;
  UmockdevBed& operator=(const UmockdevBed&) = delete;

  static bool available();  // running under umockdev's preload library

  // Adds a module as device "bus-port" (port such as "1" or "1.2") with the given address.
  void add(std::shared_ptr<SimModule> module, int bus, const std::string& port, int address);
  // Removes the device as an unplug does: transfers in flight end with "no device", later ones
  // fail with ENODEV. False when it is unplugged already.
  bool unplug(const std::shared_ptr<SimModule>& module);
  // Plugs an unplugged module in again on its port, as a new device at the bus's next address
  // (SimModule::plug); false when it is plugged in.
  bool plug(const std::shared_ptr<SimModule>& module);
  // Takes or drops the lock an opener in another process holds on the device node, so that
  // opens elsewhere find the module busy.
  bool holdElsewhere(const std::shared_ptr<SimModule>& module, bool hold);

  // The interface starts bound to a kernel driver ("usbhid"); counts of detach and reattach.
  void kernelDriver(const std::shared_ptr<SimModule>& module, bool bound);
  int detaches(const std::shared_ptr<SimModule>& module) const;
  int reattaches(const std::shared_ptr<SimModule>& module) const;
  // Every report the module queued has been reaped and its transfer submitted again: the host
  // has taken it in.
  bool settled(const std::shared_ptr<SimModule>& module) const;
  // Takes /sys/bus/usb/devices away, as on a system without it.
  void removeSysfsDeviceDirectory();
  // Interrupt IN transfers are refused at submission.
  void refuseInputTransfers(const std::shared_ptr<SimModule>& module, bool refuse);
  // From now on the module takes no OUT transfer: each stays in flight until it is discarded.
  void holdOutputTransfers(const std::shared_ptr<SimModule>& module);
  // An OUT transfer is held in flight.
  bool outputHeld(const std::shared_ptr<SimModule>& module) const;
  // Called on the bed's thread each time the module has taken the host's reports and answered.
  void onHostReport(const std::shared_ptr<SimModule>& module, std::function<void()> listener);
  // Reaps that found no URB waiting: each is a wake-up of the host's event loop for nothing.
  size_t emptyReaps(const std::shared_ptr<SimModule>& module) const;

 private:
  UmockdevUsbModule& find(const std::shared_ptr<SimModule>& module) const;

  UMockdevTestbed* m_testbed;
  std::vector<std::unique_ptr<UmockdevUsbModule>> m_modules;  // in the order plugged in
  std::map<int, int> m_lastAddress;                           // by bus
};
