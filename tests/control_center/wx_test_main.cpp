// Test main for the suites that run the control center's windows in-process: a temporary HOME
// (the logs land there), the toolkit started on $DISPLAY with an active event loop, and every
// toolkit assertion turned into a test failure.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include "wx_test_support.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
  ADD_FAILURE() << "wx assertion failed: " << file << ":" << line << " " << func << ": " << cond << " "
                << msg;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("LANG", "C", 1);
  unsetenv("LC_ALL");
  // A death test's child runs this program again; it shares its parent's HOME, so that the
  // parent reads what the child logged, and leaves its removal to the parent.
  const char* inherited = std::getenv("VXCC_TEST_HOME");
  const bool owner = inherited == nullptr;
  char home[] = "/tmp/vx-cc-home.XXXXXX";
  if (owner) {
    if (!mkdtemp(home)) return 2;
    setenv("VXCC_TEST_HOME", home, 1);
  }
  const std::string homeDir = owner ? home : inherited;
  setenv("HOME", homeDir.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DOCUMENTS_DIR");

  wxApp::SetInstance(new wxApp);
  int wxArgc = 1;
  if (!wxEntryStart(wxArgc, argv)) {
    std::fprintf(stderr, "cannot start the toolkit (is DISPLAY set?)\n");
    if (owner) RemoveTree(homeDir);
    return 2;
  }
  wxTheApp->CallOnInit();
  wxSetAssertHandler(FailOnAssert);
  int rc;
  {
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  if (owner) RemoveTree(homeDir);
  return rc;
}
