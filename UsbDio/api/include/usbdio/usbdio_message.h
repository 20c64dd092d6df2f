// The I/O module's wire format: fixed 64-byte messages with a preamble and a CRC byte, their
// payloads, and the non-volatile record the module keeps at address 0 of its memory. All
// multi-byte fields are little-endian; every layout is packed and checked field by field.
#pragma once

#include <cstddef>
#include <cstdint>

// The structs below put plain integers such as offset and api_opts straight over the wire bytes,
// with no byte swapping in their declarations. A big-endian host would take an offset of 0x0038
// for 0x3800, so the build stops there instead.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire layouts are little-endian");

constexpr uint8_t USBDIO_MSG_KEY = 0xAA;
constexpr size_t USBDIO_MSG_SIZE = 64;
// The rest of a message is four header bytes and one CRC byte: 4 + 59 + 1 = 64.
constexpr size_t USBDIO_PAYLOAD_SIZE = 59;

enum UsbDioMessageType : uint8_t {
  USBDIO_MSG_ERROR = 0,
  USBDIO_MSG_CONTROL = 1,
  USBDIO_MSG_IO = 2,
  USBDIO_MSG_NONVOL = 3,
  USBDIO_MSG_IO_EVENT = 4,
  USBDIO_MSG_IO_TYPE = 5,
  USBDIO_MSG_IOEX = 6,
  USBDIO_MSG_IOEX_EVENT = 7,
};

// Bit flags of the same width as api_opts and dev_opts in the control payload, so a further option
// takes the next free bit.
enum UsbDioOptions : uint32_t {
  USBDIO_OPT_NONE = 0,
  USBDIO_OPT_IOEX = 1u << 0,  // extended I/O messages 5 to 7 supported
};

typedef uint8_t UsbDioMessageCrc;

#pragma pack(push, 1)

// At 45 bytes this is the one payload that does not fill the 59. The 14 bytes after it are still
// sent and are covered by the CRC, so filling in these fields alone leaves whatever the union held
// there before.
struct UsbDioPacketControl {
  uint8_t write;
  uint8_t dev_reset;
  uint8_t reserved0[2];
  uint8_t do_not_use;
  // The layout guarantees no terminating zero in this or the next array; a reader must stop after
  // 10 characters.
  char dev_id[10];
  char firmware_rev[10];
  uint8_t reserved1[3];
  uint32_t api_opts;
  uint32_t dev_opts;
  uint32_t systime;
  uint32_t watchdog_time;
  uint8_t watchdog_flag;
};

// Four leading bytes leave 55 of the 59, which gives two arrays of 27 and the one reserved byte at
// the end.
constexpr size_t USBDIO_IO_LEGACY_BYTES = 27;

struct UsbDioPacketIo {
  uint8_t write;
  uint8_t num_inputs;
  uint8_t num_outputs;
  uint8_t num_relays;
  uint8_t iotype[USBDIO_IO_LEGACY_BYTES];
  uint8_t io[USBDIO_IO_LEGACY_BYTES];
  uint8_t reserved;
};

// Eight leading bytes leave 51 for data, so the 147-byte non-volatile record takes three messages:
// 51 + 51 + 45.
constexpr size_t USBDIO_NV_DATA_BYTES = 51;

// Address and key are split into single bytes, so the byte order check above does not cover them
// and code has to put them together itself. The orders differ: addrl comes before addrh, but the
// key starts with keyhh.
struct UsbDioPacketNv {
  uint8_t write;
  uint8_t addrl;
  uint8_t addrh;
  uint8_t len;
  uint8_t keyhh;
  uint8_t keyhl;
  uint8_t keylh;
  uint8_t keyll;
  uint8_t data[USBDIO_NV_DATA_BYTES];
};

constexpr size_t USBDIO_IO_TYPE_CODES = 57;

struct UsbDioPacketIoType {
  uint8_t io_point;
  uint8_t num_io;
  uint8_t type[USBDIO_IO_TYPE_CODES];
};

constexpr size_t USBDIO_IOEX_BYTES = 56;

// The packing matters here: with natural alignment a pad byte would precede offset and the struct
// would grow to 60 bytes, one more than the payload. Packed, offset lies at an odd address of the
// message, so do not take a uint16_t pointer to it.
struct UsbDioPacketIoEx {
  uint8_t write;
  uint16_t offset;
  uint8_t io[USBDIO_IOEX_BYTES];
};

struct UsbDioPacketI2c {
  uint8_t write;
  uint8_t slave;
  uint8_t addr;
  uint8_t len;
  uint8_t data[55];
};

// All members start at payload byte 0 and share storage, so the message's type has to be checked
// before one is read. Byte 0 is write in every struct except UsbDioPacketIoType, where it is
// io_point.
union UsbDioMessagePayload {
  uint8_t b[USBDIO_PAYLOAD_SIZE];
  UsbDioPacketControl control;
  UsbDioPacketIo io;
  UsbDioPacketNv nv;
  UsbDioPacketIoType iotype;
  UsbDioPacketIoEx ioex;
  UsbDioPacketI2c i2c;
};

struct UsbDioMessage {
  uint8_t key;
  uint8_t type;
  // Signed, because the module reports negative codes: ERROR_MESSAGE_CRC (-6) travels as 0xFA and
  // would read as 250 if unsigned.
  int8_t status;
  uint8_t len;
  UsbDioMessagePayload payload;
  // Depends on all 63 bytes before it, so it has to be computed after the last change to the
  // header or payload.
  UsbDioMessageCrc crc;
};

constexpr size_t USBDIO_NV_SIZE = 147;

