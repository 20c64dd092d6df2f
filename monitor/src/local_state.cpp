#include "local_state.h"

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

DllItem* slot_of(uint32_t handle) {
  ShareData* block = load_acquire(&attached_block);
  if (handle >= PELMOR_SLOTS || block == nullptr) return nullptr;
  return &block->dllItem[handle];
}

}  // namespace pelmor
