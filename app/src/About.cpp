/*
 * Shows a small fixed dialog with one line of text and one button. Construction runs in two steps:
 * Init clears the control pointers, then Create makes the window, fills it and centres it. The
 * button and the window's close box share one way out, because OnButtonClick only calls Close and
 * the close event it raises is handled in OnCloseWindow.
 */
#include "About.h"

#include <wx/button.h>
#include <wx/icon.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "MovraIcon.h"

wxBEGIN_EVENT_TABLE(About, wxDialog)
  EVT_BUTTON(ID_ABOUT_OK_BUTTON, About::OnButtonClick)
  EVT_CLOSE(About::OnCloseWindow)
wxEND_EVENT_TABLE()

About::About(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
             const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

bool About::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                   const wxSize& size, long style) {
  // Stops command events at the dialog, so they do not climb to the parent window's handlers.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style);
  CreateControls();
  // Fits the window to its controls, so centring has to come afterwards.
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  SetIcon(wxIcon(Movra_xpm));
  Centre();
  return true;
}

void About::Init() {
  m_appNameVersion = nullptr;
  m_exitButton = nullptr;
}

void About::CreateControls() {
  SetBackgroundColour(wxColour(255, 255, 255));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  m_appNameVersion = new wxStaticText(this, wxID_STATIC, _("Vexlo Control Center v1.0.6.54546"),
                                      wxPoint(5, 85), wxSize(260, -1), wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
  sizer->Add(m_appNameVersion, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  m_exitButton = new wxButton(this, ID_ABOUT_OK_BUTTON, _("OK"), wxPoint(100, 140), wxSize(75, -1), 0);
  m_exitButton->SetDefault();
  m_exitButton->SetBackgroundColour(wxColour(255, 255, 255));
  sizer->Add(m_exitButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  // Escape presses OK: the button's own id is not one the dialog looks for by itself.
  SetEscapeId(ID_ABOUT_OK_BUTTON);
}

void About::OnButtonClick(wxCommandEvent&) { Close(); }

// The toolkit's own close handling would press the escape button, OK, again: the box ends here.
void About::OnCloseWindow(wxCloseEvent&) {
  // EndModal is valid only inside a running ShowModal; a modeless box is hidden and can be shown
  // again.
  if (IsModal())
    EndModal(wxID_OK);
  else
    Hide();
}
