// The About box: the product name and version and an OK button.
#pragma once

#include <wx/dialog.h>

class wxStaticText;
class wxButton;

enum { ID_ABOUT_DIALOG = 10061, ID_ABOUT_OK_BUTTON = 10062 };

class About : public wxDialog {
 public:
  // Clears the pointers and makes no window; Create has to be called before the dialog can be
  // shown.
  About() { Init(); }
  About(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
        long style);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);

  static bool ShowToolTips() { return true; }

  // Both controls are children of the dialog, which destroys them; they are null until
  // CreateControls has run.
  wxStaticText* m_appNameVersion;
  wxButton* m_exitButton;

 private:
  void Init();
  void CreateControls();
  void OnButtonClick(wxCommandEvent& event);
  void OnCloseWindow(wxCloseEvent& event);

  wxDECLARE_EVENT_TABLE();
};
