// The wire format: the message CRC against its reference vectors and a bitwise CRC-16/XMODEM,
// the record CRC against CRC-16/ARC, and message validation.
#include "usbdio/ssp_message_channel.h"
#include "usbdio/usbdio_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// An independent reference that works bit by bit from a start value of 0. The polynomial must be
// given in the bit order of the chosen form: 0x1021 for the plain one, 0xA001 for the reflected
// one.
uint16_t bitwiseCrc(const uint8_t* data, size_t n, uint16_t poly, bool reflected) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    if (reflected) {
      // The lowest bit goes first here. For the single byte 0x80, seven shifts bring the bit down
      // to 0x0001, and the eighth shifts it out and leaves 0xA001.
      crc ^= data[i];
      for (int b = 0; b < 8; ++b)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ poly) : static_cast<uint16_t>(crc >> 1);
    } else {
      // The highest bit goes first here. The byte 0x01 enters as 0x0100, seven shifts make it
      // 0x8000, and the eighth pushes the bit out, the cast drops it, and 0x1021 is left.
      crc ^= static_cast<uint16_t>(data[i] << 8);
      for (int b = 0; b < 8; ++b)
        crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ poly) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// The message has no CRC yet, so callers finalise it after their last change.
UsbDioMessage query(uint8_t type) {
  UsbDioMessage msg;
  SspMessageChannel::messageInit(msg);
  msg.type = type;
  return msg;
}

TEST(UsbdioMessage, CrcOfReferenceQueries) {
  struct {
    uint8_t type;
    uint8_t crc;
  } const cases[] = {
      {USBDIO_MSG_IO_TYPE, 0x7E},  // point-type query for point 0
      {USBDIO_MSG_IO, 0x4B},       // legacy I/O query
  };
  for (const auto& c : cases) {
    UsbDioMessage msg = query(c.type);
    SspMessageChannel::finalizeMessage(msg);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[63], c.crc) << "type " << int(c.type);
  }
}

TEST(UsbdioMessage, CrcMatchesBitwiseXmodemOnRandomMessages) {
  // The fixed seed gives the same 200 messages on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    UsbDioMessage msg;
    auto* bytes = reinterpret_cast<uint8_t*>(&msg);
    for (size_t i = 0; i < sizeof(msg); ++i) bytes[i] = static_cast<uint8_t>(rng());
    // Only the first 63 bytes count, and of the 16-bit result only the low byte is kept. The last
    // byte is random as well, which shows that it has no part in the sum.
    EXPECT_EQ(SspMessageChannel::calcCrc(msg), bitwiseCrc(bytes, 63, 0x1021, false) & 0xFF);
  }
}

TEST(UsbdioMessage, RecordCrcIsArc) {
  UsbDioNonvol nv;
  // The CRC runs over raw bytes, including those behind the short strings, so they must be zeroed
  // first.
  memset(&nv, 0, sizeof(nv));
  nv.key = 0xAA;
  strcpy(nv.serial_number, "SN-0042");
  strcpy(nv.device_name, "Front door");
  memcpy(nv.hardware_rev, "C1", 2);
  EXPECT_EQ(usbDioNonvolCrc(nv), bitwiseCrc(reinterpret_cast<const uint8_t*>(&nv), 145, 0xA001, true));
}

TEST(UsbdioMessage, Validation) {
  UsbDioMessage good = query(USBDIO_MSG_CONTROL);
  good.payload.control.api_opts = 1;
  SspMessageChannel::finalizeMessage(good);

  // The variants are copied from the finalised message and not finalised again, so each differs
  // from a valid one only by the damage done here.
  UsbDioMessage bad_key = good;
  bad_key.key = 0xAB;
  UsbDioMessage bad_crc = good;
  bad_crc.crc ^= 0x01;
  UsbDioMessage changed_payload = good;
  changed_payload.payload.b[20] ^= 0x80;
  UsbDioMessage both = bad_key;
  both.crc ^= 0x01;

  struct {
    const char* name;
    const UsbDioMessage& msg;
    int result;
  } const cases[] = {
      {"valid", good, ERROR_NONE},
      {"bad key", bad_key, ERROR_MESSAGE_PREAMBLE},
      {"bad crc", bad_crc, ERROR_MESSAGE_CRC},
      {"payload changed after finalising", changed_payload, ERROR_MESSAGE_CRC},
      {"bad key and crc: the key is checked first", both, ERROR_MESSAGE_PREAMBLE},
  };
  for (const auto& c : cases) EXPECT_EQ(SspMessageChannel::validateMessage(c.msg), c.result) << c.name;
}

TEST(UsbdioMessage, MessageInitClearsAllButTheKey) {
  UsbDioMessage msg;
  // A non-zero filling makes any byte that messageInit() leaves alone show up.
  memset(&msg, 0x5C, sizeof(msg));
  SspMessageChannel::messageInit(msg);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
  EXPECT_EQ(bytes[0], 0xAA);
  for (size_t i = 1; i < sizeof(msg); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(UsbdioMessage, PortNamesSortByNumber) {
  // The parts are compared as numbers: as plain text "1-10" would come before "1-2", and "1-1.10"
  // before "1-1.2".
  const char* ordered[] = {"", "1-1", "1-1.2", "1-1.10", "1-2", "1-10", "2-1", "10-1"};
  for (size_t i = 0; i + 1 < sizeof(ordered) / sizeof(ordered[0]); ++i) {
    EXPECT_TRUE(usbPathLess(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(usbPathLess(ordered[i + 1], ordered[i])) << ordered[i + 1] << " !< " << ordered[i];
  }
  // A name is not less than itself, which sorting requires of its comparison.
  EXPECT_FALSE(usbPathLess("1-2", "1-2"));
}

}  // namespace
