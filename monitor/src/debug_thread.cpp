#include "debug_thread.h"

#include <string.h>

#include "shared_access.h"

namespace pelmor {

namespace {

thread_local const LocalSlot* served_slot = nullptr;  // set on a debug thread

constexpr int kPollMs = 100;  // the thread looks for a request this often

bool asked_to_stop(LocalSlot* local, DllItem* item) {
  // Our own flag is the authority; the shared word is honoured as well, since a program that
  // frees the slot from outside this process (an administrator's tool) can only ask through it.
  return __atomic_load_n(&local->stop, __ATOMIC_ACQUIRE) ||
         load(&item->dwThreadRunning) == PELMOR_THREAD_STOP;
}

// Answers one pending request. The callback works on a private copy of the request, so that
// lengths in the shared block, which anyone may change meanwhile, never size its writes; the
// answer is copied back with its length capped at the buffer.
void answer(DllItem* item, DEBUG_CALLBACK callback) {
  DebugInfo* shared = &item->dDebugInfo;
  DebugInfo request;
  uint32_t in_len = load(&shared->dwInLen);
  request.dwInLen = in_len < PELMOR_BUF ? in_len : PELMOR_BUF;
  request.dwOutLen = PELMOR_BUF;
  request.dwRetNum = 0;  // a callback that answers nothing returns nothing
  copy_from_shared(request.pcInBuf, shared->pcInBuf, PELMOR_BUF);
  memset(request.pcOutBuf, 0, PELMOR_BUF);
  store(&shared->dwOutLen, PELMOR_BUF);

  callback(&request);

  uint32_t ret = request.dwRetNum < PELMOR_BUF ? request.dwRetNum : PELMOR_BUF;
  copy_to_shared(shared->pcOutBuf, request.pcOutBuf, ret);
  store(&shared->dwRetNum, ret);
  // The count goes up before the slot turns idle, so a requester that sees it idle can tell
  // whether exactly its own request was answered.
  fetch_add(&item->dwBsn, 1u);
  store_release(&item->dwFsn, FSN_IDLE);
}

void* debug_thread_main(void* arg) {
  auto* local = static_cast<LocalSlot*>(arg);
  served_slot = local;
  DllItem* item = local->item;
  store(&item->hDebugThread, current_thread_id());
  while (!asked_to_stop(local, item)) {
    // One wake-up a period: a pelmor_DeInit of the slot changes the word and wakes the thread, so
    // it never waits out the period.
    sleep_on_word(&item->dwThreadRunning, load(&item->dwThreadRunning), kPollMs);
    if (asked_to_stop(local, item)) break;
    DEBUG_CALLBACK callback = __atomic_load_n(&local->callback, __ATOMIC_ACQUIRE);
    if (callback != nullptr && load_acquire(&item->dwFsn) == FSN_PENDING) answer(item, callback);
  }
  // Report the end only to the pelmor_DeInit that asked for it, never into a slot registered anew.
  uint32_t expected = PELMOR_THREAD_STOP;
  compare_exchange(&item->dwThreadRunning, &expected, PELMOR_THREAD_ENDED);
  return nullptr;
}

}  // namespace

bool start_debug_thread(LocalSlot* local) {
  __atomic_store_n(&local->stop, false, __ATOMIC_RELEASE);
  if (pthread_create(&local->thread, nullptr, debug_thread_main, local) != 0) return false;
  local->has_thread = true;
  return true;
}

bool on_debug_thread_of(const LocalSlot* local) { return served_slot == local; }

bool ask_debug_thread_to_stop(LocalSlot* local, pthread_t* thread) {
  if (!local->has_thread) return false;
  __atomic_store_n(&local->stop, true, __ATOMIC_RELEASE);
  wake_sleepers_on(&local->item->dwThreadRunning);
  *thread = local->thread;
  local->has_thread = false;
  return true;
}

}  // namespace pelmor
