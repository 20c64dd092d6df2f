// Process-wide words of the board SDK that every part reads or sets.
#pragma once

#include <atomic>
#include <cstdint>

// CARD_ERR_* code of the last failure inside the SDK; 0 at load, never cleared.
extern std::atomic<uint32_t> g_dwLastError;

// The SDK's handle at the diagnostic monitor (PELMOR_FAIL until the SDK registered).
extern uint32_t g_hMonitor;

// VideoStandard_t applied to every channel at bring-up; STANDARD_PAL at load.
extern uint8_t g_defaultVideoStandard;

inline void SetLastError(uint32_t code) { g_dwLastError.store(code, std::memory_order_relaxed); }
