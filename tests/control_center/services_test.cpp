// The control center's small services: the log writer, the custom-event dispatcher and the
// progress dialog's task list.
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/stattext.h>

#include "CustomEvents.h"
#include "LogFiles.h"
#include "VexloBoardProgressDlg.h"
#include "wx_test_support.h"

namespace {

class LogFilesTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const wxString& name : {g_actionLogFileNameStr, g_signalLogFileNameStr, g_SDKDebugLogFileNameStr})
      std::remove(LogFilePath(name).fn_str());
  }
  static std::string Read(const wxString& name) { return ReadFile(LogFilePath(name).ToStdString()); }
};

TEST_F(LogFilesTest, LandInHomeWithoutADocumentsDirectory) {
  EXPECT_EQ(LogFilePath(g_actionLogFileNameStr), wxString(std::getenv("HOME")) + "/VexloCC_debug.log");
}

TEST_F(LogFilesTest, EntriesContinuationsAndPlainFiles) {
  ASSERT_TRUE(InitTextFile(g_signalLogFileNameStr));
  WriteToFile("abc", false, g_signalLogFileNameStr);
  WriteToFile("def", true, g_signalLogFileNameStr);
  WriteToFile("ghi", false, g_signalLogFileNameStr);
  // LANG=C: "%c" is "Tue Dec 15 15:04:05 2026". Each entry a line of its own, ended by CR LF.
  const std::string stamp = R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\]: )";
  EXPECT_TRUE(std::regex_match(Read(g_signalLogFileNameStr), std::regex(stamp + "abc def\r\n" + stamp + "ghi\r\n")))
      << Read(g_signalLogFileNameStr);

  ASSERT_TRUE(InitTextFile(g_SDKDebugLogFileNameStr));
  WriteToFile("raw", false, g_SDKDebugLogFileNameStr);
  EXPECT_EQ(Read(g_SDKDebugLogFileNameStr), "raw");
}