// The fields add up to 1 + 64 + 64 + 4 + 12 + 2 = 147. The CRC takes in the reserved bytes too, so
// a change to any byte before it calls for a new one.
struct UsbDioNonvol {
  uint8_t key;
  char serial_number[64];
  char device_name[64];
  char hardware_rev[4];
  char reserved[12];
  uint16_t crc;
};

#pragma pack(pop)

// A new field has to come out of the reserved bytes; inserted anywhere else it moves the later
// fields and fails these checks.
static_assert(offsetof(UsbDioPacketControl, write) == 0);
static_assert(offsetof(UsbDioPacketControl, dev_reset) == 1);
static_assert(offsetof(UsbDioPacketControl, reserved0) == 2);
static_assert(offsetof(UsbDioPacketControl, do_not_use) == 4);
static_assert(offsetof(UsbDioPacketControl, dev_id) == 5);
static_assert(offsetof(UsbDioPacketControl, firmware_rev) == 15);
static_assert(offsetof(UsbDioPacketControl, reserved1) == 25);
static_assert(offsetof(UsbDioPacketControl, api_opts) == 28);
static_assert(offsetof(UsbDioPacketControl, dev_opts) == 32);
static_assert(offsetof(UsbDioPacketControl, systime) == 36);
static_assert(offsetof(UsbDioPacketControl, watchdog_time) == 40);
static_assert(offsetof(UsbDioPacketControl, watchdog_flag) == 44);
static_assert(sizeof(UsbDioPacketControl) == 45);

static_assert(offsetof(UsbDioPacketIo, write) == 0);
static_assert(offsetof(UsbDioPacketIo, num_inputs) == 1);
static_assert(offsetof(UsbDioPacketIo, num_outputs) == 2);
static_assert(offsetof(UsbDioPacketIo, num_relays) == 3);
static_assert(offsetof(UsbDioPacketIo, iotype) == 4);
static_assert(offsetof(UsbDioPacketIo, io) == 31);
static_assert(offsetof(UsbDioPacketIo, reserved) == 58);
static_assert(sizeof(UsbDioPacketIo) == USBDIO_PAYLOAD_SIZE);

static_assert(offsetof(UsbDioPacketNv, write) == 0);
static_assert(offsetof(UsbDioPacketNv, addrl) == 1);
static_assert(offsetof(UsbDioPacketNv, addrh) == 2);
static_assert(offsetof(UsbDioPacketNv, len) == 3);
static_assert(offsetof(UsbDioPacketNv, keyhh) == 4);
static_assert(offsetof(UsbDioPacketNv, keyhl) == 5);
static_assert(offsetof(UsbDioPacketNv, keylh) == 6);
static_assert(offsetof(UsbDioPacketNv, keyll) == 7);
static_assert(offsetof(UsbDioPacketNv, data) == 8);
static_assert(sizeof(UsbDioPacketNv) == USBDIO_PAYLOAD_SIZE);

static_assert(offsetof(UsbDioPacketIoType, io_point) == 0);
static_assert(offsetof(UsbDioPacketIoType, num_io) == 1);
static_assert(offsetof(UsbDioPacketIoType, type) == 2);
static_assert(sizeof(UsbDioPacketIoType) == USBDIO_PAYLOAD_SIZE);

static_assert(offsetof(UsbDioPacketIoEx, write) == 0);
static_assert(offsetof(UsbDioPacketIoEx, offset) == 1);
static_assert(offsetof(UsbDioPacketIoEx, io) == 3);
static_assert(sizeof(UsbDioPacketIoEx) == USBDIO_PAYLOAD_SIZE);

static_assert(offsetof(UsbDioPacketI2c, write) == 0);
static_assert(offsetof(UsbDioPacketI2c, slave) == 1);
static_assert(offsetof(UsbDioPacketI2c, addr) == 2);
static_assert(offsetof(UsbDioPacketI2c, len) == 3);
static_assert(offsetof(UsbDioPacketI2c, data) == 4);
static_assert(sizeof(UsbDioPacketI2c) == USBDIO_PAYLOAD_SIZE);

// A union is as large as its largest member. A payload of 60 bytes would push the CRC from byte 63
// to 64 and break the fixed message size.
static_assert(sizeof(UsbDioMessagePayload) == USBDIO_PAYLOAD_SIZE);
static_assert(offsetof(UsbDioMessage, key) == 0);
static_assert(offsetof(UsbDioMessage, type) == 1);
static_assert(offsetof(UsbDioMessage, status) == 2);
static_assert(offsetof(UsbDioMessage, len) == 3);
static_assert(offsetof(UsbDioMessage, payload) == 4);
static_assert(offsetof(UsbDioMessage, crc) == 63);
static_assert(sizeof(UsbDioMessage) == USBDIO_MSG_SIZE);

static_assert(offsetof(UsbDioNonvol, key) == 0);
static_assert(offsetof(UsbDioNonvol, serial_number) == 1);
static_assert(offsetof(UsbDioNonvol, device_name) == 65);
static_assert(offsetof(UsbDioNonvol, hardware_rev) == 129);
static_assert(offsetof(UsbDioNonvol, reserved) == 133);
static_assert(offsetof(UsbDioNonvol, crc) == 145);
static_assert(sizeof(UsbDioNonvol) == USBDIO_NV_SIZE);

// CRC-16/XMODEM of message bytes 0 to 62; the message carries its low byte.
UsbDioMessageCrc usbDioMessageCrc(const UsbDioMessage& msg);

// CRC-16/ARC of the non-volatile record's bytes 0 to 144.
uint16_t usbDioNonvolCrc(const UsbDioNonvol& nv);
