// The owner record of a slot: which process registered it, and whether that process still runs.
// A module that crashes or is killed leaves its slot marked in use; the registration takes such
// a slot over when no slot is free, and the monitoring tool marks it.
#ifndef PELMOR_OWNER_H
#define PELMOR_OWNER_H

#include "pelmor_block.h"

namespace pelmor {

// The calling process, as a slot it registers records it.
SlotOwner current_owner();

enum class OwnerState {
  unknown,  // no owner recorded
  running,
  gone,  // ended (a zombie counts as ended), or its process id now belongs to a later process
};

OwnerState owner_state(const SlotOwner& owner);

}  // namespace pelmor

#endif
