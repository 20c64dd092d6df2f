// SIGTERM and SIGINT for the whole life of the control center. The handler only writes the
// signal's number into a pipe; a watcher thread hands it to the GUI thread, where it runs from
// whatever event loop is running: the main loop, or a modal box's loop during start-up. Before the
// application object takes signals (while the toolkit starts), and while the GUI thread is inside
// the start-up's board bring-up (up to 40 s when a DSP does not answer), no loop runs: a signal
// then ends the process at once, and the SDK, which registered when it was loaded, gives back its
// monitor slot and event queue in its quick-exit handler.
#pragma once

#include <functional>

namespace termination_signals {

// The handlers are in place before the libraries are initialised (the SDK among them). Install
// starts the watcher, the program's first step: until Forward, a termination signal (one that
// came before, too) ends the process at once with the status a shell shows for that signal,
// 128 + its number.
void Install();
// From now on onSignal(signal) runs on the GUI thread for each termination signal.
void Forward(std::function<void(int)> onSignal);
// Stops handing signals to the GUI thread (the application is being torn down); a later signal
// ends the process as the signal's default action does.
void Uninstall();

// For its lifetime the GUI thread is inside a blocking board-SDK call of the start-up: a
// termination signal (one that came before it began, too) ends the process at once with the
// status a shell shows for that signal, 128 + its number.
class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
};

}  // namespace termination_signals
