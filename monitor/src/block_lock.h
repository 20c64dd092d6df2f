// The lock that serialises registration and removal of a block between processes: a System V
// semaphore with the block's key, created with the block and removed with it. A process that
// waits on a lock being removed takes the next one, so it never attaches a block that is going
// away, and the process removing the block never removes one that another has just joined.
#ifndef PELMOR_BLOCK_LOCK_H
#define PELMOR_BLOCK_LOCK_H

#include <sys/types.h>

namespace pelmor {

class BlockLock {
 public:
  BlockLock() = default;
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;
  ~BlockLock() { release(); }

  // Takes the lock of key's block, creating it when there is none; false when it cannot be had
  // within a few seconds (a lock held by a stuck or hostile process).
  bool acquire(key_t key);
  void release();
  // Removes the held lock together with the block; processes waiting on it start over.
  void remove();

 private:
  int id_ = -1;
};

}  // namespace pelmor

#endif
