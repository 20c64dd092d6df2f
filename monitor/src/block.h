// Finding, creating and removing the shared block of a key. Called with the block lock held.
#ifndef PELMOR_SRC_BLOCK_H
#define PELMOR_SRC_BLOCK_H

#include <sys/types.h>

#include "pelmor_block.h"

namespace pelmor {

// Attaches the live block of key, creating it when there is none, and makes it the process's
// attached block. Prints the failure message and returns null when it cannot be had; created
// tells whether this call made the block.
ShareData* attach_block(key_t key, bool* created);

// Marks the process's attached block for removal; the system frees it when the last process
// has detached. The library itself never detaches: stale handles keep writing harmlessly into it.
void remove_block();

// True unless another block than the attached one now lives under the attached key (made after
// the attached one was removed); only then do its lock and the key belong to someone else.
bool attached_block_is_current();

// True while any slot of the block is in use, a slot left behind by an ended process included:
// only an administrator removes a block such a slot holds.
bool block_in_use(const ShareData* block);

}  // namespace pelmor

#endif
