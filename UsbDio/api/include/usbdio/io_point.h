// One I/O point of a module: its attribute word, its place in the packed image, its physical
// level and inversion (normal state), its change flag and its optional flashing.
#pragma once

#include <chrono>
#include <cstddef>

class IoPoint {
 public:
  enum Attribute : int {
    IO_ATTR_TYPE_MASK = 0x0FF,
    IO_ATTR_RELAY = 0x040,
    IO_ATTR_VALUE = 0x200,        // 16-bit value, else 1 bit
    IO_ATTR_OUTPUT = 0x400,       // written by the host
    IO_ATTR_NO_EVENT = 0x800,     // changes are not reported
    IO_ATTR_EDGE_SENSE = 0x1000,  // one-shot output
  };

  explicit IoPoint(int code);

  // The attribute word of a type code; 0 for a code the module's table does not know.
  static int attributes(int code);
  static bool isOutput(int code) { return (attributes(code) & IO_ATTR_OUTPUT) != 0; }
  static bool isValue(int code) { return (attributes(code) & IO_ATTR_VALUE) != 0; }
  static bool isEvent(int code) { return (attributes(code) & IO_ATTR_NO_EVENT) == 0; }
  static bool isEdgeSense(int code) { return (attributes(code) & IO_ATTR_EDGE_SENSE) != 0; }
  static bool isRelay(int code) { return attributes(code) == 0x441; }

  int state() const;            // logical state: the inversion XOR the physical level
  bool state(int val);          // sets the logical state; returns the change flag
  int physicalState();          // the level to send, flashing included
  bool physicalState(int val);  // sets the received level; returns the change flag
  bool config(bool invert, int on_time, int off_time);
  bool changed();  // read and clear; true only for event points

  size_t index() const { return m_index; }
  void index(size_t pos) { m_index = pos; }
  bool inverted() const { return m_inverted; }
  int onTime() const { return m_onTime; }
  int offTime() const { return m_offTime; }

  bool isOutput() const { return (m_type & IO_ATTR_OUTPUT) != 0; }
  bool isValue() const { return (m_type & IO_ATTR_VALUE) != 0; }
  bool isRelay() const { return m_type == 0x441; }
  bool isEvent() const { return (m_type & IO_ATTR_NO_EVENT) == 0; }
  bool isEdgeSense() const { return (m_type & IO_ATTR_EDGE_SENSE) != 0; }

 private:
  int level(int val) const;  // a value as this point holds it: 0 or 1, or 16 bits

  int m_type;
  bool m_inverted;
  int m_physicalState;
  bool m_changed = false;
  size_t m_index = 0;
  int m_onTime = 0;
  int m_offTime = 0;
  bool m_flashState = false;
  std::chrono::steady_clock::time_point m_stateTime;  // when the flash level next changes
};
