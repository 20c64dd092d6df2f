// The host-side image of a module's I/O points: one list of points per type, their places in the
// packed image that the I/O messages carry, packing and unpacking of image chunks, and the
// refresh period that flashing outputs need. Takes no lock: its owner serialises every call.
#pragma once

#include "usbdio/io_point.h"
#include "usbdio/usbdio_message.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class IoPointContainer {
 public:
  enum PackType : int {
    PACK_INPUTS = 1,   // lists whose type is not an output type
    PACK_OUTPUTS = 2,  // output-type lists
    PACK_ALL = 3,
  };

  static constexpr int minUpdateInterval = 50;   // ms
  static constexpr int maxUpdateInterval = 900;  // ms

  IoPointContainer();

  int config(const uint8_t* codes, size_t count);
  int pack(uint8_t* buf, size_t pack_off, size_t n, int packtype);
  int unpack(const uint8_t* buf, size_t pack_off, size_t n, int packtype);
  int init(int packtype);

  int state(int type, size_t index) const;
  int state(int type, size_t index, int val);
  int changed(int type, size_t index);
  int configure(int type, size_t index, bool invert, int on_time, int off_time);
  int inverted(int type, size_t index) const;
  bool isRelay(int type, size_t index) const;

  bool exists(int type) const;
  bool exists(int type, size_t index) const;
  size_t size(int type) const;
  size_t size() const;
  int add(int type, const IoPoint& point);
  int clear(int type);
  void clear();
  int resize(int type, size_t n);

  int findMinUpdateTime() const;
  bool needsUpdate() const { return m_needsUpdate; }
  void needsUpdate(bool flag) { m_needsUpdate = flag; }
  size_t packSize() const { return m_packSize; }
  int minUpdateTime() const { return m_minUpdateTime; }
  void options(UsbDioOptions opts) { m_options = opts; }

 private:
  static bool selected(int type, int packtype);
  // Calls visit(point, at) for each selected point whose place lies in the chunk of n bytes at
  // pack_off, `at` being the offset of its first byte in the chunk; a value point only when
  // both of its bytes lie in the chunk.
  template <typename Visit>
  void forEachInChunk(size_t pack_off, size_t n, int packtype, Visit visit);

  std::vector<std::vector<IoPoint>> m_io;
  int m_minUpdateTime = maxUpdateInterval;
  bool m_needsUpdate = false;
  UsbDioOptions m_options = USBDIO_OPT_NONE;
  size_t m_packSize = 0;
};
