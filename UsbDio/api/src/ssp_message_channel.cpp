// Framing, checking and exchanging the module's 64-byte messages over the HID transport.
#include "usbdio/ssp_message_channel.h"

#include "usbdio/usbdio_errors.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

// Exchanges fixed-size messages with one module over HID. A request is given its key and checksum,
// written to the device, and answered by the next valid message of the same type; messages of
// other types that arrive meanwhile go to the registered handler, as do those that poll reads.
// Listing and opening need only the transport, while sending, reading and polling return
// ERROR_NOT_OPEN until open has stored a device handle. Closing drops that handle.
const std::vector<uint32_t> USBDIO_ID_LIST = {0x04D8F713, 0x04D8F2F1, 0x04D8F306};

namespace {

// Keeps the low byte of each wide character, so text outside Latin-1 does not survive. The pointer
// must not be null.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Compares runs of digits by value and everything else byte by byte.
int comparePortNames(const std::string& a, const std::string& b) {
  // "port2" sorts before "port10": the letters match, then one digit against two decides, where a
  // plain byte comparison would put "port10" first.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9';
    const bool db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      // Compare the numbers without leading zeros: the longer one is larger.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      // With equal lengths, text order is numeric order, so no conversion is needed and a long run
      // of digits cannot overflow.
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c;
      // Equal values skip both whole runs, so "07" and "7" count as the same here although their
      // lengths differ.
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // When one name is the beginning of the other, the shorter sorts first.
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

}  // namespace

bool usbPathLess(const std::string& a, const std::string& b) { return comparePortNames(a, b) < 0; }

SspMessageChannel::~SspMessageChannel() { close(); }

void SspMessageChannel::messageInit(UsbDioMessage& msg) {
  memset(&msg, 0, sizeof(msg));
  msg.key = USBDIO_MSG_KEY;
}

void SspMessageChannel::finalizeMessage(UsbDioMessage& msg) {
  msg.key = USBDIO_MSG_KEY;
  msg.crc = calcCrc(msg);
}

UsbDioMessageCrc SspMessageChannel::calcCrc(const UsbDioMessage& msg) { return usbDioMessageCrc(msg); }

int SspMessageChannel::validateMessage(const UsbDioMessage& msg) {
  if (msg.key != USBDIO_MSG_KEY) return ERROR_MESSAGE_PREAMBLE;
  if (msg.crc != calcCrc(msg)) return ERROR_MESSAGE_CRC;
  return ERROR_NONE;
}

// Appends to serials without clearing it; a serial already in the list is not added again. Devices
// that report no serial are left out.
int SspMessageChannel::listDevices(const std::vector<uint32_t>& ids, std::vector<std::string>& serials) {
  HidTransport& transport = hidTransport();
  std::vector<std::pair<std::string, std::string>> found;  // serial, usb_path
  for (uint32_t id : ids) {
    // The upper half of an id is the vendor and the lower half the product: 0x04D8F713 gives
    // 0x04D8 and 0xF713.
    hid_device_info* devs =
        transport.enumerate(static_cast<unsigned short>(id >> 16), static_cast<unsigned short>(id & 0xFFFF));
    for (hid_device_info* cur = devs; cur; cur = cur->next) {
      if (cur->serial_number)
        found.emplace_back(narrow(cur->serial_number), cur->usb_path ? cur->usb_path : "");
    }
    // The strings were copied into found above, because the enumeration's own are gone after this.
    transport.freeEnumeration(devs);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return usbPathLess(a.second, b.second); });
  for (const auto& entry : found) {
    if (std::find(serials.begin(), serials.end(), entry.first) == serials.end())
      serials.push_back(entry.first);
  }
  return ERROR_NONE;
}

int SspMessageChannel::open(uint32_t id, const std::string& serial) {
  close();
  std::wstring wide;
  // The step through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, which narrow
  // turns back into the same byte.
  for (char c : serial) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  int err = HID_OPEN_FAILED;
  m_hidDev = hidTransport().open(static_cast<unsigned short>(id >> 16),
                                 static_cast<unsigned short>(id & 0xFFFF), wide.c_str(), &err);
  if (m_hidDev) return ERROR_NONE;
  return err == HID_OPEN_BUSY ? ERROR_RESOURCE_BUSY : ERROR_OPEN_FAILED;
}

int SspMessageChannel::open(const std::vector<uint32_t>& ids, const std::string& serial) {
  int result = ERROR_OPEN_FAILED;
  for (uint32_t id : ids) {
    result = open(id, serial);
    // Busy ends the search too, otherwise the next id's plain open failure would hide it. An empty
    // id list gives ERROR_OPEN_FAILED.
    if (result == ERROR_NONE || result == ERROR_RESOURCE_BUSY) break;
  }
  return result;
}

void SspMessageChannel::close() { m_hidDev.reset(); }

int SspMessageChannel::sendMessage(UsbDioMessage& request, UsbDioMessage& response) {
  if (!isOpen()) return ERROR_NOT_OPEN;
  // Done on every send, so a request that is reused or changed gets a fresh checksum.
  finalizeMessage(request);
  m_ReadBuffer[0] = 0;
  memcpy(m_ReadBuffer + 1, &request, sizeof(request));
  if (m_hidDev->write(m_ReadBuffer, sizeof(m_ReadBuffer)) < static_cast<int>(max_read_length))
    return ERROR_COMMUNICATION_TIMEOUT;

  // One deadline for the whole answer: a module that keeps sending unsolicited messages cannot
  // hold the request open.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(responseTimeout);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return ERROR_COMMUNICATION_TIMEOUT;
    const int result = readMessage(response, static_cast<int>(left));
    // A damaged message ends the wait at once; trying again is left to the caller.
    if (result != ERROR_NONE) return result;
    if (response.type == request.type) return response.status;
    sendAsyncMessage(response);
  }
}

int SspMessageChannel::readMessage(UsbDioMessage& msg, int timeout) {
  if (!isOpen()) return ERROR_NOT_OPEN;
  unsigned char buf[max_read_length];
  // A short read and a failed read are both reported as a time-out.
  if (m_hidDev->readTimeout(buf, sizeof(buf), timeout) != static_cast<int>(max_read_length))
    return ERROR_COMMUNICATION_TIMEOUT;
  memcpy(&msg, buf, sizeof(msg));
  return validateMessage(msg);
}

void SspMessageChannel::sendAsyncMessage(UsbDioMessage& msg) {
  if (m_onAsyncMessage) m_onAsyncMessage(msg);
}

int SspMessageChannel::poll(int timeout) {
  if (!isOpen()) return ERROR_NOT_OPEN;
  // Messages that arrive within the time-out are dispatched; a module that never falls silent
  // does not keep the caller here beyond it.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout);
  UsbDioMessage msg;
  int wait = timeout;
  for (;;) {
    const int result = readMessage(msg, wait);
    // Silence is the normal end of a poll, so it counts as success.
    if (result == ERROR_COMMUNICATION_TIMEOUT) return ERROR_NONE;
    if (result != ERROR_NONE) return result;
    sendAsyncMessage(msg);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return ERROR_NONE;
    wait = static_cast<int>(left);
  }
}

std::string SspMessageChannel::productName() {
  if (!isOpen()) return std::string();
  wchar_t buf[256];
  if (m_hidDev->productString(buf, sizeof(buf) / sizeof(buf[0])) != 0) return std::string();
  return narrow(buf);
}
