// The board view of the main window: the board on show with its information values, the inputs
// assigned to the preview panels, the live previews, the video-present poll, the spot-monitor
// routing, board switching and the window's show and resize handling.
#include <algorithm>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "BoardViewPlan.h"
#include "LogFiles.h"
#include "Mainframe.h"

namespace {

void Log(const wxString& text) { WriteToFile(text, false, g_actionLogFileNameStr); }
void ContinueLog(const wxString& text) { WriteToFile(text, true, g_actionLogFileNameStr); }

SmoBoard SmoBoardOf(const DetectedVexloBoard& board) {
  SmoBoard smo;
  smo.n = board.GetEncodeChannelCount();
  smo.dspCount = board.m_boardDetails.dspCount;
  smo.firstDisplay = board.GetFirstDisplayChannelIndex();
  // Never more than the board's own outputs: the ones after them belong to the next board.
  smo.displayCount = std::min(board.GetDisplayChannelCount(), board.m_boardDetails.displayChannelCount);
  return smo;
}

void LogFailure(int result, const wxString& text) {
  if (result != 0) Log(text);
}

// Inputs routed to a spot monitor: the open channels, at most one per region.
size_t RoutedInputs(const DetectedVexloBoard& board) {
  return std::min<size_t>(board.m_channelHandles.size(), kMaxSmoDisplayFrames);
}

}  // namespace

void Mainframe::UpdateVideoStandardMenu() {
  if (m_mainVideoStandard == STANDARD_NTSC)
    m_settingsMenu->Check(ID_STANDARD_NTSC, true);
  else if (m_mainVideoStandard == STANDARD_PAL)
    m_settingsMenu->Check(ID_STANDARD_PAL, true);
}

void Mainframe::SetUpVexloBoardUI() {
  DetectedVexloBoard& b = *m_initializedVexloBoards[m_currentBoardIndex];
  const unsigned n = b.GetEncodeChannelCount();
  m_videoInputCount_text->SetLabel(wxString::Format("%u", n));
  m_spotMonitorCount_text->SetLabel(b.GetDisplayChannelCount() > 0 ? "1" : "0");
  m_audioInputCount_text->SetLabel(wxString::Format("%d", b.GetAudioInCount()));
  m_audioOutputCount_text->SetLabel(wxString::Format("%d", b.GetAudioOutCount()));
  m_encoderCount_text->SetLabel(wxString::Format("%u", n));
  m_decodersCount_text->SetLabel(wxString::Format("%u", b.m_boardDetails.decodeChannelCount));
  if (m_mainVideoStandard == STANDARD_NTSC)
    m_videoStandard_text->SetLabel(_("NTSC"));
  else if (m_mainVideoStandard == STANDARD_PAL)
    m_videoStandard_text->SetLabel(_("PAL"));
  m_SerialNumber_text->SetLabel(wxString::FromUTF8(b.GetSerialNumber()));
  m_videoPanelMainSizer->Layout();
  m_vexloBoardInfoMainSizer->Layout();

  ShowBoardLayout(n);
  for (int panel = 0; panel < kPanelCount; ++panel) SetInputToPanelDisplay(panel, -2);
  SetUpVideoPanelChannelOptions();
  // A strip cell whose input no panel shows reads "No" in red, as at start, rather than what the
  // board before had there.
  std::array<bool, kPanelCount> shownInput{};
  for (int panel = 0; panel < kPanelCount; ++panel) {
    const int k = GetInputFromPanelDisplay(panel);
    if (k >= 0 && k < kPanelCount) shownInput[k] = true;
  }
  for (int cell = 0; cell < kPanelCount && cell < static_cast<int>(m_videoDetectedFeedbackCtrls.size()); ++cell)
    if (!shownInput[cell]) SetStripCell(cell, false);
  ToggleBoardUIVisibility();
}

void Mainframe::ShowBoardLayout(unsigned n) {
  const PanelLayout layout = LayoutForInputs(n);
  wxSizer* grid = m_mainVideoPanel->GetSizer();
  for (int row = 0; row < 4; ++row) grid->Show(m_videoPanelRowSizer[row], layout.rowShown[row]);
  for (int panel = 0; panel < kPanelCount; ++panel) TogglePanelVisibility(panel, layout.panelShown[panel]);
  m_mainVideoPanel->Layout();
}

