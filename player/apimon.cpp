/*
 * Keeps one record of flags, counters and last values per monitored export, and holds the two
 * hooks that RunExport calls around an export's operation. When the record's flags are not zero,
 * DeubgFunc1 runs first and returns the verdict that decides whether the operation runs, and
 * DeubgFunc2 then books the outcome. With zero flags neither hook is called and nothing is
 * recorded. Exports on several threads share the records without a lock, so the record words are
 * read and written one at a time with atomic operations.
 */
#include "apimon.h"

#include "stdafx.h"
#include "vxzorplay.h"

#include <pelmor.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

// Aligned so that every record's counters are aligned words that can be counted atomically.
alignas(4) FUN_DEBUG_CTRL g_FunDebugCtrl[kMonitoredFunctions];

namespace {

// The offset is in bytes and must be a multiple of 4, or the word would not be aligned for the
// atomic operations.
uint32_t* Word(FUN_DEBUG_CTRL& r, size_t offset) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&r) + offset);
}

// Concurrent exports count into the same record: no count may be lost.
void Count(FUN_DEBUG_CTRL& r, size_t offset) { __atomic_fetch_add(Word(r, offset), 1u, __ATOMIC_RELAXED); }

// The position in this table is the function index used for the records, the hooks and pelmor, so
// the order must match the index in each ExportRule. A name left out in the middle shifts all
// later ones, and one missing at the end leaves a null pointer for pl_SetFunction to pass on.
const char* const kFunctionNames[kMonitoredFunctions] = {"Strell_Init",
                                                         "Strell_DeInit",
                                                         "Strell_SetDisplay",
                                                         "Strell_OpenFile",
                                                         "Strell_CloseFile",
                                                         "Strell_Play",
                                                         "Strell_Stop",
                                                         "Strell_Pause",
                                                         "Strell_Fast",
                                                         "Strell_Slow",
                                                         "Strell_SetPlayPos",
                                                         "Strell_GetPlayPos",
                                                         "Strell_SetFileEndCallBack",
                                                         "Strell_SetDecCallBack",
                                                         "Strell_PlaySound",
                                                         "Strell_StopSound",
                                                         "Strell_SetVolume",
                                                         "Strell_OneByOne",
                                                         "Strell_GetFileTime",
                                                         "Strell_GetPlayedTime",
                                                         "Strell_GetFileFrames",
                                                         "Strell_GetPlayedFrames",
                                                         "Strell_GetCurrentFrameNum",
                                                         "Strell_GetCurrentFrameRate",
                                                         "Strell_GetPictureSize",
                                                         "Strell_OpenStream",
                                                         "Strell_InputData",
                                                         "Strell_CloseStream",
                                                         "Strell_SetDisplayCallBack",
                                                         "Strell_SetDisplayFrames",
                                                         "Strell_ConvertToBmpFile",
                                                         "Strell_ResetSourceBuffer",
                                                         "Strell_GetSourceBufferRemain",
                                                         "Strell_GetPicQuality",
                                                         "Strell_SetPlayRect",
                                                         "Strell_SetFileRefCallBack",
                                                         "Strell_OneByOneBack",
                                                         "Strell_SetCurrentFrameNum",
                                                         "Strell_InputVideoData",
                                                         "Strell_InputAudioData",
                                                         "Strell_SetStreamMode",
                                                         "Strell_GetStreamMode",
                                                         "Strell_GetKeyFramePos",
                                                         "Strell_GetNextKeyFramePos",
                                                         "Strell_BeginMixSound",
                                                         "Strell_OpenSound",
                                                         "Strell_CloseSound",
                                                         "Strell_StopMixSound",
                                                         "Strell_SetRefValue",
                                                         "Strell_GetRefValue",
                                                         "Strell_GetVolume",
                                                         "Strell_SetEncTypeChangeCallBack",
                                                         "Strell_CatchPic",
                                                         "Strell_SetDecCBStream",
                                                         "Strell_SetColor",
                                                         "Strell_GetColor",
                                                         "Strell_GetOSDTime",
                                                         "Strell_GetPlayedTimeEx",
                                                         "Strell_SetPlayedTimeEx",
                                                         "Strell_SetDecCtrlMode"};

}  // namespace

