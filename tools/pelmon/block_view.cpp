#include "block_view.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace pelmon {

bool read_slots(std::vector<DllItem>* slots, std::string* error) {
  slots->assign(PELMOR_SLOTS, DllItem{});
  const key_t key = ftok(".", PELMOR_FTOK_PROJ);
  if (key == -1) {
    *error = std::string("no key for this directory: ") + strerror(errno);
    return false;
  }
  const int id = shmget(key, sizeof(ShareData), 0);
  if (id < 0) {
    if (errno == ENOENT) return true;  // nothing registered here
    *error = std::string("cannot find the block: ") + strerror(errno);
    return false;
  }
  // Read-only: the tool only looks, and modules of another user may have made the block.
  void* address = shmat(id, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    *error = std::string("cannot attach the block: ") + strerror(errno);
    return false;
  }
  const ShareData* block = static_cast<const ShareData*>(address);
  memcpy(slots->data(), block->dllItem, sizeof block->dllItem);
  shmdt(address);
  return true;
}

}  // namespace pelmon