void Mainframe::SetUpVideoPanelChannelOptions() {
  const DetectedVexloBoard& b = *m_initializedVexloBoards[m_currentBoardIndex];
  std::array<bool, kPanelCount> shown;
  for (int panel = 0; panel < kPanelCount; ++panel) shown[panel] = IsPanelVisible(panel);
  const auto inputs = AssignInputsToPanels(shown, b.GetEncodeChannelCount(), b.m_channelHandles.size());
  for (int panel = 0; panel < kPanelCount; ++panel) {
    if (inputs[panel] >= 0)
      SetInputAndHandleToPanelDisplay(panel, inputs[panel], b.m_channelHandles[inputs[panel]]);
  }
  const bool single = m_initializedVexloBoards.size() == 1;
  if (single) m_multipleBoardSelectionText_static->Hide();
  m_availDVRBoards_combo->Enable(!single);
}

void Mainframe::ToggleBoardUIVisibility() { ToggleVideoDetectedUIVisibility(); }

void Mainframe::ToggleVideoDetectedUIVisibility() {
  const PanelLayout layout =
      LayoutForInputs(m_initializedVexloBoards[m_currentBoardIndex]->GetEncodeChannelCount());
  if (layout.strip9to16 != PanelLayout::StripTail::kLeave)
    m_inputFeedback9to16Panel->Show(layout.strip9to16 == PanelLayout::StripTail::kShow);
  m_inputFeedbackPanel->Layout();
  m_videoPanelMainSizer->Layout();
}

void Mainframe::SetInputToPanelDisplay(int panel, int videoInput) {
  m_videoDisplayPanelCtrls[panel].m_videoInputDisplayText->SetLabel(wxString::Format("%d", videoInput + 1));
}

void Mainframe::SetInputAndHandleToPanelDisplay(int panel, int videoInput, HANDLE channelHandle) {
  SetInputToPanelDisplay(panel, videoInput);
  m_videoDisplayPanelCtrls[panel].m_assignedChannelHandle = channelHandle;
}

int Mainframe::GetInputFromPanelDisplay(int panel) const {
  long value = 0;
  if (!m_videoDisplayPanelCtrls[panel].m_videoInputDisplayText->GetLabel().ToLong(&value, 10)) return -1;
  return static_cast<int>(value) - 1;
}

HANDLE Mainframe::GetHandleFromPanelDisplay(int panel) const {
  return m_videoDisplayPanelCtrls[panel].m_assignedChannelHandle;
}

void Mainframe::TogglePanelVisibility(int panel, bool show) {
  m_videoDisplayPanelCtrls[panel].m_mainDisplayPanel->Show(show);
}

bool Mainframe::IsPanelVisible(int panel) const {
  return m_videoDisplayPanelCtrls[panel].m_mainDisplayPanel->IsShown();
}

void Mainframe::InvalidateVideoPanel(int panel) {
  if (!m_UISetupComplete || m_videoDisplayPanelCtrls.empty()) return;
  m_videoDisplayPanelCtrls[panel].m_mainDisplayPanel->Refresh(true);
}

void Mainframe::InvalidateAllVideoPanels() {
  if (!m_UISetupComplete) return;
  for (const VIDEO_DISPLAY_PANEL_CTRLS& ctrls : m_videoDisplayPanelCtrls)
    ctrls.m_videoDisplayPanel->Refresh(true);
}

bool Mainframe::GridRealized() const {
  GtkWidget* widget = m_mainVideoPanel->GetHandle();
  return widget && gtk_widget_get_realized(widget);
}

unsigned long Mainframe::PreviewWindowId() const { return m_previewSurface.XId(); }

