// Exported functions of one encode channel that its channel-control and picture-control parts
// carry out: capture, encoding, video parameters, detection, the DSP clock, signal and sound.
#include "marvane/ApiCall.h"
#include "marvane/ChannelControl.h"
#include "marvane/PictureControl.h"

namespace {

using CC = CChannelControl;
using PC = CPictureControl;

// Tests the signed value before it is cast to unsigned, where -1 would turn into 4294967295.
bool Byte(int value) { return value >= 0 && value <= 255; }

// A channel function whose value is its result: reported as a failure outside [0, highest].
int ValueCall(ApiId id, HANDLE channel, int highest, int (CChannelControl::*get)() const) {
  ApiCall call(id);
  call.Check(ChannelBad(channel), {Arg(channel)});
  // The order check is left out for a channel outside the range, which is already refused as a bad
  // parameter.
  if (ChannelInRange(channel)) call.Order(!ChannelOpen(channel));
  if (call.Go()) {
    const CChannelControl* control = g_cBoardManager.GetChannelControl(static_cast<int>(channel));
    if (control == nullptr) {
      call.Fail();
    } else {
      const int value = (control->*get)();
      // The value goes to Done as it was read, and only the state depends on the range: with a
      // highest of 2, a reading of 3 keeps its value but is marked as a failure.
      call.Done(value, value < 0 || value > highest ? FUNC_STATE_FAIL : FUNC_STATE_OK);
    }
  }
  return call.Finish();
}

// The simple channel getters: the entry state, then the operation on the channel-control part;
// a missing part is a failure, a non-zero result a refused argument. Null out-pointers are
// refused before anything is written.
template <typename Operation>
int SimpleCall(ApiId id, HANDLE channel, bool pointersGiven, Operation operation) {
  // This path builds no ApiCall, so the monitor's verdict, dry run and order check do not apply to
  // it. The channel number goes to the board manager unchecked, and a null part is what stops the
  // call.
  ReportEntry(id);
  CChannelControl* control = g_cBoardManager.GetChannelControl(static_cast<int>(channel));
  if (control == nullptr) {
    ReportExit(id, FUNC_STATE_FAIL);
    return -1;
  }
  // The pointers are judged only after the part was found, so a missing channel with null pointers
  // is reported as a failure and not as a bad argument.
  if (!pointersGiven) SetLastError(CARD_ERR_PARAM);
  const int result = pointersGiven ? operation(*control) : -1;
  if (result != 0) ReportExit(id, FUNC_STATE_BADARG);
  return result;
}

}  // namespace

int Card_SetStreamType(HANDLE channel, WORD type) {
  // The conditions stand in the same order as the listed entries, because CheckApiParam uses the
  // bad index, counted from 1, to pick the value it logs. A type of 4 on a good channel gives
  // index 2, which is block.value[1], the type.
  return ControlCall(API_SetStreamType, channel, ChannelBad(channel, {type >= 1 && type <= 3}),
                     {Arg(channel), Arg(type)}, [&](CC& c) { return c.SetStreamType(type); });
}

int Card_GetStreamType(HANDLE channel, UINT* type) {
  // The pointer test is passed as a plain flag, and SimpleCall runs the lambda only when it is
  // true, so the operation does not see a null type.
  return SimpleCall(API_GetStreamType, channel, type != nullptr,
                    [&](CC& c) { return c.GetStreamType(type); });
}

int Card_SetSubStreamType(HANDLE channel, WORD type) {
  return ControlCall(API_SetSubStreamType, channel, ChannelBad(channel, {type >= 1 && type <= 3}),
                     {Arg(channel), Arg(type)}, [&](CC& c) { return c.SetSubStreamType(type); });
}

int Card_GetSubStreamType(HANDLE channel, UINT* type) {
  return SimpleCall(API_GetSubStreamType, channel, type != nullptr,
                    [&](CC& c) { return c.GetSubStreamType(type); });
}

int Card_GetSubChannelStreamType(void) {
  // Answers 0 without looking at any channel, and so works before one is opened.
  ReportEntry(API_GetSubChannelStreamType);
  return 0;
}

