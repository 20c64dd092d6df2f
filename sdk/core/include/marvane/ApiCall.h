// The checked-call pattern of the exported functions and the argument tests they share.
//
//   ApiCall call(id);                       // reads the flags once
//   call.Check(badIndex, {Arg(x), ...});    // checker (entry report) or the index alone
//   call.Order(outOfOrder);                 // order error, refused under APIMON_REFUSE_ORDER
//   if (call.Go()) call.Result(operation);  // or Fail(), Done(result, state)
//   return call.Finish(dryRunResult);       // refusal / dry run, then the recorder
#pragma once

#include <cstdint>
#include <initializer_list>

#include "marvane/BoardManager.h"

#include "marvane/ApiMonitor.h"
#include "marvane/CardTypes.h"
#include "marvane/SdkState.h"

// Monitor ids of the exported functions: the position of each name in kApiFunctionNames.
enum ApiId : uint32_t {
  API_InitDSPs = 0,
  API_DeInitDSPs = 1,
  API_ResetDSP = 2,
  API_GetBoardDetail = 3,
  API_GetDspDetail = 4,
  API_GetSDKVersion = 5,
  API_GetCapability = 6,
  API_GetBoardInfo = 7,
  API_GetLastErrorNum = 8,
  API_GetBoardCount = 9,
  API_GetEncodeChannelCount = 10,
  API_ChannelOpen = 11,
  API_ChannelClose = 12,
  API_GetTotalDSPs = 13,
  API_GetTotalChannels = 14,
  API_SetStreamType = 15,
  API_GetStreamType = 16,
  API_GetVideoSignal = 17,
  API_SetupMotionDetection = 18,
  API_GetFramesStatistics = 19,
  API_GetOriginalImage = 20,
  API_SetEncoderPictureFormat = 21,
  API_SetVideoStandard = 22,
  API_SetDefaultVideoStandard = 23,
  API_SetVideoPara = 24,
  API_GetVideoPara = 25,
  API_SetAudioPreview = 26,
  API_SetBitrateControlMode = 27,
  API_SetupBitrateControl = 28,
  API_StartBlindDetection = 29,
  API_StopBlindDetection = 30,
  API_StartMotionDetection = 31,
  API_StopMotionDetection = 32,
  API_AdjustMotionDetectPrecision = 33,
  API_SetImageStream = 34,
  API_SetDefaultQuant = 35,
  API_SetInputVideoPosition = 36,
  API_CaptureIFrame = 37,
  API_SetIBPMode = 38,
  API_StartSubVideoCapture = 39,
  API_StopSubVideoCapture = 40,
  API_SetSubStreamType = 41,
  API_GetSubStreamType = 42,
  API_GetSubChannelStreamType = 43,
  API_SetSubEncoderPictureFormat = 44,
  API_SetVideoDetectPrecision = 45,
  API_MotionAnalyzer = 46,
  API_SetupDateTime = 47,
  API_SetLogoDisplayMode = 48,
  API_SetLogo = 49,
  API_StopLogo = 50,
  API_SetOsd = 51,
  API_SetOsdDisplayMode = 52,
  API_SaveYUVToBmpFile = 53,
  API_LoadYUVFromBmpFile = 54,
  API_SetupMask = 55,
  API_StopMask = 56,
  API_StartVideoPreview = 57,
  API_StartVideoPreviewEx = 58,
  API_StopVideoPreview = 59,
  API_StartVideoCapture = 60,
  API_StopVideoCapture = 61,
  API_RegisterImageStreamCallback = 62,
  API_RegisterStreamDirectReadCallback = 63,
  API_GetJpegImage = 64,
  API_SetupSubChannel = 65,
  API_StartIntelligentSearch = 66,
  API_StopIntelligentSearch = 67,
  API_SetOsdDisplayModeEx = 72,
  API_DoCustomCmd = 73,
  API_GetSoundLevel = 74,
  API_SetEncoderVideoExtOutput = 75,
  API_SetDisplayStandard = 76,
  API_SetDisplayRegion = 77,
  API_SetDisplayRegionPosition = 78,
  API_FillDisplayRegion = 79,
};

// Block entries: the bytes of a scalar argument, or `size` bytes at the address a pointer holds.
// A pointer shown as a value (Arg of a pointer with size 4) shows its low 32 bits.
template <typename T>
ApiParam Arg(const T& value, uint32_t size = sizeof(T)) {
  return {&value, size};
}
inline ApiParam Bytes(const void* pointer, uint32_t size) { return {pointer, size}; }

