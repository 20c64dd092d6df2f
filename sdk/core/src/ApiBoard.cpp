// Exported functions of the SDK as a whole, its boards and DSPs.
#include <cstring>
#include <mutex>

#include "marvane/ApiCall.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/SdkThread.h"

// Each function here answers an application's call out of the global board manager. Calls that
// change something mostly run through an ApiCall: arguments are checked, the order rule or a
// refusal is noted, and only if Go agrees does the body run and store its result, which Finish
// returns. Plain queries just report their entry and read the manager. Bring-up and teardown hold
// the objects lock exclusively and then reset the channel states that later order rules read.
int Card_InitDSPs(void) {
  ApiCall call(API_InitDSPs);
  call.Check(0);
  // Order takes the condition that makes a call out of turn, here an SDK that is already
  // initialised; the callback registration passes the opposite condition.
  call.Order(!SdkNotInitialised());
  if (OnSdkThread()) call.Refuse();  // from a callback: see SdkThread.h
  if (call.Go()) {
    // Exclusive ownership waits for all shared holders to leave. The test for running boards is
    // made under it too, so of two concurrent calls the second sees what the first brought up.
    std::unique_lock<std::shared_mutex> lock(g_apiObjectsLock);
    // A second call while the boards are up must not open and download them again over the
    // running devices: it answers with the boards that are up.
    const bool up = g_cBoardManager.GetDeviceManager() != nullptr || g_cBoardManager.GetTotalDSPs() > 0;
    const int result = up ? g_cBoardManager.GetBoardCount() : static_cast<int>(g_cBoardManager.InitDSPs());
    // The total is asked for only after the bring-up, so the range covers the channels that exist
    // now.
    SetChannelStates(0, GetTotalChannels(), CHANNEL_STATE_CLOSED);
    call.Done(result, FUNC_STATE_OK);
  }
  return call.Finish();
}

int Card_DeInitDSPs(void) {
  ApiCall call(API_DeInitDSPs);
  call.Check(0);
  if (OnSdkThread()) call.Refuse();  // from a callback: see SdkThread.h
  if (call.Go()) {
    std::unique_lock<std::shared_mutex> lock(g_apiObjectsLock);
    const int result = g_cBoardManager.DeInitDSPs();
    // This clears the full range of kApiChannels and not the current total, so no state survives
    // from a bring-up with more channels. After a failed teardown the states are not reset here.
    if (result == 0) SetChannelStates(0, kApiChannels, CHANNEL_STATE_NOT_INITIALISED);
    call.Result(result);
  }
  return call.Finish();
}

int Card_ResetDSP(int dsp) {
  ApiCall call(API_ResetDSP);
  const bool inRange = dsp >= 0 && dsp < g_cBoardManager.GetTotalDSPs();
  call.Check(FirstBad({inRange}), {Arg(dsp)});
  if (inRange) {
    // The rule reads the state of the DSP's first channel.
    const CDsp* object = g_cBoardManager.GetDsp(dsp);
    // A DSP without an object or without encode channels yields -1, which makes the order
    // condition below false.
    const int first =
        object != nullptr && object->GetEncodeChannelCount() > 0 ? object->GetChannelNumber(0) : -1;
    // The bounds are tested first, so neither -1 nor a number from kApiChannels up ever indexes
    // the state table.
    call.Order(first >= 0 && first < kApiChannels &&
               g_iChannelState[first].load(std::memory_order_relaxed) != CHANNEL_STATE_CLOSED);
  }
  if (call.Go()) {
    // 1 restarted, 0 no such device, -1 the restart failed.
    const int result = g_cBoardManager.RestartDSP(dsp);
    // Only 1 is reported as success; 0 and -1 both count as failed, yet the caller still receives
    // the exact value.
    call.Done(result, result == 1 ? FUNC_STATE_OK : FUNC_STATE_FAIL);
  }
  return call.Finish();
}

int Card_GetBoardDetail(UINT board, DS_BOARD_DETAIL* detail) {
  ReportEntry(API_GetBoardDetail);
  auto fail = [] {
    SetLastError(CARD_ERR_FAILED);
    return -1;
  };
  const CBoard* object = g_cBoardManager.GetBoard(static_cast<int>(board));
  // This call must come first: the display count read further down is not set in this function. A
  // later failure can therefore leave the caller's record partly filled.
  if (object == nullptr || object->GetBoardDetail(detail) != 0) return fail();
  const int first = object->GetFirstDspIndex();
  DspRecord record{};
  if (first < 0 || first >= kMaxDsps || g_cBoardManager.CopyDspRecord(first, &record) != 0) return fail();
  const CDsp* dsp = g_cBoardManager.GetDsp(first);
  if (dsp == nullptr) return fail();

  detail->type = BoardTypeOf(record.hardwareVersion);
  // The length is that of the caller's field, which must not exceed the 16 bytes of record.serial.
  memcpy(detail->sn, record.serial, sizeof detail->sn);
  detail->firstDspIndex = static_cast<UINT>(first);
  detail->firstEncodeChannelIndex = static_cast<UINT>(dsp->GetChannelNumber(0));
  detail->firstDecodeChannelIndex = 0;
  // 0 can also be a real display number, so it means something only together with a non-zero
  // display count.
  detail->firstDisplayChannelIndex =
      detail->displayChannelCount != 0 ? static_cast<UINT>(dsp->GetDisplayNumber(0)) : 0;
  ReportExit(API_GetBoardDetail, FUNC_STATE_OK);
  return 0;
}