void Mainframe::StartAllVideoPreviews() {
  Log(_("Starting all video preview streams..."));
  m_mainVideoPanel->Refresh(true);
  wxBeginBusyCursor();
  const DetectedVexloBoard& b = *m_initializedVexloBoards[m_currentBoardIndex];
  struct Start {
    int panel;
    HANDLE channelHandle;
    RECT posRect;
  };
  std::vector<Start> starts;
  std::vector<wxRect> pictures;
  size_t channelHandleIndex = 0;
  for (int p = 0; p < kPanelCount; ++p) {
    if (GetInputFromPanelDisplay(p) < 0) continue;
    if (channelHandleIndex >= b.m_channelHandles.size()) continue;
    const VIDEO_DISPLAY_PANEL_CTRLS& ctrls = m_videoDisplayPanelCtrls[p];
    const wxSize area = ctrls.m_videoDisplayPanel->GetClientSize();
    const PictureBox box = FitPictureBox(area.GetWidth(), area.GetHeight());
    const wxPoint panelPos = ctrls.m_mainDisplayPanel->GetPosition();
    const PixelRect pos = PreviewPicturePosition(panelPos.x, panelPos.y,
                                                 ctrls.m_videoInputDisplayText->GetSize().GetHeight(), box);
    starts.push_back({p, b.m_channelHandles[channelHandleIndex], {pos.left, pos.top, pos.right, pos.bottom}});
    pictures.emplace_back(wxPoint(pos.left, pos.top), wxPoint(pos.right, pos.bottom));
    ++channelHandleIndex;
  }
  // The surface is shaped to this layout's pictures before any of them is drawn.
  const unsigned long window = m_previewSurface.Place(m_mainVideoPanel, pictures);
  const wxPoint mainPos = m_mainPanel->GetPosition();
  const wxSize mainSize = m_mainPanel->GetClientSize();
  std::vector<wxRect> running;
  std::vector<int> notStarted;
  m_previewStartsOwed.clear();
  for (size_t i = 0; i < starts.size(); ++i) {
    Start& start = starts[i];
    RECT mainRect{mainPos.x, mainPos.y, mainSize.GetWidth(), mainSize.GetHeight()};
    const bool started = m_card.StartVideoPreview(start.channelHandle, window, &mainRect, &start.posRect,
                                                  PreviewFrameRate(m_mainVideoStandard)) == 0;
    const bool videoDetected = m_card.GetVideoSignal(start.channelHandle) == 0;
    if (started) {
      running.push_back(pictures[i]);
    } else {
      notStarted.push_back(start.panel);
      m_previewStartsOwed.push_back({start.channelHandle, !videoDetected});
    }
    ToggleVideoDisplayUI(start.panel, videoDetected);
  }
  // A panel whose preview did not start stays empty: the surface, which would keep showing what
  // was drawn there before (another board's picture), is cut back to the running pictures, and
  // the toolkit paints the panel.
  if (!notStarted.empty()) {
    m_previewSurface.Place(m_mainVideoPanel, running);
    for (int panel : notStarted) m_videoDisplayPanelCtrls[panel].m_videoDisplayPanel->Refresh(true);
  }
  ContinueLog(_("Finished"));
  wxEndBusyCursor();
  m_videoCheckTimer.StartOnce(500);
  WriteLayoutFile();
}

void Mainframe::StopAllVideoPreviews() {
  m_videoCheckTimer.Stop();
  Log(_("Stopping all video preview streams..."));
  const DetectedVexloBoard& b = *m_initializedVexloBoards[m_currentBoardIndex];
  for (size_t i = 0; i < b.m_channelHandles.size(); ++i) {
    const HANDLE handle = b.m_channelHandles[i];
    // Any result but 0 is a refusal (a DSP that does not answer gives CARD_ERR_PREVIEW).
    if (m_card.StopVideoPreview(handle) != 0) {
      Log(wxString::Format(_("Error stopping video preview stream %d"), static_cast<int>(handle)));
      if (!PreviewStopOwed(handle)) m_previewStopsOwed.push_back(handle);
    }
    if (i < static_cast<size_t>(kPanelCount)) InvalidateVideoPanel(static_cast<int>(i));
  }
  ContinueLog(_("Finished"));
}

bool Mainframe::PreviewStopOwed(HANDLE handle) const {
  return std::find(m_previewStopsOwed.begin(), m_previewStopsOwed.end(), handle) != m_previewStopsOwed.end();
}

void Mainframe::StopOwedPreviews() {
  if (m_previewStopsOwed.empty()) return;
  // Not at every check: each refusal is a request to a DSP that does not answer and a line in the
  // SDK's log.
  if (++m_videoChecksToOwedStops < 10) return;
  m_videoChecksToOwedStops = 0;
  const std::vector<HANDLE>& shown = m_initializedVexloBoards[m_currentBoardIndex]->m_channelHandles;
  bool restart = false;
  for (auto it = m_previewStopsOwed.begin(); it != m_previewStopsOwed.end();) {
    const HANDLE handle = *it;
    if (m_card.StopVideoPreview(handle) != 0) {
      ++it;
      continue;
    }
    it = m_previewStopsOwed.erase(it);
    // A channel of the board on show gets its preview again, at its panel's place now; another
    // board's channel is closed, as the board switch would have.
    if (std::find(shown.begin(), shown.end(), handle) != shown.end())
      restart = true;
    else
      m_card.ChannelClose(handle);
  }
  // The running previews are left as they are (their start returns at once).
  if (restart) StartAllVideoPreviews();
}

