// Layout, packing and unpacking of a module's I/O image.
#include "usbdio/io_point_container.h"

#include "usbdio/usbdio_errors.h"
#include "usbdio/usbdio_types.h"

#include <algorithm>

namespace {

// Codes a module without extended I/O may report: the type in bits 0-3 and the relay bit.
constexpr int legacy_code_mask = 0x4F;
// Widths in bits of an entry in the image: a single-bit point, or a 16-bit value that starts on a
// byte boundary.
constexpr size_t bit_width = 1;
constexpr size_t value_width = 16;

}  // namespace

IoPointContainer::IoPointContainer() : m_io(UsbDioTypes::IO_LAST) {}

bool IoPointContainer::selected(int type, int packtype) {
  return IoPoint::isOutput(type) ? (packtype & PACK_OUTPUTS) != 0 : (packtype & PACK_INPUTS) != 0;
}

// Rebuilds all lists from the module's type codes, whose order fixes each point's bit offset. Two
// bit codes followed by a value code take bits 0 and 1, then bits 8 to 23, giving a pack size of 3
// bytes.
int IoPointContainer::config(const uint8_t* codes, size_t count) {
  for (auto& list : m_io) list.clear();
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    int code = codes[i];
    if (!(m_options & USBDIO_OPT_IOEX)) code &= legacy_code_mask;
    // Relays share the list of ordinary outputs and its numbering, but the point is built from its
    // own code, so isRelay can still tell them apart.
    const int list = code == UsbDioTypes::IO_RELAY_OUTPUT ? UsbDioTypes::IO_OUTPUT : code;
    size_t width = bit_width;
    if (exists(list) && IoPoint::isValue(list)) {
      pos = (pos + 7) & ~static_cast<size_t>(7);
      width = value_width;
    }
    if (exists(list)) {
      IoPoint point(code);
      point.index(pos);
      point.state(0);
      m_io[static_cast<size_t>(list)].push_back(point);
    }
    pos += width;  // an unknown code still takes its bit
  }
  m_packSize = (pos + 7) / 8;
  return ERROR_NONE;
}

// Visits the selected points whose bytes lie in the image range starting at pack_off and n bytes
// long, passing each one's offset within the chunk. With pack_off 8, a point at bit 70 is in byte
// 8 and gets offset 0. The order is by type, not by position.
template <typename Visit>
void IoPointContainer::forEachInChunk(size_t pack_off, size_t n, int packtype, Visit visit) {
  for (int type = 0; type < UsbDioTypes::IO_LAST; ++type) {
    if (!selected(type, packtype)) continue;
    for (IoPoint& point : m_io[static_cast<size_t>(type)]) {
      const size_t byte = point.index() / 8;
      if (byte < pack_off || byte >= pack_off + n) continue;
      // A value starting in the last byte of the chunk would put its high byte past the end of
      // buf.
      if (point.isValue() && byte + 1 >= pack_off + n)
        continue;  // the chunk that holds both bytes carries it
      visit(point, byte - pack_off);
    }
  }
}

