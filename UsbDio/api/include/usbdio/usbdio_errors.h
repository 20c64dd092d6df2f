// Error codes of the USB I/O module library. Every operation returns 0 or one of these negative
// codes; the module itself reports the codes from -2 to -14 in response statuses and error
// messages, the host side adds the codes from -100 on.
#pragma once

enum UsbDioError : int {
  ERROR_NONE = 0,
  ERROR_RESOURCE_BUSY = -1,
  ERROR_MESSAGE_SIZE = -2,
  ERROR_MESSAGE_PREAMBLE = -3,
  ERROR_MESSAGE_NUM_PARAMS = -4,
  ERROR_MESSAGE_INVALID_PARAM = -5,
  ERROR_MESSAGE_CRC = -6,
  ERROR_INDEX_OUT_OF_RANGE = -7,
  ERROR_COMMAND_INVALID = -8,
  ERROR_I2C_TIMEOUT = -9,
  ERROR_DIO_HARDWARE = -10,
  ERROR_INVALID_VALUE = -11,
  ERROR_USB_PROTOCOL = -12,
  ERROR_FLASH_MEMORY = -13,
  ERROR_WATCHDOG_RESET = -14,
  ERROR_NOT_RUNNING = -100,
  ERROR_OPEN_FAILED = -101,
  ERROR_NOT_OPEN = -102,
  ERROR_COMMUNICATION_TIMEOUT = -103,
  ERROR_CONFIG_FILE = -104,
  ERROR_UNKOWN = -105,
};