TEST_F(LogFilesTest, InitTruncatesWithModeBeforeUmaskAndMissingFilesAreSkipped) {
  ASSERT_TRUE(InitTextFile(g_actionLogFileNameStr));
  WriteToFile("one", false, g_actionLogFileNameStr);
  const mode_t old = umask(022);
  ASSERT_TRUE(InitTextFile(g_actionLogFileNameStr));
  umask(old);
  EXPECT_EQ(Read(g_actionLogFileNameStr), "");
  struct stat st {};
  ASSERT_EQ(stat(LogFilePath(g_actionLogFileNameStr).fn_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::remove(LogFilePath(g_actionLogFileNameStr).fn_str());
  WriteToFile("gone", false, g_actionLogFileNameStr);
  EXPECT_FALSE(wxFileExists(LogFilePath(g_actionLogFileNameStr))) << "the writer never creates a file";
}

// A receiver that notes the ids of the custom events it handles, and in which order.
class Receiver : public wxEvtHandler {
 public:
  Receiver(std::vector<std::string>& seen, std::string name) : m_seen(seen), m_name(std::move(name)) {
    Bind(wxEVT_CUSTOM_EVENT, &Receiver::OnEvent, this);
  }

 private:
  void OnEvent(wxCommandEvent& event) {
    m_seen.push_back(m_name + ":" + std::to_string(event.GetId()) + ":" + std::to_string(event.GetInt()));
  }
  std::vector<std::string>& m_seen;
  std::string m_name;
};

// Handles every event queued to handler: the handler itself hands out one per call, the
// application goes on until every queue is empty.
void Drain(wxEvtHandler&) { wxTheApp->ProcessPendingEvents(); }

TEST(CustomEvents, RegisteredIdsReachTheirReceiversInOrder) {
  std::vector<std::string> seen;
  Receiver a(seen, "a"), b(seen, "b");
  CustomEvents events;
  events.Register(&a, ID_USBDIO_TRIGGER);
  events.Register(&a, ID_USBDIO_ERROR);
  events.Register(&b, ID_USBDIO_ERROR);
  events.UsbDioTriggerEvent(3, true, nullptr, "");
  events.UsbDioErrorEvent(-9, nullptr);
  events.UpdateProgressUIDialog("nobody", false);  // 30000: nobody registered
  Drain(a);
  Drain(b);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:30001:3", "a:30002:-9", "b:30002:-9"}));

  seen.clear();
  events.Deregister(&a);
  events.UsbDioTriggerEvent(1, false, nullptr, "");
  events.UsbDioErrorEvent(-1, nullptr);
  Drain(a);
  Drain(b);
  EXPECT_EQ(seen, (std::vector<std::string>{"b:30002:-1"}));
}

TEST(CustomEvents, TriggerCarriesStateDeviceAndModule) {
  struct Catch : wxEvtHandler {
    int index = -1;
    long state = -1;
    void* device = nullptr;
    wxString module;
    Catch() {
      Bind(wxEVT_CUSTOM_EVENT, [this](wxCommandEvent& e) {
        index = e.GetInt();
        state = e.GetExtraLong();
        device = e.GetClientData();
        module = e.GetString();
      });
    }
  } receiver;
  CustomEvents events;
  events.Register(&receiver, ID_USBDIO_TRIGGER);
  int device = 0;
  events.UsbDioTriggerEvent(7, true, &device, "EMU0007");
  Drain(receiver);
  EXPECT_EQ(receiver.index, 7);
  EXPECT_EQ(receiver.state, 1);
  EXPECT_EQ(receiver.device, &device);
  EXPECT_EQ(receiver.module, "EMU0007");
}

TEST(CustomEvents, ReceiversComeAndGoWhileAWorkerPosts) {
  // The USB I/O worker posts while the GUI thread registers and removes receivers (a progress
  // dialog destroyed while a module runs).
  CustomEvents events;
  std::vector<std::string> seen;
  Receiver stays(seen, "stays");
  events.Register(&stays, ID_USBDIO_ERROR);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread worker([&] {
    while (!stop) {
      events.UsbDioErrorEvent(-1, nullptr);
      ++posted;
    }
  });
  for (int round = 0; round < 2000 || posted < 2000; ++round) {
    Receiver passing(seen, "passing");
    events.Register(&passing, ID_USBDIO_ERROR);
    events.Register(&passing, ID_USBDIO_TRIGGER);
    events.Deregister(&passing);
  }
  stop = true;
  worker.join();
  seen.clear();
  Drain(stays);
  ASSERT_FALSE(seen.empty());
  for (const std::string& s : seen) EXPECT_EQ(s.rfind("stays:", 0), 0u) << s;
}

TEST(ProgressDialog, LinesContinuationsAndReset) {
  auto* dialog = new VexloBoardProgressDlg;
  dialog->Create(nullptr, ID_BOARD_PROGRESS_DIALOG, "Vexlo Board Setup Progress", wxDefaultPosition,
                 wxSize(315, 160), wxCAPTION | wxSYSTEM_MENU | wxTAB_TRAVERSAL);
  EXPECT_EQ(dialog->m_taskList_static->GetLabel(), "Task list:");
  dialog->UpdateProgressTextControl("Searching", false);
  dialog->UpdateProgressTextControl(" 2 board(s)", true);
  dialog->UpdateProgressTextControl("Board 0", false);
  dialog->UpdateProgressTextControl("Success", true);
  EXPECT_EQ(dialog->m_taskList_static->GetLabel(), "Task List");
  EXPECT_EQ(dialog->m_taskProgressInfo->GetLabel(), "Searching 2 board(s)\nBoard 0Success");
  // A reset empties the list; the next line starts it afresh.
  dialog->ClearProgressTextControl();
  dialog->UpdateProgressTextControl("Preparing", false);
  EXPECT_EQ(dialog->m_taskProgressInfo->GetLabel(), "Preparing");
  // The dialog registered for the progress event and leaves the dispatcher when destroyed.
  dialog->Destroy();
  PumpFor(0.1);
  g_customEvent.UpdateProgressUIDialog("after", false);  // must not reach a destroyed dialog
}

}  // namespace
