// Feeds arbitrary bytes, in arbitrary pieces, to the control-message parser of a session that
// holds no connection, the way the session's receive thread hands them over.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CommandParser.h"
#include "Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hoxen::CSession* session = new hoxen::CSession();
  hoxen::CCommandParser parser;
  parser.SetPoint(session);
  // The first byte picks the piece size, so split and coalesced messages are both explored.
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 97;
  ++data;
  --size;
  size_t at = 0;
  while (at < size) {
    size_t n = size - at < piece ? size - at : piece;
    while (n > 0) {
      uint32_t consumed = 0;
      parser.Parsing(data + at, static_cast<uint32_t>(n), consumed, session);
      at += consumed;
      n -= consumed;
      if (consumed == 0) break;
    }
    if (n > 0) break;
  }
  return 0;
}
