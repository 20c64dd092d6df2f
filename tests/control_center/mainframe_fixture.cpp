/*
 * Runs a main window on the fixture's recording card and prompt, with a settings file under HOME
 * that is removed before and after each test. Construct must come before PickBoard and ChooseMenu,
 * which use the frame pointer unchecked, while closing goes by the weak reference.
 */
#include "mainframe_fixture.h"

#include <cstdlib>
#include <sstream>

#include <wx/choice.h>
#include <wx/stattext.h>

#include "LogFiles.h"
#include "log_entries.h"
#include "wx_test_support.h"

void MainframeTest::SetUp() {
  settingsPath = std::string(std::getenv("HOME")) + "/vexlo.ini";
  std::remove(settingsPath.c_str());
}

void MainframeTest::TearDown() {
  if (alive) CloseWindow();
  std::remove(settingsPath.c_str());
}

Mainframe& MainframeTest::Construct() {
  frame = new Mainframe(
      card, prompt, settingsPath, nullptr, ID_MAINFRAME, "Vexlo Control Center", wxDefaultPosition,
      wxSize(285, 320),
      wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX);
  // Turns null once the window is destroyed, so TearDown does not close a window that is already
  // gone.
  alive = frame;
  return *frame;
}

Mainframe& MainframeTest::StartAndShow() {
  Construct();
  frame->Show(true);
  const bool started = PumpUntil([&] { return frame->m_initilizedDrawSurface; });
  EXPECT_TRUE(started) << "the previews did not start";
  return *frame;
}

void MainframeTest::CloseWindow() {
  if (!alive) return;
  frame->Close();
  // wx deletes top-level windows later, from the event loop, so events are pumped until the weak
  // reference clears.
  EXPECT_TRUE(PumpUntil([&] { return !alive; })) << "the window was not destroyed";
  frame = nullptr;
}

std::string MainframeTest::ActionLog() const {
  return ReadFile(LogFilePath(g_actionLogFileNameStr).ToStdString());
}

std::vector<std::string> MainframeTest::ActionLogLines() const { return LogEntries(ActionLog()); }

void MainframeTest::PickBoard(int index) {
  // SetSelection sends no event itself, so the choice event is built and processed by hand.
  frame->m_availDVRBoards_combo->SetSelection(index);
  wxCommandEvent event(wxEVT_CHOICE, ID_AVAILDVRBOARDS_CHOICE);
  event.SetInt(index);
  event.SetEventObject(frame->m_availDVRBoards_combo);
  frame->m_availDVRBoards_combo->GetEventHandler()->ProcessEvent(event);
}

void MainframeTest::ChooseMenu(int id) {
  wxCommandEvent event(wxEVT_MENU, id);
  frame->GetEventHandler()->ProcessEvent(event);
}

wxString MainframeTest::Label(const wxWindow* window) const { return window->GetLabel(); }