bool Mainframe::NoteSignalOfRefusedStart(HANDLE handle, bool videoDetected) {
  for (RefusedStart& refused : m_previewStartsOwed) {
    if (refused.handle != handle) continue;
    if (!videoDetected) refused.noVideoSeen = true;
    return videoDetected && refused.noVideoSeen;
  }
  return false;
}

void Mainframe::StartRefusedPreviewsAgain() {
  const size_t refused = m_previewStartsOwed.size();
  // The running previews are left as they are (their start returns at once).
  StartAllVideoPreviews();
  // The routing of the board's inputs to its spot monitors was refused with the starts (the
  // DSP's replay after its restart holds only what it had taken): it is set up again once a
  // start went through.
  if (m_previewStartsOwed.size() < refused) InitBoardSMOs(m_currentBoardIndex);
}

void Mainframe::UpdateVideoPreviewRegion() {
  StopAllVideoPreviews();
  StartAllVideoPreviews();
}

void Mainframe::ToggleVideoDisplayUI(int panel, bool videoDetected) {
  const int k = GetInputFromPanelDisplay(panel);
  if (k < 0 || k >= static_cast<int>(m_videoDetectedFeedbackCtrls.size())) return;
  if (SetStripCell(k, videoDetected)) WriteLayoutFile();
}

bool Mainframe::SetStripCell(int cell, bool videoDetected) {
  wxStaticText* text = m_videoDetectedFeedbackCtrls[cell].m_videoDetectedInputText;
  const wxString label = videoDetected ? _("Yes") : _("No");
  if (text->GetLabel() == label) return false;
  text->SetLabel(label);
  text->SetForegroundColour(videoDetected ? wxColour(0, 255, 0) : wxColour(255, 0, 0));
  text->Refresh(true);
  if (wxSizer* sizer = text->GetContainingSizer()) sizer->Layout();
  return true;
}

void Mainframe::InitBoardSMOs(int boardIndex) {
  if (boardIndex < 0 || boardIndex >= static_cast<int>(m_initializedVexloBoards.size())) return;
  const DetectedVexloBoard* b = m_initializedVexloBoards[boardIndex];
  if (!b) return;
  const SmoBoard smo = SmoBoardOf(*b);
  // Without a display output there is nothing to route: output index 0 belongs to another board.
  if (smo.displayCount == 0) return;

  VideoStandard_t videoStandard = STANDARD_PAL;
  unsigned vertLines = 576;
  for (HANDLE handle : b->m_channelHandles) {
    int brightness = 0, contrast = 0, saturation = 0, hue = 0;
    m_card.GetVideoPara(handle, &videoStandard, &brightness, &contrast, &saturation, &hue);
    if (videoStandard == STANDARD_NTSC) {
      vertLines = 480;
      break;
    }
  }

  const size_t routed = RoutedInputs(*b);
  const std::vector<SmoRegion> grid = SmoRegionGrid(smo.n, static_cast<unsigned>(routed), vertLines);
  REGION_PARAM regions[kMaxSmoDisplayFrames] = {};
  for (size_t f = 0; f < grid.size(); ++f)
    regions[f] = {grid[f].left, grid[f].top, grid[f].width, grid[f].height, 255, 0, 0, 0};
  const int count = static_cast<int>(grid.size());

  const auto setUp = [&](unsigned display, int mode) {
    const int d = static_cast<int>(display);
    LogFailure(m_card.SetDisplayStandard(d, mode, videoStandard, 0),
               wxString::Format(_("Error setting the standard of display output %d"), d));
    LogFailure(m_card.SetDisplayRegion(d, count, regions, 0),
               wxString::Format(_("Error setting the regions of display output %d"), d));
  };
  setUp(smo.firstDisplay, 1);
  if (smo.dspCount > 1) {
    for (unsigned d = smo.firstDisplay + 1; d < smo.firstDisplay + smo.displayCount; ++d) setUp(d, 4);
  }
  for (size_t i = 0; i < routed; ++i) {
    const HANDLE handle = b->m_channelHandles[i];
    const int display = static_cast<int>(SmoDisplayPort(smo, i));
    LogFailure(m_card.SetEncoderVideoExtOutput(handle, 0, 1, display, static_cast<int>(i), 0),
               wxString::Format(_("Error routing channel %d to display output %d"), static_cast<int>(handle),
                                display));
  }
}

