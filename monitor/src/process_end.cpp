// A module that leaves without pelmor_DeInit (a program returning from main on an error path
// before its library's clean-up call) would hold its slot, and the block with it, until an
// administrator removes the block: after 16 such runs in one folder no module there could
// register. So the library gives back, at the process's normal end, every slot whose owner
// record names this process. A forked child that ends holds none of its parent's slots; the
// owner record tells them apart (and pelmor_DeInit checks it again).
#include "process_end.h"

#include <stdlib.h>

#include <cxxabi.h>

#include "local_state.h"
#include "pelmor.h"
#include "pelmor_owner.h"
#include "shared_access.h"

extern "C" void* __dso_handle __attribute__((visibility("hidden")));  // this library's handle

namespace pelmor {

namespace {

bool left = false;  // atomic

void give_back_own_slots() {
  if (process_has_left()) return;
  const SlotOwner self = current_owner();
  for (uint32_t handle = 0; handle < PELMOR_SLOTS; ++handle) {
    const DllItem* item = slot_of(handle);
    if (item == nullptr) break;
    SlotOwner owner;
    copy_from_shared(&owner, &item->owner, sizeof owner);
    if (load(&item->dwInitiated) == 1 && same_process(owner, self)) pelmor_DeInit(handle);
  }
  store_release(&left, true);
}

void give_back_own_slots_at_exit(void*) { give_back_own_slots(); }

}  // namespace

void give_back_slots_at_exit() {
  // An exit handler rather than the library's destructor: registered by a module's first
  // registration, it runs before the destructors of what was loaded before, so that a debug
  // thread stops while its module's data still stands. It is registered under this library's
  // handle, so that unloading the library runs it then; atexit may be a sanitizer's, which
  // registers for the whole process and would call into the unloaded library at exit. quick_exit
  // runs only its own handlers (which unloading drops).
  static const bool armed = abi::__cxa_atexit(give_back_own_slots_at_exit, nullptr, &__dso_handle) == 0 &&
                            at_quick_exit(give_back_own_slots) == 0;
  (void)armed;
}

bool process_has_left() { return load_acquire(&left); }

}  // namespace pelmor
