#include "local_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "process_end.h"
#include "shared_access.h"

namespace pelmor {

pthread_mutex_t lifecycle_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lifecycle_done = PTHREAD_COND_INITIALIZER;
LocalSlot local_slots[PELMOR_SLOTS];
ShareData* attached_block = nullptr;
int attached_id = -1;
key_t attached_key = 0;
uint32_t next_call_entry = 1;
bool default_show = false;

namespace {
thread_local uint32_t cached_thread_id = 0;

// A forked child has none of the parent's debug threads (the slots stay the parent's), and its
// only thread has a new id but inherits the cache of the thread that forked.
void after_fork_in_child() {
  cached_thread_id = 0;
  for (LocalSlot& local : local_slots) local.has_thread = false;
}
const int fork_handler_installed = pthread_atfork(nullptr, nullptr, after_fork_in_child);
}  // namespace

uint32_t current_thread_id() {
  if (cached_thread_id == 0) cached_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  return cached_thread_id;
}

DllItem* slot_of(uint32_t handle) {
  ShareData* block = load_acquire(&attached_block);
  if (handle >= PELMOR_SLOTS || block == nullptr || process_has_left()) return nullptr;
  return &block->dllItem[handle];
}

}  // namespace pelmor