void Mainframe::ClearBoardSMOs(int boardIndex) {
  if (boardIndex < 0 || boardIndex >= static_cast<int>(m_initializedVexloBoards.size())) return;
  const DetectedVexloBoard* b = m_initializedVexloBoards[boardIndex];
  if (!b) return;
  const SmoBoard smo = SmoBoardOf(*b);
  if (smo.displayCount == 0) return;
  for (size_t i = 0; i < RoutedInputs(*b); ++i) {
    const HANDLE handle = b->m_channelHandles[i];
    const int display = static_cast<int>(SmoDisplayPort(smo, i));
    LogFailure(m_card.SetEncoderVideoExtOutput(handle, 0, 0, display, static_cast<int>(i), 0),
               wxString::Format(_("Error removing channel %d from display output %d"),
                                static_cast<int>(handle), display));
  }
}

void Mainframe::NewBoardSelected(int index) {
  if (m_initializedVexloBoards.empty()) return;
  wxBusyCursor busy;
  if (index < 0) index = 0;
  ClearBoardSMOs(m_currentBoardIndex);
  StopAllVideoPreviews();
  for (HANDLE handle : m_initializedVexloBoards[m_currentBoardIndex]->m_channelHandles) {
    // A channel whose preview is still on stays open until the preview is stopped.
    if (!PreviewStopOwed(handle)) m_card.ChannelClose(handle);
  }
  InvalidateAllVideoPanels();
  for (int panel = 0; panel < kPanelCount; ++panel) SetInputToPanelDisplay(panel, -2);
  m_currentBoardIndex = index;
  OpenBoardChannels(*m_initializedVexloBoards[m_currentBoardIndex]);
  SetUpVexloBoardUI();
  StartAllVideoPreviews();
  InitBoardSMOs(m_currentBoardIndex);
}

void Mainframe::OnComboboxSelected(wxCommandEvent& event) {
  if (event.GetSelection() != m_currentBoardIndex) NewBoardSelected(event.GetSelection());
  event.Skip();
}

void Mainframe::OnShow(wxShowEvent& event) {
  if (!m_initilizedDrawSurface && !m_initializedVexloBoards.empty()) m_startVideoDisplayTimer.StartOnce(100);
  // Without a board no board view writes the layout file once the window is on screen.
  if (event.IsShown() && m_initializedVexloBoards.empty()) CallAfter([this] { WriteLayoutFile(); });
  event.Skip();
}

void Mainframe::OnStartVideoDisplayTimer(wxTimerEvent&) {
  m_startVideoDisplayTimer.Stop();
  if (m_initializedVexloBoards.empty()) return;
  // The grid's X window exists only once the window is realized; until then, try again shortly.
  if (!GridRealized()) {
    m_startVideoDisplayTimer.StartOnce(100);
    return;
  }
  StartAllVideoPreviews();
  m_initilizedDrawSurface = true;
}

void Mainframe::OnSize(wxSizeEvent& event) {
  m_detectOnSizeDoneTimer.Stop();
  m_detectOnSizeDoneTimer.Start(500);
  event.Skip();
}

void Mainframe::OnDetectOnSizeDoneTimer(wxTimerEvent&) {
  m_detectOnSizeDoneTimer.Stop();
  if (m_UISetupComplete && !m_initializedVexloBoards.empty() && m_initilizedDrawSurface)
    UpdateVideoPreviewRegion();
  WriteLayoutFile();
}

void Mainframe::OnFramesPerSecondTimer(wxTimerEvent&) { m_framesPerSecondCount = 0; }

void Mainframe::OnVideoCheckTimer(wxTimerEvent&) {
  StopOwedPreviews();
  bool startAgain = false;
  for (int p = 0; p < kPanelCount; ++p) {
    if (GetInputFromPanelDisplay(p) < 0) continue;
    const HANDLE handle = GetHandleFromPanelDisplay(p);
    const bool videoDetected = m_card.GetVideoSignal(handle) == 0;
    ToggleVideoDisplayUI(p, videoDetected);
    if (NoteSignalOfRefusedStart(handle, videoDetected)) startAgain = true;
  }
  if (startAgain) StartRefusedPreviewsAgain();
  m_videoCheckTimer.StartOnce(500);
}