// The first failing test of a function, in block order: Bad({test1, test2, ...}) is the 1-based
// number of the first false one, 0 when all pass.
inline uint32_t FirstBad(std::initializer_list<bool> passes) {
  uint32_t index = 1;
  for (bool pass : passes) {
    if (!pass) return index;
    ++index;
  }
  return 0;
}

class ApiCall {
 public:
  explicit ApiCall(ApiId id) : m_id(id), m_flags(g_apiMonitor[id].flags.load(std::memory_order_relaxed)) {}
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  void Check(uint32_t badIndex, std::initializer_list<ApiParam> entries = {});
  // The call-order test; the caller evaluates its rule only where the rule's argument passed its
  // range check.
  void Order(bool outOfOrder);
  bool Go() const { return m_verdict == APIVERDICT_GO; }
  // A call that must not go ahead whatever the flags say: -1, reported as a refusal.
  void Refuse() { m_verdict = APIVERDICT_REFUSE; }

  // Operation result: 0 is success with result 0, anything else a failure passed on.
  void Result(int result) { Done(result, result == 0 ? FUNC_STATE_OK : FUNC_STATE_FAIL); }
  // The object that would do the work is missing.
  void Fail() { Done(-1, FUNC_STATE_FAIL); }
  // The operation on the object that does the work, or a failure when there is none.
  template <typename Object, typename Operation>
  void Run(Object* object, Operation operation) {
    if (object == nullptr) {
      Fail();
    } else {
      Result(operation(*object));
    }
  }
  void Done(int result, uint32_t state) {
    m_result = result;
    m_state = state;
  }
  // Refusal and dry run, then the recorder; returns the result.
  int Finish(int dryRunResult = 0);

 private:
  const ApiId m_id;
  const uint32_t m_flags;
  uint32_t m_verdict = APIVERDICT_GO;
  uint32_t m_order = ORDER_NONE;
  int m_result = -1;
  uint32_t m_state = FUNC_STATE_FAIL;
};

// The getter pattern: the entry state whatever the flags, an exit state only where a function
// reports one.
inline void ReportEntry(ApiId id) { pelmor_SetFuncTime(g_hMonitor, id, FUNC_STATE_ENTRY); }
inline void ReportExit(ApiId id, uint32_t state) { pelmor_SetFuncTime(g_hMonitor, id, state); }

// The board type the API reports for a DSP's hardware-version word: its top byte, with the old
// code 2 reported as CARD_A2.
inline uint32_t BoardTypeOf(uint32_t hardwareVersion) {
  const uint32_t type = hardwareVersion >> 24;
  return type == 2 ? static_cast<uint32_t>(CARD_A2) : type;
}

// Argument tests shared by the functions.
bool ChannelInRange(HANDLE channel);  // 0 <= channel < GetTotalChannels, signed
bool ChannelOpen(HANDLE channel);     // its call-order state is CHANNEL_STATE_OPEN (channel < 256)
bool DisplayInRange(UINT display);    // display < GetTotalDisplayChannels, unsigned
bool SdkNotInitialised();             // entry 0 of the channel states is -1

// The bad-argument index of a channel function: 1 when the channel is out of range, else the
// first failing further check counted from entry 2.
inline uint32_t ChannelBad(HANDLE channel, std::initializer_list<bool> further = {}) {
  if (!ChannelInRange(channel)) return 1;
  const uint32_t bad = FirstBad(further);
  return bad == 0 ? 0 : bad + 1;
}

// The default channel function: out of order when the channel is not open; the operation runs on
// the object `lookup` finds for the channel (its CChannelControl or CPictureControl).
template <typename Object, typename Operation>
int ChannelCall(ApiId id, HANDLE channel, uint32_t badIndex, std::initializer_list<ApiParam> entries,
                Object* (CBoardManager::*lookup)(int) const, Operation operation) {
  ApiCall call(id);
  call.Check(badIndex, entries);
  if (ChannelInRange(channel)) call.Order(!ChannelOpen(channel));
  if (call.Go()) call.Run((g_cBoardManager.*lookup)(static_cast<int>(channel)), operation);
  return call.Finish();
}
template <typename Operation>
int ControlCall(ApiId id, HANDLE channel, uint32_t badIndex, std::initializer_list<ApiParam> entries,
                Operation operation) {
  return ChannelCall(id, channel, badIndex, entries, &CBoardManager::GetChannelControl, operation);
}
template <typename Operation>
int PictureCall(ApiId id, HANDLE channel, uint32_t badIndex, std::initializer_list<ApiParam> entries,
                Operation operation) {
  return ChannelCall(id, channel, badIndex, entries, &CBoardManager::GetPictureControl, operation);
}
