// The main window's fixed layout: menus, the board-information panel, the USB I/O panel, the
// preview grid and the video-detected strip, built once while the window is created.
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "CustomEvents.h"
#include "Mainframe.h"

namespace {

// Builds the window's tree of panels, sizers and controls in code and keeps pointers to the parts
// that change later. CreateControls makes the menus, the main panel and the sizers first, because
// CreateBoardInfoPanel, CreateUsbDioPanel and CreateVideoColumn hang their panels into them. The
// helpers in the unnamed namespace make the repeated pieces: labels, value rows, numbered cells
// and red "No" texts. Once all three have run, CreateControls gathers the per-channel controls
// into vectors and registers the USB I/O events. Windows belong to their parent windows and sizers
// to the window or sizer holding them, so nothing is deleted here.
constexpr int kUsbDioInputCellIds[16] = {10011, 10012, 10013, 10015, 10018, 10019, 10023, 10024,
                                         10026, 10027, 10028, 10029, 10030, 10031, 10032, 10033};
constexpr int kUsbDioOutputCellIds[16] = {10034, 10036, 10038, 10040, 10042, 10044, 10046, 10056,
                                          10058, 10060, 10062, 10065, 10067, 10069, 10071, 10073};
// Indexed by row * 4 + col, so the order runs left to right, then down.
constexpr int kVideoInputPanelIds[16] = {10014, 10020, 10039, 10041, 10043, 10045, 10047, 10049,
                                         10052, 10059, 10064, 10066, 10068, 10070, 10075, 10076};
// The ids don't rise with the cell number: cells 11 to 15 run down from 10085 to 10081. An id
// therefore has to be looked up by index and can't be computed, and sorting the table would give
// cells other ids.
constexpr int kStripCellIds[16] = {10003, 10017, 10021, 10051, 10053, 10055, 10057, 10061,
                                   10072, 10074, 10085, 10084, 10083, 10082, 10081, 10077};

const wxColour kRed(255, 0, 0);

// Both variants differ only in the underline, so headings match the text around them in face and
// size.
wxFont MainFont(bool underlined) {
  return wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, underlined, "Tahoma");
}

// All these labels share wxID_STATIC and can't be told apart by id; a caller that needs one later
// must keep the returned pointer.
wxStaticText* Label(wxWindow* parent, const wxString& text, long style = 0) {
  return new wxStaticText(parent, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize, style);
}

// A label/value grid row: the label right-aligned, the value text empty.
wxStaticText* AddValueRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label, int valueId,
                          int labelFlags, long valueStyle = 0) {
  // The grid has two columns and fills them in the order of the Add calls, so the label must go in
  // just before its value. One extra or missing item would shift every later row.
  grid->Add(Label(parent, label), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | labelFlags, 5);
  auto* value =
      new wxStaticText(parent, valueId, wxEmptyString, wxDefaultPosition, wxDefaultSize, valueStyle);
  // Vertical borders are 5 above and 5 below; the grids' row gap of -5 takes half of that back,
  // leaving 5 + 5 - 5 = 5 pixels between rows.
  grid->Add(value, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxRIGHT | wxTOP | wxBOTTOM, 5);
  return value;
}

