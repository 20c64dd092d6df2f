// The main window's USB I/O panel against emulated modules over the library's real libusb path
// (a umockdev testbed in this process), the window real on $DISPLAY: filling, inputs followed,
// outputs driven by clicks through xdotool, module switching, busy and unplugged modules, the
// signal log, and closing under an input flood.
#include <cstdlib>
#include <memory>
#include <string>

#include <gdk/gdk.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "CustomEvents.h"
#include "UsbDioBridge.h"
#include "LogFiles.h"
#include "log_entries.h"
#include "mainframe_fixture.h"
#include "umockdev_bed.h"
#include "usbdio/hid.h"
#include "wx_test_support.h"

namespace {

// The screen as it is now, taken from the X root window.
class Screenshot {
 public:
  Screenshot() {
    GdkWindow* root = gdk_get_default_root_window();
    m_pixbuf =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  }
  ~Screenshot() {
    if (m_pixbuf) g_object_unref(m_pixbuf);
  }
  bool Ok() const { return m_pixbuf != nullptr; }
  // Pixels inside a window's screen rectangle whose colour passes pred(r, g, b).
  template <typename Pred>
  int Count(const wxWindow* window, Pred pred) const {
    const wxRect r = window->GetScreenRect();
    const int stride = gdk_pixbuf_get_rowstride(m_pixbuf), channels = gdk_pixbuf_get_n_channels(m_pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(m_pixbuf);
    int n = 0;
    for (int y = std::max(0, r.y); y < std::min(gdk_pixbuf_get_height(m_pixbuf), r.y + r.height); ++y)
      for (int x = std::max(0, r.x); x < std::min(gdk_pixbuf_get_width(m_pixbuf), r.x + r.width); ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        if (pred(p[0], p[1], p[2])) ++n;
      }
    return n;
  }
  void Save(const std::string& path) const {
    gdk_pixbuf_save(m_pixbuf, path.c_str(), "png", nullptr, nullptr);
  }

 private:
  GdkPixbuf* m_pixbuf = nullptr;
};

bool Green(int r, int g, int b) { return g > 160 && r < 90 && b < 90; }
bool Red(int r, int g, int b) { return r > 160 && g < 90 && b < 90; }

// A click as a person makes it: the pointer moved onto the middle of the window, button 1.
void Click(const wxWindow* window) {
  const wxRect r = window->GetScreenRect();
  // xdotool runs without this process's preload library.
  // (--sync would wait for a move that does not come when the pointer is there already.)
  const std::string command = "env -u LD_PRELOAD xdotool mousemove " + std::to_string(r.x + r.width / 2) +
                              " " + std::to_string(r.y + r.height / 2) + " sleep 0.2 click 1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class UsbDioPanel : public MainframeTest {
 protected:
  void SetUp() override {
    MainframeTest::SetUp();
    iniPath = std::string(std::getenv("HOME")) + "/usbdio.ini";
    UsbDioDevice::setConfFilePath(iniPath);
    bed = std::make_unique<UmockdevBed>();
    card.boards = {FakeBoard{18, "AB12345", 1, 4, 1, 0, true}};
  }
  void TearDown() override {
    MainframeTest::TearDown();
    hid_exit();  // the library's USB context keeps the device list of this testbed
    bed.reset();
    std::remove(iniPath.c_str());
  }

  std::shared_ptr<SimModule> Add(const std::string& serial, int inputs, int outputs) {
    SimModuleConfig config;
    config.serial = serial;
    config.codes.assign(static_cast<size_t>(inputs), 0);
    config.codes.insert(config.codes.end(), static_cast<size_t>(outputs), 1);
    auto module = std::make_shared<SimModule>(config);
    ++address;
    bed->add(module, 1, std::to_string(address), address);
    return module;
  }

  // Inputs and outputs by index as the host sees them (the lines are active low).
  static void SetInput(SimModule& module, size_t index, bool active) {
    module.setLevel(module.pointOf(UsbDioTypes::IO_INPUT, index), active ? 0 : 1);
  }
  static bool OutputOn(const SimModule& module, size_t index) {
    return module.level(module.pointOf(UsbDioTypes::IO_OUTPUT, index)) == 0;
  }

  std::vector<std::string> Signals() const {
    return LogEntries(ReadFile(LogFilePath(g_signalLogFileNameStr).ToStdString()));
  }
  bool Logged(const std::string& entry) const {
    const auto lines = Signals();
    return std::find(lines.begin(), lines.end(), entry) != lines.end();
  }
  size_t Count(const std::string& entry) const {
    const auto lines = Signals();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), entry));
  }

  Mainframe& ShowWindow() {
    Construct();
    frame->Show(true);
    frame->Raise();
    PumpFor(0.5);
    return *frame;
  }

  std::vector<int> ShownCells(const std::array<wxPanel*, 16>& cells) const {
    std::vector<int> shown;
    for (int i = 0; i < 16; ++i)
      if (cells[i]->IsShown()) shown.push_back(i + 1);
    return shown;
  }

  std::string iniPath;
  std::unique_ptr<UmockdevBed> bed;
  int address = 1;
};

