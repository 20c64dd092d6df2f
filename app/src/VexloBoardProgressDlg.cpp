/*
 * Shows a task text that grows inside one label, for callers that keep the GUI thread busy.
 * Construction clears the members, creates the window, builds the controls and registers with
 * g_customEvent, which the destructor undoes. Each update rewrites the whole label and only marks
 * it for repainting; PaintNow then pumps window events until the task panel's paint handler
 * reports back through m_painted.
 */
#include "VexloBoardProgressDlg.h"

#include <gtk/gtk.h>

#include <wx/evtloop.h>
#include <wx/dcclient.h>
#include <wx/icon.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/time.h>
#include <wx/utils.h>

#include "CustomEvents.h"
#include "MovraIcon.h"

VexloBoardProgressDlg::VexloBoardProgressDlg(wxWindow* parent, wxWindowID id, const wxString& caption,
                                             const wxPoint& pos, const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

VexloBoardProgressDlg::~VexloBoardProgressDlg() { g_customEvent.Deregister(this); }

bool VexloBoardProgressDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                                   const wxPoint& pos, const wxSize& size, long style) {
  // Command events from the controls stop at this dialog instead of travelling on to the parent.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style);
  CreateControls();
  SetIcon(wxIcon(Movra_xpm));
  Centre();
  return true;
}

// Has to run before Create, which fills these pointers; afterwards it would lose them.
void VexloBoardProgressDlg::Init() {
  m_taskList_static = nullptr;
  m_taskProgressPanel = nullptr;
  m_taskProgressInfo = nullptr;
  textUpdated = false;
}

void VexloBoardProgressDlg::CreateControls() {
  auto* panel = new wxPanel(this, 10072, wxDefaultPosition, wxSize(310, 155), wxNO_BORDER);
  m_taskList_static = new wxStaticText(panel, wxID_STATIC, _("Task list:"), wxPoint(5, 5));
  m_taskProgressPanel =
      new wxPanel(panel, 10073, wxPoint(5, 25), wxSize(300, 115), wxNO_BORDER | wxTAB_TRAVERSAL);
  m_taskProgressPanel->SetBackgroundColour(wxColour(255, 255, 255));
  m_taskProgressInfo =
      new wxStaticText(m_taskProgressPanel, 10074, wxEmptyString, wxDefaultPosition, wxSize(300, 100), 0);
  m_taskProgressInfo->Wrap(300);
  // Draws nothing itself, but wxWidgets requires a wxPaintDC in a paint handler even then. The
  // flag is what PaintNow waits for.
  m_taskProgressPanel->Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
    wxPaintDC dc(m_taskProgressPanel);
    m_painted = true;
  });
  g_customEvent.Register(this, ID_UPDATE_PROGRESSUIDLG);
}

void VexloBoardProgressDlg::UpdateProgressTextControl(const wxString& stringToWrite,
                                                      bool appendToCurrentLine) {
  m_taskList_static->SetLabel(_("Task List"));
  m_taskList_static->Refresh();
  wxString text = m_taskProgressInfo->GetLabel();
  // After a reset, "A" on a new line, " ok" appended and "B" on a new line give "A ok", then "B"
  // below it.
  if (!appendToCurrentLine && textUpdated) text += "\n";
  text += stringToWrite;
  m_taskProgressInfo->SetLabel(text);
  m_taskProgressInfo->Refresh();
  textUpdated = true;
}

void VexloBoardProgressDlg::ClearProgressTextControl() {
  m_taskProgressInfo->SetLabel(wxEmptyString);
  // Without this the next new line would start with an empty row.
  textUpdated = false;
}

void VexloBoardProgressDlg::PaintNow() {
  if (!IsShown()) return;
  // Window events only (mapping, exposing, painting): no input, no timers, no queued events of
  // the program, so the sequence around goes on as it stands. Until the task panel has painted,
  // at most half a second: X maps and exposes the dialog a little after it is shown.
  constexpr long kBoundMs = 500;
  // Cleared before the refresh, so that an earlier paint does not end the wait.
  m_painted = false;
  m_taskProgressPanel->Refresh();
  const wxLongLong deadline = wxGetLocalTimeMillis() + kBoundMs;
  // Supplies a temporary loop when none is active; GetActive below would otherwise return null.
  const wxEventLoopGuarantor loop;  // start-up runs before the main loop
  for (;;) {
    wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_UI);
    Update();
    // Tested after the yield, so even a late start gets one round of events.
    if (m_painted || wxGetLocalTimeMillis() > deadline) break;
    wxMilliSleep(5);
  }
  // Sends drawing requests still buffered on the client side, since the caller may not reach an
  // event loop soon.
  gdk_display_flush(gdk_display_get_default());
}
