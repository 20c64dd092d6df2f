// Checksums of the module's wire format.
#include "usbdio/usbdio_message.h"

#include <boost/crc.hpp>

namespace {

// CRC-16 with polynomial 0x1021 of each 4-bit value shifted to the top of the register.
constexpr uint16_t crc_table[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50a5, 0x60c6, 0x70e7,
    0x8108, 0x9129, 0xa14a, 0xb16b, 0xc18c, 0xd1ad, 0xe1ce, 0xf1ef,
};

}  // namespace

UsbDioMessageCrc usbDioMessageCrc(const UsbDioMessage& msg) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
  uint16_t crc = 0;
  for (size_t i = 0; i < offsetof(UsbDioMessage, crc); ++i) {
    crc = static_cast<uint16_t>((crc << 4) ^ crc_table[((crc >> 12) ^ (bytes[i] >> 4)) & 0x0F]);
    crc = static_cast<uint16_t>((crc << 4) ^ crc_table[((crc >> 12) ^ bytes[i]) & 0x0F]);
  }
  return static_cast<UsbDioMessageCrc>(crc & 0xFF);
}

uint16_t usbDioNonvolCrc(const UsbDioNonvol& nv) {
  boost::crc_16_type crc;  // polynomial 0x8005 reflected, initial value 0, no final XOR
  crc.process_bytes(&nv, offsetof(UsbDioNonvol, crc));
  return static_cast<uint16_t>(crc.checksum());
}
