// Exported functions of the display outputs (spot monitors) and of routing a channel to one.
#include "marvane/ApiCall.h"
#include "marvane/ChannelControl.h"
#include "marvane/DisplayChannel.h"

namespace {

// The display-output functions: out of order before bring-up; the operation runs on the output.
template <typename Operation>
int DisplayCall(ApiId id, uint32_t badIndex, std::initializer_list<ApiParam> entries, UINT display,
                Operation operation) {
  ApiCall call(id);
  // Check comes before Order, as it assigns the verdict afresh and would wipe out an order
  // refusal.
  call.Check(badIndex, entries);
  // Bring-up is judged by the state of channel 0 alone, so this does not depend on the display
  // number and is safe to evaluate for a bad one.
  call.Order(SdkNotInitialised());
  if (call.Go()) call.Run(g_cBoardManager.GetDisplayChannel(static_cast<int>(display)), operation);
  return call.Finish();
}

}  // namespace

int Card_SetEncoderVideoExtOutput(HANDLE channel, UINT mode, BYTE enable, UINT display, UINT region,
                                  UINT reserved) {
  ApiCall call(API_SetEncoderVideoExtOutput);
  // The constant true holds the place of enable, for which every value is accepted; without it a
  // bad display would be reported as parameter 3 and the wrong value logged. Reserved is not
  // listed but still goes to the operation.
  call.Check(ChannelBad(channel, {mode <= 1, true, DisplayInRange(display), region <= 15}),
             {Arg(channel), Arg(mode), Arg(enable), Arg(display), Arg(region)});
  call.Order(SdkNotInitialised());
  if (call.Go()) {
    call.Run(g_cBoardManager.GetChannelControl(static_cast<int>(channel)), [&](CChannelControl& c) {
      return c.SetEncoderVideoExtOutput(mode, enable, display, region, reserved);
    });
  }
  return call.Finish();
}

int Card_SetDisplayStandard(UINT display, UINT mode, VideoStandard_t standard, UINT colour) {
  const auto value = static_cast<uint32_t>(standard);
  // Parameter numbers follow the listed entries, not the signature: a bad standard is reported as
  // 2 although it is the third argument. Mode and colour are passed on without being checked or
  // listed.
  return DisplayCall(API_SetDisplayStandard, FirstBad({DisplayInRange(display), value >= 1 && value <= 8}),
                     {Arg(display), Arg(standard)}, display,
                     [&](CDisplayChannel& d) { return d.SetStandard(mode, value, colour); });
}

int Card_SetDisplayRegion(UINT display, UINT count, REGION_PARAM* regions, UINT reserved) {
  (void)reserved;  // taken and not used
  // A count of 0 is accepted, but the array must not be null even then.
  return DisplayCall(API_SetDisplayRegion,
                     FirstBad({DisplayInRange(display), count <= 16, regions != nullptr}),
                     {Arg(display), Arg(count), Arg(regions, 4)}, display,
                     [&](CDisplayChannel& d) { return d.SetRegions(count, regions); });
}

int Card_SetDisplayRegionPosition(UINT display, UINT region, int x, int y) {
  return DisplayCall(API_SetDisplayRegionPosition, FirstBad({DisplayInRange(display), region <= 15}),
                     {Arg(display), Arg(region)}, display, [&](CDisplayChannel& d) {
                       // The coordinates are neither checked nor listed, and a negative one
                       // arrives as a large unsigned number: -1 becomes 4294967295.
                       return d.SetRegionPosition(region, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                     });
}

int Card_FillDisplayRegion(UINT display, UINT region, BYTE* data) {
  // The outputs take no fill of their own: a found output accepts it and does nothing.
  return DisplayCall(API_FillDisplayRegion,
                     FirstBad({DisplayInRange(display), region <= 15, data != nullptr}),
                     {Arg(display), Arg(region), Arg(data, 4)}, display, [](CDisplayChannel&) { return 0; });
}
