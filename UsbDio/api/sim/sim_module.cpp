// The simulated module's answers, image and knobs.
#include "sim_module.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t ioex_chunk = USBDIO_IOEX_BYTES;
// Two bytes less than a full chunk, so neighbouring event windows overlap by two bytes and a
// 16-bit value whose first byte lies in a window has its second byte there too.
constexpr size_t ioex_step = USBDIO_IOEX_BYTES - 2;
constexpr int8_t status_command_invalid = -8;
// One entry per uint8_t value, so requests() and lastRequest() can index by type without a range
// check.
constexpr size_t message_types = 256;

// The module's own knowledge of its point kinds, by type code.
bool isValueCode(int code) {
  switch (code) {
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
      return true;
    default:
      return false;
  }
}

// Codes 5 and 12 are values as well as outputs; the other codes listed here take a single bit.
bool isOutputCode(int code) {
  switch (code) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 12:
    case 65:
      return true;
    default:
      return false;
  }
}

// Inputs whose changes setLevel() reports unsolicited. The value inputs 9, 10 and 11 are left out,
// so a host sees their changes only by asking.
bool isEventCode(int code) {
  switch (code) {
    case 0:
    case 2:
    case 3:
    case 8:
      return true;
    default:
      return false;
  }
}

uint8_t messageCrc(const UsbDioMessage& msg) { return usbDioMessageCrc(msg); }

// Text longer than N - 1 is cut, and the zero fill leaves the field terminated with no stale bytes
// after the text.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

// Lays the points out in list order, so a point's number is its index in codes. A module without
// extended I/O keeps only the bits in 0x4F of each code, which leaves 65 (0x41) intact.
SimModule::SimModule(SimModuleConfig config)
    : m_config(std::move(config)), m_lastRequest(message_types), m_requestCount(message_types) {
  size_t bit = 0;
  for (uint8_t code : m_config.codes) {
    const int c = m_config.extended ? code : (code & 0x4F);
    Point point{c, bit, isValueCode(c), isOutputCode(c)};
    // A value starts on a byte boundary. Codes 0, 0, 0, 8 put three inputs at bits 0 to 2, the
    // value at (3 + 7) & ~7 = 8, and the next point at bit 24.
    if (point.value) point.bit = bit = (bit + 7) & ~static_cast<size_t>(7);
    m_points.push_back(point);
    bit += point.value ? 16 : 1;
  }
  // The image must have its final size before writeLevel() indexes into it.
  m_image.assign((bit + 7) / 8, 0);
  m_fallingEdges.assign(m_points.size(), 0);
  for (const Point& point : m_points) writeLevel(point, restLevel(point));
}

// Bit lines idle high (inactive), values at 0.
int SimModule::restLevel(const Point& point) { return point.value ? 0 : 1; }

