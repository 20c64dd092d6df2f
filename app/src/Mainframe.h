// The control center's main window: the board-information panel, the USB I/O panel, the preview
// grid with its video-detected strip, the menus, the start-up sequence that brings the boards up,
// the board view and the exit sequence.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include <usbdio/usbdio_device.h>

#include "CardApi.h"
#include "DetectedVexloBoard.h"
#include "PreviewSurface.h"

class wxBoxSizer;
class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxFileConfig;
class wxFlexGridSizer;
class wxMenu;
class wxPanel;
class wxStaticText;
class VexloBoardProgressDlg;

enum {
  ID_MAINFRAME = 10000,
  ID_ABOUT_MENUITEM = 10001,
  ID_EXIT_MENUITEM = 10002,
  ID_VEXLO_INFO_PANEL = 10004,
  ID_USBDIO_PANEL = 10005,
  ID_MAIN_VIDEO_PANEL = 10006,
  ID_USBDIO_COMBOBOX = 10007,
  ID_MAIN_PANEL = 10009,
  ID_AVAILDVRBOARDS_CHOICE = 10063,
  ID_INPUT_FEEDBACK_PANEL = 10078,
  ID_VIDEO_STANDARD_MENU = 10090,
  ID_STANDARD_NTSC = 10091,
  ID_STANDARD_PAL = 10092,
  ID_USBDIO_OUTPUT_CHECKBOX1 = 20001,
  ID_USBDIO_OUTPUT_CHECKBOX16 = 20016,
  ID_OUTPUT_CHANNELS_TIMER = 30001,
  ID_DETECT_ON_SIZE_DONE_TIMER = 30002,
  ID_START_VIDEO_DISPLAY_TIMER = 30003,
  ID_FRAMES_PER_SECOND_TIMER = 30004,
  ID_VIDEO_CHECK_TIMER = 30005,
};

// One preview panel of the grid.
struct VIDEO_DISPLAY_PANEL_CTRLS {
  wxPanel* m_mainDisplayPanel = nullptr;            // the panel as a whole
  wxPanel* m_videoDisplayPanel = nullptr;           // its preview area
  wxStaticText* m_videoInputDisplayText = nullptr;  // the input number shown, "-1" for none
  HANDLE m_assignedChannelHandle = kInvalidChannelHandle;
};

// One cell of the video-detected strip.
struct VIDEO_DETECTED_FEEDBACK_CTRLS {
  wxPanel* m_videoDetectedFeedbackPanel = nullptr;
  wxStaticText* m_videoDetectedInputText = nullptr;
};