TEST_F(UsbDioPanel, EightInEightOutModuleFillsThePanel) {
  Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  EXPECT_TRUE(w.m_usbDioPanel->IsShown());
  EXPECT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), "EMU0001");
  EXPECT_EQ(w.m_usbDioFWVersionStatic->GetLabel(), "2.10");
  EXPECT_EQ(w.m_usbDioHWVersionStatic->GetLabel(), "C1");
  EXPECT_EQ(w.m_usbDioInputCountStatic->GetLabel(), "8");
  EXPECT_EQ(w.m_usbDioOutputCountStatic->GetLabel(), "8");
  const std::vector<int> oneToEight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ShownCells(w.m_usbDioInputPanel), oneToEight);
  EXPECT_EQ(ShownCells(w.m_usbDioOutputPanel), oneToEight);
  auto* box = wxDynamicCast(w.m_usbDioPanel->GetSizer(), wxStaticBoxSizer);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->GetStaticBox()->GetLabel(), wxString::FromUTF8(w.m_usbDioDevice.Id()));
  EXPECT_EQ(w.m_usbDioDevice.Id(), "Movra USB DIO");
  EXPECT_FALSE(w.m_multipleUsbDioSelectionText_static->IsShown());
  EXPECT_FALSE(w.m_usbDioComboBox->IsEnabled());
  EXPECT_EQ(w.m_usbDioComboBox->GetValue(), "EMU0001");

  // The first pass reports every input inactive: the shown cells read a red "No".
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 7 - closed") == 1; }));
  PumpFor(0.3);
  Screenshot shot;
  ASSERT_TRUE(shot.Ok());
  if (const char* dir = std::getenv("VEXLOCC_SHOTS")) shot.Save(std::string(dir) + "/usbdio-8x8.png");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(w.m_triggerInput[i]->GetLabel(), "No");
    EXPECT_GT(shot.Count(w.m_usbDioInputPanel[i], Red), 5) << "input cell " << i + 1;
  }
  for (int i = 8; i < 16; ++i)
    EXPECT_EQ(shot.Count(w.m_usbDioInputPanel[i], Red), 0) << "hidden cell " << i + 1;
}

TEST_F(UsbDioPanel, InputsTurnLabelsAndLogTriggers) {
  auto module = Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 2 - closed") == 1; }));

  SetInput(*module, 2, true);
  ASSERT_TRUE(PumpUntil([&] { return Logged("ID_USBDIO_TRIGGER: 2 - open"); }));
  EXPECT_EQ(w.m_triggerInput[2]->GetLabel(), "Yes");
  EXPECT_EQ(w.m_triggerInput[2]->GetForegroundColour(), *wxGREEN);
  PumpFor(0.2);
  EXPECT_GT(Screenshot().Count(w.m_usbDioInputPanel[2], Green), 5) << "cell 3 is green";

  SetInput(*module, 2, false);
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 2 - closed") == 2; }));
  EXPECT_EQ(w.m_triggerInput[2]->GetLabel(), "No");
  PumpFor(0.2);
  Screenshot shot;
  EXPECT_EQ(shot.Count(w.m_usbDioInputPanel[2], Green), 0);
  EXPECT_GT(shot.Count(w.m_usbDioInputPanel[2], Red), 5);
}