// Values are stored low byte first and cut to 16 bits: -1 is written as FF FF and read back as
// 65535. For a bit, anything but 0 is high.
void SimModule::writeLevel(const Point& point, int value) {
  const size_t byte = point.bit / 8;
  if (point.value) {
    m_image[byte] = static_cast<uint8_t>(value & 0xFF);
    m_image[byte + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  } else if (value) {
    m_image[byte] |= static_cast<uint8_t>(1u << (point.bit % 8));
  } else {
    m_image[byte] &= static_cast<uint8_t>(~(1u << (point.bit % 8)));
  }
}

int SimModule::readLevel(const Point& point) const {
  const size_t byte = point.bit / 8;
  if (point.value) return m_image[byte] | (m_image[byte + 1] << 8);
  return (m_image[byte] >> (point.bit % 8)) & 1;
}

// The CRC is computed once the text fields are in place; the bad-record knob then flips bits in
// it, so the data stays right and only the check fails.
UsbDioNonvol SimModule::record() const {
  UsbDioNonvol nv;
  memset(&nv, 0, sizeof(nv));
  nv.key = USBDIO_MSG_KEY;
  copyText(nv.serial_number, m_config.serial);
  copyText(nv.device_name, m_config.deviceName);
  copyText(nv.hardware_rev, m_config.hardwareRev);
  nv.crc = usbDioNonvolCrc(nv);
  if (m_badRecordCrc) nv.crc ^= 0x5A5A;
  return nv;
}

// Returns with the caller's lock released, so callers must be done with the module's state. The
// listener is copied under the lock but called outside it, because it may come straight back
// through takeReport(), which takes the same mutex.
void SimModule::notify(std::unique_lock<std::mutex>& lock) {
  m_reportReady.notify_all();
  std::function<void()> listener = m_listener;
  lock.unlock();
  if (listener) listener();
}

// The message is finalised first and damaged afterwards, so a corrupted report is wrong in its key
// or its CRC but not in its content. Answers and events alike use up the corruption count.
void SimModule::queue(UsbDioMessage msg) {
  msg.key = USBDIO_MSG_KEY;
  msg.crc = messageCrc(msg);
  if (m_corruptCount > 0) {
    --m_corruptCount;
    if (m_corruption == Corruption::BadKey)
      msg.key = 0x55;
    else if (m_corruption == Corruption::BadCrc)
      msg.crc = static_cast<uint8_t>(msg.crc ^ 0xFF);
  }
  m_reports.push_back(msg);
}

void SimModule::receive(const unsigned char* data, size_t length) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_unplugged || length < USBDIO_MSG_SIZE) return;
  UsbDioMessage request;
  memcpy(&request, data, sizeof(request));
  if (request.key != USBDIO_MSG_KEY || request.crc != messageCrc(request))
    return;  // a module drops what it cannot trust
  // Counted before the silence check, so a test can see that a request arrived even though nothing
  // was answered.
  ++m_requestCount[request.type];
  m_lastRequest[request.type] = request;
  if (m_silent) return;
  answer(request);
  notify(lock);
}

// Queues one response per request, with the lock held. A refused or unknown type gets the error
// status and an otherwise zero payload.
void SimModule::answer(const UsbDioMessage& request) {
  UsbDioMessage response;
  memset(&response, 0, sizeof(response));
  response.type = request.type;

  switch (request.type) {
    case USBDIO_MSG_CONTROL: {
      UsbDioPacketControl& control = response.payload.control;
      copyText(control.dev_id, m_config.devId);
      copyText(control.firmware_rev, m_config.firmware);
      control.api_opts = request.payload.control.api_opts;
      control.dev_opts = m_config.extended ? USBDIO_OPT_IOEX : USBDIO_OPT_NONE;
      control.systime = request.payload.control.systime;
      control.watchdog_time = m_config.watchdogTime;
      control.watchdog_flag = m_watchdogFlag ? 1 : 0;
      break;
    }
    case USBDIO_MSG_NONVOL: {
      // Built afresh for each request, so switching badRecordCrc() between two partial reads
      // affects only the later ones.
      const UsbDioNonvol nv = record();
      const auto* bytes = reinterpret_cast<const uint8_t*>(&nv);
      const size_t address = request.payload.nv.addrl | (request.payload.nv.addrh << 8);
      const size_t length = std::min<size_t>(request.payload.nv.len, USBDIO_NV_DATA_BYTES);
      // The address and length go back as the host sent them, even when fewer bytes are returned;
      // bytes past the end of the record read as 0.
      response.payload.nv = request.payload.nv;
      memset(response.payload.nv.data, 0, sizeof(response.payload.nv.data));
      for (size_t i = 0; i < length && address + i < sizeof(nv); ++i)
        response.payload.nv.data[i] = bytes[address + i];
      break;
    }
    case USBDIO_MSG_IO_TYPE: {
      if (!m_config.extended || m_refuseIoType) {
        response.status = status_command_invalid;
        break;
      }
      const size_t first = request.payload.iotype.io_point;
      response.payload.iotype.io_point = static_cast<uint8_t>(first);
      // The module's total, not the number of codes in this reply. The host needs it because
      // unused entries are 0, which is also a valid code.
      response.payload.iotype.num_io = static_cast<uint8_t>(m_config.codes.size());
      for (size_t i = 0; i < USBDIO_IO_TYPE_CODES && first + i < m_config.codes.size(); ++i)
        response.payload.iotype.type[i] = m_config.codes[first + i];
      break;
    }
    case USBDIO_MSG_IO: {
      // Outputs are written before the image is copied, so the reply shows the levels after the
      // write.
      if (request.payload.io.write) applyOutputs(request.payload.io.io, 0, USBDIO_IO_LEGACY_BYTES);
      UsbDioPacketIo& io = response.payload.io;
      for (const Point& point : m_points) {
        if (point.output) {
          ++io.num_outputs;
          // Marks outputs in the legacy map. Points beyond the legacy bytes are still counted but
          // have no bit here, and a value output is marked at its first bit only.
          if (point.bit < USBDIO_IO_LEGACY_BYTES * 8)
            io.iotype[point.bit / 8] |= static_cast<uint8_t>(1u << (point.bit % 8));
        } else {
          ++io.num_inputs;
        }
        if (point.code == 65) ++io.num_relays;
      }
      memcpy(io.io, m_image.data(), std::min(m_image.size(), USBDIO_IO_LEGACY_BYTES));
      break;
    }
    case USBDIO_MSG_IOEX: {
      if (!m_config.extended) {
        response.status = status_command_invalid;
        break;
      }
      const size_t offset = request.payload.ioex.offset;
      if (request.payload.ioex.write) applyOutputs(request.payload.ioex.io, offset, ioex_chunk);
      response.payload.ioex.offset = request.payload.ioex.offset;
      // Stops at the end of the image, so an offset beyond it gives zeros rather than an error.
      for (size_t i = 0; i < ioex_chunk && offset + i < m_image.size(); ++i)
        response.payload.ioex.io[i] = m_image[offset + i];
      break;
    }
    default:
      response.status = status_command_invalid;
      break;
  }
  queue(response);
}

