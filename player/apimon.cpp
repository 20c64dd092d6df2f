#include "apimon.h"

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

// Concurrent exports count into the same record: no count may be lost.
void Count(FUN_DEBUG_CTRL& r, size_t offset) {
  auto* word = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&r) + offset);
  __atomic_fetch_add(word, 1u, __ATOMIC_RELAXED);
}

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

void ResetFunctionRecords() {
  for (FUN_DEBUG_CTRL& r : g_FunDebugCtrl) {
    r = FUN_DEBUG_CTRL{};
    r.dwFlags = APIMON_DEFAULT;
  }
}

void pl_SetFunction() {
  for (uint32_t i = 0; i < kMonitoredFunctions; ++i) pelmor_SetFuncName(g_PTestHandle, i, kFunctionNames[i]);
}

uint32_t DeubgFunc1(uint32_t index, uint32_t badParam, FUN_PARAM params) {
  FUN_DEBUG_CTRL& r = g_FunDebugCtrl[index];
  uint32_t verdict = 0;
  pelmor_SetFuncTime(g_PTestHandle, index, FUNC_STATE_ENTRY);
  if (badParam != 0) {
    verdict = 1;
    SetLastError(STRELL_ERR_PARA);
    Count(r, offsetof(FUN_DEBUG_CTRL, dwParamErrors));
    if (r.dwFlags & APIMON_LOG_PARAM) {
      const time_t now = time(nullptr);
      struct tm t {};
      localtime_r(&now, &t);
      char line[128];
      const int n = std::snprintf(line, sizeof line, "%d.%d %d:%d:%d : Function %u Parameter %u error value ",
                                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, index, badParam);
      LogWrite(line, static_cast<size_t>(n));
      if (badParam <= params.dwParamNum && params.pParam[badParam - 1])
        LogWrite(params.pParam[badParam - 1], params.dwParamLen[badParam - 1]);
      LogWrite("\r\n", 2);
    }
    if (r.dwFlags & APIMON_MSG_PARAM) {
      char text[64];
      std::snprintf(text, sizeof text, "Function %u parameter %u error!", index, badParam);
      pelmor_OutputDebugString(g_PTestHandle, text);
    }
  }
  if (r.dwFlags & APIMON_KEEP_PARAMS) {
    uint32_t fill = 0;
    for (uint32_t i = 0; i < params.dwParamNum && i < 8; ++i) {
      const uint32_t n = std::min<uint32_t>(params.dwParamLen[i], sizeof r.byParams - fill);
      if (!params.pParam[i]) continue;
      std::memcpy(r.byParams + fill, params.pParam[i], n);
      fill += n;
    }
  }
  if (r.dwFlags & APIMON_SKIP_CALL) verdict = 2;
  return verdict;
}

void DeubgFunc2(uint32_t index, uint32_t outcome, int result, uint32_t orderError) {
  FUN_DEBUG_CTRL& r = g_FunDebugCtrl[index];
  if (r.dwFlags & APIMON_COUNT_RESULT)
    Count(r, outcome == FUNC_STATE_OK ? offsetof(FUN_DEBUG_CTRL, dwOkCount)
                                      : offsetof(FUN_DEBUG_CTRL, dwFailCount));
  if (r.dwFlags & APIMON_KEEP_RESULT) r.nLastResult = result;
  if ((r.dwFlags & APIMON_COUNT_ORDER) && orderError) Count(r, offsetof(FUN_DEBUG_CTRL, dwOrderErrors));
  if ((r.dwFlags & APIMON_MSG_ORDER) && orderError) {
    char text[64];
    std::snprintf(text, sizeof text, "Function %u call order error!", index);
    pelmor_OutputDebugString(g_PTestHandle, text);
  }
  pelmor_SetFuncTime(g_PTestHandle, index, outcome);
}
