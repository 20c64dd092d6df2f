#include "block_lock.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

namespace pelmor {

namespace {
constexpr int kMode = 0666;         // the block's own mode: every local module may register
constexpr time_t kWaitSeconds = 3;  // registration holds the lock for milliseconds at most
constexpr int kAttempts = 100;      // a lock removed under us is retried, but not forever
}  // namespace

bool BlockLock::acquire(key_t key) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
    if (id >= 0) {
      // A new semaphore starts at 0, that is taken; open it for everyone, ourselves included.
      sembuf open = {0, 1, 0};
      if (semop(id, &open, 1) != 0) return false;
    } else if (errno == EEXIST) {
      id = semget(key, 1, 0);
      if (id < 0) {
        if (errno == ENOENT) continue;  // removed between the two calls
        return false;
      }
    } else {
      return false;
    }
    sembuf take = {0, -1, SEM_UNDO};  // undone by the kernel if this process dies holding it
    timespec wait = {kWaitSeconds, 0};
    int rc;
    do {
      rc = semtimedop(id, &take, 1, &wait);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      id_ = id;
      return true;
    }
    if (errno != EIDRM && errno != EINVAL) return false;  // EINVAL: gone before we waited
  }
  return false;
}

void BlockLock::release() {
  if (id_ < 0) return;
  sembuf give = {0, 1, SEM_UNDO};
  semop(id_, &give, 1);
  id_ = -1;
}

void BlockLock::remove() {
  if (id_ < 0) return;
  semctl(id_, 0, IPC_RMID);
  id_ = -1;
}

}  // namespace pelmor
