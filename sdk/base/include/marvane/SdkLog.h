// The SDK log: two rotating text files, "ketra_sdka.log" and "ketra_sdkb.log" under "/etc/ketra",
// and an optional copy of each text into the diagnostic monitor's debug-string ring.
#pragma once

#include <cstdint>

enum : uint32_t {
  SDKLOG_FILE = 1,    // write the line, time-stamped, to the current log file
  SDKLOG_MONITOR = 4  // copy the text into the monitor's debug-string ring
};

// Size at which the current file is left for the other one, which is emptied first.
constexpr long kSdkLogSwitchSize = 1024 * 1024;

// Opens both files, continues in the one modified last, writes the start banner.
void OpenSdkLog();
// Writes one text (callers end it with "\r\n"); nothing is written while the log is closed.
void WriteSdkLog(const char* text, uint32_t flags);
// printf-style front end of WriteSdkLog for the SDK's formatted messages.
void WriteSdkLogF(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the stop banner and closes both files.
void CloseSdkLog();

// Directory of the two files, "/etc/ketra" unless a tool or test chose another before
// OpenSdkLog. The path is copied.
void SetSdkLogDirectory(const char* directory);
const char* GetSdkLogDirectory();