class Mainframe : public wxFrame {
 public:
  // settingsPath is the settings file the program reads and writes ("/etc/vexlo.ini").
  Mainframe(CardApi& card, UserPrompt& prompt, const wxString& settingsPath, wxWindow* parent, wxWindowID id,
            const wxString& caption, const wxPoint& pos, const wxSize& size, long style);
  ~Mainframe() override;

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);

  // Start-up, exit and progress.
  void UpdateProgressDlgTxtCtrl(const wxString& text, bool appendToCurrentLine);
  void CleanUpOnExit();
  [[noreturn]] void CleanUpAndExit();

  // Board view.
  void UpdateVideoStandardMenu();
  void SetUpVexloBoardUI();
  void SetUpVideoPanelChannelOptions();
  void InitBoardSMOs(int boardIndex);
  void ClearBoardSMOs(int boardIndex);
  void StartAllVideoPreviews();
  void StopAllVideoPreviews();
  // Stops again the previews whose stop was refused (see m_previewStopsOwed).
  void StopOwedPreviews();
  bool PreviewStopOwed(HANDLE handle) const;
  // Notes an input's signal for a preview whose start was refused (see m_previewStartsOwed); true
  // when the start is due again.
  bool NoteSignalOfRefusedStart(HANDLE handle, bool videoDetected);
  void StartRefusedPreviewsAgain();
  void UpdateVideoPreviewRegion();
  void NewBoardSelected(int index);
  void ToggleBoardUIVisibility();
  void ToggleVideoDetectedUIVisibility();
  void ToggleVideoDisplayUI(int panel, bool videoDetected);
  // Sets strip cell cell (0 to 15) to "Yes" in green or "No" in red; false when it already read so.
  bool SetStripCell(int cell, bool videoDetected);
  void SetInputToPanelDisplay(int panel, int videoInput);
  void SetInputAndHandleToPanelDisplay(int panel, int videoInput, HANDLE channelHandle);
  int GetInputFromPanelDisplay(int panel) const;
  HANDLE GetHandleFromPanelDisplay(int panel) const;
  void TogglePanelVisibility(int panel, bool show);
  bool IsPanelVisible(int panel) const;
  void InvalidateVideoPanel(int panel);
  void InvalidateAllVideoPanels();

  // Video standard.
  void UpdateVideoStandard(VideoStandard_t standard);
  void WriteNewStandardToFile(VideoStandard_t standard);

  // Board selection dialog flow (no caller in the program).
  int BoardSelectUserPrompt(bool offerFlashedOption);
  bool ExecuteBoardSelection(bool initialSetup);

  // USB I/O panel.
  void UpdateUsbDioUI();
  void UpdateUsbDioInputAlarmState();
  // raisedBy: devName of the module whose worker raised the trigger.
  void UpdateAfterUsbDioTrigger(int index, bool state, const wxString& raisedBy);
  void UpdateUsbDioOutputState();
  void LogUsbDioError(int error, const UsbDioDevice* device);

  // Writes the screen rectangles of the controls tests click and sample to the file named by
  // VEXLOCC_LAYOUT (nothing when it is unset).
  void WriteLayoutFile() const;

  // The X window the previews draw into (0 before they first start).
  unsigned long PreviewWindowId() const;

  // Menus.
  wxMenu* m_FileMenu;
  wxMenu* m_settingsMenu;
  wxMenu* m_helpMenu;

  // Main panel and board-information panel.
  wxPanel* m_mainPanel;
  wxBoxSizer* m_mainBoxSizer;
  wxBoxSizer* m_vexloBoardInfoMainSizer;
  wxPanel* m_vexloInfoPanel;
  wxStaticText* m_multipleBoardSelectionText_static;
  wxChoice* m_availDVRBoards_combo;
  wxFlexGridSizer* m_boardConfigInfoSizer;
  wxStaticText* m_SerialNumber_text;
  wxStaticText* m_videoInputCount_text;
  wxStaticText* m_spotMonitorCount_text;
  wxStaticText* m_audioInputCount_text;
  wxStaticText* m_audioOutputCount_text;
  wxStaticText* m_encoderCount_text;
  wxStaticText* m_decodersCount_text;
  wxStaticText* m_videoStandard_text;

  // USB I/O panel (its behaviour lives with the USB I/O bridge).
  wxPanel* m_usbDioPanel;
  wxStaticText* m_multipleUsbDioSelectionText_static;
  wxComboBox* m_usbDioComboBox;
  wxStaticText* m_usbDioSerialNumberStatic;
  wxStaticText* m_usbDioFWVersionStatic;
  wxStaticText* m_usbDioHWVersionStatic;
  wxStaticText* m_usbDioInputCountStatic;
  wxPanel* m_usbdioInputMainPanel;
  wxFlexGridSizer* m_usbDioInputsGridSizer;
  std::array<wxPanel*, 16> m_usbDioInputPanel;
  std::array<wxStaticText*, 16> m_triggerInput;
  wxStaticText* m_usbDioOutputCountStatic;
  wxPanel* m_usbdioOutputMainPanel;
  wxFlexGridSizer* m_usbDioOutputsGridSizer;
  std::array<wxPanel*, 16> m_usbDioOutputPanel;
  std::array<wxCheckBox*, 16> m_usbDioOutputCheckbox;

  // Preview grid and video-detected strip.
  wxBoxSizer* m_videoPanelMainSizer;
  wxPanel* m_mainVideoPanel;
  std::array<wxBoxSizer*, 4> m_videoPanelRowSizer;  // panels 1-4, 5-8, 9-12, 13-16
  std::array<wxPanel*, 16> m_videoInputPanel;
  wxBoxSizer* m_panelChannelInfoSizer1;
  std::array<wxStaticText*, 16> m_videoInputChannelStatic;
  std::array<wxStaticText*, 16> m_videoInputChannelDisplay;
  std::array<wxPanel*, 16> m_videoDisplayPanel;
  wxBoxSizer* m_videoDetectionMainSizer;
  wxPanel* m_inputFeedbackPanel;
  wxPanel* m_inputFeedback1to8Panel;
  wxPanel* m_inputFeedback9to16Panel;
  std::array<wxPanel*, 16> m_inputDetectedFeedbackPanel;
  std::array<wxStaticText*, 16> m_videoDetectedCh;

  // The four control vectors, 16 entries each once the layout is built.
  std::vector<wxStaticText*> m_usbDioInputStaticText;
  std::vector<wxCheckBox*> m_usbDioOutputCheckBox;
  std::vector<VIDEO_DETECTED_FEEDBACK_CTRLS> m_videoDetectedFeedbackCtrls;
  std::vector<VIDEO_DISPLAY_PANEL_CTRLS> m_videoDisplayPanelCtrls;

  // State.
  wxTimer m_detectOnSizeDoneTimer;
  wxTimer m_startVideoDisplayTimer;
  wxTimer m_outputChannelsTimer;
  wxTimer m_framesPerSecondTimer;
  wxTimer m_videoCheckTimer;
  int m_totalBoardsFound;
  int m_currentBoardIndex;
  std::vector<DetectedVexloBoard*> m_initializedVexloBoards;
  wxSize m_panelSize;
  wxFileConfig* m_iniConfigFile;
  VideoStandard_t m_mainVideoStandard;
  bool m_initializedVideoInputs;
  VexloBoardProgressDlg* pm_boardProgressDlg;
  bool m_UISetupComplete;
  bool m_userRequestedExit;
  bool m_initilizedDrawSurface;
  bool m_initAllDebugLogs;
  bool m_stopVideoInputTimer;
  int m_framesPerSecondCount;
  // Previews whose stop the SDK refused, as it does while their DSP does not answer: they stay
  // on there and would draw again where they were once it answers, over another board's grid or
  // at a panel's old place. Their channels stay open; every tenth video check stops them again.
  std::vector<HANDLE> m_previewStopsOwed;
  int m_videoChecksToOwedStops = 0;
  // Previews whose start the SDK refused, as it does while their DSP does not answer (the SDK
  // starts again only the previews it had running). Once the input has reported no video and
  // then reports video again, its DSP answers again and the start is tried anew; a start refused
  // while the input kept reporting video is not tried again.
  struct RefusedStart {
    HANDLE handle;
    bool noVideoSeen;
  };
  std::vector<RefusedStart> m_previewStartsOwed;
  std::vector<std::string> m_usbDioDeviceList;
  UsbDioDevice m_usbDioDevice;
  int m_currentUsbDioIndex;

 private:
  void Init();
  void CreateControls();
  void CreateBoardInfoPanel();
  void CreateUsbDioPanel();
  void CreateVideoColumn();

  void ReadSettingsFile();
  void ReadBoardSettings(DetectedVexloBoard& board, int sdkIndex);
  void SearchBoards();
  void OpenBoardChannels(DetectedVexloBoard& board);
  void ShowBoardLayout(unsigned n);
  bool GridRealized() const;

  void OnCloseWindow(wxCloseEvent& event);
  void OnExitMenuitemClick(wxCommandEvent& event);
  void OnStandardNTSCClick(wxCommandEvent& event);
  void OnStandardPALClick(wxCommandEvent& event);
  void OnAboutMenuitemClick(wxCommandEvent& event);
  void OnComboboxSelected(wxCommandEvent& event);
  void OnDetectOnSizeDoneTimer(wxTimerEvent& event);
  void OnStartVideoDisplayTimer(wxTimerEvent& event);
  void OnFramesPerSecondTimer(wxTimerEvent& event);
  void OnVideoCheckTimer(wxTimerEvent& event);
  void OnShow(wxShowEvent& event);
  void OnUsbDioOutputCheckboxClick(wxCommandEvent& event);
  void OnUsbDioComboboxSelected(wxCommandEvent& event);
  void OnCustomEvent(wxCommandEvent& event);
  void ShowUsbDioValues(bool show);
  void FitUsbDioPanel();
  void OnSize(wxSizeEvent& event);

  CardApi& m_card;
  UserPrompt& m_prompt;
  wxString m_settingsPath;
  bool m_exitSequenceDone = false;
  PreviewSurface m_previewSurface;

  wxDECLARE_EVENT_TABLE();
  wxDECLARE_CLASS(Mainframe);
};
