/*
 * Lets the user pick one detected board in a modal dialog and returns the choice as the modal
 * result. The constructor builds an empty list; SetUpUIInfo then fills it from
 * m_availKelvarBoards, so that member has to be set first and the call made before the dialog is
 * shown. Selecting a row only stores its position in m_currentBoardIndex, which OK hands to
 * EndModal, while Exit ends with -1.
 */
#include "VexloBoardSelection.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {
// These ids tie the controls made in CreateControls to the event table below; a control given
// another id would no longer reach its handler.
enum {
  ID_SELECTION_PANEL = 10051,
  ID_SELECTION_COMBOBOX = 10053,
  ID_SELECTION_OK = 10055,
  ID_SELECTION_EXIT = 10056
};
}

wxBEGIN_EVENT_TABLE(VexloBoardSelection, wxDialog)
    EVT_COMBOBOX(ID_SELECTION_COMBOBOX, VexloBoardSelection::OnAvaildvrboardsComboboxSelected)
        EVT_BUTTON(ID_SELECTION_OK, VexloBoardSelection::OnBoardselectedButtonClick)
            EVT_BUTTON(ID_SELECTION_EXIT, VexloBoardSelection::OnExitboardselButtonClick) wxEND_EVENT_TABLE()

                VexloBoardSelection::VexloBoardSelection(wxWindow* parent, wxWindowID id,
                                                         const wxString& caption, const wxPoint& pos,
                                                         const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

bool VexloBoardSelection::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                 const wxSize& size, long style) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style);
  // Needs the window from wxDialog::Create, since the panel is made as its child.
  CreateControls();
  Centre();
  return true;
}

void VexloBoardSelection::Init() {
  m_boardSelectInstr_text = nullptr;
  m_boardSelAvailDVRBoards_combo = nullptr;
  m_boardSelected_button = nullptr;
  m_exitBoardSel_button = nullptr;
  // Row 0 is the result when OK is pressed without a selection event.
  m_currentBoardIndex = 0;
}

// The sizers set the final positions, so the points passed to the controls do not decide the
// layout. Nothing here fits the dialog to its contents: it keeps the size given to Create and the
// sizers share that out. Parent windows own the controls, and each window owns its sizer, so none
// of them is deleted by hand.
void VexloBoardSelection::CreateControls() {
  auto* dialogSizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(dialogSizer);
  auto* panel = new wxPanel(this, ID_SELECTION_PANEL, wxDefaultPosition, wxSize(350, 150),
                            wxNO_BORDER | wxTAB_TRAVERSAL);
  dialogSizer->Add(panel, 1, wxGROW | wxALL, 0);
  auto* panelSizer = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(panelSizer);

  const wxFont arial(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Arial");
  // wxST_NO_AUTORESIZE stops the label from resizing itself to its text.
  m_boardSelectInstr_text =
      new wxStaticText(panel, wxID_STATIC,
                       _("Please select the Vexlo board to test from the available detected boards below."),
                       wxPoint(5, 5), wxSize(335, 35), wxST_NO_AUTORESIZE);
  m_boardSelectInstr_text->SetFont(arial);
  panelSizer->Add(m_boardSelectInstr_text, 0, wxALL, 5);

  auto* chooserRow = new wxBoxSizer(wxHORIZONTAL);
  panelSizer->Add(chooserRow, 0, wxGROW | wxALL, 5);
  auto* label = new wxStaticText(panel, wxID_STATIC, _("Select Board:"), wxPoint(5, 45));
  label->SetFont(arial);
  chooserRow->Add(label, 0, wxALIGN_CENTER_VERTICAL, 5);
  // Read-only, so the user can pick a listed board but not type one.
  m_boardSelAvailDVRBoards_combo =
      new wxComboBox(panel, ID_SELECTION_COMBOBOX, wxEmptyString, wxPoint(135, 40), wxSize(205, -1), 0,
                     nullptr, wxCB_READONLY);
  chooserRow->Add(m_boardSelAvailDVRBoards_combo, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);

  // A stretching spacer: it takes the spare height and keeps the buttons at the bottom.
  panelSizer->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
  panelSizer->Add(buttonRow, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  m_boardSelected_button = new wxButton(panel, ID_SELECTION_OK, _("OK"), wxPoint(175, 75));
  // Pressing Enter acts as OK.
  m_boardSelected_button->SetDefault();
  buttonRow->Add(m_boardSelected_button, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);
  m_exitBoardSel_button = new wxButton(panel, ID_SELECTION_EXIT, _("Exit"), wxPoint(265, 75));
  buttonRow->Add(m_exitBoardSel_button, 0, wxALIGN_CENTER_VERTICAL, 5);
}

// Appends without clearing, so a second call would list the boards twice.
void VexloBoardSelection::SetUpUIInfo() {
  // A null array or a count of zero leaves the list empty.
  for (int i = 0; i < m_availKelvarBoards.m_totalAvailBoards && m_availKelvarBoards.m_BoardInfo; ++i) {
    const BOARD_INFO_STRUCT& board = m_availKelvarBoards.m_BoardInfo[i];
    if (board.m_PCISlotStr.empty() || board.m_BoardNameStr.empty()) continue;
    // Slot "3" and name "X" give "PCI Slot:3 - X".
    const wxString text = "PCI Slot:" + board.m_PCISlotStr + " - " + board.m_BoardNameStr;
    m_boardSelAvailDVRBoards_combo->Append(text);
    // When no text was set before, the first row added becomes the preselected one, in step with
    // index 0 below.
    if (m_currentSelBoard.empty()) m_currentSelBoard = text;
  }
  m_currentBoardIndex = 0;
  m_boardSelAvailDVRBoards_combo->SetValue(m_currentSelBoard);
}

void VexloBoardSelection::OnAvaildvrboardsComboboxSelected(wxCommandEvent& event) {
  m_currentBoardIndex = event.GetSelection();
}

void VexloBoardSelection::OnBoardselectedButtonClick(wxCommandEvent&) { EndModal(m_currentBoardIndex); }

// Rows count from 0, so -1 cannot be mistaken for a row.
void VexloBoardSelection::OnExitboardselButtonClick(wxCommandEvent&) { EndModal(-1); }
