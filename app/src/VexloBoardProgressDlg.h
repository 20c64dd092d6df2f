// The modeless task list that start-up and the exit sequence fill line by line.
#pragma once

#include <wx/dialog.h>

class wxStaticText;
class wxPanel;

enum { ID_BOARD_PROGRESS_DIALOG = 10057 };

class VexloBoardProgressDlg : public wxDialog {
 public:
  VexloBoardProgressDlg() { Init(); }
  VexloBoardProgressDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style);
  ~VexloBoardProgressDlg() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style);

  // Starts a new line (except the first one after a reset) or continues the current one.
  void UpdateProgressTextControl(const wxString& stringToWrite, bool appendToCurrentLine);
  // Empties the task text; the next line starts it afresh.
  void ClearProgressTextControl();
  // Maps and paints the dialog now, for callers that do not return to the event loop meanwhile
  // (the start-up and the exit sequence talk to the boards in one go).
  void PaintNow();

  static bool ShowToolTips() { return true; }

  wxStaticText* m_taskList_static;
  wxPanel* m_taskProgressPanel;
  wxStaticText* m_taskProgressInfo;
  bool textUpdated;

 private:
  bool m_painted = false;  // the task panel has painted since PaintNow began

  void Init();
  void CreateControls();
};
