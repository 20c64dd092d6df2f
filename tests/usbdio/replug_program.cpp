// A program that keeps USB I/O modules in use across unplugs, run by the emulator's suite as the
// emulator's child. It opens and runs each module named on its command line, echoes every input
// change to the output of the same index, and when a module's worker has ended it closes the
// module and opens it again as soon as it is found. It ends at SIGTERM. Its lines:
//   open SERIAL RESULT          an open that found the module (0), or one that failed otherwise
//                               than with "not found" (-101: looked for again 50 ms later)
//   run SERIAL RESULT           the status once the worker has started (0) or ended (-100)
//   trigger SERIAL INDEX 1|0    an input change reported
//   set SERIAL INDEX 1|0 RESULT the echo of it to the output of that index
//   error SERIAL CODE           an error reported
#include "usbdio/usbdio_device.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Module {
  std::string serial;
  UsbDioDevice device;
  std::atomic<bool> ended{false};  // its worker has said it ends
};

std::vector<std::unique_ptr<Module>> g_modules;
volatile sig_atomic_t g_stop = 0;
std::mutex g_printMutex;

void stop(int) { g_stop = 1; }

// One whole line at a time, so that the lines of the workers and the emulator's stay apart.
void say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

Module* moduleOf(const void* device) {
  for (const auto& m : g_modules)
    if (&m->device == device) return m.get();
  return nullptr;
}

void onTrigger(unsigned index, bool state, const void* device) {
  Module* m = moduleOf(device);
  say("trigger %s %u %d\n", m->serial.c_str(), index, state ? 1 : 0);
  if (index >= static_cast<unsigned>(m->device.numOutputs())) return;
  const int result = m->device.setOutput(index, state);
  say("set %s %u %d %d\n", m->serial.c_str(), index, state ? 1 : 0, result);
}

void onError(int error, const void* device) {
  Module* m = moduleOf(device);
  say("error %s %d\n", m->serial.c_str(), error);
  if (error == ERROR_NOT_RUNNING) m->ended = true;
}

// Opens the module as soon as it is found, and runs it.
void start(Module& m) {
  int result;
  while ((result = m.device.open(m.serial)) != ERROR_NONE && !g_stop) {
    if (result != ERROR_OPEN_FAILED) say("open %s %d\n", m.serial.c_str(), result);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // each look lists the bus
  }
  if (result != ERROR_NONE) return;
  say("open %s 0\n", m.serial.c_str());
  m.device.onTrigger(onTrigger);
  m.device.onError(onError);
  m.ended = false;
  int status = m.device.run();
  // run() waits at most 200 ms for the worker to say it runs; on a loaded machine the new thread
  // may not have had the processor by then. Its line then tells what the worker says once it has:
  // 0 when it runs, -100 when it ended at its start.
  for (int step = 0; status == ERROR_NOT_RUNNING && !m.ended && step < 2000; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = m.device.status();
  }
  say("run %s %d\n", m.serial.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  for (int i = 1; i < argc; ++i) {
    g_modules.push_back(std::make_unique<Module>());
    g_modules.back()->serial = argv[i];
  }
  for (const auto& m : g_modules) start(*m);
  while (!g_stop) {
    for (const auto& m : g_modules) {
      if (!m->ended || g_stop) continue;
      m->device.close();
      start(*m);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& m : g_modules) m->device.close();
  return 0;
}
