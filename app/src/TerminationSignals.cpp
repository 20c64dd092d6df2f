#include "TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <wx/app.h>

namespace termination_signals {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_requested{0};  // the last termination signal taken, 0 for none
std::atomic<bool> g_inBlockingCall{false};
std::atomic_flag g_ending = ATOMIC_FLAG_INIT;

// What a signal does: ends the process until the application takes signals, then goes to the
// GUI thread, and nothing once the application is being torn down.
enum class Taking { kEndAtOnce, kForward, kNoMore };

std::mutex g_forwardMutex;  // guards the hand-over against the application's start and teardown
std::function<void(int)> g_onSignal;
Taking g_taking = Taking::kEndAtOnce;

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Async-signal-safe; a full pipe means signals enough are on their way already.
  if (write(g_pipe[1], &number, 1) < 0) {
  }
  errno = saved;
}

// Ends the process once, from whichever thread comes first; any other caller waits for the end.
[[noreturn]] void EndNow(int signal) {
  if (g_ending.test_and_set()) {
    for (;;) pause();
  }
  std::fflush(nullptr);
  std::quick_exit(128 + signal);
}

void Watch() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(g_pipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int signal = number;
    g_requested.store(signal);
    if (g_inBlockingCall.load()) EndNow(signal);
    std::unique_lock<std::mutex> lock(g_forwardMutex);
    if (g_taking == Taking::kEndAtOnce) {
      lock.unlock();
      EndNow(signal);
    }
    if (g_taking == Taking::kNoMore || !wxTheApp) continue;
    const std::function<void(int)> onSignal = g_onSignal;
    wxTheApp->CallAfter([onSignal, signal] { onSignal(signal); });
  }
}

// The handlers go in before any library is initialised: the SDK takes its monitor slot and event
// queue in its load-time initialisation, and a signal's default action from then until the
// program's first step would end the process without giving them back. A signal meanwhile waits
// in the pipe for the watcher.
void InstallHandlers() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    std::perror("termination signals: pipe");
    return;
  }
  fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// The program's pre-initialisation array runs before the initialisation of every library.
[[gnu::section(".preinit_array"), gnu::used]] void (*const g_installHandlersFirst)() = InstallHandlers;

}  // namespace

void Install() {
  if (g_pipe[0] != -1) std::thread(Watch).detach();
}

void Forward(std::function<void(int)> onSignal) {
  std::lock_guard<std::mutex> lock(g_forwardMutex);
  g_onSignal = std::move(onSignal);
  g_taking = Taking::kForward;
}

void Uninstall() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  std::lock_guard<std::mutex> lock(g_forwardMutex);
  g_taking = Taking::kNoMore;
}

BlockingCall::BlockingCall() {
  g_inBlockingCall.store(true);
  if (const int signal = g_requested.load()) EndNow(signal);
}

BlockingCall::~BlockingCall() { g_inBlockingCall.store(false); }

}  // namespace termination_signals
