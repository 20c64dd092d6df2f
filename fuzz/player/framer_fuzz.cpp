// The decoder's framer over arbitrary bytes, fed in pieces whose sizes the input chooses.
#include "framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  CFramer framer(data[0] % 3 == 0 ? 1 : -1, static_cast<CFramer::Layout>(data[0] / 3 % 3));
  const size_t piece = 1 + data[1] % 97;
  DecFrame frame;
  for (size_t pos = 2; pos < size; pos += piece) {
    framer.Push(data + pos, std::min(piece, size - pos));
    while (framer.Next(&frame)) {
    }
  }
  return 0;
}