TEST_F(UsbDioPanel, TriggersAndErrorsFromEvents) {
  Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 7 - closed") == 1; }));
  const auto post = [&](int id, int value, long extra) {
    wxCommandEvent event(wxEVT_CUSTOM_EVENT, id);
    event.SetInt(value);
    event.SetExtraLong(extra);
    event.SetClientData(&w.m_usbDioDevice);
    event.SetString(w.m_usbDioDevice.devName());
    w.GetEventHandler()->ProcessEvent(event);
  };
  // Index 16 has no label: nothing changes, the line is written all the same.
  post(ID_USBDIO_TRIGGER, 16, 1);
  EXPECT_TRUE(Logged("ID_USBDIO_TRIGGER: 16 - open"));
  // A trigger with the state on show leaves the label alone; the line is still written.
  w.m_triggerInput[1]->SetForegroundColour(*wxBLUE);
  post(ID_USBDIO_TRIGGER, 1, 0);
  EXPECT_EQ(w.m_triggerInput[1]->GetForegroundColour(), *wxBLUE);
  EXPECT_EQ(Count("ID_USBDIO_TRIGGER: 1 - closed"), 2u);

  const size_t before = Signals().size();
  for (int unnamed : {-6, -12, -13, -14, -101, -104}) post(ID_USBDIO_ERROR, unnamed, 0);
  EXPECT_EQ(Signals().size(), before) << "codes without a name write nothing";
  post(ID_USBDIO_ERROR, -105, 0);
  post(ID_USBDIO_ERROR, -103, 0);
  EXPECT_TRUE(Logged("ERROR_UNKOWN: Unknown Error"));
  EXPECT_TRUE(Logged("ERROR_COMMUNICATION_TIMEOUT: Communication timeout"));
  w.LogUsbDioError(-1, nullptr);
  EXPECT_TRUE(Logged("ERROR_RESOURCE_BUSY"));
}

TEST_F(UsbDioPanel, TriggersAfterTheExitSequenceEmptiedTheLabels) {
  auto module = Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 7 - closed") == 1; }));
  w.CleanUpOnExit();  // empties the label vector; the worker runs on until the destructor
  ASSERT_TRUE(w.m_usbDioInputStaticText.empty());
  SetInput(*module, 2, true);
  ASSERT_TRUE(PumpUntil([&] { return Logged("ID_USBDIO_TRIGGER: 2 - open"); }));
  w.UpdateUsbDioInputAlarmState();
  EXPECT_EQ(w.m_triggerInput[2]->GetLabel(), "No") << "no label is reached through the emptied vector";
}

TEST_F(UsbDioPanel, CheckBoxesDriveOutputs) {
  auto module = Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 7 - closed") == 1; }));
  Click(w.m_usbDioOutputCheckbox[4]);
  ASSERT_TRUE(PumpUntil([&] { return OutputOn(*module, 4); })) << "box 5 drives output 4";
  EXPECT_TRUE(w.m_usbDioOutputCheckbox[4]->GetValue());
  for (size_t i = 0; i < 8; ++i) {
    if (i != 4) {
      EXPECT_FALSE(OutputOn(*module, i)) << i;
    }
  }
  Click(w.m_usbDioOutputCheckbox[4]);
  ASSERT_TRUE(PumpUntil([&] { return !OutputOn(*module, 4); }));
  EXPECT_FALSE(w.m_usbDioOutputCheckbox[4]->GetValue());
}

