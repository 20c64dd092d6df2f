// The object dumps of the diagnostic commands: each port object writes its record into a
// buffer of fixed size, field by field at the offsets of the 32-bit layout, little-endian.
// Pointer and handle fields hold the low 32 bits of the address (informational only).
#pragma once

#include <cstdint>
#include <cstring>

constexpr size_t kPlayDumpLen = 120;
constexpr size_t kDataDumpLen = 644;
constexpr size_t kDisplayDumpLen = 356;
constexpr size_t kCallbackDumpLen = 152;

class DumpWriter {
 public:
  DumpWriter(uint8_t* out, size_t len) : m_out(out), m_len(len) { std::memset(out, 0, len); }
  void U32(size_t at, uint32_t v) { Bytes(at, &v, 4); }
  void I32(size_t at, int32_t v) { Bytes(at, &v, 4); }
  void U16(size_t at, uint16_t v) { Bytes(at, &v, 2); }
  void I16(size_t at, int16_t v) { Bytes(at, &v, 2); }
  void I64(size_t at, int64_t v) { Bytes(at, &v, 8); }
  void Ptr(size_t at, const void* p) { U32(at, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); }
  void Bytes(size_t at, const void* src, size_t n) {
    if (at + n <= m_len) std::memcpy(m_out + at, src, n);
  }

 private:
  uint8_t* m_out;
  size_t m_len;
};
