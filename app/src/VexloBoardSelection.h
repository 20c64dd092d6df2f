// A modal board chooser: the boards by display name, "OK" returns the picked index, "Exit" -1.
#pragma once

#include <wx/dialog.h>

// Forward declarations suffice because the dialog holds these controls by pointer alone; code that
// calls into them needs the full headers.
class wxStaticText;
class wxComboBox;
class wxButton;

// 10050 lies above wxID_HIGHEST (5999), clear of the toolkit's stock ids.
enum { ID_BOARD_SELECTION_DIALOG = 10050 };

struct BOARD_INFO_STRUCT {
  wxString m_BoardNameStr;
  wxString m_PCISlotStr;
};
// Copying this struct copies the pointer, not the entries, and it has no destructor to release
// them.
struct AVAIL_KELVARBOARD_STRUCT {
  int m_totalAvailBoards = 0;
  BOARD_INFO_STRUCT* m_BoardInfo = nullptr;
};

class VexloBoardSelection : public wxDialog {
 public:
  // Two-step creation: no window exists until Create() is called, so the control pointers, which
  // have no initialisers here, depend on Init().
  VexloBoardSelection() { Init(); }
  VexloBoardSelection(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                      const wxSize& size, long style);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);

  // Adds the slot entries of m_availKelvarBoards and shows the current pick.
  void SetUpUIInfo();

  static bool ShowToolTips() { return true; }

  wxStaticText* m_boardSelectInstr_text;
  wxComboBox* m_boardSelAvailDVRBoards_combo;
  wxButton* m_boardSelected_button;
  wxButton* m_exitBoardSel_button;
  AVAIL_KELVARBOARD_STRUCT m_availKelvarBoards;
  wxString m_currentSelBoard;
  int m_currentBoardIndex;

 private:
  void Init();
  void CreateControls();
  void OnAvaildvrboardsComboboxSelected(wxCommandEvent& event);
  void OnBoardselectedButtonClick(wxCommandEvent& event);
  void OnExitboardselButtonClick(wxCommandEvent& event);

  // Kept last, since the macro changes the access level for whatever follows it.
  wxDECLARE_EVENT_TABLE();
};
