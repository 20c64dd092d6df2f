// The call checker and result recorder of the exported API, the monitor records and the
// process-wide tables the monitoring tool reads.
#include "marvane/ApiMonitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"

namespace {

// Every atomic access in this file is relaxed: each word is read and written whole, but no order
// between two words is promised, so a reader can see a new count next to an old result.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

ApiMonitorEntry g_apiMonitor[kApiMonitorEntries] = {};
std::atomic<int32_t> g_iChannelState[kApiChannels];
std::atomic<uint32_t> g_channelBytes[kApiChannels] = {};
std::atomic<uint32_t> g_threadLoopCount[128] = {};
std::atomic<uint32_t> g_hChannelHandle[kApiChannels];
// The debug callback tries the shared side of this lock before it touches display, device or
// channel objects, and replies at once if it cannot have it.
std::shared_mutex g_apiObjectsLock;

namespace {

// The load-time values that are not zero: flags 3, channel states not initialised, handles not
// open. Runs before main and before the library's load step.
__attribute__((constructor(101))) void InitApiTables() {
  for (ApiMonitorEntry& entry : g_apiMonitor) entry.flags.store(kApiDefaultFlags, kRelaxed);
  for (auto& state : g_iChannelState) state.store(CHANNEL_STATE_NOT_INITIALISED, kRelaxed);
  for (auto& handle : g_hChannelHandle) handle.store(kChannelNotOpen, kRelaxed);
}

// "%02x " for each of the first 64 bytes of `value` and "\r\n"; "00 00 00 00\r\n" for null.
void FormatDump(const void* value, uint32_t size, char* line, size_t room) {
  if (value == nullptr) {
    snprintf(line, room, "00 00 00 00\r\n");
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(value);
  // The cap keeps the dump within the caller's line. A size of 0 with a non-null value leaves just
  // the line end.
  const uint32_t n = std::min(size, kApiDumpBytes);
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i)
    at += static_cast<size_t>(snprintf(line + at, room - at, "%02x ", bytes[i]));
  snprintf(line + at, room - at, "\r\n");
}

// Packs the listed values one after another into the entry's byte array. Bytes behind the last
// value written are not cleared, so they keep what an earlier call left there.
void CaptureParams(ApiMonitorEntry& entry, const ApiParamBlock& block) {
  static const uint8_t kZeros[4] = {};
  uint32_t at = 0;
  const uint32_t count = std::min(block.count, kApiMaxParams);
  for (uint32_t i = 0; i < count && at < kApiCapturedBytes; ++i) {
    const uint8_t* from = static_cast<const uint8_t*>(block.value[i]);
    uint32_t n = block.size[i];
    // A null value takes four zero bytes whatever its listed size: a null serial listed with 16
    // bytes uses 4, and the values after it move up by 12.
    if (from == nullptr) {
      from = kZeros;
      n = sizeof kZeros;
    }
    // The last value is cut to the room that is left, and the loop then ends because at has
    // reached the limit.
    n = std::min(n, kApiCapturedBytes - at);
    for (uint32_t k = 0; k < n; ++k) entry.params[at + k].store(from[k], kRelaxed);
    at += n;
  }
}

}  // namespace

// The range is half-open and clipped to the table: first -2 and end 3 set channels 0, 1 and 2, and
// an end at or below first sets nothing.
void SetChannelStates(int first, int end, int32_t state) {
  for (int i = std::max(first, 0); i < std::min(end, kApiChannels); ++i)
    g_iChannelState[i].store(state, kRelaxed);
}

// Decides whether a call goes ahead, is refused or is run dry, and keeps its parameter errors and
// values as the entry's flags ask. The bad index counts from 1, with 0 meaning that all parameters
// are good.
uint32_t CheckApiParam(uint32_t id, uint32_t badIndex, const ApiParamBlock& block) {
  pelmor_SetFuncTime(g_hMonitor, id, FUNC_STATE_ENTRY);
  // An id past the table has no flags or counters, so it can be refused but not run dry. Its entry
  // time was already reported above.
  if (id >= kApiMonitorEntries) return badIndex != 0 ? APIVERDICT_REFUSE : APIVERDICT_GO;
  ApiMonitorEntry& entry = g_apiMonitor[id];
  const uint32_t flags = entry.flags.load(kRelaxed);
  uint32_t verdict = APIVERDICT_GO;

  if (badIndex != 0) {
    verdict = APIVERDICT_REFUSE;
    entry.paramErrors.fetch_add(1, kRelaxed);
    if (flags & (APIMON_LOG_PARAM | APIMON_MSG_PARAM)) {
      // The index may lie beyond the listed entries, as the block holds no more than
      // kApiMaxParams; such a parameter is dumped as null instead of being read from outside the
      // arrays.
      const bool known = badIndex <= std::min(block.count, kApiMaxParams);
      const void* value = known ? block.value[badIndex - 1] : nullptr;
      const uint32_t size = known ? block.size[badIndex - 1] : 0;
      // Each byte takes three characters, and the line end and the terminating zero take three
      // more: 64 bytes need 195.
      char line[kApiDumpBytes * 3 + 3];
      FormatDump(value, size, line, sizeof line);
      char text[96];
      if (flags & APIMON_LOG_PARAM) {
        snprintf(text, sizeof text, "Function %u Parameter %u error value:\r\n", id, badIndex);
        WriteSdkLog(text, SDKLOG_FILE);
        WriteSdkLog(line, SDKLOG_FILE);
      }
      if (flags & APIMON_MSG_PARAM) {
        snprintf(text, sizeof text, "Function %u parameter %u error:", id, badIndex);
        WriteSdkLog(text, SDKLOG_MONITOR);
        WriteSdkLog(line, SDKLOG_MONITOR);
      }
    }
  }
  if (flags & APIMON_KEEP_PARAMS) CaptureParams(entry, block);
  // This comes last and so overrides a refusal: a bad parameter under the skip flag is still
  // counted and logged, yet the call ends as a dry run.
  if (flags & APIMON_SKIP_CALL) verdict = APIVERDICT_DRY_RUN;
  return verdict;
}

void RecordApiResult(uint32_t id, uint32_t state, uint32_t result, uint32_t order) {
  if (id < kApiMonitorEntries) {
    ApiMonitorEntry& entry = g_apiMonitor[id];
    // The flags are read again here, so a change made by the monitoring tool while the call was
    // running already applies to its result.
    const uint32_t flags = entry.flags.load(kRelaxed);
    // Any state other than OK counts as a failure, including a refused call, while a dry run
    // counts as a success because Finish gives it the OK state.
    if (flags & APIMON_COUNT_RESULT)
      (state == FUNC_STATE_OK ? entry.successes : entry.failures).fetch_add(1, kRelaxed);
    if (flags & APIMON_KEEP_RESULT) entry.lastResult.store(result, kRelaxed);
    if ((flags & APIMON_COUNT_ORDER) && order != ORDER_NONE) entry.orderErrors.fetch_add(1, kRelaxed);
    if ((flags & APIMON_MSG_ORDER) && order != ORDER_NONE) {
      char text[48];
      snprintf(text, sizeof text, "Function %u call order error!", id);
      WriteSdkLog(text, SDKLOG_MONITOR);
    }
  }
  pelmor_SetFuncTime(g_hMonitor, id, state);
}

// The position in this table is the function id, so names must keep their places; the null entries
// hold ids without a name, and removing one would shift every later name.
const char* const kApiFunctionNames[kApiFunctionIds] = {
    "Card_InitDSPs",
    "Card_DeInitDSPs",
    "Card_ResetDSP",
    "Card_GetBoardDetail",
    "Card_GetDspDetail",
    "Card_GetSDKVersion",
    "Card_GetCapability",
    "Card_GetBoardInfo",
    "Card_GetLastErrorNum",
    "Card_GetBoardCount",
    "Card_GetEncodeChannelCount",
    "Card_ChannelOpen",
    "Card_ChannelClose",
    "Card_GetTotalDSPs",
    "Card_GetTotalChannels",
    "Card_SetStreamType",
    "Card_GetStreamType",
    "Card_GetVideoSignal",
    "Card_SetupMotionDetection",
    "Card_GetFramesStatistics",
    "Card_GetOriginalImage",
    "Card_SetEncoderPictureFormat",
    "Card_SetVideoStandard",
    "Card_SetDefaultVideoStandard",
    "Card_SetVideoPara",
    "Card_GetVideoPara",
    "Card_SetAudioPreview",
    "Card_SetBitrateControlMode",
    "Card_SetupBitrateControl",
    "Card_StartBlindDetection",
    "Card_StopBlindDetection",
    "Card_StartMotionDetection",
    "Card_StopMotionDetection",
    "Card_AdjustMotionDetectPrecision",
    "Card_SetImageStream",
    "Card_SetDefaultQuant",
    "Card_SetInputVideoPosition",
    "Card_CaptureIFrame",
    "Card_SetIBPMode",
    "Card_StartSubVideoCapture",
    "Card_StopSubVideoCapture",
    "Card_SetSubStreamType",
    "Card_GetSubStreamType",
    "Card_GetSubChannelStreamType",
    "Card_SetSubEncoderPictureFormat",
    "Card_SetVideoDetectPrecision",
    "Card_MotionAnalyzer",
    "Card_SetupDateTime",
    "Card_SetLogoDisplayMode",
    "Card_SetLogo",
    "Card_StopLogo",
    "Card_SetOsd",
    "Card_SetOsdDisplayMode",
    "Card_SaveYUVToBmpFile",
    "Card_LoadYUVFromBmpFile",
    "Card_SetupMask",
    "Card_StopMask",
    "Card_StartVideoPreview",
    "Card_StartVideoPreviewEx",
    "Card_StopVideoPreview",
    "Card_StartVideoCapture",
    "Card_StopVideoCapture",
    "Card_RegisterImageStreamCallback",
    "Card_RegisterStreamDirectReadCallback",
    "Card_GetJpegImage",
    "Card_SetupSubChannel",
    "Card_StartIntelligentSearch",
    "Card_StopIntelligentSearch",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Card_SetOsdDisplayModeEx",
    "Card_DoCustomCmd",
    "Card_GetSoundLevel",
    "Card_SetEncoderVideoExtOutput",
    "Card_SetDisplayStandard",
    "Card_SetDisplayRegion",
    "Card_SetDisplayRegionPosition",
    "Card_FillDisplayRegion",
};

// Needs g_hMonitor to be set already. Ids without a name are skipped, so the monitor is not handed
// a null string.
void InitApiMonitorNames() {
  for (uint32_t id = 0; id < kApiFunctionIds; ++id) {
    if (kApiFunctionNames[id] != nullptr) pelmor_SetFuncName(g_hMonitor, id, kApiFunctionNames[id]);
  }
}

// Once registered, db_sdkcallback can be run from the monitor's debug thread at the same time as
// API calls, which is why the tables it reads are atomic.
void RegisterApiDebugCallback() { pelmor_RegisterDebugCB(g_hMonitor, db_sdkcallback); }
