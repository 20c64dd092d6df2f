/*
 * Undoes a position-dependent byte scrambling in place, with table entries picked by the running
 * position's bytes, over one run or block by block.
 */
#include "marvane/DspImage.h"

void DescrambleImage(uint8_t* bytes, uint32_t length, uint32_t start) {
  const auto& t = kDspDescramblerTable;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t p = start + i;  // running position, wraps at 2^32
    const uint32_t b0 = p & 0xFF, b1 = (p >> 8) & 0xFF, b2 = (p >> 16) & 0xFF, b3 = p >> 24;
    const uint8_t x = static_cast<uint8_t>(bytes[i] - t[b0 % 8][b1 % 32] - b2 - b3 - t[b1 % 8][b0 % 32]);
    bytes[i] = static_cast<uint8_t>(x ^ t[b0 / 32][b0 % 32]);
  }
}

// Every block begins again at the same start position, so one DescrambleImage call over several
// blocks would give different bytes.
void DescrambleBlocks(uint8_t* bytes, uint32_t length, uint32_t start) {
  for (uint32_t offset = 0; offset < length; offset += kDescrambleBlock) {
    const uint32_t block = length - offset < kDescrambleBlock ? length - offset : kDescrambleBlock;
    DescrambleImage(bytes + offset, block, start);
  }
}
