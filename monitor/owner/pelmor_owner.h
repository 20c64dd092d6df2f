// The owner record of a slot: which process registered it, and whether that process looks to
// still run. A module that crashes or is killed leaves its slot in use, and the block with it,
// until an administrator removes the block; the monitoring tool marks such a slot. The mark is
// only a hint, never a reason to take the slot: a process of another pid namespace that shares
// the block, or one whose main thread has ended, looks ended from here and still runs.
#ifndef PELMOR_OWNER_H
#define PELMOR_OWNER_H

#include "pelmor_block.h"

namespace pelmor {

// The calling process, as a slot it registers records it.
SlotOwner current_owner();

// True when two records name one process: its id and its start time (a process id is reused).
bool same_process(const SlotOwner& a, const SlotOwner& b);

enum class OwnerState {
  unknown,  // no owner recorded
  running,
  gone,  // ended (a zombie counts as ended), or its process id now belongs to a later process
};

OwnerState owner_state(const SlotOwner& owner);

}  // namespace pelmor

#endif
