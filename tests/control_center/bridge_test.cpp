// The USB I/O callbacks run on the module's worker thread: they must only queue events, and stay
// sound while the GUI thread registers and removes the window that receives them.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/init.h>

#include "CustomEvents.h"
#include "UsbDioBridge.h"

namespace {

class Counter : public wxEvtHandler {
 public:
  Counter() {
    Bind(wxEVT_CUSTOM_EVENT,
         [this](wxCommandEvent& e) { e.GetId() == ID_USBDIO_TRIGGER ? ++triggers : ++errors; });
  }
  int triggers = 0, errors = 0;
};

TEST(UsbDioBridge, WorkerPostsWhileTheGuiThreadDeregisters) {
  wxInitializer toolkit;
  ASSERT_TRUE(toolkit.IsOk());
  Counter stays;
  g_customEvent.Register(&stays, ID_USBDIO_TRIGGER);
  g_customEvent.Register(&stays, ID_USBDIO_ERROR);
  int device = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread worker([&] {
    while (!stop) {
      UsbDioTriggerCallback(3, true, &device);
      UsbDioErrorCallback(-100, &device);
      ++posted;
    }
  });
  for (int round = 0; round < 1000 || posted < 1000; ++round) {
    Counter passing;
    g_customEvent.Register(&passing, ID_USBDIO_TRIGGER);
    g_customEvent.Register(&passing, ID_USBDIO_ERROR);
    g_customEvent.Deregister(&passing);
    passing.DeletePendingEvents();
  }
  stop = true;
  worker.join();
  g_customEvent.Deregister(&stays);
  wxAppConsole::GetInstance()->ProcessPendingEvents();  // every handler with queued events, each drained
  EXPECT_EQ(stays.triggers, posted.load());
  EXPECT_EQ(stays.errors, posted.load());
}

}  // namespace