int Card_SetupSubChannel(HANDLE channel, UINT sub) {
  // The value is unsigned, so the one upper test leaves just 0 and 1.
  return ControlCall(API_SetupSubChannel, channel, ChannelBad(channel, {sub <= 1}), {Arg(channel), Arg(sub)},
                     [&](CC& c) { return c.SetupSubChannel(sub); });
}

int Card_GetVideoSignal(HANDLE channel) {
  // Readings of 0, 1 and 2 count as success; anything else is recorded as a failure.
  return ValueCall(API_GetVideoSignal, channel, 2, &CC::GetVideoSignal);
}

int Card_GetSoundLevel(HANDLE channel) {
  // The upper limit allows the full range of an unsigned 16-bit level, 0 to 65535.
  return ValueCall(API_GetSoundLevel, channel, 0xFFFF, &CC::GetSoundLevel);
}

int Card_GetFramesStatistics(HANDLE channel, FRAMES_STATISTICS* statistics) {
  // Sizeof does not read through its operand, so listing the record is harmless even when the
  // pointer is null; the null is then refused as parameter 2.
  return ControlCall(API_GetFramesStatistics, channel, ChannelBad(channel, {statistics != nullptr}),
                     {Arg(channel), Bytes(statistics, sizeof *statistics)},
                     [&](CC& c) { return c.GetFramesStatistics(statistics); });
}

int Card_SetEncoderPictureFormat(HANDLE channel, UINT format) {
  return ControlCall(API_SetEncoderPictureFormat, channel, ChannelBad(channel, {format >= 1 && format <= 7}),
                     {Arg(channel), Arg(format)}, [&](CC& c) {
                       // The operation takes a pointer to a signed int, so it gets a local copy;
                       // whatever it may write there ends with the lambda and does not reach the
                       // caller.
                       int value = static_cast<int>(format);
                       return c.SetEncoderPictureFormat(&value);
                     });
}

int Card_SetSubEncoderPictureFormat(HANDLE channel, UINT format) {
  return ControlCall(API_SetSubEncoderPictureFormat, channel,
                     ChannelBad(channel, {format >= 1 && format <= 7}), {Arg(channel), Arg(format)},
                     [&](CC& c) {
                       // A local copy again, since the operation wants an address and the
                       // parameter has another type.
                       int value = static_cast<int>(format);
                       return c.SetSubEncoderPictureFormat(&value);
                     });
}

int Card_SetVideoStandard(HANDLE channel, VideoStandard_t standard) {
  // As an unsigned number a negative enum value becomes very large, so the single test against 8
  // refuses it too. Zero is accepted here, whereas Card_SetDisplayStandard starts at 1.
  const auto value = static_cast<uint32_t>(standard);
  return PictureCall(API_SetVideoStandard, channel, ChannelBad(channel, {value <= 8}),
                     {Arg(channel), Arg(standard)}, [&](PC& p) { return p.SetVideoStandard(value); });
}

int Card_SetVideoPara(HANDLE channel, int brightness, int contrast, int saturation, int hue) {
  // Each value has its own condition so that the index names the wrong one: a contrast of 256 with
  // a good channel and brightness gives index 3. The casts to unsigned in the lambda rely on these
  // tests having passed.
  return ControlCall(API_SetVideoPara, channel,
                     ChannelBad(channel, {Byte(brightness), Byte(contrast), Byte(saturation), Byte(hue)}),
                     {Arg(channel), Arg(brightness), Arg(contrast), Arg(saturation), Arg(hue)}, [&](CC& c) {
                       return c.SetVideoPara(static_cast<uint32_t>(brightness),
                                             static_cast<uint32_t>(contrast),
                                             static_cast<uint32_t>(saturation), static_cast<uint32_t>(hue));
                     });
}

int Card_GetVideoPara(HANDLE channel, VideoStandard_t* standard, int* brightness, int* contrast,
                      int* saturation, int* hue) {
  // All five pointers are required, even if the caller wants only one of the values.
  const bool given = standard != nullptr && brightness != nullptr && contrast != nullptr &&
                     saturation != nullptr && hue != nullptr;
  return SimpleCall(API_GetVideoPara, channel, given, [&](CC& c) {
    // The values are collected here and handed out only on a result of 0, so a failed read leaves
    // all of the caller's variables as they were. The operation fills them in the order standard,
    // brightness, contrast, saturation, hue.
    uint32_t values[5] = {};
    const int result = c.GetVideoPara(&values[0], &values[1], &values[2], &values[3], &values[4]);
    if (result == 0) {
      *standard = static_cast<VideoStandard_t>(values[0]);
      *brightness = static_cast<int>(values[1]);
      *contrast = static_cast<int>(values[2]);
      *saturation = static_cast<int>(values[3]);
      *hue = static_cast<int>(values[4]);
    }
    return result;
  });
}

