// Bases of the received commands and of the workers that carry them out.
#pragma once

#include <cstdint>

namespace hoxen {

class CCommand {
 public:
  virtual ~CCommand() = default;
  virtual int Process(void* /*session*/) { return 0; }
  void SetSequence(uint16_t sequence) { m_sequence = sequence; }
  uint16_t Sequence() const { return m_sequence; }

 protected:
  uint16_t m_sequence = 0;
};

class COperator {
 public:
  virtual ~COperator() = default;
  virtual int Dispose() { return 0; }
  void SetSequence(uint16_t sequence) { m_sequence = sequence; }

 protected:
  uint16_t m_sequence = 0;
};

}  // namespace hoxen
