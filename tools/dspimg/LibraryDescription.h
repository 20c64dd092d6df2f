// The text description of a library that vx-dspimg builds from: one "version" line, then
// "image" lines each followed by the "section" lines of that image.
//
//   version 0x00010002
//   image record chips 2 3 5 6 7
//   section 0x10000000 pattern 7 1000      # 1000 bytes made from seed 7
//   section 0x10400000 hex 00112233
//   image coff chips 0 1 coff-version 0xC1
//   section 0x00000000 file boot.bin flags 0x20
//   image coff2 chips 4 entry 0x80000000
//
// Numbers are decimal or 0x-hex; "#" starts a comment; file paths are relative to the
// description's directory.
#pragma once

#include <string>

#include "DspImageBuilder.h"

namespace dspimg {

// Parses a description; throws std::runtime_error with the line number on a bad line.
LibraryPlan ParseDescription(const std::string& text, const std::string& baseDirectory);

// Deterministic test bytes of a seed.
std::vector<uint8_t> PatternBytes(uint32_t seed, size_t length);

}  // namespace dspimg