int Card_SetVideoDetectPrecision(HANDLE channel, UINT value) {
  // A setter on the getters' path: it has no out-pointers, hence the constant true, and its value
  // is neither range-checked nor captured here, so judging it is left to the operation.
  return SimpleCall(API_SetVideoDetectPrecision, channel, true,
                    [&](CC& c) { return c.SetVideoDetectPrecision(value); });
}

int Card_SetBitrateControlMode(HANDLE channel, UINT mode) {
  // Mode is limited to 0 and 1; a 2 is refused as parameter 2.
  return ControlCall(API_SetBitrateControlMode, channel, ChannelBad(channel, {mode <= 1}),
                     {Arg(channel), Arg(mode)}, [&](CC& c) { return c.SetBitrateControlMode(mode); });
}

int Card_SetupBitrateControl(HANDLE channel, UINT bitrate) {
  // Only the channel is checked at this level; the bitrate is listed for the monitor and handed on
  // as given, so any limit on it has to come from the operation.
  return ControlCall(API_SetupBitrateControl, channel, ChannelBad(channel), {Arg(channel), Arg(bitrate)},
                     [&](CC& c) { return c.SetupBitrateControl(bitrate); });
}

int Card_SetDefaultQuant(HANDLE channel, UINT quantiser, UINT second, UINT third) {
  // All three values are listed and can be captured by the monitor, but the operation receives the
  // first one only, so changing second or third has no effect on the channel.
  return ControlCall(API_SetDefaultQuant, channel, ChannelBad(channel),
                     {Arg(channel), Arg(quantiser), Arg(second), Arg(third)},
                     [&](CC& c) { return c.SetDefaultQuant(quantiser); });
}

int Card_SetIBPMode(HANDLE channel, UINT keyFrameInterval, UINT second, UINT third, UINT fps) {
  // The interval and the frame rate change from unsigned to signed on their way to the operation,
  // while second and third stay unsigned. None of the four is range-checked here.
  return ControlCall(API_SetIBPMode, channel, ChannelBad(channel),
                     {Arg(channel), Arg(keyFrameInterval), Arg(second), Arg(third), Arg(fps)}, [&](CC& c) {
                       return c.SetIBPMode(static_cast<int>(keyFrameInterval), second, third,
                                           static_cast<int>(fps));
                     });
}

int Card_SetInputVideoPosition(HANDLE channel, UINT x, UINT y) {
  // The column has to be even and the row does not: x may be 2, 4 and so on up to 16, y anything
  // from 1 to 16. An x of 0 passes the even test but fails x >= 2, and an x of 3 is refused as
  // parameter 2.
  return ControlCall(API_SetInputVideoPosition, channel,
                     ChannelBad(channel, {x % 2 == 0 && x >= 2 && x <= 16, y >= 1 && y <= 16}),
                     {Arg(channel), Arg(x), Arg(y)}, [&](CC& c) { return c.SetInputVideoPosition(x, y); });
}

int Card_CaptureIFrame(HANDLE channel) {
  return ControlCall(API_CaptureIFrame, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.CaptureIFrame(); });
}

int Card_StartVideoCapture(HANDLE channel) {
  return ControlCall(API_StartVideoCapture, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StartVideoCapture(); });
}

int Card_StopVideoCapture(HANDLE channel) {
  return ControlCall(API_StopVideoCapture, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StopVideoCapture(); });
}

int Card_StartSubVideoCapture(HANDLE channel) {
  // The sub stream has its own pair of start and stop operations, so starting or stopping the main
  // capture does not go through here.
  return ControlCall(API_StartSubVideoCapture, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StartSubVideoCapture(); });
}

int Card_StopSubVideoCapture(HANDLE channel) {
  return ControlCall(API_StopSubVideoCapture, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StopSubVideoCapture(); });
}

