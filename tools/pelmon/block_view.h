// The monitoring tool's view of the block: the slots as they stand, read without registering, so
// that looking at the block takes no slot and never makes the tool the last module to leave it
// (the block would go, and with it the slots that ended processes left behind).
#ifndef PELMON_BLOCK_VIEW_H
#define PELMON_BLOCK_VIEW_H

#include <string>
#include <vector>

#include "pelmor_block.h"

namespace pelmon {

// Copies the 16 slots of the current directory's block into slots (all free when there is no
// block). False, with the reason in error, when a block exists that cannot be read.
bool read_slots(std::vector<DllItem>* slots, std::string* error);

}  // namespace pelmon

#endif
