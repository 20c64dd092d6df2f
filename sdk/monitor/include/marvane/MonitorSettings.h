// What the board SDK and the monitoring tool vx-pelmon both know of the SDK's monitor slot: the
// module name the SDK registers under, its two setting commands (byte 3 of the command word)
// and the reply of a setting that was not applied. The tool includes this without the library.
#pragma once

#include <cstdint>

constexpr char kMarvaneMonitorModule[] = "marvane.so";

enum : uint32_t {
  CARDDBG_SET_DISPLAY_DEBUG = 18,
  CARDDBG_SET_DEVICE_FLAG = 34,
};

// True for the setting commands (byte 3 of the command word). They reply nothing, whether or not
// the device or display engine they name exists: an empty reply does not mean applied.
constexpr bool IsCarddbgSetting(uint32_t command) {
  return command == CARDDBG_SET_DISPLAY_DEBUG || command == CARDDBG_SET_DEVICE_FLAG;
}

// The reply of a setting command that was not applied because a bring-up or tear-down held the
// objects: this one u32, whose bytes read "BUSY". Any other setting replies nothing.
constexpr uint32_t CARDDBG_RESULT_BUSY = 0x59535542;
