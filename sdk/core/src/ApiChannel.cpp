// Exported functions of one encode channel: opening and closing it and its information.
#include <cstring>

#include "marvane/ApiCall.h"
#include "marvane/BoardManager.h"

// Opens and closes encode channels by marking the process-wide handle and state tables, and reads
// a channel's capability and board details through the board manager. Each function checks its
// arguments, then the call order, works only if Go() allows it, and returns what Finish makes of
// the outcome. Opening needs an existing channel object; closing resets both tables and leaves the
// object alone.
HANDLE Card_ChannelOpen(UINT channel) {
  ApiCall call(API_ChannelOpen);
  const bool inRange = channel <= 255;
  call.Check(FirstBad({inRange}), {Arg(channel)});
  if (inRange)
    call.Order(g_iChannelState[channel].load(std::memory_order_relaxed) == CHANNEL_STATE_NOT_INITIALISED);
  if (call.Go()) {
    if (g_cBoardManager.GetEncodeChannel(static_cast<int>(channel)) == nullptr) {
      call.Fail();
    } else {
      // The table refers to the channel by its global number, which names its object.
      g_hChannelHandle[channel].store(channel, std::memory_order_relaxed);
      g_iChannelState[channel].store(CHANNEL_STATE_OPEN, std::memory_order_relaxed);
      call.Done(static_cast<int>(channel), FUNC_STATE_OK);
    }
  }
  // A dry run hands back the channel number, the same value a real open gives as the handle; a
  // refusal comes out as -1 cast to HANDLE.
  return static_cast<HANDLE>(call.Finish(static_cast<int>(channel)));
}

int Card_ChannelClose(HANDLE channel) {
  ApiCall call(API_ChannelClose);
  const bool inRange = ChannelInRange(channel);
  call.Check(FirstBad({inRange}), {Arg(channel)});
  if (inRange) call.Order(!ChannelOpen(channel));
  if (call.Go()) {
    // An order error alone does not stop the call unless its refuse flag is set, so a second close
    // can get here and has to fail on the emptied handle. The limit comes first to protect the
    // table read.
    if (channel >= static_cast<HANDLE>(kApiChannels) ||
        g_hChannelHandle[channel].load(std::memory_order_relaxed) == kChannelNotOpen) {
      call.Fail();
    } else {
      g_hChannelHandle[channel].store(kChannelNotOpen, std::memory_order_relaxed);
      g_iChannelState[channel].store(CHANNEL_STATE_CLOSED, std::memory_order_relaxed);
      call.Done(0, FUNC_STATE_OK);
    }
  }
  return call.Finish();
}

int Card_GetCapability(HANDLE channel, CHANNEL_CAPABILITY* capability) {
  ApiCall call(API_GetCapability);
  const bool inRange = static_cast<int32_t>(channel) >= 0 && static_cast<int32_t>(channel) <= 255;
  call.Check(FirstBad({inRange, capability != nullptr}),
             {Arg(channel), Bytes(capability, sizeof *capability)});
  if (inRange) call.Order(!ChannelOpen(channel));
  if (call.Go()) {
    const CEncodeChannel* object = g_cBoardManager.GetEncodeChannel(static_cast<int>(channel));
    // The object answers 1 for success, which this function turns into 0.
    if (object == nullptr || object->GetCapability(capability) != 1) {
      call.Fail();
    } else {
      call.Done(0, FUNC_STATE_OK);
    }
  }
  return call.Finish(1);
}

int Card_GetBoardInfo(HANDLE channel, UINT* type, BYTE* serial) {
  ApiCall call(API_GetBoardInfo);
  const bool inRange = static_cast<int32_t>(channel) >= 0 && static_cast<int32_t>(channel) <= 255;
  call.Check(FirstBad({inRange, type != nullptr, serial != nullptr}),
             {Arg(channel), Bytes(type, 4), Bytes(serial, 16)});
  if (inRange) call.Order(!ChannelOpen(channel));
  if (call.Go()) {
    const CEncodeChannel* object = g_cBoardManager.GetEncodeChannel(static_cast<int>(channel));
    const CBoard* board = object != nullptr ? g_cBoardManager.GetBoard(object->GetBoardIndex()) : nullptr;
    // The record is copied into a local first, so the caller's type and serial stay untouched when
    // the channel, its board or the DSP record cannot be had.
    DspRecord record{};
    if (board == nullptr || g_cBoardManager.CopyDspRecord(board->GetFirstDspIndex(), &record) != 0) {
      call.Fail();
    } else {
      *type = BoardTypeOf(record.hardwareVersion);
      memcpy(serial, record.serial, 16);
      call.Done(0, FUNC_STATE_OK);
    }
  }
  return call.Finish(1);
}