// The chunk stands for image bytes offset to offset + length - 1. Inputs are skipped, so a host
// write cannot change them.
void SimModule::applyOutputs(const uint8_t* chunk, size_t offset, size_t length) {
  for (size_t n = 0; n < m_points.size(); ++n) {
    const Point& point = m_points[n];
    if (!point.output) continue;
    const size_t byte = point.bit / 8;
    // A point is written only if it lies wholly inside the chunk: with offset 0 and length 8, a
    // value at bytes 7 and 8 is left alone.
    if (byte < offset || byte + (point.value ? 1 : 0) >= offset + length) continue;
    int value;
    if (point.value)
      value = chunk[byte - offset] | (chunk[byte - offset + 1] << 8);
    else
      value = (chunk[byte - offset] >> (point.bit % 8)) & 1;
    // Must come before writeLevel(), which overwrites the old level. Writing 0 to a bit that is
    // already low does not count.
    if (!point.value && readLevel(point) == 1 && value == 0) ++m_fallingEdges[n];
    writeLevel(point, value);
  }
}

void SimModule::queueInputEvent(size_t byte) {
  UsbDioMessage event;
  memset(&event, 0, sizeof(event));
  if (m_config.extended) {
    // Rounds down to the start of a window; if the step were 50, byte 120 would give offset 100.
    // The event carries the whole window, not just the changed point.
    const size_t offset = byte / ioex_step * ioex_step;
    event.type = USBDIO_MSG_IOEX_EVENT;
    event.payload.ioex.offset = static_cast<uint16_t>(offset);
    for (size_t i = 0; i < ioex_chunk && offset + i < m_image.size(); ++i)
      event.payload.ioex.io[i] = m_image[offset + i];
  } else {
    event.type = USBDIO_MSG_IO_EVENT;
    memcpy(event.payload.io.io, m_image.data(), std::min(m_image.size(), USBDIO_IO_LEGACY_BYTES));
  }
  queue(event);
}

