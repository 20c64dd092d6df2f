// pelmor_DebugIOCtl: the requester's side of a slot's request channel.
#include <string.h>

#include "debug_thread.h"
#include "local_state.h"
#include "shared_access.h"

using namespace pelmor;

namespace {
// About one second for the module's debug thread (which looks every 100 ms) to answer. The short
// step sees the answer long before that thread could take another requester's request.
constexpr int kAnswerWaitMs = 1000;

uint32_t capped(uint32_t length) { return length < PELMOR_BUF ? length : PELMOR_BUF; }
}  // namespace

extern "C" PELMOR_API uint32_t pelmor_DebugIOCtl(uint32_t handle, DebugInfo* info) {
  if (info == nullptr || info->dwInLen == 0) return PELMOR_FAIL;
  DllItem* item = slot_of(handle);
  if (item == nullptr) return PELMOR_FAIL;
  DebugInfo* shared = &item->dDebugInfo;

  uint32_t command;
  memcpy(&command, info->pcInBuf, sizeof command);
  if (command == 0) {
    // The monitor's own status query, answered without the module.
    copy_from_shared(info->pcOutBuf, item, PELMOR_STATUS_LEN);
    info->dwRetNum = PELMOR_STATUS_LEN;
    return 0;
  }

  // Take the slot: only one requester at a time may write a request into it.
  uint32_t state = FSN_IDLE;
  if (!compare_exchange(&item->dwFsn, &state, FSN_POSTING)) return PELMOR_FAIL;
  uint32_t in_len = capped(info->dwInLen);
  copy_to_shared(shared->pcInBuf, info->pcInBuf, in_len);
  store(&shared->dwInLen, in_len);
  uint32_t answered = load(&item->dwBsn);
  state = FSN_PENDING;
  store_release(&item->dwFsn, state);

  for (int waited = 0; waited < kAnswerWaitMs && state != FSN_IDLE; waited += kPollStepMs) {
    Sleep(kPollStepMs);
    state = load_acquire(&item->dwFsn);
  }
  // A request left unanswered stays pending; a late answer makes the slot idle again, uncollected.
  if (state != FSN_IDLE || info->dwOutLen == 0) return PELMOR_FAIL;

  uint32_t ret = capped(load(&shared->dwRetNum));
  uint32_t wanted = capped(info->dwOutLen);
  uint32_t n = ret < wanted ? ret : wanted;
  char answer[PELMOR_BUF];
  copy_from_shared(answer, shared->pcOutBuf, n);
  // The answer is ours only if the slot was answered exactly once and nobody has posted since.
  if (load(&item->dwBsn) != answered + 1 || load(&item->dwFsn) != FSN_IDLE) return PELMOR_FAIL;
  memcpy(info->pcOutBuf, answer, n);
  info->dwRetNum = n;
  return 0;
}