int Card_GetDspDetail(UINT dsp, DS_DSP_DETAIL* detail) {
  ReportEntry(API_GetDspDetail);
  // A null record is refused before anything is looked up or written.
  if (detail == nullptr) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  // The comparison is unsigned and precedes the cast, so 32 or a huge value gives null and never a
  // negative index.
  const DspRecord* record =
      dsp < static_cast<UINT>(kMaxDsps) ? g_cBoardManager.GetDspRecord(static_cast<int>(dsp)) : nullptr;
  if (record == nullptr) return -1;
  detail->decodeChannelCount = 0;
  detail->displayChannelCount = record->displayCount;
  // Sub channels count as encode channels: 4 channels and 4 sub channels give 8.
  detail->encodeChannelCount = record->channelCount + record->subChannelCount;
  detail->firstDecodeChannelIndex = 0;
  detail->firstDisplayChannelIndex = 0;
  const CDsp* object = g_cBoardManager.GetDsp(static_cast<int>(dsp));
  if (object == nullptr) return -1;
  if (detail->displayChannelCount != 0)
    detail->firstDisplayChannelIndex = static_cast<UINT>(object->GetDisplayNumber(0));
  if (detail->encodeChannelCount != 0)
    detail->firstEncodeChannelIndex = static_cast<UINT>(object->GetChannelNumber(0));
  ReportExit(API_GetDspDetail, FUNC_STATE_OK);
  return 0;
}

int Card_GetSDKVersion(VERSION_INFO* version) {
  ReportEntry(API_GetSDKVersion);
  const int result = g_cBoardManager.GetSDKVersion(version);
  ReportExit(API_GetSDKVersion, FUNC_STATE_OK);
  return result;
}

UINT Card_GetLastErrorNum(void) {
  ReportEntry(API_GetLastErrorNum);
  // Relaxed order is enough because the error code stands alone and publishes no other data.
  return g_dwLastError.load(std::memory_order_relaxed);
}

int Card_GetBoardCount(void) {
  ReportEntry(API_GetBoardCount);
  return g_cBoardManager.GetBoardCount();
}

int Card_GetEncodeChannelCount(void) {
  ReportEntry(API_GetEncodeChannelCount);
  const int count = g_cBoardManager.GetEncodeChannelCount();
  if (count < 0) ReportExit(API_GetEncodeChannelCount, FUNC_STATE_BADARG);
  return count;
}

int Card_GetTotalDSPs(void) {
  ReportEntry(API_GetTotalDSPs);
  const int count = g_cBoardManager.GetTotalDSPs();
  if (count < 0) ReportExit(API_GetTotalDSPs, FUNC_STATE_BADARG);
  return count;
}

int Card_GetTotalChannels(void) {
  ReportEntry(API_GetTotalChannels);
  const int count = GetTotalChannels();
  // Zero is reported as bad here as well, while the board manager's encode channel and DSP counts
  // are reported only when negative.
  if (count <= 0) ReportExit(API_GetTotalChannels, FUNC_STATE_BADARG);
  return count;
}

int Card_SetDefaultVideoStandard(VideoStandard_t standard) {
  ReportEntry(API_SetDefaultVideoStandard);
  // Only the low byte is kept, which is enough for the standards 0 to 8.
  g_defaultVideoStandard = static_cast<uint8_t>(standard);
  ReportExit(API_SetDefaultVideoStandard, FUNC_STATE_OK);
  return 0;
}

namespace {

// The two callback registrations differ only in the callback's type and the manager's member.
template <typename Callback>
int RegisterCallback(ApiId id, Callback callback, void* user, int (CDeviceManager::*add)(Callback, void*)) {
  ApiCall call(id);
  // Only the callback must be non-null; the user pointer may be null and is handed on as it is.
  call.Check(FirstBad({callback != nullptr}), {Arg(callback, 4), Bytes(user, 4)});
  call.Order(SdkNotInitialised());
  if (call.Go()) {
    // The member pointer selects the registration to call. The lambda captures by reference, so it
    // must not be kept beyond this call.
    call.Run(g_cBoardManager.GetDeviceManager(),
             [&](CDeviceManager& manager) { return (manager.*add)(callback, user); });
  }
  return call.Finish();
}

}  // namespace

int Card_RegisterImageStreamCallback(IMAGE_STREAM_CALLBACK callback, void* user) {
  return RegisterCallback(API_RegisterImageStreamCallback, callback, user,
                          &CDeviceManager::RegisterImageStreamCallback);
}

int Card_RegisterStreamDirectReadCallback(STREAM_DIRECT_READ_CALLBACK callback, void* user) {
  return RegisterCallback(API_RegisterStreamDirectReadCallback, callback, user,
                          &CDeviceManager::RegisterStreamDirectReadCallback);
}

int Card_DoCustomCmd(UINT command, void* inBuffer, UINT inSize, void* outBuffer, UINT outSize,
                     UINT* returned) {
  ApiCall call(API_DoCustomCmd);
  // The 0 marks no argument as bad, so judging the command, pointers and sizes is left to
  // DoCustomCmd.
  call.Check(
      0, {Arg(command), Arg(inBuffer, 4), Arg(inSize), Arg(outBuffer, 4), Arg(outSize), Arg(returned, 4)});
  if (call.Go()) call.Result(g_cBoardManager.DoCustomCmd(command, inBuffer, inSize, outBuffer, outSize));
  return call.Finish();
}
