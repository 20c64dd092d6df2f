// The program's entry point and application object: installs the signal handlers, registers the
// image handlers and creates the main window, whose construction runs the whole start-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/modalhook.h>

#include "CardApiSdk.h"
#include "Mainframe.h"
#include "TerminationSignals.h"

// Keeps the modal dialogs on show, so that a termination signal can end them first: the window
// closes (and the SDK is torn down) only once no modal loop runs any more.
class ModalDialogs : public wxModalDialogHook {
 public:
  // Ends every modal dialog on show, then closes window once the last one's loop has returned;
  // without one, closes it now.
  void CloseAfterModals(wxWindow* window) {
    if (m_shown.empty()) {
      window->Close();
      return;
    }
    m_closeAfter = window;
    EndAll();
  }
  // Ends every modal dialog on show, as its close button does.
  void EndAll() {
    for (wxDialog* dialog : m_shown) {
      if (dialog->IsModal()) {
        dialog->EndModal(wxID_CANCEL);
      } else if (GtkWidget* widget = dialog->GetHandle(); widget && GTK_IS_DIALOG(widget)) {
        // The toolkit's message box runs GTK's own dialog loop: answer it as its close button does.
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
      }
    }
  }

 protected:
  int Enter(wxDialog* dialog) override {
    m_shown.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    m_shown.erase(std::remove(m_shown.begin(), m_shown.end(), dialog), m_shown.end());
    if (!m_shown.empty() || !m_closeAfter) return;
    // Still inside the dialog's caller: the close waits for the main loop.
    wxWindow* window = m_closeAfter;
    m_closeAfter = nullptr;
    window->CallAfter([window] { window->Close(); });
  }

 private:
  std::vector<wxDialog*> m_shown;
  wxWindow* m_closeAfter = nullptr;
};

class VexloControlCenterApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override {
    termination_signals::Uninstall();
    return wxApp::OnExit();
  }

  Mainframe* mainWindow = nullptr;

 private:
  void OnTerminationSignal();

  CardApiSdk m_card;
  WxUserPrompt m_prompt;
  ModalDialogs m_modalDialogs;
  bool m_closeAfterStartUp = false;  // a termination signal came while the window's start-up ran
};

wxIMPLEMENT_APP_NO_MAIN(VexloControlCenterApp);

namespace {

// A failed toolkit assertion goes to standard error (and so into the logs of a test), never into
// a modal box that nobody answers.
void PrintAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                 const wxString& msg) {
  std::fprintf(stderr, "wx assertion failed: %s:%d %s: %s %s\n", static_cast<const char*>(file.utf8_str()),
               line, static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
               static_cast<const char*>(msg.utf8_str()));
}

}  // namespace

bool VexloControlCenterApp::OnInit() {
  termination_signals::Forward([](int) { wxGetApp().OnTerminationSignal(); });
  m_modalDialogs.Register();

  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  mainWindow = new Mainframe(
      m_card, m_prompt, "/etc" + wxString(wxFILE_SEP_PATH) + "vexlo.ini", nullptr, ID_MAINFRAME,
      _("Vexlo Control Center"), wxDefaultPosition, wxSize(285, 320),
      wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX);
  SetTopWindow(mainWindow);
  if (m_closeAfterStartUp) {
    // Asked to end during start-up: the exit sequence runs now, the window is never shown.
    mainWindow->Close();
    return true;
  }
  mainWindow->Show(true);
  return true;
}

void VexloControlCenterApp::OnTerminationSignal() {
  if (mainWindow) {
    m_modalDialogs.CloseAfterModals(mainWindow);
    return;
  }
  // The window's construction still runs the start-up: the box it shows ends, and the window
  // closes as soon as the construction returns.
  m_closeAfterStartUp = true;
  m_modalDialogs.EndAll();
}

int main(int argc, char** argv) {
  // First of all (the handlers themselves went in before the libraries' initialisation): a signal
  // while the toolkit starts ends the program as one during the board bring-up does, giving back
  // the SDK's monitor slot and event queue, which the SDK took when it was loaded. Taken before
  // anything can start SDL, too, which would otherwise take SIGINT and SIGTERM for its own quit
  // event that nobody reads.
  termination_signals::Install();
  // The previews need the panel's X window id, which only GDK's X11 back end has.
  setenv("GDK_BACKEND", "x11", 1);
  wxSetAssertHandler(PrintAssert);
  return wxEntry(argc, argv);
}