// A numbered cell: its number above a separator line.
wxBoxSizer* NumberedCell(wxPanel* cell, int number, int numberProportion, long numberStyle) {
  // The sizer is returned so that the caller can add the cell's own control below the line: a "No"
  // text for an input, a check box for an output.
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  cell->SetSizer(sizer);
  // With proportion 0 the number keeps its natural height; with 1 it takes the cell's spare
  // height.
  sizer->Add(Label(cell, wxString::Format("%d", number), numberStyle), numberProportion,
             wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
  sizer->Add(new wxStaticLine(cell, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0,
             wxEXPAND | wxALL, 1);
  return sizer;
}

// A count line ("Inputs:" and its value) and below it a grid panel of 2 x 8 framed, numbered
// cells; each cell is built whole (panel, sizer, number) before the next.
struct PointGrid {
  // The struct holds plain pointers and owns nothing, so copying it or letting it go out of scope
  // leaves the windows alone.
  wxStaticText* count = nullptr;
  wxPanel* panel = nullptr;
  wxFlexGridSizer* grid = nullptr;
  std::array<wxPanel*, 16> cells{};
  std::array<wxBoxSizer*, 16> cellSizers{};
};

// Taking the ids as a reference to an array of exactly 16 makes the compiler reject a table of
// another length, which the loop below would misread.
PointGrid AddPointGrid(wxPanel* parent, wxSizer* box, const wxString& title, int countId, int panelId,
                       const int (&cellIds)[16], int numberProportion, long numberStyle) {
  PointGrid g;
  const int countFlags = wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT | wxTOP;
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  box->Add(row, 0, wxEXPAND, 5);
  row->Add(Label(parent, title), 0, countFlags, 5);
  g.count = new wxStaticText(parent, countId, wxEmptyString);
  row->Add(g.count, 0, countFlags, 5);
  g.panel = new wxPanel(parent, panelId, wxDefaultPosition, wxDefaultSize, wxNO_BORDER | wxTAB_TRAVERSAL);
  box->Add(g.panel, 0, wxRIGHT, 5);
  // The gaps of -10 cancel the border of 5 on each side of a cell: 5 + 5 - 10 = 0, so neighbouring
  // frames touch. Change the border and the gaps together.
  g.grid = new wxFlexGridSizer(2, 8, -10, -10);
  g.panel->SetSizer(g.grid);
  for (int i = 0; i < 16; ++i) {
    g.cells[i] =
        new wxPanel(g.panel, cellIds[i], wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxTAB_TRAVERSAL);
    // Cells fill the first row with 1 to 8 and the second with 9 to 16.
    g.grid->Add(g.cells[i], 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    g.cellSizers[i] = NumberedCell(g.cells[i], i + 1, numberProportion, numberStyle);
  }
  return g;
}

wxStaticText* RedNo(wxWindow* parent) {
  // The width is fixed at 25 pixels and the height of -1 means the natural one.
  auto* text =
      new wxStaticText(parent, wxID_STATIC, _("No"), wxDefaultPosition, wxSize(25, -1), wxALIGN_CENTRE);
  text->SetForegroundColour(kRed);
  // An own background, so that the label paints it when its text changes: otherwise GTK 3 leaves
  // the old text under the new one.
  text->SetBackgroundColour(parent->GetBackgroundColour());
  return text;
}

}  // namespace

// Order matters here: the main panel and both sizers must exist before the three Create calls, and
// the vectors can be filled only after them.
void Mainframe::CreateControls() {
  auto* menuBar = new wxMenuBar;
  m_FileMenu = new wxMenu;
  m_FileMenu->Append(ID_EXIT_MENUITEM, _("Exit"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(m_FileMenu, _("File"));
  m_settingsMenu = new wxMenu;
  auto* standardMenu = new wxMenu;
  standardMenu->Append(ID_STANDARD_NTSC, _("NTSC"), wxEmptyString, wxITEM_RADIO);
  // Radio items appended one after another form a group, so PAL joins NTSC below and choosing one
  // clears the other. A separator between them would split the group.
  standardMenu->Check(ID_STANDARD_NTSC, true);
  standardMenu->Append(ID_STANDARD_PAL, _("PAL"), wxEmptyString, wxITEM_RADIO);
  m_settingsMenu->Append(ID_VIDEO_STANDARD_MENU, _("Video Standard"), standardMenu);
  menuBar->Append(m_settingsMenu, _("Settings"));
  m_helpMenu = new wxMenu;
  m_helpMenu->Append(ID_ABOUT_MENUITEM, _("About"), wxEmptyString, wxITEM_NORMAL);
  menuBar->Append(m_helpMenu, _("Help"));
  // The frame takes over the menu bar together with the menus in it.
  SetMenuBar(menuBar);

  m_mainPanel = new wxPanel(this, ID_MAIN_PANEL, wxPoint(0, 0), wxDefaultSize, wxTAB_TRAVERSAL);
  // Set before any child is made, because child windows take over the parent's font when they are
  // created.
  m_mainPanel->SetFont(MainFont(false));
  m_mainBoxSizer = new wxBoxSizer(wxHORIZONTAL);
  m_mainPanel->SetSizer(m_mainBoxSizer);

  m_vexloBoardInfoMainSizer = new wxBoxSizer(wxVERTICAL);
  // Proportion 0 keeps this left column at its own width; the video column is added with 1 and
  // takes the rest.
  m_mainBoxSizer->Add(m_vexloBoardInfoMainSizer, 0, wxLEFT | wxBOTTOM | wxFIXED_MINSIZE, 5);
  CreateBoardInfoPanel();
  CreateUsbDioPanel();
  CreateVideoColumn();

  // Size events don't travel up to the parent window, so the handler is attached to the panel
  // itself, with the frame as the object that OnSize runs on.
  m_mainPanel->Connect(ID_MAIN_PANEL, wxEVT_SIZE, wxSizeEventHandler(Mainframe::OnSize), nullptr, this);

  // The control vectors, each in cell order 1 to 16.
  m_usbDioInputStaticText.assign(m_triggerInput.begin(), m_triggerInput.end());
  // The two names differ only in one capital letter: the one ending in CheckBox is the list filled
  // here, the one ending in Checkbox was filled by CreateUsbDioPanel.
  m_usbDioOutputCheckBox.assign(m_usbDioOutputCheckbox.begin(), m_usbDioOutputCheckbox.end());
  m_videoDetectedFeedbackCtrls.clear();
  for (int i = 0; i < 16; ++i)
    m_videoDetectedFeedbackCtrls.push_back({m_inputDetectedFeedbackPanel[i], m_videoDetectedCh[i]});
  // Each entry ties a preview's outer panel, drawing panel and input number text to a channel
  // handle, which starts out invalid.
  m_videoDisplayPanelCtrls.clear();
  for (int i = 0; i < 16; ++i)
    m_videoDisplayPanelCtrls.push_back(
        {m_videoInputPanel[i], m_videoDisplayPanel[i], m_videoInputChannelDisplay[i], kInvalidChannelHandle});

  // Registered last, when the controls and vectors that a handler might use are all in place.
  g_customEvent.Register(this, ID_USBDIO_TRIGGER);
  g_customEvent.Register(this, ID_USBDIO_ERROR);
}

// Called before CreateUsbDioPanel, which puts this panel above the USB one, as both go into the
// same vertical sizer. The order of the Add calls likewise sets the order from top to bottom.
void Mainframe::CreateBoardInfoPanel() {
  m_vexloInfoPanel = new wxPanel(m_mainPanel, ID_VEXLO_INFO_PANEL, wxDefaultPosition, wxDefaultSize,
                                 wxNO_BORDER | wxTAB_TRAVERSAL);
  m_vexloBoardInfoMainSizer->Add(m_vexloInfoPanel, 0, wxRIGHT, 5);
  // The box is a sibling of the controls it frames and is created before them, so that it lies
  // behind them.
  auto* box = new wxStaticBox(m_vexloInfoPanel, wxID_ANY, _("Vexlo"));
  auto* boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  m_vexloInfoPanel->SetSizer(boxSizer);

  m_multipleBoardSelectionText_static =
      new wxStaticText(m_vexloInfoPanel, wxID_STATIC,
                       _("More than one Vexlo board has been detected. To view other boards, please select "
                         "from the detected boards below."),
                       wxDefaultPosition, wxSize(300, -1), 0);
  // Wrap writes line breaks into the label itself, so a new text set later needs wrapping again.
  m_multipleBoardSelectionText_static->Wrap(300);
  boxSizer->Add(m_multipleBoardSelectionText_static, 1, wxLEFT | wxBOTTOM, 5);

  auto* chooserRow = new wxBoxSizer(wxHORIZONTAL);
  boxSizer->Add(chooserRow, 0, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, 5);
  chooserRow->Add(Label(m_vexloInfoPanel, _("Select Board:"), wxALIGN_RIGHT), 0,
                  wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  m_availDVRBoards_combo = new wxChoice(m_vexloInfoPanel, ID_AVAILDVRBOARDS_CHOICE, wxDefaultPosition,
                                        wxSize(200, -1), 0, nullptr, 0);
  // The list starts with no entries, so there is nothing to choose yet.
  m_availDVRBoards_combo->Enable(false);
  chooserRow->Add(m_availDVRBoards_combo, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);

  auto* heading = Label(m_vexloInfoPanel, _("Board Information"));
  heading->SetFont(MainFont(true));
  boxSizer->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 5);

  m_boardConfigInfoSizer = new wxFlexGridSizer(0, 2, -5, 0);
  // Columns count from 0, so it is the value column that takes the spare width.
  m_boardConfigInfoSizer->AddGrowableCol(1, 0);
  boxSizer->Add(m_boardConfigInfoSizer, 0, wxEXPAND, 0);
  wxPanel* p = m_vexloInfoPanel;
  wxFlexGridSizer* g = m_boardConfigInfoSizer;
  // The only value here that keeps its size when its text changes; the others resize to fit a new
  // label.
  m_SerialNumber_text = AddValueRow(g, p, _("Serial Number:"), 10050, wxALL, wxST_NO_AUTORESIZE);
  m_videoInputCount_text = AddValueRow(g, p, _("Video Inputs:"), 10016, wxALL);
  m_spotMonitorCount_text = AddValueRow(g, p, _("Video Outputs:"), 10048, wxALL);
  m_audioInputCount_text = AddValueRow(g, p, _("Audio Inputs:"), 10087, wxALL);
  m_audioOutputCount_text = AddValueRow(g, p, _("Audio Outputs:"), 10086, wxALL);
  m_encoderCount_text = AddValueRow(g, p, _("Encoders:"), 10022, wxALL);
  m_decodersCount_text = AddValueRow(g, p, _("Decoders:"), 10025, wxRIGHT | wxTOP | wxBOTTOM);
  m_videoStandard_text = AddValueRow(g, p, _("Video Standard:"), 10054, wxRIGHT | wxTOP | wxBOTTOM);
}

void Mainframe::CreateUsbDioPanel() {
  m_usbDioPanel = new wxPanel(m_mainPanel, ID_USBDIO_PANEL, wxDefaultPosition, wxDefaultSize,
                              wxNO_BORDER | wxTAB_TRAVERSAL);
  m_vexloBoardInfoMainSizer->Add(m_usbDioPanel, 0, wxRIGHT | wxTOP, 5);
  auto* box = new wxStaticBox(m_usbDioPanel, wxID_ANY, _("USB Digital I/O"));
  auto* boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  m_usbDioPanel->SetSizer(boxSizer);
  wxPanel* p = m_usbDioPanel;

  m_multipleUsbDioSelectionText_static =
      new wxStaticText(p, wxID_STATIC,
                       _("More than one USB Digital I/O board has been detected. To view other boards, "
                         "please select from the detected boards below."),
                       wxDefaultPosition, wxSize(300, -1), 0);
  // GetLabel returns the line breaks added here; the layout file's Line turns them into spaces to
  // keep one control per line.
  m_multipleUsbDioSelectionText_static->Wrap(300);
  boxSizer->Add(m_multipleUsbDioSelectionText_static, 0, wxLEFT | wxTOP | wxBOTTOM, 5);

  auto* chooserRow = new wxBoxSizer(wxHORIZONTAL);
  boxSizer->Add(chooserRow, 0, wxEXPAND | wxRIGHT | wxTOP | wxBOTTOM, 5);
  chooserRow->Add(Label(p, _("Select Board:"), wxALIGN_RIGHT), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  // Read-only means that an entry can be picked but no text typed.
  m_usbDioComboBox = new wxComboBox(p, ID_USBDIO_COMBOBOX, wxEmptyString, wxDefaultPosition, wxSize(200, -1),
                                    0, nullptr, wxCB_READONLY);
  m_usbDioComboBox->Enable(false);
  chooserRow->Add(m_usbDioComboBox, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);

  auto* heading = Label(p, _("Board Information"));
  heading->SetFont(MainFont(true));
  boxSizer->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 5);

  auto* grid = new wxFlexGridSizer(0, 2, -5, 0);
  grid->AddGrowableCol(1, 0);
  boxSizer->Add(grid, 0, wxEXPAND | wxALL, 0);
  m_usbDioSerialNumberStatic = AddValueRow(grid, p, _("Serial Number:"), 10050, wxALL);
  m_usbDioFWVersionStatic = AddValueRow(grid, p, _("Firmware Version:"), 10035, wxALL);
  m_usbDioHWVersionStatic = AddValueRow(grid, p, _("Hardware Version:"), 10008, wxALL);

  // The input grid, then the output grid: a count line and 2 x 8 numbered cells each.
  const PointGrid inputs = AddPointGrid(p, boxSizer, _("Inputs:"), 10037, 10089, kUsbDioInputCellIds, 0, 0);
  m_usbDioInputCountStatic = inputs.count;
  m_usbdioInputMainPanel = inputs.panel;
  m_usbDioInputsGridSizer = inputs.grid;
  m_usbDioInputPanel = inputs.cells;
  for (int i = 0; i < 16; ++i) {
    // The text must be a child of the cell whose sizer holds it, so both use the same index.
    m_triggerInput[i] = RedNo(inputs.cells[i]);
    inputs.cellSizers[i]->Add(m_triggerInput[i], 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 2);
  }

  const PointGrid outputs =
      AddPointGrid(p, boxSizer, _("Outputs:"), 10010, 10088, kUsbDioOutputCellIds, 1, wxALIGN_CENTRE);
  m_usbDioOutputCountStatic = outputs.count;
  m_usbdioOutputMainPanel = outputs.panel;
  m_usbDioOutputsGridSizer = outputs.grid;
  m_usbDioOutputPanel = outputs.cells;
  for (int i = 0; i < 16; ++i) {
    auto* boxRow = new wxBoxSizer(wxHORIZONTAL);
    outputs.cellSizers[i]->Add(boxRow, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    // An equal spacer of 3 pixels on either side keeps the check box centred and makes the row 6
    // pixels wider than the box.
    boxRow->Add(3, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
    // The ids run on from the first one, so output 16 has ID_USBDIO_OUTPUT_CHECKBOX1 + 15. All 16
    // must stay free of other uses.
    m_usbDioOutputCheckbox[i] =
        new wxCheckBox(outputs.cells[i], ID_USBDIO_OUTPUT_CHECKBOX1 + i, wxEmptyString);
    m_usbDioOutputCheckbox[i]->SetValue(false);
    boxRow->Add(m_usbDioOutputCheckbox[i], 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
    boxRow->Add(3, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
  }
}

// Stacks four preview rows over the detection strip. The rows have proportion 1 and share the
// height equally, while the strip has 0 and keeps its natural height.
void Mainframe::CreateVideoColumn() {
  m_videoPanelMainSizer = new wxBoxSizer(wxVERTICAL);
  m_mainBoxSizer->Add(m_videoPanelMainSizer, 1, wxEXPAND | wxALL, 1);
  m_mainVideoPanel = new wxPanel(m_mainPanel, ID_MAIN_VIDEO_PANEL, wxDefaultPosition, wxDefaultSize,
                                 wxNO_BORDER | wxTAB_TRAVERSAL);
  m_videoPanelMainSizer->Add(m_mainVideoPanel, 1, wxEXPAND | wxALL, 0);
  auto* gridSizer = new wxBoxSizer(wxVERTICAL);
  m_mainVideoPanel->SetSizer(gridSizer);

  for (int row = 0; row < 4; ++row) {
    m_videoPanelRowSizer[row] = new wxBoxSizer(wxHORIZONTAL);
    gridSizer->Add(m_videoPanelRowSizer[row], 1, wxEXPAND | wxALL, 0);
    for (int col = 0; col < 4; ++col) {
      // Row 2, column 3 gives 2 * 4 + 3 = 11, which is the twelfth panel, with id 10066.
      const int i = row * 4 + col;
      auto* panel = new wxPanel(m_mainVideoPanel, kVideoInputPanelIds[i], wxDefaultPosition, wxDefaultSize,
                                wxSUNKEN_BORDER | wxTAB_TRAVERSAL);
      m_videoInputPanel[i] = panel;
      m_videoPanelRowSizer[row]->Add(panel, 1, wxEXPAND | wxALL, 0);
      auto* panelSizer = new wxBoxSizer(wxVERTICAL);
      panel->SetSizer(panelSizer);
      // Every panel's header row stands centred at its natural width.
      auto* header = new wxBoxSizer(wxVERTICAL);
      panelSizer->Add(header, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
      auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
      header->Add(headerRow, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
      // Only the first panel's header row is kept in a member.
      if (i == 0) m_panelChannelInfoSizer1 = headerRow;
      m_videoInputChannelStatic[i] = Label(panel, _("Video Input:"));
      headerRow->Add(m_videoInputChannelStatic[i], 0, wxALIGN_CENTER_VERTICAL | wxALL, 1);
      // Shows "-1" until another text is set.
      m_videoInputChannelDisplay[i] =
          new wxStaticText(panel, wxID_STATIC, "-1", wxDefaultPosition, wxDefaultSize, 0);
      headerRow->Add(m_videoInputChannelDisplay[i], 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
      m_videoDisplayPanel[i] =
          new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxNO_BORDER | wxTAB_TRAVERSAL);
      // Proportion 1 gives the drawing panel all the height that the header leaves.
      panelSizer->Add(m_videoDisplayPanel[i], 1, wxEXPAND | wxALL, 0);
    }
  }

  m_videoDetectionMainSizer = new wxBoxSizer(wxHORIZONTAL);
  gridSizer->Add(m_videoDetectionMainSizer, 0, wxEXPAND | wxALL, 0);
  m_inputFeedbackPanel = new wxPanel(m_mainVideoPanel, ID_INPUT_FEEDBACK_PANEL, wxDefaultPosition,
                                     wxDefaultSize, wxNO_BORDER | wxTAB_TRAVERSAL);
  m_videoDetectionMainSizer->Add(m_inputFeedbackPanel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  auto* stripSizer = new wxBoxSizer(wxHORIZONTAL);
  m_inputFeedbackPanel->SetSizer(stripSizer);
  auto* labels = new wxBoxSizer(wxVERTICAL);
  stripSizer->Add(labels, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  labels->Add(Label(m_inputFeedbackPanel, _("Input Channel:"), wxALIGN_RIGHT), 0, wxEXPAND | wxALL, 1);
  labels->Add(Label(m_inputFeedbackPanel, _("Video Detected:"), wxALIGN_RIGHT), 0, wxEXPAND | wxALL, 1);

  m_inputFeedback1to8Panel = new wxPanel(m_inputFeedbackPanel, 10079, wxDefaultPosition, wxDefaultSize,
                                         wxNO_BORDER | wxTAB_TRAVERSAL);
  stripSizer->Add(m_inputFeedback1to8Panel, 0, wxEXPAND | wxALL, 0);
  m_inputFeedback9to16Panel = new wxPanel(m_inputFeedbackPanel, 10080, wxDefaultPosition, wxDefaultSize,
                                          wxNO_BORDER | wxTAB_TRAVERSAL);
  stripSizer->Add(m_inputFeedback9to16Panel, 0, wxEXPAND | wxALL, 0);
  for (wxPanel* half : {m_inputFeedback1to8Panel, m_inputFeedback9to16Panel}) {
    auto* halfSizer = new wxBoxSizer(wxHORIZONTAL);
    half->SetSizer(halfSizer);
    // The second half starts at 8, so its cells use indices 8 to 15 and show 9 to 16; its first
    // cell has id 10072. Both halves thus fill one run of 16 entries.
    const int first = half == m_inputFeedback1to8Panel ? 0 : 8;
    for (int i = first; i < first + 8; ++i) {
      auto* cell = new wxPanel(half, kStripCellIds[i], wxDefaultPosition, wxDefaultSize,
                               wxNO_BORDER | wxTAB_TRAVERSAL);
      // CreateControls later pairs this cell with the "No" text of the same index, so both must be
      // stored under i.
      m_inputDetectedFeedbackPanel[i] = cell;
      halfSizer->Add(cell, 1, wxEXPAND | wxTOP | wxBOTTOM, 5);
      auto* cellSizer = new wxBoxSizer(wxVERTICAL);
      cell->SetSizer(cellSizer);
      cellSizer->Add(Label(cell, wxString::Format("%d", i + 1)), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
      m_videoDetectedCh[i] = RedNo(cell);
      cellSizer->Add(m_videoDetectedCh[i], 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 2);
    }
  }
}
