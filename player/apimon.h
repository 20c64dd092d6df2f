// The checker every monitored export runs at entry and exit: per-function control records with
// their switches, the monitor reports and the parameter-error log lines.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct FUN_DEBUG_CTRL {
  uint32_t dwFlags;
  uint32_t dwParamErrors;
  uint32_t dwOkCount;
  uint32_t dwFailCount;
  uint32_t dwOrderErrors;
  int32_t nLastResult;
  uint8_t byParams[32];
};
#pragma pack(pop)
static_assert(sizeof(FUN_DEBUG_CTRL) == 56, "FUN_DEBUG_CTRL size");
static_assert(__builtin_offsetof(FUN_DEBUG_CTRL, byParams) == 24, "FUN_DEBUG_CTRL.byParams");

enum : uint32_t {
  APIMON_LOG_PARAM = 0x1,
  APIMON_MSG_PARAM = 0x2,
  APIMON_KEEP_PARAMS = 0x4,
  APIMON_SKIP_CALL = 0x8,
  APIMON_COUNT_RESULT = 0x10,
  APIMON_KEEP_RESULT = 0x20,
  APIMON_COUNT_ORDER = 0x40,
  APIMON_MSG_ORDER = 0x80,
  APIMON_AUTO_CLOSE = 0x100,
  APIMON_REFUSE_ORDER = 0x200,
  APIMON_DEFAULT = 0x800
};

constexpr uint32_t kMonitoredFunctions = 60;

// The arguments of one call, in argument order.
struct FUN_PARAM {
  uint32_t dwParamNum;
  const void* pParam[8];
  uint32_t dwParamLen[8];
};

alignas(4) extern FUN_DEBUG_CTRL g_FunDebugCtrl[kMonitoredFunctions];

// The records are read and written a u32 word at a time with atomic accesses: exports count into
// them from any thread while the monitor reads, copies and rewrites them. offset is a field's
// byte offset (a multiple of 4).
uint32_t RecordWord(uint32_t index, size_t offset);
void SetRecordWord(uint32_t index, size_t offset, uint32_t value);
FUN_DEBUG_CTRL CopyRecord(uint32_t index);
// Zeroes a record, then sets its flags.
void ResetRecord(uint32_t index, uint32_t flags);
// Clears the records and gives every one APIMON_DEFAULT.
void ResetFunctionRecords();
// Names the 60 monitored functions for the monitor.
void pl_SetFunction();
// Entry: 0 perform the call, 1 refuse it (bad parameter), 2 skip it and report success.
uint32_t DeubgFunc1(uint32_t index, uint32_t badParam, FUN_PARAM params);
// Exit: counts and reports the outcome.
void DeubgFunc2(uint32_t index, uint32_t outcome, int result, uint32_t orderError);
