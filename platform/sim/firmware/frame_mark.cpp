/*
 * Splices a fixed 40-byte unit into an H.264 access unit and later recovers its fields from
 * arbitrary bytes. Writing walks start codes to find the insertion point; reading ignores NAL
 * structure and searches for the UUID alone, so the text format printed by one side must match the
 * offsets parsed by the other.
 */
#include "frame_mark.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ketrasim {

namespace {

constexpr uint8_t kUuid[16] = {0x98, 0xE3, 0x72, 0xB0, 0x57, 0x1F, 0xB3, 0x61,
                               0xE5, 0xF3, 0xE4, 0xA1, 0x28, 0x4C, 0xD2, 0x69};
constexpr size_t kTextLength = 16;
constexpr uint8_t kNalSei = 6, kSeiUserDataUnregistered = 5;
constexpr uint8_t kUnitHead[] = {0, 0, 0, 1, kNalSei, kSeiUserDataUnregistered, sizeof kUuid + kTextLength};
static_assert(sizeof kUnitHead + sizeof kUuid + kTextLength + 1 == kMarkUnitLength, "the mark unit's bytes");

// Offset of the start code (00 00 01, or 00 00 00 01) of the first slice unit (NAL types 1 to
// 5), or n when there is none.
size_t FirstSlice(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t type = p[i + 3] & 0x1F;
    if (type >= 1 && type <= 5) return i > 0 && p[i - 1] == 0 ? i - 1 : i;
    // The byte at i + 2 is 1, so no start code can begin at i + 1 or i + 2.
    i += 2;
  }
  return n;
}

bool ReadNumber(const uint8_t* p, size_t digits, uint32_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  // Ten digits can reach 9999999999, which fits v but not the 32-bit result.
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

void MarkAccessUnit(const uint8_t* unit, size_t n, const FrameMark& mark, std::vector<uint8_t>* out) {
  char text[kTextLength + 1];
  // The remainders keep the text at exactly 16 characters: node 103 prints as 03, and a 32-bit
  // number never exceeds ten digits.
  std::snprintf(text, sizeof text, "N%02uC%u%c%010u", mark.node % 100, mark.channel % 10,
                mark.sub ? 'S' : 'M', mark.number);
  const size_t at = FirstSlice(unit, n);
  // This may reallocate, so unit must not point into *out.
  out->reserve(out->size() + n + kMarkUnitLength);
  out->insert(out->end(), unit, unit + at);
  out->insert(out->end(), kUnitHead, kUnitHead + sizeof kUnitHead);
  out->insert(out->end(), kUuid, kUuid + sizeof kUuid);
  out->insert(out->end(), text, text + kTextLength);
  out->push_back(0x80);
  out->insert(out->end(), unit + at, unit + n);
}

std::vector<FrameMark> FindMarks(const uint8_t* bytes, size_t n) {
  std::vector<FrameMark> marks;
  const uint8_t* end = bytes + n;
  for (const uint8_t* p = bytes; (p = std::search(p, end, kUuid, kUuid + sizeof kUuid)) != end; ++p) {
    const uint8_t* t = p + sizeof kUuid;
    // Later matches would have even fewer bytes behind them, so the search can end here.
    if (static_cast<size_t>(end - t) < kTextLength) break;
    FrameMark m{};
    if (t[0] == 'N' && ReadNumber(t + 1, 2, &m.node) && t[3] == 'C' && ReadNumber(t + 4, 1, &m.channel) &&
        (t[5] == 'M' || t[5] == 'S') && ReadNumber(t + 6, 10, &m.number)) {
      m.sub = t[5] == 'S';
      marks.push_back(m);
    }
  }
  return marks;
}

}  // namespace ketrasim