int SimModule::read(unsigned char* data, size_t length, int milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // No notify is needed, as this same call takes the event it has just queued.
  if (m_reports.empty() && m_flood && !m_unplugged) queueInputEvent(0);
  const auto ready = [this] { return !m_reports.empty() || m_unplugged; };
  if (milliseconds < 0)
    m_reportReady.wait(lock, ready);
  else if (!m_reportReady.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
    return 0;
  // Reports queued before an unplug are still handed out first; an empty queue at this point means
  // the module is gone.
  if (m_reports.empty()) return -1;
  const UsbDioMessage msg = m_reports.front();
  m_reports.pop_front();
  // A shorter buffer gets the start of the report; the rest is lost, since the report has already
  // left the queue.
  const size_t n = std::min(length, sizeof(msg));
  memcpy(data, &msg, n);
  return static_cast<int>(n);
}

bool SimModule::takeReport(unsigned char (&report)[USBDIO_MSG_SIZE]) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Under flood this succeeds on every call while plugged in, so a caller's loop needs a limit of
  // its own, such as its number of waiting transfers. The listener is not called from here, as its
  // owner may be holding its own lock.
  if (m_reports.empty() && m_flood && !m_unplugged) queueInputEvent(0);
  if (m_reports.empty()) return false;
  memcpy(report, &m_reports.front(), USBDIO_MSG_SIZE);
  m_reports.pop_front();
  return true;
}

void SimModule::setReportListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listener = std::move(listener);
}

int SimModule::level(size_t point) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return point < m_points.size() ? readLevel(m_points[point]) : -1;
}

// Reports even when the level is unchanged. Outputs can be set too, but raise no event, and a
// silent module changes its image without telling the host.
void SimModule::setLevel(size_t point, int value) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (point >= m_points.size() || m_unplugged) return;
  const Point& p = m_points[point];
  writeLevel(p, value);
  if (!p.output && isEventCode(p.code) && !m_silent) {
    queueInputEvent(p.bit / 8);
    notify(lock);
  }
}

// Code 65 is numbered together with type 1: with codes 0, 65, 1, pointOf(1, 1) is 2. No match
// gives the number of points. It takes no lock because the point list is fixed after construction.
size_t SimModule::pointOf(int type, size_t index) const {
  for (size_t n = 0; n < m_points.size(); ++n) {
    const int list = m_points[n].code == 65 ? 1 : m_points[n].code;
    if (list == type && index-- == 0) return n;
  }
  return m_points.size();
}

size_t SimModule::fallingEdges(size_t point) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return point < m_fallingEdges.size() ? m_fallingEdges[point] : 0;
}

// Goes out even when the module is silent, but passes through queue(), so it can be corrupted like
// any other report.
void SimModule::sendError(int8_t status) {
  UsbDioMessage msg;
  memset(&msg, 0, sizeof(msg));
  msg.type = USBDIO_MSG_ERROR;
  msg.status = status;
  std::unique_lock<std::mutex> lock(m_mutex);
  queue(msg);
  notify(lock);
}

void SimModule::sendRaw(const UsbDioMessage& msg) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_reports.push_back(msg);
  notify(lock);
}

// Replaces what is left of an earlier call; a count of 0 ends the corruption.
void SimModule::corrupt(Corruption kind, int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_corruption = kind;
  m_corruptCount = count;
}

void SimModule::silent(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_silent = on;
}

void SimModule::badRecordCrc(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_badRecordCrc = on;
}

void SimModule::watchdogFlag(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_watchdogFlag = on;
}

void SimModule::refuseIoType(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refuseIoType = on;
}

void SimModule::flood(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_flood = on;
}

void SimModule::heldElsewhere(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_heldElsewhere = on;
}

void SimModule::unplug() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_unplugged = true;
  notify(lock);
}

// Power comes back: nothing is queued, the outputs are at rest; the inputs are as wired.
void SimModule::plug() {
  // Knobs, request counts, falling edges and the listener survive the power cycle. The outputs
  // return to rest without counting as falling edges.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_unplugged = false;
  m_reports.clear();
  for (const Point& point : m_points) {
    if (point.output) writeLevel(point, restLevel(point));
  }
}

// Flood events are not included until a read creates them.
size_t SimModule::queued() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_reports.size();
}

bool SimModule::isHeldElsewhere() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_heldElsewhere;
}

bool SimModule::isUnplugged() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_unplugged;
}

size_t SimModule::requests(uint8_t type) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requestCount[type];
}

// A type not yet received gives an empty message, so check requests() first.
UsbDioMessage SimModule::lastRequest(uint8_t type) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastRequest[type];
}
