// The control center run as a person runs it: the real program in the sandbox (its own /etc
// overlay and HOME), on $DISPLAY, optionally on simulated boards; with helpers to wait for its
// logs and layout file, to drive it with xdotool and to sample screenshots.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "screenshot.h"

struct RunOptions {
  bool simulatedBoards = true;  // preload libketrasim.so
  std::string boards;           // KETRASIM_BOARDS; empty: the default boards
  std::string faults;           // KETRASIM_FAULTS
  std::string ini;              // contents of /etc/vexlo.ini; empty: no file
  bool iniReadOnly = false;
  // USB I/O modules "SERIAL:INPUTS:OUTPUTS" emulated by vx-usbdio-emu, which then runs the
  // program as its child; none: the program runs alone.
  std::vector<std::string> usbModules;
  // Emulator commands carried out before the program starts ("hold SERIAL 1", ...).
  std::vector<std::string> usbCommandsAtStart;
};

class ProgramRun {
 public:
  // program: the program to run (a copy in a folder of its own, ProgramCopy); empty: the suite's.
  explicit ProgramRun(const RunOptions& options, const std::string& program = "");
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool WaitFor(const std::function<bool()>& done, double seconds = 60) const;
  std::string ActionLog() const;
  std::vector<std::string> ActionLogLines() const;
  std::string SdkLog() const;    // both SDK log files as the program left them in /etc/ketra
  std::string Settings() const;  // /etc/vexlo.ini as the program left it
  std::map<std::string, Control> Layout() const;
  std::string Stderr() const;
  std::string Stdout() const;  // with emulated modules, the emulator's reports among the program's
  // A command line for the module emulator ("input SERIAL INDEX 1", "unplug SERIAL", ...).
  void UsbDio(const std::string& command) const;
  // Waits for the process; its exit status, or -1 when it is still running at the deadline.
  int Wait(double seconds = 60);
  bool Running();
  // Waits until the process runs the program itself, the sandbox having handed over to it; false
  // when it ended first or at the deadline.
  bool WaitUntilTheProgramRuns(double seconds = 30);
  void Signal(int signal) const;

  std::string dir;
  pid_t pid = -1;

 private:
  std::string m_program;
  int m_status = -1;
  int m_fifo = -1;  // holds the emulator's FIFO open, so commands written before it starts stay
};

// xdotool with the given arguments; its standard output.
std::string Xdo(const std::string& args);
// The ids of the visible windows whose title matches name (a regular expression).
std::vector<unsigned long> FindWindows(const std::string& name);
bool WaitForWindow(const std::string& name, unsigned long* window, double seconds = 60);
// The visible windows that are dialogs by their window type: message boxes and the toolkit's own
// dialogs, not the menus and popups that carry the program's name as well.
std::vector<unsigned long> Dialogs();
// The visible open menus and choosers' lists, by their window type.
std::vector<unsigned long> Popups();
// Where a window is on the screen.
Control WindowRect(unsigned long window);
// The window a dialog belongs to (its WM_TRANSIENT_FOR); 0 if none.
unsigned long OwnerOf(unsigned long window);
// Gives a window the keyboard (there is no window manager) and types keys into it.
void KeysTo(unsigned long window, const std::string& keys);
// Types keys into whatever has the keyboard (an open menu keeps it).
void Keys(const std::string& keys);
void ClickAt(int x, int y);
// What outlives the program runs that have ended: a process of the program, or the SDK's event
// queue of the program's folder, which the SDK removes when it ends. Empty when nothing is left.
std::string LeftBehind();
// The program and its runtime files in a new folder of their own, whose keys no process holds
// when it is made, removed again with whatever an SDK left keyed by that folder: programs run from
// copies of their own run side by side without meeting each other's SDK monitor block and event
// queue, or a block that outlived another folder keyed alike.
class ProgramCopy {
 public:
  ProgramCopy();  // of ProgramPath()
  explicit ProgramCopy(const std::string& of);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  std::string folder;   // empty when the copy could not be made
  std::string program;  // the program in it
};
// Whatever the SDK left keyed by a program folder: its monitor block, its event queue (empty:
// nothing).
std::string IpcLeftIn(const std::string& folder);
// The program this process runs: its own copy of the one the build placed.
std::string ProgramPath();
// The deliverables the suite runs, as the build placed them.
std::string WmClosePath();
