// The debug thread of a registered slot: serves the slot's request channel in the registering
// process through the module's callback.
#ifndef PELMOR_DEBUG_THREAD_H
#define PELMOR_DEBUG_THREAD_H

#include "local_state.h"

namespace pelmor {

// Starts the thread for local (whose item is set); false when it cannot be started.
bool start_debug_thread(LocalSlot* local);

// True when called on the debug thread of local (from the module's callback).
bool on_debug_thread_of(const LocalSlot* local);

// Asks the thread of local to leave and hands it over for joining; false when local has none.
// The thread leaves at once, or when the callback it is running returns: it is never cancelled.
// Called with the lifecycle lock held.
bool ask_debug_thread_to_stop(LocalSlot* local, pthread_t* thread);

// The step in which requesters poll the request word.
constexpr int kPollStepMs = 10;

}  // namespace pelmor

#endif
