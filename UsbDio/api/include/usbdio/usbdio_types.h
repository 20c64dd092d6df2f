// The I/O point types a module reports and the kinds of events the device object delivers.
// UsbDioDevice carries them as its own names (UsbDioDevice::IO_INPUT, ...).
#pragma once

struct UsbDioTypes {
  // The type code of a point as the module reports it; codes 0 to 12 each have a list of points.
  enum IoType : int {
    IO_INPUT = 0,
    IO_OUTPUT = 1,
    IO_BUTTON = 2,
    IO_PS_FAULT = 3,
    IO_RAID_LED = 4,
    IO_WATCHDOG = 5,
    IO_POE_ENABLE = 6,
    IO_POE_RESET = 7,
    IO_POE_STATUS = 8,
    IO_POE_VOLTAGE = 9,
    IO_POE_CURRENT = 10,
    IO_POE_TEMP = 11,
    IO_POE_MAXPOWER = 12,
    IO_LAST = 13,
    IO_RELAY_OUTPUT = 65,  // kept in the IO_OUTPUT list
  };

  enum EventType : int {
    EVENT_ERROR = 0,
    EVENT_IO = 1,
    EVENT_INVALID = 2,
  };
};
