// The main window: construction, the start-up sequence, the exit sequence, the video-standard
// setting and the About box. The board view is in MainframeBoardView.cpp, the layout in
// MainframeLayout.cpp.
#include "Mainframe.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>

#include "About.h"
#include "CustomEvents.h"
#include "LogFiles.h"
#include "MovraIcon.h"
#include "VexloBoardProgressDlg.h"
#include "VexloBoardSelection.h"

namespace {

// POSIX hands a waiting parent only the low eight bits of an exit status, so a shell sees 5101 as
// 237.
constexpr int kNothingFoundExitCode = 5101;

// Starts a new timestamped entry, whereas ContinueLog extends whichever entry is last. A Log call
// placed between a step's opening line and its "Success" or "Finished" therefore moves that word
// to another line.
void Log(const wxString& text) { WriteToFile(text, false, g_actionLogFileNameStr); }
void ContinueLog(const wxString& text) { WriteToFile(text, true, g_actionLogFileNameStr); }

// A count from the settings file: negative values mean none; values beyond int are cut.
int SettingsCount(long value) {
  // A negative setting has to become 0 rather than pass through, because DetectedVexloBoard reads
  // -1 as "not set" and would fall back to the SDK's count.
  if (value < 0) return 0;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

wxIMPLEMENT_CLASS(Mainframe, wxFrame);

// clang-format off
wxBEGIN_EVENT_TABLE(Mainframe, wxFrame)
  EVT_CLOSE(Mainframe::OnCloseWindow)
  EVT_MENU(ID_EXIT_MENUITEM, Mainframe::OnExitMenuitemClick)
  EVT_MENU(ID_STANDARD_NTSC, Mainframe::OnStandardNTSCClick)
  EVT_MENU(ID_STANDARD_PAL, Mainframe::OnStandardPALClick)
  EVT_MENU(ID_ABOUT_MENUITEM, Mainframe::OnAboutMenuitemClick)
  EVT_CHOICE(ID_AVAILDVRBOARDS_CHOICE, Mainframe::OnComboboxSelected)
  EVT_COMBOBOX(ID_USBDIO_COMBOBOX, Mainframe::OnUsbDioComboboxSelected)
  EVT_TIMER(ID_DETECT_ON_SIZE_DONE_TIMER, Mainframe::OnDetectOnSizeDoneTimer)
  EVT_TIMER(ID_START_VIDEO_DISPLAY_TIMER, Mainframe::OnStartVideoDisplayTimer)
  EVT_TIMER(ID_FRAMES_PER_SECOND_TIMER, Mainframe::OnFramesPerSecondTimer)
  EVT_TIMER(ID_VIDEO_CHECK_TIMER, Mainframe::OnVideoCheckTimer)
  EVT_SHOW(Mainframe::OnShow)
  EVT_COMMAND_RANGE(ID_USBDIO_OUTPUT_CHECKBOX1, ID_USBDIO_OUTPUT_CHECKBOX16, wxEVT_CHECKBOX, Mainframe::OnUsbDioOutputCheckboxClick)
  EVT_COMMAND(ID_USBDIO_TRIGGER, wxEVT_CUSTOM_EVENT, Mainframe::OnCustomEvent)
  EVT_COMMAND(ID_USBDIO_ERROR, wxEVT_CUSTOM_EVENT, Mainframe::OnCustomEvent)
wxEND_EVENT_TABLE()
    // clang-format on

    Mainframe::Mainframe(CardApi& card, UserPrompt& prompt, const wxString& settingsPath, wxWindow* parent,
                         wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                         long style)
    : m_detectOnSizeDoneTimer(this, ID_DETECT_ON_SIZE_DONE_TIMER),
      m_startVideoDisplayTimer(this, ID_START_VIDEO_DISPLAY_TIMER),
      m_outputChannelsTimer(this, ID_OUTPUT_CHANNELS_TIMER),
      m_framesPerSecondTimer(this, ID_FRAMES_PER_SECOND_TIMER),
      m_videoCheckTimer(this, ID_VIDEO_CHECK_TIMER),
      m_card(card),
      m_prompt(prompt),
      m_settingsPath(settingsPath) {
  // Has to run before Create, which fills these pointers; running it later would lose the controls
  // already made.
  Init();
  m_totalBoardsFound = 0;
  m_currentBoardIndex = -1;
  m_iniConfigFile = nullptr;
  m_mainVideoStandard = STANDARD_NTSC;
  m_initializedVideoInputs = false;
  pm_boardProgressDlg = nullptr;
  m_UISetupComplete = false;
  m_userRequestedExit = false;
  m_initilizedDrawSurface = false;
  m_initAllDebugLogs = false;
  m_stopVideoInputTimer = false;
  m_framesPerSecondCount = 0;
  m_currentUsbDioIndex = -1;
  // Runs the whole start-up sequence inside the constructor, board search and message boxes
  // included. It does not return when CleanUpAndExit ends the process on the way.
  Create(parent, id, caption, pos, size, style);
}

Mainframe::~Mainframe() {
  {
    wxLogNull quiet;  // writing back unsaved settings must not pop the toolkit's own error box
    delete m_iniConfigFile;
  }
  m_usbDioDevice.close();
  // The dispatcher keeps bare handler pointers, so a registration left behind would let a later
  // post reach a destroyed window.
  g_customEvent.Deregister(this);
}

void Mainframe::Init() {
  m_FileMenu = m_settingsMenu = m_helpMenu = nullptr;
  m_mainPanel = nullptr;
  m_mainBoxSizer = m_vexloBoardInfoMainSizer = nullptr;
  m_vexloInfoPanel = nullptr;
  m_multipleBoardSelectionText_static = nullptr;
  m_availDVRBoards_combo = nullptr;
  m_boardConfigInfoSizer = nullptr;
  m_SerialNumber_text = m_videoInputCount_text = m_spotMonitorCount_text = m_audioInputCount_text = nullptr;
  m_audioOutputCount_text = m_encoderCount_text = m_decodersCount_text = m_videoStandard_text = nullptr;
  m_usbDioPanel = nullptr;
  m_multipleUsbDioSelectionText_static = nullptr;
  m_usbDioComboBox = nullptr;
  m_usbDioSerialNumberStatic = m_usbDioFWVersionStatic = m_usbDioHWVersionStatic = nullptr;
  m_usbDioInputCountStatic = m_usbDioOutputCountStatic = nullptr;
  m_usbdioInputMainPanel = m_usbdioOutputMainPanel = nullptr;
  m_usbDioInputsGridSizer = m_usbDioOutputsGridSizer = nullptr;
  m_usbDioInputPanel.fill(nullptr);
  m_usbDioOutputPanel.fill(nullptr);
  m_triggerInput.fill(nullptr);
  m_usbDioOutputCheckbox.fill(nullptr);
  m_videoPanelMainSizer = nullptr;
  m_mainVideoPanel = nullptr;
  m_videoPanelRowSizer.fill(nullptr);
  m_videoInputPanel.fill(nullptr);
  m_panelChannelInfoSizer1 = nullptr;
  m_videoInputChannelStatic.fill(nullptr);
  m_videoInputChannelDisplay.fill(nullptr);
  m_videoDisplayPanel.fill(nullptr);
  m_videoDetectionMainSizer = nullptr;
  m_inputFeedbackPanel = m_inputFeedback1to8Panel = m_inputFeedback9to16Panel = nullptr;
  m_inputDetectedFeedbackPanel.fill(nullptr);
  m_videoDetectedCh.fill(nullptr);
}

bool Mainframe::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style) {
  wxFrame::Create(parent, id, caption, pos, size, style);
  CreateControls();
  Centre(wxBOTH);
  SetIcon(wxIcon(Movra_xpm));
  // The size asked for becomes the smallest the user can choose; the larger size set further down
  // for the board view does not raise it.
  SetMinSize(size);

  // WriteToFile skips files that do not exist, so the logs have to be made before the first entry.
  // This also empties the logs of the previous run.
  InitTextFile(g_actionLogFileNameStr);
  InitTextFile(g_signalLogFileNameStr);
  InitTextFile(g_SDKDebugLogFileNameStr);

  pm_boardProgressDlg = new VexloBoardProgressDlg;
  pm_boardProgressDlg->Create(this, ID_BOARD_PROGRESS_DIALOG, _("Vexlo Board Setup Progress"),
                              wxDefaultPosition, wxSize(315, 160),
                              wxCAPTION | wxSYSTEM_MENU | wxTAB_TRAVERSAL);
  // The settings are read before the search line is written, so that a missing file's line does
  // not stand between that line and the board count it is continued with.
  ReadSettingsFile();
  Log(_("Searching for Vexlo boards..."));
  pm_boardProgressDlg->ClearProgressTextControl();
  pm_boardProgressDlg->Show();
  UpdateProgressDlgTxtCtrl(_("Searching for Vexlo boards..."), false);

  m_card.SetDefaultVideoStandard(m_mainVideoStandard);
  UpdateVideoStandardMenu();
  const int init = m_card.InitDSPs();
  // A failed bring-up is only logged; the board count read next decides how start-up goes on.
  if (init == -1 || static_cast<uint32_t>(init) == CARD_ERR_INIT) Log(_("Error Initializing DSPs"));
  m_totalBoardsFound = m_card.GetBoardCount();
  // Listed before the board count is judged, because the branch without boards needs to know
  // whether a USB module is there to work with.
  UsbDioDevice::listDevices(m_usbDioDeviceList);

  if (m_totalBoardsFound != 0) {
    SearchBoards();
  } else {
    m_prompt.ShowMessage(
        _("No Vexlo board detected.\nPlease check connections and drivers before attempting to run again."),
        _("No Board Detected"));
    ContinueLog(_("Fail: 0 boards detected."));
    // Does not return. With at least one USB module the program carries on, and the board panels
    // are hidden below.
    if (m_usbDioDeviceList.empty()) CleanUpAndExit();
  }

  Log(_("Preparing User Interface..."));
  UpdateProgressDlgTxtCtrl(_("Preparing User Interface..."), false);
  if (m_initializedVexloBoards.empty()) {
    m_mainVideoPanel->Hide();
    m_vexloInfoPanel->Hide();
  } else {
    // The window grows and is laid out before the board view is set up, so that the view starts
    // from the final panel sizes.
    SetSize(wxSize(1024, 768));
    Centre(wxBOTH);
    Layout();
    SetUpVexloBoardUI();
  }

  if (m_usbDioDeviceList.empty()) {
    m_usbDioPanel->Hide();
  } else {
    m_currentUsbDioIndex = 0;
    for (size_t k = 0; k < m_usbDioDeviceList.size(); ++k) {
      m_usbDioComboBox->Append(m_usbDioDeviceList[k]);
      // Only the first device matches, since the current index was just set to 0; it becomes the
      // text and the tooltip of the box.
      if (static_cast<int>(k) == m_currentUsbDioIndex) {
        m_usbDioComboBox->SetValue(m_usbDioDeviceList[k]);
        m_usbDioComboBox->SetToolTip(m_usbDioDeviceList[k]);
      }
    }
    UpdateUsbDioUI();
  }

  pm_boardProgressDlg->Hide();
  // A selector with a single entry, or none, offers no choice and stays disabled.
  m_availDVRBoards_combo->Enable(m_initializedVexloBoards.size() > 1);
  m_usbDioComboBox->Enable(m_usbDioDeviceList.size() > 1);
  m_UISetupComplete = true;
  ContinueLog(_("Finished"));
  return true;
}

void Mainframe::ReadSettingsFile() {
  // A null config object is how the rest of the class learns that no settings were read:
  // ReadBoardSettings then returns at once and WriteNewStandardToFile reports it.
  m_iniConfigFile = nullptr;
  m_mainVideoStandard = STANDARD_NTSC;
  if (wxFileName::FileExists(m_settingsPath) && wxFileName::IsFileReadable(m_settingsPath)) {
    wxLogNull quiet;
    m_iniConfigFile = new wxFileConfig(wxEmptyString, wxEmptyString, m_settingsPath, wxEmptyString,
                                       wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    long standard = 0;
    // Without the key Read returns false, and the NTSC default set above stays.
    if (m_iniConfigFile->Read("/config/DefaultVideoStandard", &standard))
      m_mainVideoStandard = static_cast<VideoStandard_t>(standard);
  } else {
    Log(wxString::Format(_("Unable to find or read %s file"), m_settingsPath));
  }
}

void Mainframe::ReadBoardSettings(DetectedVexloBoard& board, int sdkIndex) {
  if (!m_iniConfigFile) return;
  wxLogNull quiet;
  const wxString remembered = m_iniConfigFile->GetPath();
  // Sections count from 1 and follow the SDK index: index 0 reads /DEVICE001. When board 0 does
  // not answer, board 1 still reads /DEVICE002, although it becomes the first in the list.
  m_iniConfigFile->SetPath(wxString::Format("/DEVICE%03u", static_cast<unsigned>(sdkIndex + 1)));
  long value = 0;
  // A missing key leaves the board's count at -1, so its getter falls back to a value of its own.
  // A Vin_count of 32 on a board with 16 encode channels is logged and stored as 16.
  if (m_iniConfigFile->Read("Vin_count", &value)) {
    int count = SettingsCount(value);
    // More inputs than the board encodes would open the channels of the next board.
    const unsigned encoders = board.m_boardDetails.encodeChannelCount;
    if (static_cast<unsigned>(count) > encoders) {
      Log(wxString::Format(_("Vin_count %d of board %d is more than its %u encode channels; %u used"), count,
                           sdkIndex, encoders, encoders));
      count = static_cast<int>(encoders);
    }
    board.SetVideoInCount(count);
  }
  if (m_iniConfigFile->Read("Ain_count", &value)) board.SetAudioInCount(SettingsCount(value));
  if (m_iniConfigFile->Read("Vout_count", &value)) {
    const int count = SettingsCount(value);
    // The count is shown as set, but the outputs beyond the board's own are the next board's:
    // the routing leaves them out.
    const unsigned displays = board.m_boardDetails.displayChannelCount;
    if (static_cast<unsigned>(count) > displays)
      Log(wxString::Format(_("Vout_count %d of board %d is more than its %u display outputs; %u used"), count,
                           sdkIndex, displays, displays));
    board.SetVideoOutCount(count);
  }
  if (m_iniConfigFile->Read("Aout_count", &value)) board.SetAudioOutCount(SettingsCount(value));
  // The config object is shared and its current path is part of its state, so the path found on
  // entry is put back.
  m_iniConfigFile->SetPath(remembered);
}

void Mainframe::SearchBoards() {
  const wxString found = wxString::Format(_(" %d board(s)"), m_totalBoardsFound);
  ContinueLog(found);
  UpdateProgressDlgTxtCtrl(found, true);
  for (int i = 0; i < m_totalBoardsFound; ++i) {
    const wxString querying = wxString::Format(_("Board %d: Querying board info..."), i);
    Log(querying);
    UpdateProgressDlgTxtCtrl(querying, false);
    // The board is deleted below when its query fails; otherwise the list owns it and
    // CleanUpOnExit deletes it.
    auto* board = new DetectedVexloBoard(m_card);
    if (board->GetBoardDetails(i) == -1) {
      pm_boardProgressDlg->Hide();
      Log(_("Failure"));
      UpdateProgressDlgTxtCtrl(_("Failure"), true);
      pm_boardProgressDlg->Show();
      delete board;
      continue;
    }
    ReadBoardSettings(*board, i);
    // The first board that answers is the one on show, whatever its SDK index.
    const bool first = m_initializedVexloBoards.empty();
    // Channels are opened for this board alone; the others are listed with their settings but hold
    // no handles yet.
    if (first) OpenBoardChannels(*board);
    m_initializedVexloBoards.push_back(board);
    // Takes a position in the list, not a board, so the push has to come first.
    if (first) InitBoardSMOs(0);
    ContinueLog(_("Success"));
    UpdateProgressDlgTxtCtrl(_("Success"), true);
  }
  // CleanUpAndExit does not return, so from here on the list holds at least one board, as index 0
  // below requires.
  if (m_initializedVexloBoards.empty()) CleanUpAndExit();
  UpdateProgressDlgTxtCtrl(_("Success"), true);
  pm_boardProgressDlg->ClearProgressTextControl();

  m_currentBoardIndex = 0;
  // Names are appended in list order, so the position chosen in the control is also the index into
  // m_initializedVexloBoards. Two boards of one type show the same name, and only the position
  // tells them apart.
  for (size_t k = 0; k < m_initializedVexloBoards.size(); ++k) {
    const wxString name = m_initializedVexloBoards[k]->GetBoardType();
    m_availDVRBoards_combo->Append(name);
    if (static_cast<int>(k) == m_currentBoardIndex) m_availDVRBoards_combo->SetToolTip(name);
  }
  m_availDVRBoards_combo->SetSelection(0);
}

void Mainframe::OpenBoardChannels(DetectedVexloBoard& board) {
  // Forgets the old handles without closing them, so whoever reopens a board has to close its
  // channels first.
  board.m_channelHandles.clear();
  const unsigned first = board.m_boardDetails.firstEncodeChannelIndex;
  const unsigned n = board.GetEncodeChannelCount();
  // Channel numbers run across all boards: a board whose first index is 16 and which has 8 inputs
  // opens 16 to 23.
  for (unsigned ch = first; ch < first + n; ++ch) {
    const HANDLE handle = m_card.ChannelOpen(static_cast<int>(ch));
    if (handle == kInvalidChannelHandle) {
      Log(wxString::Format(_("Error opening channel %d"), static_cast<int>(ch)));
      // A channel that fails leaves no gap in the list: if the third of four does not open,
      // position 2 holds the fourth channel's handle.
      continue;
    }
    m_card.SetVideoStandard(handle, m_mainVideoStandard);
    board.m_channelHandles.push_back(handle);
  }
}

void Mainframe::UpdateProgressDlgTxtCtrl(const wxString& text, bool appendToCurrentLine) {
  // The dialog is gone once the exit sequence has finished with it, and later texts are dropped.
  if (!pm_boardProgressDlg) return;
  pm_boardProgressDlg->UpdateProgressTextControl(text, appendToCurrentLine);
  // Start-up and exit keep the GUI thread busy without returning to the event loop, so the new
  // text is painted here instead of waiting for a paint event.
  pm_boardProgressDlg->Update();
  pm_boardProgressDlg->PaintNow();
}

void Mainframe::CleanUpOnExit() {
  // Makes the sequence run once, even when a second request to close arrives. The order matters:
  // timers stop first, then monitor output and previews, then the channels close, and the DSPs are
  // shut down last.
  if (m_exitSequenceDone) return;
  m_exitSequenceDone = true;
  m_initilizedDrawSurface = false;
  m_startVideoDisplayTimer.Stop();
  m_detectOnSizeDoneTimer.Stop();
  if (pm_boardProgressDlg) {
    pm_boardProgressDlg->SetTitle(_("Vexlo Board Exit Progress"));
    pm_boardProgressDlg->ClearProgressTextControl();
    pm_boardProgressDlg->Show();
    UpdateProgressDlgTxtCtrl(_("Initiating exit sequence..."), false);
  }
  // Still -1 when start-up ends before a board is on show; there are no previews to stop then.
  if (m_currentBoardIndex != -1) {
    UpdateProgressDlgTxtCtrl(_("Stopping all video preview streams..."), false);
    ClearBoardSMOs(m_currentBoardIndex);
    // Its log line, "Finished" included, is the one StopAllVideoPreviews writes.
    StopAllVideoPreviews();
  }
  // One line for all boards: only the current board has open channels.
  if (!m_initializedVexloBoards.empty()) {
    UpdateProgressDlgTxtCtrl(_("Disconnecting from connected boards..."), false);
    Log(_("Disconnecting from connected boards..."));
    bool closeFailed = false;
    if (m_currentBoardIndex != -1) {
      for (HANDLE handle : m_initializedVexloBoards[m_currentBoardIndex]->m_channelHandles) {
        // A channel that fails to close is logged and the loop goes on, so the remaining ones are
        // still closed.
        if (m_card.ChannelClose(handle) == 0) continue;
        Log(wxString::Format(_("Error closing channel %d"), static_cast<int>(handle)));
        closeFailed = true;
      }
    }
    UpdateProgressDlgTxtCtrl(_("Finished"), true);
    // After error lines "Finished" stands on a line of its own rather than ending the last error.
    WriteToFile(_("Finished"), !closeFailed, g_actionLogFileNameStr);
  }
  if (pm_boardProgressDlg) {
    UpdateProgressDlgTxtCtrl(_("Finished"), true);
    pm_boardProgressDlg->Hide();
    // Cleared right after Destroy, so that later progress updates see null instead of a window on
    // its way out.
    pm_boardProgressDlg->Destroy();
    pm_boardProgressDlg = nullptr;
  }
  Log(_("Exiting..."));
  m_usbDioInputStaticText.clear();
  m_videoDetectedFeedbackCtrls.clear();
  m_videoDisplayPanelCtrls.clear();
  // Only now, because the handles closed above are stored in the board objects.
  for (DetectedVexloBoard* board : m_initializedVexloBoards) delete board;
  m_initializedVexloBoards.clear();
  m_currentBoardIndex = -1;
  m_card.DeInitDSPs();
}

void Mainframe::CleanUpAndExit() {
  Hide();
  CleanUpOnExit();
  // quick_exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output is written out here.
  std::fflush(nullptr);
  // At once, without the toolkit's teardown, but with the libraries' quick-exit handlers: the
  // SDK gives back its monitor slot and event queue there.
  std::quick_exit(kNothingFoundExitCode);
}

void Mainframe::OnCloseWindow(wxCloseEvent& event) {
  Hide();
  CleanUpOnExit();
  // Passes the event on to the toolkit's default handling, which destroys the frame; without it
  // the window would stay hidden and the program would keep running.
  event.Skip();
}

// Goes through the close event, so the menu and the window's close button share one exit sequence.
void Mainframe::OnExitMenuitemClick(wxCommandEvent&) { Close(); }

void Mainframe::OnStandardNTSCClick(wxCommandEvent&) { UpdateVideoStandard(STANDARD_NTSC); }

void Mainframe::OnStandardPALClick(wxCommandEvent&) { UpdateVideoStandard(STANDARD_PAL); }

void Mainframe::UpdateVideoStandard(VideoStandard_t standard) {
  if (standard != m_mainVideoStandard) {
    // Stored before the board is selected again, since OpenBoardChannels hands this member to each
    // channel it opens. If saving fails, the new standard still holds for this run.
    m_mainVideoStandard = standard;
    WriteNewStandardToFile(standard);
    if (!m_initializedVexloBoards.empty()) NewBoardSelected(m_availDVRBoards_combo->GetSelection());
  }
  // Runs even when the standard is unchanged, so the menu marks are brought back in line with the
  // member after any click.
  UpdateVideoStandardMenu();
}

void Mainframe::WriteNewStandardToFile(VideoStandard_t standard) {
  const wxString privileges =
      _("Cannot save Video Standard settings.\nPlease make sure the application is running with elevated "
        "privileges.");
  // Silences the toolkit's own error boxes, so that a failure shows only the messages raised here.
  wxLogNull quiet;
  if (!wxFileName::FileExists(m_settingsPath)) {
    // No settings file yet: make one, so that the choice holds at the next start.
    const int fd = ::open(m_settingsPath.fn_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes the open fail if the file has appeared since the check, so an existing file is
    // not emptied.
    if (fd < 0) {
      m_prompt.ShowMessage(privileges, _("Message"));
      return;
    }
    ::close(fd);
    // Replaced so that the object reads from and writes to the file just made; deleting a null
    // pointer does nothing.
    delete m_iniConfigFile;
    m_iniConfigFile = new wxFileConfig(wxEmptyString, wxEmptyString, m_settingsPath, wxEmptyString,
                                       wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
  }
  // Reached with null when the file exists now but was missing or unreadable at start-up.
  if (!m_iniConfigFile) {
    m_prompt.ShowMessage(_("Cannot access config file"), _("Message"));
    return;
  }
  // Tested before Write, so a file without write permission leaves no unsaved change in the config
  // object.
  if (::access(m_settingsPath.fn_str(), W_OK) != 0) {
    m_prompt.ShowMessage(privileges, _("Message"));
    return;
  }
  m_iniConfigFile->Write("/config/DefaultVideoStandard", static_cast<long>(standard));
  // Writes the file now, so that a failure can be reported; the destructor's write-back is silent.
  if (!m_iniConfigFile->Flush()) m_prompt.ShowMessage(privileges, _("Message"));
}

void Mainframe::OnAboutMenuitemClick(wxCommandEvent&) {
  About about(this, ID_ABOUT_DIALOG, _("About Zemtra Control Center"), wxDefaultPosition, wxSize(275, 200),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
  // Returns when the box calls EndModal; the dialog lives on the stack and is destroyed on return.
  about.ShowModal();
}

int Mainframe::BoardSelectUserPrompt(bool) {
  VexloBoardSelection dialog;
  dialog.Create(this, ID_BOARD_SELECTION_DIALOG, _("Vexlo Board Selection"), wxDefaultPosition,
                wxSize(350, 135), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
  // The entries follow the order of the board list, so a position in the dialog can serve as a
  // board index.
  for (size_t k = 0; k < m_initializedVexloBoards.size(); ++k) {
    const wxString name = m_initializedVexloBoards[k]->GetBoardType();
    dialog.m_boardSelAvailDVRBoards_combo->Append(name);
    if (static_cast<int>(k) == m_currentBoardIndex) {
      dialog.m_boardSelAvailDVRBoards_combo->SetValue(name);
      dialog.m_boardSelAvailDVRBoards_combo->SetToolTip(name);
    }
  }
  dialog.SetUpUIInfo();
  dialog.m_boardSelAvailDVRBoards_combo->Enable(true);
  // ExecuteBoardSelection takes this result as the board index, with -1 for a user who chose to
  // leave, so the dialog has to end with such a value rather than an ordinary button id.
  return dialog.ShowModal();
}

bool Mainframe::ExecuteBoardSelection(bool initialSetup) {
  // Outside the initial setup nothing is chosen here: the previews are stopped and the current
  // index stays as it is.
  if (!initialSetup) {
    Log(_("Stopping all video preview windows..."));
    StopAllVideoPreviews();
    ContinueLog(_("Success"));
    return true;
  }
  // With fewer than two boards there is nothing to ask, and index 0 is taken without a prompt.
  if (m_initializedVexloBoards.size() < 2) {
    m_currentBoardIndex = 0;
    return true;
  }
  Log(_("Prompt user for board to load..."));
  m_currentBoardIndex = BoardSelectUserPrompt(false);
  if (m_currentBoardIndex == -1) {
    ContinueLog(_("Failed: User Exit"));
    // Does not return, so the success entry below is written only for a chosen board.
    CleanUpAndExit();
  }
  ContinueLog(wxString::Format(_("Success: selected board %d"), m_currentBoardIndex));
  return true;
}
