// pelmor_Init and pelmor_DeInit: a module takes a slot of the block and leaves it again.
//
// Inside the process the lifecycle lock serialises both; between processes the block lock does,
// so that a process registering while the last module leaves either joins the block before it is
// marked for removal (and keeps it alive) or finds it gone and makes a new one.
#include <errno.h>
#include <stdio.h>
#include <sys/ipc.h>

#include "block.h"
#include "block_lock.h"
#include "debug_thread.h"
#include "local_state.h"
#include "pelmor_owner.h"
#include "process_end.h"
#include "shared_access.h"

using namespace pelmor;

namespace {

struct LifecycleGuard {
  LifecycleGuard() { pthread_mutex_lock(&lifecycle_lock); }
  ~LifecycleGuard() { pthread_mutex_unlock(&lifecycle_lock); }
};

// Joins a thread handed over by ask_debug_thread_to_stop, without holding the lifecycle lock,
// so that a callback still running may call into the library.
void join_unlocked(pthread_t thread) {
  pthread_mutex_unlock(&lifecycle_lock);
  pthread_join(thread, nullptr);
  pthread_mutex_lock(&lifecycle_lock);
}

// Stops and joins the thread of a slot that is no longer ours; the slot counts as leaving
// meanwhile, so that neither pelmor_Init nor pelmor_DeInit takes it up.
void retire_thread(LocalSlot* local) {
  pthread_t thread;
  if (!ask_debug_thread_to_stop(local, &thread)) return;
  local->leaving = true;
  join_unlocked(thread);
  local->leaving = false;
  pthread_cond_broadcast(&lifecycle_done);
}

// Debug threads of this process whose slot was freed outside it (only an administrator's tool
// writes another process's slot; it can only ask them through the shared word) have left or are
// leaving: join them before their records are used again.
void reap_orphaned_threads() {
  for (LocalSlot& local : local_slots) {
    if (!local.has_thread || local.leaving || load(&local.item->dwInitiated) == 1) continue;
    retire_thread(&local);
  }
}

// The slot a registration takes, PELMOR_SLOTS when none: the first free one. A slot in use stays
// in use until its module leaves it, even when its process looks ended: whether a process of
// another pid namespace, or one whose main thread has ended, still runs cannot be told from here,
// and a slot left behind keeps its module's last moments readable until an administrator
// removes the block. Called with the block lock held.
uint32_t pick_slot(const ShareData* block) {
  for (uint32_t handle = 0; handle < PELMOR_SLOTS; ++handle) {
    if (local_slots[handle].leaving) continue;
    if (load(&block->dllItem[handle].dwInitiated) == 0) return handle;
  }
  return PELMOR_SLOTS;
}

// True when the slot in use was registered by this process. A forked child inherits its parent's
// attachment, handles and records of its slots, and its library destructors and exit handlers
// give back "their" slots at its end: only the owner record tells that the slot, and the debug
// thread serving it, are the parent's. Read under the block lock, which a registration holds
// while it writes the record; when the lock cannot be had it is read all the same, as no other
// process frees a slot of ours and so none rewrites its record.
bool owned_here(const DllItem* item) {
  BlockLock lock;
  lock.acquire(attached_key);
  SlotOwner owner;
  copy_from_shared(&owner, &item->owner, sizeof owner);
  return load(&item->dwInitiated) == 1 && same_process(owner, current_owner());
}

void prepare_slot(DllItem* item, const char* name, const SlotOwner& owner) {
  zero_shared(item, sizeof(DllItem));
  copy_to_shared(&item->owner, &owner, sizeof owner);
  put_text(item->cItemName, PELMOR_NAME_LEN, PELMOR_NAME_LEN, name);
  for (uint32_t i = 0; i < PELMOR_RING_CALLS; ++i)
    store(&item->fCallListItem[i].dwFuncIndex, PELMOR_CALL_EMPTY);
  store(&item->dwFsn, FSN_IDLE);
  store(&item->dwThreadRunning, PELMOR_THREAD_RUNNING);
  store_release(&item->dwInitiated, 1u);
}

}  // namespace

extern "C" PELMOR_API uint32_t pelmor_Init(const char* name) {
  if (name == nullptr || process_has_left()) return PELMOR_FAIL;
  key_t key = ftok(".", PELMOR_FTOK_PROJ);
  if (key == -1) {
    puts("ftok error!");
    return PELMOR_FAIL;
  }
  LifecycleGuard guard;
  reap_orphaned_threads();

  BlockLock lock;
  if (!lock.acquire(key)) {
    puts("shmget error!");
    return PELMOR_FAIL;
  }
  bool created = false;
  ShareData* block = attach_block(key, &created);
  if (block == nullptr) {
    if (created) lock.remove();
    return PELMOR_FAIL;
  }

  uint32_t handle = pick_slot(block);
  if (handle == PELMOR_SLOTS) return PELMOR_FAIL;
  DllItem* item = &block->dllItem[handle];
  LocalSlot& local = local_slots[handle];
  // A thread of ours that served this index in a slot freed meanwhile leaves within a step.
  pthread_t stale;
  if (ask_debug_thread_to_stop(&local, &stale)) pthread_join(stale, nullptr);
  prepare_slot(item, name, current_owner());
  lock.release();

  __atomic_store_n(&local.callback, DEBUG_CALLBACK{nullptr}, __ATOMIC_RELEASE);
  local.item = item;
  if (!start_debug_thread(&local)) fputs("create debug thread failed!", stdout);
  give_back_slots_at_exit();
  return handle;
}

extern "C" PELMOR_API uint32_t pelmor_DeInit(uint32_t handle) {
  DllItem* item = slot_of(handle);
  if (item == nullptr) return PELMOR_FAIL;
  LifecycleGuard guard;
  LocalSlot& local = local_slots[handle];
  // A callback unregistering its own slot would wait for itself.
  if (on_debug_thread_of(&local)) return PELMOR_FAIL;
  if (local.leaving) {
    // Another thread is unregistering this slot; return once it is done.
    while (local.leaving) pthread_cond_wait(&lifecycle_done, &lifecycle_lock);
    return 0;
  }
  item = slot_of(handle);  // the block may have been replaced while we waited for the lock
  pthread_t thread;
  if (load(&item->dwInitiated) == 0) {
    // Freed outside this process: our thread has been asked to leave through the shared word.
    retire_thread(&local);
    return 0;
  }
  if (!owned_here(item)) return PELMOR_FAIL;

  local.leaving = true;
  store(&item->dwThreadRunning, PELMOR_THREAD_STOP);
  wake_sleepers_on(&item->dwThreadRunning);
  if (ask_debug_thread_to_stop(&local, &thread)) join_unlocked(thread);
  __atomic_store_n(&local.callback, DEBUG_CALLBACK{nullptr}, __ATOMIC_RELEASE);

  // Without the block lock the slot is still freed, but the block is left in place rather than
  // risk removing it under a process that is joining it.
  BlockLock lock;
  bool locked = lock.acquire(attached_key);
  zero_shared(item, sizeof(DllItem));
  if (locked && !block_in_use(load(&attached_block)) && attached_block_is_current()) {
    remove_block();
    lock.remove();
  }
  local.leaving = false;
  pthread_cond_broadcast(&lifecycle_done);
  return 0;
}
