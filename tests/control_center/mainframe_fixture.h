// The main window run in-process against the recording board SDK: start-up, show, close.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/weakref.h>

#include "Mainframe.h"
#include "recording_card.h"

class MainframeTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Constructs the window (the whole start-up runs inside) without showing it.
  Mainframe& Construct();
  // Constructs and shows the window and waits for the previews to start.
  Mainframe& StartAndShow();
  // Closes the window as the close button does and waits until it is gone.
  void CloseWindow();

  std::string ActionLog() const;
  std::vector<std::string> ActionLogLines() const;  // entries without the time stamp
  // Selects a board in the chooser as the user does (the chooser's selection event).
  void PickBoard(int index);
  void ChooseMenu(int id);
  wxString Label(const wxWindow* window) const;

  RecordingCard card;
  RecordingPrompt prompt;
  std::string settingsPath;
  Mainframe* frame = nullptr;
  wxWeakRef<wxFrame> alive;
};