TEST_F(UsbDioPanel, ClickBeyondTheOutputsSetsNothing) {
  auto module = Add("EMU0002", 2, 2);
  Mainframe& w = ShowWindow();
  EXPECT_EQ(ShownCells(w.m_usbDioOutputPanel), (std::vector<int>{1, 2}));
  wxCommandEvent click(wxEVT_CHECKBOX, ID_USBDIO_OUTPUT_CHECKBOX1 + 2);
  click.SetInt(1);
  w.m_usbDioOutputCheckbox[2]->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(w.m_usbDioDevice.output(2), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(wxWindow::FindFocus(), w.m_videoDisplayPanel[0]) << "the focus still moves";
  PumpFor(0.3);
  EXPECT_FALSE(OutputOn(*module, 0));
  EXPECT_FALSE(OutputOn(*module, 1));
}

TEST_F(UsbDioPanel, TwoModulesSwitchThroughTheChooser) {
  Add("EMUA", 8, 8);
  Add("EMUB", 4, 16);
  Mainframe& w = ShowWindow();
  ASSERT_EQ(w.m_usbDioDeviceList.size(), 2u);
  EXPECT_TRUE(w.m_multipleUsbDioSelectionText_static->IsShown());
  EXPECT_TRUE(w.m_usbDioComboBox->IsEnabled());
  EXPECT_TRUE(
      w.m_multipleUsbDioSelectionText_static->GetLabel().StartsWith("More than one Movra USB DIO board"));
  const std::string first = w.m_usbDioDeviceList[0], second = w.m_usbDioDeviceList[1];
  EXPECT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), first);

  w.m_usbDioComboBox->SetSelection(1);
  wxCommandEvent pick(wxEVT_COMBOBOX, ID_USBDIO_COMBOBOX);
  pick.SetInt(1);
  pick.SetEventObject(w.m_usbDioComboBox);
  w.m_usbDioComboBox->GetEventHandler()->ProcessEvent(pick);
  EXPECT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), second);
  EXPECT_EQ(w.m_currentUsbDioIndex, 1);
  const int inputs = second == "EMUB" ? 4 : 8, outputs = second == "EMUB" ? 16 : 8;
  EXPECT_EQ(w.m_usbDioInputCountStatic->GetLabel(), wxString::Format("%d", inputs));
  EXPECT_EQ(static_cast<int>(ShownCells(w.m_usbDioOutputPanel).size()), outputs);
  ASSERT_TRUE(PumpUntil([&] { return Logged("ERROR_NOT_RUNNING: API thread has stopped running"); }));

  // The same entry again reopens it: one more stop of a worker.
  w.m_usbDioComboBox->GetEventHandler()->ProcessEvent(pick);
  ASSERT_TRUE(PumpUntil([&] { return Count("ERROR_NOT_RUNNING: API thread has stopped running") == 2; }));
  EXPECT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), second);
}

TEST_F(UsbDioPanel, ATriggerQueuedBeforeASwitchLeavesTheNewModulesLabels) {
  Add("EMUA", 8, 8);
  Add("EMUB", 4, 4);
  Mainframe& w = ShowWindow();
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 2 - closed") == 1; }));
  ASSERT_EQ(w.m_triggerInput[2]->GetLabel(), "No");
  // What the first module's worker does as the user picks the other module: it queues a trigger.
  UsbDioTriggerCallback(2, true, &w.m_usbDioDevice);
  // The label is read right after that trigger is handled, before the second module's own first
  // pass (queued later by its worker) sets it anew.
  wxString afterStale;
  w.CallAfter([&] { afterStale = w.m_triggerInput[2]->GetLabel(); });
  w.m_usbDioComboBox->SetSelection(1);
  wxCommandEvent pick(wxEVT_COMBOBOX, ID_USBDIO_COMBOBOX);
  pick.SetInt(1);
  w.m_usbDioComboBox->GetEventHandler()->ProcessEvent(pick);
  ASSERT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), w.m_usbDioDeviceList[1]);
  ASSERT_TRUE(PumpUntil([&] { return !afterStale.empty(); }));
  EXPECT_EQ(afterStale, "No") << "the first module's trigger reached the second module's label";
  EXPECT_TRUE(Logged("ID_USBDIO_TRIGGER: 2 - open")) << "the trigger is logged all the same";
}

TEST_F(UsbDioPanel, BusyModuleAloneHidesThePanel) {
  auto module = Add("EMU0001", 8, 8);
  ASSERT_TRUE(bed->holdElsewhere(module, true));
  Mainframe& w = ShowWindow();
  EXPECT_FALSE(w.m_usbDioPanel->IsShown());
  EXPECT_TRUE(Logged("ERROR_RESOURCE_BUSY: Device is busy"));
}

