#include "block.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "local_state.h"
#include "shared_access.h"

namespace pelmor {

ShareData* attach_block(key_t key, bool* created) {
  *created = false;
  int id = shmget(key, sizeof(ShareData), 0);
  if (id < 0) {
    // The kernel fills a new segment with zeros, which is the block's initial state.
    id = shmget(key, sizeof(ShareData), IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) {
      puts("shmget error!");
      return nullptr;
    }
    *created = true;
  }
  ShareData* block = load(&attached_block);
  // A block this process attached earlier may have been removed and a new one made since; the id
  // tells them apart.
  if (block != nullptr && id == attached_id && key == attached_key) return block;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    printf("shmat error! 0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)));
    if (*created) shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  attached_id = id;
  attached_key = key;
  store_release(&attached_block, static_cast<ShareData*>(address));
  return static_cast<ShareData*>(address);
}

void remove_block() { shmctl(attached_id, IPC_RMID, nullptr); }

bool attached_block_is_current() {
  int id = shmget(attached_key, 0, 0);
  return id < 0 || id == attached_id;
}

bool block_in_use(const ShareData* block) {
  for (uint32_t h = 0; h < PELMOR_SLOTS; ++h) {
    if (load(&block->dllItem[h].dwInitiated) == 1) return true;
  }
  return false;
}

}  // namespace pelmor