// Relaxed order makes the single word whole but says nothing about other words: a reader may see a
// new counter beside an older last result.
uint32_t RecordWord(uint32_t index, size_t offset) {
  return __atomic_load_n(Word(g_FunDebugCtrl[index], offset), __ATOMIC_RELAXED);
}

void SetRecordWord(uint32_t index, size_t offset, uint32_t value) {
  __atomic_store_n(Word(g_FunDebugCtrl[index], offset), value, __ATOMIC_RELAXED);
}

// Each word is read whole, but the copy is no snapshot: a call that ends during the loop may show
// in its later words and not in the earlier ones.
FUN_DEBUG_CTRL CopyRecord(uint32_t index) {
  FUN_DEBUG_CTRL copy;
  uint32_t words[sizeof copy / 4];
  for (size_t i = 0; i < sizeof copy / 4; ++i) words[i] = RecordWord(index, 4 * i);
  std::memcpy(&copy, words, sizeof copy);
  return copy;
}

// Zeroes the record from its second word on and then stores the flags. This is not one step: a
// call running meanwhile may leave a count behind or have it wiped.
void ResetRecord(uint32_t index, uint32_t flags) {
  for (size_t offset = 4; offset < sizeof(FUN_DEBUG_CTRL); offset += 4) SetRecordWord(index, offset, 0);
  SetRecordWord(index, offsetof(FUN_DEBUG_CTRL, dwFlags), flags);
}

void ResetFunctionRecords() {
  for (uint32_t i = 0; i < kMonitoredFunctions; ++i) ResetRecord(i, APIMON_DEFAULT);
}

void pl_SetFunction() {
  for (uint32_t i = 0; i < kMonitoredFunctions; ++i) pelmor_SetFuncName(g_PTestHandle, i, kFunctionNames[i]);
}

