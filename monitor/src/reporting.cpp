// What a module writes into its slot: function names, call counts, recent calls, debug texts and
// switches; and the snapshot of a slot that the monitoring tool reads.
#include "local_state.h"
#include "shared_access.h"

using namespace pelmor;

namespace {

constexpr uint32_t kLastFunc = PELMOR_FUNCS - 1;
constexpr uint32_t kLastState = FUNC_STATE_FAIL;

struct SlotLock {
  SlotLock(uint32_t handle, const DllItem* item)
      : lock_(load(&item->bUseMutex) ? &local_slots[handle].lock : nullptr) {
    if (lock_) pthread_mutex_lock(lock_);
  }
  ~SlotLock() {
    if (lock_) pthread_mutex_unlock(lock_);
  }
  pthread_mutex_t* lock_;
};

}  // namespace

extern "C" PELMOR_API uint32_t pelmor_SetFuncName(uint32_t handle, uint32_t index, const char* name) {
  DllItem* item = slot_of(handle);
  if (item == nullptr || index > kLastFunc || name == nullptr) return PELMOR_FAIL;
  FuncCallTable& func = item->fCallTable[index];
  put_text(func.cFuncName, PELMOR_FUNC_NAME_LEN, PELMOR_FUNC_NAME_LEN - 1, name);
  store(&func.bShouldShow, uint8_t{__atomic_load_n(&default_show, __ATOMIC_RELAXED)});
  uint32_t count = load(&item->dwFuncNumber);
  while (count < index + 1 && !compare_exchange(&item->dwFuncNumber, &count, index + 1)) {
  }
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_SetFuncTime(uint32_t handle, uint32_t index, uint32_t state) {
  DllItem* item = slot_of(handle);
  if (item == nullptr || index > kLastFunc || state > kLastState) return PELMOR_FAIL;
  FuncCallTable& func = item->fCallTable[index];
  fetch_add(&func.uCallTimes[state], uint8_t{1});  // 8-bit: 255 + 1 gives 0
  if (state != FUNC_STATE_ENTRY || load(&func.bShouldShow) == 0) return 0;

  // One write index per process, shared by all its slots; claiming it is what advances it.
  uint32_t entry = __atomic_fetch_add(&next_call_entry, 1u, __ATOMIC_RELAXED) % PELMOR_RING_CALLS;
  uint32_t thread = load(&item->bUseThreadID) ? current_thread_id() : 0;
  SlotLock lock(handle, item);
  FuncCallListItem& call = item->fCallListItem[entry];
  store(&call.dwFuncIndex, index);
  store(&call.dwThreadID, thread);
  store(&call.dwCallTime, 0u);
  store(&item->dwShowPos, entry);
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_OutputDebugString(uint32_t handle, const char* text) {
  DllItem* item = slot_of(handle);
  if (item == nullptr || text == nullptr || text[0] == '\0') return PELMOR_FAIL;
  // Claim the next ring entry; a position written by someone else is only trusted when in range.
  uint32_t next = load(&item->dwShowPos1);
  uint32_t entry;
  do {
    entry = next < PELMOR_RING_TEXTS ? next : 0;
  } while (!compare_exchange(&item->dwShowPos1, &next, (entry + 1) % PELMOR_RING_TEXTS));
  put_text(item->dbgString[entry].cDebugString, PELMOR_TEXT_LEN, PELMOR_TEXT_LEN - 1, text);
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_RegisterDebugCB(uint32_t handle, DEBUG_CALLBACK callback) {
  DllItem* item = slot_of(handle);
  if (item == nullptr) return PELMOR_FAIL;
  if (callback == nullptr) return 0;
  // The debug thread calls the copy kept here; the shared word only tells the tool there is one.
  __atomic_store_n(&local_slots[handle].callback, callback, __ATOMIC_RELEASE);
  store(&item->pFuncCB, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(callback)));
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_SetShowSwitch(uint32_t handle, int32_t show) {
  if (slot_of(handle) == nullptr) return PELMOR_FAIL;
  __atomic_store_n(&default_show, show != 0, __ATOMIC_RELAXED);
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_SetFuncShowSwitch(uint32_t handle, uint32_t index, int32_t show) {
  DllItem* item = slot_of(handle);
  if (item == nullptr || index > kLastFunc) return PELMOR_FAIL;
  store(&item->fCallTable[index].bShouldShow, uint8_t{show != 0});
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_SetMutexSwitch(uint32_t handle, int32_t useMutex) {
  DllItem* item = slot_of(handle);
  if (item == nullptr) return PELMOR_FAIL;
  store(&item->bUseMutex, useMutex);
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_SetThreadSwitch(uint32_t handle, int32_t useThreadId) {
  DllItem* item = slot_of(handle);
  if (item == nullptr) return PELMOR_FAIL;
  store(&item->bUseThreadID, useThreadId);
  return 0;
}

extern "C" PELMOR_API uint32_t pelmor_GetMonitorInfo(uint32_t handle, void* buffer, uint32_t length) {
  DllItem* item = slot_of(handle);
  if (item == nullptr || buffer == nullptr || length < sizeof(DllItem)) return PELMOR_FAIL;
  SlotLock lock(handle, item);
  copy_from_shared(buffer, item, sizeof(DllItem));
  return 0;
}
