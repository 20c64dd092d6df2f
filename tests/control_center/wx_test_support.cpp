/*
 * Drives the GUI toolkit by polling from the test's own code about every 10 ms, and offers
 * whole-file reading and writing and removal of directory trees.
 */
#include "wx_test_support.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>

bool PumpUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    // Tested before the deadline, so even a zero timeout pumps once and a condition met late still
    // counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PumpFor(double seconds) {
  PumpUntil([] { return false; }, seconds);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void RemoveTree(const std::string& path) {
  // The length check keeps short paths such as "", "/" and "/tmp" away from rm -rf.
  if (path.size() > 5) std::system(("rm -rf '" + path + "'").c_str());
}
