// Map from POSIX locale codes to the USB language identifiers of string descriptors.
#pragma once

#include <cstdint>

struct lang_map_entry {
  const char* name;         // language display name
  const char* string_code;  // lower-case POSIX locale code: "af", "en_us", ...
  uint16_t usb_code;        // USB-IF language identifier
};

// 133 rows, then a row whose string_code is null.
extern const lang_map_entry lang_map[];

// The language identifier of the current LC_CTYPE locale, or 0 when the table has none.
uint16_t get_usb_code_for_current_locale();
