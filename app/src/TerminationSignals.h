// SIGTERM and SIGINT for the whole life of the control center. The handler only writes the
// signal's number into a pipe; a watcher thread hands it to the GUI thread, where it runs from
// whatever event loop is running: the main loop, or a modal box's loop during start-up. While the
// GUI thread is inside the start-up's board bring-up (up to 40 s when a DSP does not answer), no
// loop runs: a signal then ends the process at once, and the SDK gives back its monitor slot and
// event queue in its quick-exit handler.
#pragma once

#include <functional>

namespace termination_signals {

// Installs the handlers and starts the watcher; onSignal(signal) runs on the GUI thread.
void Install(std::function<void(int)> onSignal);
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
