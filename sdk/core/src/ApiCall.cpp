// The checked-call pattern shared by every checked Card_* function, and their common tests.
#include "marvane/ApiCall.h"

#include "marvane/BoardManager.h"

// Takes one exported call from parameter check to report. Check sets the verdict, Order can change
// it to a refusal and has to follow Check, which would overwrite it, and Finish puts the refused
// or dry-run outcome in place of the function's own before recording it. With flags of 0 the
// monitor is bypassed: a bad parameter still refuses, but nothing is captured or recorded.
void ApiCall::Check(uint32_t badIndex, std::initializer_list<ApiParam> entries) {
  if (m_flags == 0) {
    m_verdict = badIndex != 0 ? APIVERDICT_REFUSE : APIVERDICT_GO;
    return;
  }
  ApiParamBlock block;
  for (const ApiParam& entry : entries) {
    if (block.count == kApiMaxParams) break;
    block.value[block.count] = entry.value;
    block.size[block.count] = entry.size;
    ++block.count;
  }
  m_verdict = CheckApiParam(m_id, badIndex, block);
}

void ApiCall::Order(bool outOfOrder) {
  if (!outOfOrder) return;
  m_order = ORDER_ERROR;
  if (m_flags & APIMON_REFUSE_ORDER) {
    m_order = ORDER_REFUSED;
    m_verdict = APIVERDICT_REFUSE;
  }
}

int ApiCall::Finish(int dryRunResult) {
  if (m_verdict == APIVERDICT_REFUSE) {
    m_result = -1;
    m_state = FUNC_STATE_BADARG;
  } else if (m_verdict == APIVERDICT_DRY_RUN) {
    m_result = dryRunResult;
    m_state = FUNC_STATE_OK;
  }
  if (m_flags != 0) RecordApiResult(m_id, m_state, static_cast<uint32_t>(m_result), m_order);
  return m_result;
}

bool ChannelInRange(HANDLE channel) {
  const auto number = static_cast<int32_t>(channel);
  return number >= 0 && number < GetTotalChannels();
}

bool ChannelOpen(HANDLE channel) {
  // The limit is tested first because && then keeps a number past the table from indexing it.
  return channel < static_cast<HANDLE>(kApiChannels) &&
         g_iChannelState[channel].load(std::memory_order_relaxed) == CHANNEL_STATE_OPEN;
}

bool DisplayInRange(UINT display) { return display < static_cast<UINT>(GetTotalDisplayChannels()); }

bool SdkNotInitialised() {
  return g_iChannelState[0].load(std::memory_order_relaxed) == CHANNEL_STATE_NOT_INITIALISED;
}