// Entry hook. The verdict is 0 to run the operation, 1 to refuse it for a bad parameter, and 2 to
// skip it, which RunExport reports as success with a zero result. The pointers in params lead to
// the arguments of the running call, so they must not be kept after it; only the bytes are copied.
uint32_t DeubgFunc1(uint32_t index, uint32_t badParam, FUN_PARAM params) {
  FUN_DEBUG_CTRL& r = g_FunDebugCtrl[index];
  const uint32_t flags = RecordWord(index, offsetof(FUN_DEBUG_CTRL, dwFlags));
  uint32_t verdict = 0;
  pelmor_SetFuncTime(g_PTestHandle, index, FUNC_STATE_ENTRY);
  if (badParam != 0) {
    verdict = 1;
    SetLastError(STRELL_ERR_PARA);
    Count(r, offsetof(FUN_DEBUG_CTRL, dwParamErrors));
    if (flags & APIMON_LOG_PARAM) {
      const time_t now = time(nullptr);
      struct tm t {};
      localtime_s(&t, &now);
      char line[128];
      // tm_mon counts from 0, hence the 1 added. With ten-digit numbers the text comes to 70
      // characters, so it fits the buffer and n is the length really written.
      const int n = std::snprintf(line, sizeof line, "%d.%d %d:%d:%d : Function %u Parameter %u error value ",
                                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, index, badParam);
      LogWrite(line, static_cast<size_t>(n));
      // badParam counts from 1, so parameter 2 is pParam[1]. The argument's raw bytes are logged,
      // not its digits: an int of 5 gives four bytes, and a pointer gives its own value, not what
      // it points to. A number beyond the captured arguments logs no value.
      if (badParam <= params.dwParamNum && params.pParam[badParam - 1])
        LogWrite(params.pParam[badParam - 1], params.dwParamLen[badParam - 1]);
      LogWrite("\r\n", 2);
    }
    if (flags & APIMON_MSG_PARAM) {
      char text[64];
      std::snprintf(text, sizeof text, "Function %u parameter %u error!", index, badParam);
      pelmor_OutputDebugString(g_PTestHandle, text);
    }
  }
  // Done for refused and skipped calls too, so the record shows the arguments of calls whose
  // operation never ran.
  if (flags & APIMON_KEEP_PARAMS) {
    // Built in a copy and stored a word at a time, like every other access to the record.
    constexpr size_t kAt = offsetof(FUN_DEBUG_CTRL, byParams);
    uint32_t words[sizeof r.byParams / 4];
    // Starting from the stored bytes means that a call with fewer argument bytes leaves the tail
    // of an earlier call in place: after 12 bytes, a call with 4 replaces only the first 4.
    for (size_t i = 0; i < sizeof words / 4; ++i) words[i] = RecordWord(index, kAt + 4 * i);
    auto* kept = reinterpret_cast<uint8_t*>(words);
    uint32_t fill = 0;
    for (uint32_t i = 0; i < params.dwParamNum && i < 8; ++i) {
      // Arguments are packed without padding: a 4-byte int and then an 8-byte pointer take bytes 0
      // to 3 and 4 to 11. One that does not fit is cut to the room left, and once the room is full
      // n is 0, so later ones add nothing.
      const uint32_t n = std::min<uint32_t>(params.dwParamLen[i], sizeof words - fill);
      // A null entry takes no room, so the next argument moves up into its place.
      if (!params.pParam[i]) continue;
      std::memcpy(kept + fill, params.pParam[i], n);
      fill += n;
    }
    for (size_t i = 0; i < sizeof words / 4; ++i) SetRecordWord(index, kAt + 4 * i, words[i]);
  }
  // Comes last so that skipping wins over a bad parameter. The error code and the parameter error
  // count set above remain, although the caller gets the result of a skipped call.
  if (flags & APIMON_SKIP_CALL) verdict = 2;
  return verdict;
}

// Exit hook, also called when the operation was refused or skipped. orderError is 0 for a call in
// an accepted state; RunExport passes 1 for a wrong order, 2 after an automatic close and 3 for a
// refusal, and these count alike here. The flags are read again, so a change made during the call
// already applies.
void DeubgFunc2(uint32_t index, uint32_t outcome, int result, uint32_t orderError) {
  FUN_DEBUG_CTRL& r = g_FunDebugCtrl[index];
  const uint32_t flags = RecordWord(index, offsetof(FUN_DEBUG_CTRL, dwFlags));
  // Everything but FUNC_STATE_OK counts as a failure, including calls refused for a parameter or
  // their order. A skipped call arrives as FUNC_STATE_OK and counts as a success.
  if (flags & APIMON_COUNT_RESULT)
    Count(r, outcome == FUNC_STATE_OK ? offsetof(FUN_DEBUG_CTRL, dwOkCount)
                                      : offsetof(FUN_DEBUG_CTRL, dwFailCount));
  // The cast keeps the bits of a negative result: -1 is stored as 0xFFFFFFFF and reads as -1 again
  // through a signed field.
  if (flags & APIMON_KEEP_RESULT)
    SetRecordWord(index, offsetof(FUN_DEBUG_CTRL, nLastResult), static_cast<uint32_t>(result));
  if ((flags & APIMON_COUNT_ORDER) && orderError) Count(r, offsetof(FUN_DEBUG_CTRL, dwOrderErrors));
  if ((flags & APIMON_MSG_ORDER) && orderError) {
    char text[64];
    std::snprintf(text, sizeof text, "Function %u call order error!", index);
    pelmor_OutputDebugString(g_PTestHandle, text);
  }
  // Pairs with the FUNC_STATE_ENTRY call in DeubgFunc1 for the same index, so a new early return
  // in this hook would leave that entry without its end.
  pelmor_SetFuncTime(g_PTestHandle, index, outcome);
}