int Card_SetupMotionDetection(HANDLE channel, RECT* rects, UINT count) {
  // The byte size is formed in 32 bits. With a RECT of 16 bytes, a count of 0x0FFFFFFF gives
  // 0xFFFFFFF0 and still fits, while one more would wrap to 0. Larger counts are therefore listed
  // with size 0, which affects only what the monitor logs or captures; the operation still gets
  // the real count.
  const uint32_t bytes = count <= 0x0FFFFFFF ? count * static_cast<uint32_t>(sizeof(RECT)) : 0;
  // A null array is reported as parameter 2 and a count of 0 as parameter 3; if both are wrong,
  // the array is named.
  return ControlCall(API_SetupMotionDetection, channel, ChannelBad(channel, {rects != nullptr, count > 0}),
                     {Arg(channel), Bytes(rects, bytes), Arg(count)},
                     [&](CC& c) { return c.SetupMotionDetection(rects, count); });
}

int Card_AdjustMotionDetectPrecision(HANDLE channel, UINT level, UINT sensitivity, UINT threshold) {
  // The values are unsigned, so upper limits alone are enough and 0 is accepted for all three.
  return ControlCall(API_AdjustMotionDetectPrecision, channel,
                     ChannelBad(channel, {level <= 15, sensitivity <= 30, threshold <= 255}),
                     {Arg(channel), Arg(level), Arg(sensitivity), Arg(threshold)},
                     [&](CC& c) { return c.AdjustMotionDetectPrecision(level, sensitivity, threshold); });
}

int Card_StartMotionDetection(HANDLE channel) {
  return ControlCall(API_StartMotionDetection, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StartMotionDetection(); });
}

int Card_StopMotionDetection(HANDLE channel) {
  return ControlCall(API_StopMotionDetection, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StopMotionDetection(); });
}

int Card_MotionAnalyzer(HANDLE channel, BYTE* motionData, UINT threshold, UINT* results) {
  // Neither array comes with a length, so the caller has to provide both as large as the operation
  // expects. Only null is caught here.
  return ControlCall(API_MotionAnalyzer, channel,
                     ChannelBad(channel, {motionData != nullptr, threshold <= 255, results != nullptr}),
                     {Arg(channel), Arg(motionData, 4), Arg(threshold), Arg(results, 4)},
                     [&](CC& c) { return c.MotionAnalyzer(motionData, threshold, results); });
}

int Card_StartBlindDetection(HANDLE channel, UINT level, UINT a, UINT b, UINT c, UINT d) {
  // Level has to be 1 to 3, and the other four may be 0 to 255; a last value of 300 is reported as
  // parameter 6. The lambda calls its object control because c is already an argument of this
  // function.
  return ControlCall(API_StartBlindDetection, channel,
                     ChannelBad(channel, {level >= 1 && level <= 3, a <= 255, b <= 255, c <= 255, d <= 255}),
                     {Arg(channel), Arg(level), Arg(a), Arg(b), Arg(c), Arg(d)},
                     [&](CC& control) { return control.StartBlindDetection(level, a, b, c, d); });
}

int Card_StopBlindDetection(HANDLE channel) {
  return ControlCall(API_StopBlindDetection, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StopBlindDetection(); });
}

int Card_StartIntelligentSearch(HANDLE channel) {
  return ControlCall(API_StartIntelligentSearch, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StartIntelligentSearch(); });
}

int Card_StopIntelligentSearch(HANDLE channel) {
  return ControlCall(API_StopIntelligentSearch, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StopIntelligentSearch(); });
}

int Card_SetupDateTime(HANDLE channel, DATETIME_PARAM* dateTime) {
  // The record is not among the checked conditions, so a null one on a good channel is not counted
  // as a parameter error. The lambda turns it down instead, after the picture part was found. If
  // the monitor captures parameters, a null record is kept as four zero bytes, not 32.
  return PictureCall(API_SetupDateTime, channel, ChannelBad(channel), {Arg(channel), Bytes(dateTime, 32)},
                     [&](PC& p) {
                       // A null record is a bad argument of the operation, not a crash.
                       if (dateTime == nullptr) {
                         // The error code is set here because the operation that would otherwise
                         // report the problem is not called.
                         SetLastError(CARD_ERR_PARAM);
                         return -1;
                       }
                       return p.SetupDateTime(dateTime);
                     });
}
