// The program's entry point and application object: installs the signal handlers, registers the
// image handlers and creates the main window, whose construction runs the whole start-up.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <wx/app.h>
#include <wx/image.h>

#include "CardApiSdk.h"
#include "Mainframe.h"

class VexloControlCenterApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override { return wxApp::OnExit(); }

  Mainframe* mainWindow = nullptr;

 private:
  static void OnTerminationSignal(int signal);

  CardApiSdk m_card;
  WxUserPrompt m_prompt;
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
  // Installed before anything can start SDL, which would otherwise take SIGINT and SIGTERM for
  // its own quit event that nobody reads. The toolkit runs the handler from its event loop, so a
  // signal during start-up acts once start-up is over.
  SetSignalHandler(SIGTERM, &VexloControlCenterApp::OnTerminationSignal);
  SetSignalHandler(SIGINT, &VexloControlCenterApp::OnTerminationSignal);

  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  mainWindow = new Mainframe(
      m_card, m_prompt, "/etc" + wxString(wxFILE_SEP_PATH) + "vexlo.ini", nullptr, ID_MAINFRAME,
      _("Vexlo Control Center"), wxDefaultPosition, wxSize(285, 320),
      wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX);
  SetTopWindow(mainWindow);
  mainWindow->Show(true);
  return true;
}

void VexloControlCenterApp::OnTerminationSignal(int) {
  auto& app = wxGetApp();
  if (app.mainWindow) app.mainWindow->Close();
}

int main(int argc, char** argv) {
  // The previews need the panel's X window id, which only GDK's X11 back end has.
  setenv("GDK_BACKEND", "x11", 1);
  wxSetAssertHandler(PrintAssert);
  return wxEntry(argc, argv);
}
