/*
 * Defines the SDK's shared globals; only the error word is atomic.
 */
#include "marvane/SdkState.h"

#include "marvane/CardTypes.h"
#include "pelmor.h"

std::atomic<uint32_t> g_dwLastError{0};
uint32_t g_hMonitor = PELMOR_FAIL;
uint8_t g_defaultVideoStandard = STANDARD_PAL;
