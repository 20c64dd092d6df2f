// The message channel to one I/O module: finds modules, opens one by its USB serial number,
// frames and checks the 64-byte messages, runs request/response exchanges and hands every
// unsolicited message to a handler.
#pragma once

#include "usbdio/hid_transport.h"
#include "usbdio/usbdio_message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Module identities: vendor id in the upper 16 bits, product id in the lower 16, in the order
// they are tried.
extern const std::vector<uint32_t> USBDIO_ID_LIST;

class SspMessageChannel {
 public:
  using AsyncMessageHandler = std::function<void(UsbDioMessage&)>;

  static constexpr size_t max_read_length = USBDIO_MSG_SIZE;
  // How long a request waits for its response, unsolicited messages in between included.
  static constexpr int responseTimeout = 100;

  SspMessageChannel() = default;
  ~SspMessageChannel();
  SspMessageChannel(const SspMessageChannel&) = delete;
  SspMessageChannel& operator=(const SspMessageChannel&) = delete;

  static void messageInit(UsbDioMessage& msg);
  static void finalizeMessage(UsbDioMessage& msg);
  static UsbDioMessageCrc calcCrc(const UsbDioMessage& msg);
  static int validateMessage(const UsbDioMessage& msg);

  // Appends the serial number of every attached module once, in the order of its USB port.
  static int listDevices(const std::vector<uint32_t>& ids, std::vector<std::string>& serials);

  int open(uint32_t id, const std::string& serial);
  int open(const std::vector<uint32_t>& ids, const std::string& serial);
  void close();
  bool isOpen() const { return m_hidDev != nullptr; }

  void onAsyncMessage(AsyncMessageHandler handler) { m_onAsyncMessage = std::move(handler); }
  int sendMessage(UsbDioMessage& request, UsbDioMessage& response);
  int readMessage(UsbDioMessage& msg, int timeout);
  void sendAsyncMessage(UsbDioMessage& msg);
  int poll(int timeout);
  std::string productName();

 private:
  AsyncMessageHandler m_onAsyncMessage;
  std::unique_ptr<HidDevice> m_hidDev;
  unsigned char m_ReadBuffer[USBDIO_MSG_SIZE + 1] = {};  // report number 0, then the message
};

// Orders sysfs port names such as "1-1.10" by their numbers: bus, then each port in turn.
bool usbPathLess(const std::string& a, const std::string& b);
