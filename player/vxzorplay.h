// Library-wide state of the player: initialisation, last error, renderer use, the error log,
// the monitor slot and the per-port call-order states.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "strell.h"

// Call-order states of a port.
enum PORT_STATE : int {
  PORT_IDLE = 0,
  PORT_FILE_OPENED = 1,
  PORT_FILE_PLAYING = 2,
  PORT_FILE_STOPPED = 3,
  PORT_STREAM_BIT = 0x80,
  PORT_STREAM_OPENED = 0x81,
  PORT_STREAM_PLAYING = 0x82,
  PORT_STREAM_STOPPED = 0x83
};

extern std::atomic<int> g_isInited;
extern std::atomic<int> g_nLastErrorCode;
extern std::atomic<int> g_nUseSDL;
extern std::atomic<int> g_dwFunDep[128];
extern uint32_t g_PTestHandle;
// Per port: [0] bytes refused, [1] bytes accepted by the stream input exports (wrapping).
extern std::atomic<uint32_t> g_DataFluency[128][2];

inline void SetLastError(int code) { g_nLastErrorCode.store(code, std::memory_order_relaxed); }

// Appends "month.day hour:minute:second : what\r\n" to "StrellkitError.LOG" when it is open.
void LogError(const char* what);
// Appends raw text to the error log when it is open.
void LogWrite(const void* data, size_t len);
