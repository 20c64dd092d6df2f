// Point attributes, logical and physical state, inversion and flashing.
#include "usbdio/io_point.h"

#include "usbdio/usbdio_types.h"

namespace {

// Flash phases are durations: a steady clock keeps them when the wall clock is set or slewed.
using flash_clock = std::chrono::steady_clock;

// Attribute word of each type code with a list, indexed by code.
constexpr int type_attributes[UsbDioTypes::IO_LAST] = {
    0x000,   // IO_INPUT
    0x401,   // IO_OUTPUT
    0x002,   // IO_BUTTON
    0x003,   // IO_PS_FAULT
    0x404,   // IO_RAID_LED
    0x605,   // IO_WATCHDOG
    0x406,   // IO_POE_ENABLE
    0x1407,  // IO_POE_RESET
    0x208,   // IO_POE_STATUS
    0xA09,   // IO_POE_VOLTAGE
    0xA0A,   // IO_POE_CURRENT
    0xA0B,   // IO_POE_TEMP
    0x60C,   // IO_POE_MAXPOWER
};
constexpr int relay_attributes = 0x441;

}  // namespace

int IoPoint::attributes(int code) {
  if (code >= 0 && code < UsbDioTypes::IO_LAST) return type_attributes[code];
  if (code == UsbDioTypes::IO_RELAY_OUTPUT) return relay_attributes;
  return 0;
}

IoPoint::IoPoint(int code)
    : m_type(attributes(code)),
      m_inverted(!isValue()),
      m_physicalState(isValue() ? 0 : 1),
      m_stateTime(flash_clock::now()) {}

int IoPoint::level(int val) const { return isValue() ? (val & 0xFFFF) : (val != 0 ? 1 : 0); }

int IoPoint::state() const { return m_physicalState ^ (m_inverted ? 1 : 0); }

bool IoPoint::state(int val) { return physicalState(level(val) ^ (m_inverted ? 1 : 0)); }

bool IoPoint::physicalState(int val) {
  val = level(val);
  if (val != m_physicalState) {
    m_physicalState = val;
    m_changed = true;
  }
  return m_changed;
}

int IoPoint::physicalState() {
  if (!(isOutput() && m_onTime != 0 && m_offTime != 0 && state() != 0)) return m_physicalState;

  const auto current = flash_clock::now();
  if (current <= m_stateTime) return m_flashState ? 1 : 0;

  m_flashState = !m_flashState;
  const std::chrono::milliseconds phase(m_flashState ? m_onTime : m_offTime);
  m_stateTime += phase;
  // Behind (flashing just started, or the point was not sent for a while): the new phase
  // starts now and keeps its full length.
  if (m_stateTime < current) m_stateTime = current + phase;
  return m_flashState ? 1 : 0;
}

bool IoPoint::config(bool invert, int on_time, int off_time) {
  if (isValue() && (invert || on_time != 0 || off_time != 0)) return false;
  m_onTime = on_time;
  m_offTime = off_time;
  if (invert != m_inverted) {
    // An output keeps its logical state, so its line changes; an input keeps its line, so its
    // logical state changes.
    if (isOutput()) m_physicalState ^= 1;
    m_changed = true;
  }
  m_inverted = invert;
  return m_changed;
}

bool IoPoint::changed() {
  const bool was = m_changed;
  m_changed = false;
  return was && isEvent();
}