int IoPointContainer::pack(uint8_t* buf, size_t pack_off, size_t n, int packtype) {
  forEachInChunk(pack_off, n, packtype, [buf](IoPoint& point, size_t at) {
    if (point.isValue()) {
      // Values travel low byte first: 0x1234 is stored as 0x34, 0x12.
      const int value = point.physicalState();
      buf[at] = static_cast<uint8_t>(value & 0xFF);
      buf[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
      return;
    }
    // Bit 10 of the image is mask 0x04 in byte 1. Only that bit is changed, so bits of points not
    // selected keep what the caller left in buf.
    const uint8_t mask = static_cast<uint8_t>(1u << (point.index() % 8));
    // This call also advances the flash phase of a flashing output when it is due, so packing is
    // not a pure read.
    if (point.physicalState())
      buf[at] |= mask;
    else
      buf[at] &= static_cast<uint8_t>(~mask);
    if (point.isEdgeSense()) point.physicalState(1);  // the pulse goes out once; the line returns high
  });
  m_needsUpdate = false;
  return ERROR_NONE;
}

// Stores line levels, not logical states; inversion is applied when the state is read. A level
// that differs marks the point for changed.
int IoPointContainer::unpack(const uint8_t* buf, size_t pack_off, size_t n, int packtype) {
  forEachInChunk(pack_off, n, packtype, [buf](IoPoint& point, size_t at) {
    if (point.isValue())
      point.physicalState(buf[at] | (buf[at + 1] << 8));
    else
      point.physicalState((buf[at] >> (point.index() % 8)) & 1);
  });
  return ERROR_NONE;
}

int IoPointContainer::init(int packtype) {
  for (int type = 0; type < UsbDioTypes::IO_LAST; ++type) {
    if (!selected(type, packtype)) continue;
    // Logical zero, so an inverted point ends with its line at 1.
    for (IoPoint& point : m_io[static_cast<size_t>(type)]) point.state(0);
  }
  return ERROR_NONE;
}

int IoPointContainer::state(int type, size_t index) const {
  if (!exists(type, index)) return ERROR_INDEX_OUT_OF_RANGE;
  return m_io[static_cast<size_t>(type)][index].state();
}

int IoPointContainer::state(int type, size_t index, int val) {
  if (!exists(type, index)) return ERROR_INDEX_OUT_OF_RANGE;
  if (!IoPoint::isOutput(type)) return ERROR_INVALID_VALUE;
  IoPoint& point = m_io[static_cast<size_t>(type)][index];
  // Every write of the watchdog must reach the module: writing the value it already holds
  // writes 0xFFFF instead.
  if (type == UsbDioTypes::IO_WATCHDOG && point.state() == val) val = 0xFFFF;
  // The point is written first in the expression; with the flag first, an update already pending
  // would skip the write.
  m_needsUpdate = point.state(val) || m_needsUpdate;
  return ERROR_NONE;
}

// Reading clears the mark, so a second call returns 0 until the point changes again. Points that
// are not events report 0, though their mark is cleared too.
int IoPointContainer::changed(int type, size_t index) {
  if (!exists(type, index)) return ERROR_INDEX_OUT_OF_RANGE;
  return m_io[static_cast<size_t>(type)][index].changed() ? 1 : 0;
}

int IoPointContainer::configure(int type, size_t index, bool invert, int on_time, int off_time) {
  if (!exists(type, index)) return ERROR_INDEX_OUT_OF_RANGE;
  // As in state, config must come before the flag or a pending update would leave the new settings
  // unapplied.
  m_needsUpdate = m_io[static_cast<size_t>(type)][index].config(invert, on_time, off_time) || m_needsUpdate;
  if (on_time != 0 && off_time != 0) m_minUpdateTime = findMinUpdateTime();
  return ERROR_NONE;
}

int IoPointContainer::inverted(int type, size_t index) const {
  if (!exists(type, index)) return ERROR_INDEX_OUT_OF_RANGE;
  return m_io[static_cast<size_t>(type)][index].inverted() ? 1 : 0;
}

bool IoPointContainer::isRelay(int type, size_t index) const {
  return exists(type, index) && m_io[static_cast<size_t>(type)][index].isRelay();
}

bool IoPointContainer::exists(int type) const { return type >= 0 && type < UsbDioTypes::IO_LAST; }

// The index is unsigned, so a negative number passed by a caller wraps to a huge one and is
// rejected.
bool IoPointContainer::exists(int type, size_t index) const {
  return exists(type) && index < m_io[static_cast<size_t>(type)].size();
}

size_t IoPointContainer::size(int type) const {
  return exists(type) ? m_io[static_cast<size_t>(type)].size() : 0;
}

size_t IoPointContainer::size() const {
  size_t total = 0;
  for (const auto& list : m_io) total += list.size();
  return total;
}

// The point keeps the index it came with, which decides where pack and unpack find it; the pack
// size is not recalculated.
int IoPointContainer::add(int type, const IoPoint& point) {
  if (!exists(type)) return ERROR_INDEX_OUT_OF_RANGE;
  m_io[static_cast<size_t>(type)].push_back(point);
  return ERROR_NONE;
}

int IoPointContainer::clear(int type) {
  if (!exists(type)) return ERROR_INDEX_OUT_OF_RANGE;
  m_io[static_cast<size_t>(type)].clear();
  return ERROR_NONE;
}

// Leaves one empty list per type rather than no lists, since other methods index m_io by type
// after checking only the type's range.
void IoPointContainer::clear() { m_io.assign(UsbDioTypes::IO_LAST, {}); }

int IoPointContainer::resize(int type, size_t n) {
  if (!exists(type)) return ERROR_INDEX_OUT_OF_RANGE;
  m_io[static_cast<size_t>(type)].resize(n, IoPoint(UsbDioTypes::IO_INPUT));
  return ERROR_NONE;
}

// Finds the shortest flash phase among outputs with both times set: 500 on and 200 off contributes
// 200. Without flashing outputs the result starts from maxUpdateInterval.
int IoPointContainer::findMinUpdateTime() const {
  int minimum = maxUpdateInterval;
  for (int type = 0; type < UsbDioTypes::IO_LAST; ++type) {
    if (!IoPoint::isOutput(type)) continue;
    for (const IoPoint& point : m_io[static_cast<size_t>(type)]) {
      if (point.onTime() != 0 && point.offTime() != 0)
        minimum = std::min(minimum, std::min(point.onTime(), point.offTime()));
    }
  }
  // The floor keeps a very short phase from demanding updates faster than minUpdateInterval.
  return std::max(minimum, static_cast<int>(minUpdateInterval));
}
