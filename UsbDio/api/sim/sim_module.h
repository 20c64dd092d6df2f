// A simulated I/O module for tests: the module's side of the 64-byte message protocol, written
// once as bytes in -> bytes out plus events. The transport seam's simulated HID devices and the
// umockdev USB handler both speak through it.
//
// It answers control, non-volatile, point-type, legacy and extended I/O requests from its
// identity and its I/O image, sends input changes and errors unsolicited, and has knobs for the
// faults a host must survive: corrupted key or CRC, silence, a bad non-volatile record, the
// watchdog flag, refusal of point-type requests (the legacy path), a flood of unsolicited
// messages, a holder in another process, and unplugging and plugging in again.
#pragma once

#include "usbdio/usbdio_message.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct SimModuleConfig {
  std::string serial = "SIM0001";  // USB serial number and the record's serial
  std::string devId = "DIO8";      // module type text of the control block
  std::string firmware = "2.10";
  std::string deviceName;  // the record's display name; empty by default
  std::string hardwareRev = "C1";
  std::string product = "Movra USB DIO";  // USB product string
  std::string manufacturer = "Movra";
  uint16_t vendorId = 0x04D8;
  uint16_t productId = 0xF713;
  std::vector<uint8_t> codes = {0, 0, 0, 0, 1, 1, 1, 1};  // point type codes
  bool extended = true;                                   // USBDIO_OPT_IOEX: answers types 5 to 7
  uint32_t watchdogTime = 0;
};

class SimModule {
 public:
  enum class Corruption { None, BadKey, BadCrc };

  explicit SimModule(SimModuleConfig config = {});

  const SimModuleConfig& config() const { return m_config; }

  // Host side: one output report (the 64 message bytes, report number removed).
  void receive(const unsigned char* data, size_t length);
  // Module side: the next report, as hid_read_timeout gives it (-1 waits without limit): 64,
  // 0 on time-out, -1 once unplugged and drained.
  int read(unsigned char* data, size_t length, int milliseconds);
  // Takes the next report without waiting; false when none is queued.
  bool takeReport(unsigned char (&report)[USBDIO_MSG_SIZE]);
  // Called, without the module's lock, each time a report is queued or the module is unplugged.
  void setReportListener(std::function<void()> listener);

  // The image: levels by point number (position in the type code list).
  int level(size_t point) const;
  void setLevel(size_t point, int value);        // an input change, reported unsolicited
  size_t pointOf(int type, size_t index) const;  // point number of the index-th point of a type
  size_t fallingEdges(size_t point) const;       // high-to-low writes of a bit output by the host

  void sendError(int8_t status);
  void sendRaw(const UsbDioMessage& msg);  // queued as it stands

  // Knobs
  void corrupt(Corruption kind, int count);  // the next count reports
  void silent(bool on);
  void badRecordCrc(bool on);
  void watchdogFlag(bool on);
  void refuseIoType(bool on);
  void flood(bool on);  // an unsolicited event whenever the host finds the queue empty
  void heldElsewhere(bool on);
  void unplug();
  void plug();  // plugged in again after an unplug, as after a power-up

  size_t queued() const;  // reports not yet taken by the host
  bool isHeldElsewhere() const;
  bool isUnplugged() const;
  size_t requests(uint8_t type) const;  // requests of that type received so far
  UsbDioMessage lastRequest(uint8_t type) const;

 private:
  struct Point {
    int code;
    size_t bit;  // position in the image
    bool value;  // 16-bit value, else 1 bit
    bool output;
  };

  void answer(const UsbDioMessage& request);
  void queue(UsbDioMessage msg);  // finalises (key, CRC, corruption) and queues; lock held
  void queueInputEvent(size_t byte);
  void applyOutputs(const uint8_t* chunk, size_t offset, size_t length);
  static int restLevel(const Point& point);  // the level at power-up
  void writeLevel(const Point& point, int value);
  int readLevel(const Point& point) const;
  UsbDioNonvol record() const;
  void notify(std::unique_lock<std::mutex>& lock);

  SimModuleConfig m_config;
  std::vector<Point> m_points;
  std::vector<uint8_t> m_image;
  std::vector<size_t> m_fallingEdges;

  mutable std::mutex m_mutex;
  std::condition_variable m_reportReady;
  std::deque<UsbDioMessage> m_reports;
  std::function<void()> m_listener;
  std::vector<UsbDioMessage> m_lastRequest;
  std::vector<size_t> m_requestCount;
  Corruption m_corruption = Corruption::None;
  int m_corruptCount = 0;
  bool m_silent = false;
  bool m_badRecordCrc = false;
  bool m_watchdogFlag = false;
  bool m_refuseIoType = false;
  bool m_flood = false;
  bool m_heldElsewhere = false;
  bool m_unplugged = false;
};