TEST_F(UsbDioPanel, BusyModuleWithAnotherKeepsTheChooser) {
  auto a = Add("EMUA", 8, 8);
  auto b = Add("EMUB", 8, 8);
  Construct();  // lists both, opens the first
  const std::string first = frame->m_usbDioDeviceList[0];
  CloseWindow();
  ASSERT_TRUE(bed->holdElsewhere(first == "EMUA" ? a : b, true));
  Mainframe& w = ShowWindow();
  EXPECT_TRUE(Logged("ERROR_RESOURCE_BUSY: Device is busy"));
  EXPECT_TRUE(w.m_usbDioPanel->IsShown());
  EXPECT_TRUE(w.m_usbDioComboBox->IsShownOnScreen());
  EXPECT_TRUE(w.m_usbDioComboBox->IsEnabled());
  EXPECT_FALSE(w.m_usbdioInputMainPanel->IsShown());
  EXPECT_FALSE(w.m_usbDioSerialNumberStatic->IsShown());

  // The other module can be picked and fills the panel.
  w.m_usbDioComboBox->SetSelection(1);
  wxCommandEvent pick(wxEVT_COMBOBOX, ID_USBDIO_COMBOBOX);
  pick.SetInt(1);
  w.m_usbDioComboBox->GetEventHandler()->ProcessEvent(pick);
  EXPECT_TRUE(w.m_usbdioInputMainPanel->IsShown());
  EXPECT_TRUE(w.m_usbDioSerialNumberStatic->IsShown());
  EXPECT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), w.m_usbDioDeviceList[1]);
}

TEST_F(UsbDioPanel, NoBoardAndOneModuleShowsOnlyThePanel) {
  card.boards.clear();
  Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].caption, "No Board Detected");
  EXPECT_FALSE(w.m_vexloInfoPanel->IsShown());
  EXPECT_FALSE(w.m_mainVideoPanel->IsShown());
  EXPECT_TRUE(w.m_usbDioPanel->IsShownOnScreen());
  // At least its start size, and large enough for the panel's cells.
  EXPECT_GE(w.GetSize().GetWidth(), 285);
  EXPECT_GE(w.GetSize().GetHeight(), 320);
  const wxSize need = w.m_mainPanel->GetSizer()->GetMinSize();
  EXPECT_GE(w.GetClientSize().GetWidth(), need.GetWidth());
  EXPECT_GE(w.GetClientSize().GetHeight(), need.GetHeight());
  EXPECT_EQ(w.m_usbDioComboBox->GetValue(), "EMU0001");
  EXPECT_FALSE(w.m_usbDioComboBox->IsEnabled());
  EXPECT_EQ(w.m_usbDioSerialNumberStatic->GetLabel(), "EMU0001");
}

TEST_F(UsbDioPanel, UnplugWhileRunningIsLoggedAndTheWindowGoesOn) {
  auto module = Add("EMU0001", 8, 8);
  Mainframe& w = ShowWindow();
  ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 7 - closed") == 1; }));
  module->sendError(-9);
  bed->unplug(module);
  const std::string stopped = "ERROR_NOT_RUNNING: API thread has stopped running";
  ASSERT_TRUE(PumpUntil([&] { return Count(stopped) == 1; })) << "the worker's end reaches the signal log";
  // Still usable: a click is taken (the focus moves on), but the output cannot reach the module:
  // the box stays as it was and the signal log says why.
  Click(w.m_usbDioOutputCheckbox[1]);
  EXPECT_TRUE(PumpUntil([&] { return Count(stopped) == 2; })) << "the refused output is not logged";
  PumpFor(0.3);
  EXPECT_FALSE(w.m_usbDioOutputCheckbox[1]->GetValue()) << "the box shows an output the module does not have";
  EXPECT_EQ(wxWindow::FindFocus(), w.m_videoDisplayPanel[0]);
}

TEST_F(UsbDioPanel, ClosingDuringAnInputFlood) {
  auto module = Add("EMU0001", 16, 8);
  for (int round = 0; round < 10; ++round) {
    ShowWindow();
    module->flood(true);
    ASSERT_TRUE(PumpUntil([&] { return Count("ID_USBDIO_TRIGGER: 15 - closed") > 0; }));
    CloseWindow();  // fails when the window is not destroyed
    module->flood(false);
    ASSERT_FALSE(alive) << "round " << round;
  }
}

}  // namespace
