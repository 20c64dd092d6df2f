// What the library keeps in each process, outside the shared block: the attached block, the
// registration state of the slots this process registered (their callbacks, debug threads and
// locks), the recent-call write index and the default show flag.
#ifndef PELMOR_LOCAL_STATE_H
#define PELMOR_LOCAL_STATE_H

#include <pthread.h>
#include <sys/types.h>

#include "pelmor_block.h"

namespace pelmor {

struct LocalSlot {
  // Stands in for the slot's hMutex: orders this process's recent-call writes and snapshots.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  DEBUG_CALLBACK callback = nullptr;  // atomic: set by pelmor_RegisterDebugCB, read by the thread
  bool stop = false;                  // atomic: asks the debug thread to leave
  // Guarded by the lifecycle lock:
  DllItem* item = nullptr;  // the slot the debug thread serves
  pthread_t thread{};
  bool has_thread = false;
  bool leaving = false;  // a pelmor_DeInit of this slot is under way
};

// Serialises pelmor_Init and pelmor_DeInit inside the process (the block lock does it between
// processes); lifecycle_done is signalled when a pelmor_DeInit has finished.
extern pthread_mutex_t lifecycle_lock;
extern pthread_cond_t lifecycle_done;

extern LocalSlot local_slots[PELMOR_SLOTS];

// The attached block (atomic; null until the first successful pelmor_Init) and, guarded by the
// lifecycle lock, its id and key.
extern ShareData* attached_block;
extern int attached_id;
extern key_t attached_key;

extern uint32_t next_call_entry;  // atomic: recent-call write index of this process
extern bool default_show;         // atomic: show flag given to newly named functions

// The calling thread's kernel thread id, looked up once per thread so that a call report stays
// free of system calls.
uint32_t current_thread_id();

// The slot of a handle, or null for a handle above 15, a process that has not attached or one
// that has given its slots back at its end.
DllItem* slot_of(uint32_t handle);

}  // namespace pelmor

#endif
