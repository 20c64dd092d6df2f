// The main window against the recording board SDK: the order of the SDK calls at start-up, at a
// board switch, at a standard change and at exit; the board view that results; the settings
// file's rows; the two ways start-up gives up.
#include <gmock/gmock.h>

#include <wx/choice.h>
#include <wx/fileconf.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "BoardViewPlan.h"
#include "LogFiles.h"
#include "VexloBoardProgressDlg.h"
#include "mainframe_fixture.h"
#include "screenshot.h"
#include "wx_test_support.h"

namespace {

using Calls = std::vector<std::string>;

// Extends an expected sequence by several calls at once, so that calls made alternately per
// channel (open 0, standard 0, open 1, standard 1) can be built in a loop in the order the SDK
// must receive them.
void Append(Calls& calls, std::initializer_list<std::string> more) { calls.insert(calls.end(), more); }

// Returns the calls in their order, less those whose text begins with prefix. The timer's
// "GetVideoSignal" polls land at unpredictable places between other calls, so the tests that run
// with the window shown take them out before comparing a whole sequence.
std::vector<std::string> Without(const Calls& calls, const std::string& prefix) {
  Calls out;
  for (const std::string& call : calls)
    if (call.rfind(prefix, 0) != 0) out.push_back(call);
  return out;
}

// Builds the text form in which the SDK calls are compared: Call("SetVideoStandard", {4, 2}) gives
// "SetVideoStandard(4,2)". The arguments are joined by bare commas; a space added here would break
// the comparisons with recorded calls.
std::string Call(const char* name, std::initializer_list<long long> args) {
  std::string text = std::string(name) + "(";
  bool first = true;
  for (long long a : args) {
    text += (first ? "" : ",") + std::to_string(a);
    first = false;
  }
  return text + ")";
}

// Compares beginnings only, so a log entry may carry further text after start. An empty start
// would match the first line there is.
bool HasLineStarting(const Calls& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

class StartupOrder : public MainframeTest {
 protected:
  void SetUp() override {
    MainframeTest::SetUp();
    WriteFile(settingsPath, "[config]\nDefaultVideoStandard=2\n");
    // Channels and display outputs are numbered on across the boards. Board 0 has channels 0 to 3
    // and output 0, board 1 has channels 4 to 11 and output 1; the expected calls below rest on
    // this numbering.
    card.boards = {FakeBoard{18, "AB12345", 1, 4, 1, 0, true}, FakeBoard{29, "CD999", 1, 8, 1, 2, true}};
    // Channel 2 is the third input of board 0, whose strip cell must therefore read "No".
    card.noSignal = {2};
    // Both channels lie on board 0, which gives the audio input count of 2 expected in its board
    // view.
    card.audio = {1, 3};
  }
};

// Compares the complete call list, so an extra, missing or moved call fails the test. The default
// standard has to reach the SDK before InitDSPs, and the four channels are opened and routed
// before board 1's details are read.
TEST_F(StartupOrder, BringsUpOpensRoutesAndPreviewsTheFirstBoard) {
  Mainframe& w = Construct();
  Calls expected = {"SetDefaultVideoStandard(2)", "InitDSPs()", "GetBoardCount()", "GetBoardDetail(0)",
                    "GetSDKVersion()"};
  for (int ch = 0; ch < 4; ++ch)
    Append(expected, {Call("ChannelOpen", {ch}), Call("SetVideoStandard", {ch, 2})});
  // The first channel reports NTSC, so the others are not asked.
  Append(expected, {"GetVideoPara(0)", "SetDisplayStandard(0,1,2,0)", "SetDisplayRegion(0,4,0)"});
  // The arguments that vary in these tests are the channel, the switch (1 routes, 0 removes), the
  // display output and the channel's place in that output's grid.
  for (int i = 0; i < 4; ++i) expected.push_back(Call("SetEncoderVideoExtOutput", {i, 0, 1, 0, i, 0}));
  // Board 1 is queried for the chooser's entry but none of its channels is opened: the capability
  // calls that follow stay with channels 0 to 3.
  Append(expected, {"GetBoardDetail(1)", "GetSDKVersion()"});
  for (int ch = 0; ch < 4; ++ch) expected.push_back(Call("GetCapability", {ch}));
  EXPECT_EQ(card.calls, expected);
  ASSERT_EQ(card.regionTables.size(), 1u);
  // Region 3 is the last of the grid's first row: 704 / 4 = 176 pixels a column, and 3 x 176 =
  // 528.
  EXPECT_EQ(card.regionTables[0][3].left, 528u);
  EXPECT_EQ(card.regionTables[0][3].height, 120u);  // 480 lines over a 4 x 4 grid

  // The board view of board 0: its values, panels 1, 2, 5, 6 with inputs 1 to 4.
  EXPECT_EQ(w.GetSize(), wxSize(1024, 768));
  EXPECT_EQ(w.m_SerialNumber_text->GetLabel(), "AB12345");
  EXPECT_EQ(w.m_videoInputCount_text->GetLabel(), "4");
  EXPECT_EQ(w.m_spotMonitorCount_text->GetLabel(), "1");
  EXPECT_EQ(w.m_audioInputCount_text->GetLabel(), "2");
  EXPECT_EQ(w.m_audioOutputCount_text->GetLabel(), "1");
  EXPECT_EQ(w.m_encoderCount_text->GetLabel(), "4");
  EXPECT_EQ(w.m_decodersCount_text->GetLabel(), "0");
  EXPECT_EQ(w.m_videoStandard_text->GetLabel(), "NTSC");
  EXPECT_EQ(w.m_availDVRBoards_combo->GetCount(), 2u);
  EXPECT_EQ(w.m_availDVRBoards_combo->GetString(0), "VXB-A2");
  EXPECT_EQ(w.m_availDVRBoards_combo->GetString(1), "VXB-C1");
  EXPECT_EQ(w.m_availDVRBoards_combo->GetSelection(), 0);
  EXPECT_TRUE(w.m_availDVRBoards_combo->IsEnabled());
  // The panels stand four to a row, so indexes 0, 1, 4 and 5 form a 2 x 2 block at the top left. A
  // panel without an input carries the label "-1" and is hidden.
  const char* inputs[16] = {"1",  "2",  "-1", "-1", "3",  "4",  "-1", "-1",
                            "-1", "-1", "-1", "-1", "-1", "-1", "-1", "-1"};
  for (int p = 0; p < 16; ++p) {
    EXPECT_EQ(w.m_videoInputChannelDisplay[p]->GetLabel(), inputs[p]) << "panel " << p + 1;
    EXPECT_EQ(w.m_videoInputPanel[p]->IsShown(), p == 0 || p == 1 || p == 4 || p == 5) << "panel " << p + 1;
  }

  // Start-up's log: four entries, each continued as it went.
  const Calls lines = ActionLogLines();
  // The whole log is compared. A result such as "Success" must continue the line of its query and
  // not open a line of its own.
  EXPECT_EQ(lines,
            (Calls{"Searching for Vexlo boards...  2 board(s)", "Board 0: Querying board info... Success",
                   "Board 1: Querying board info... Success", "Preparing User Interface... Finished"}));
  EXPECT_EQ(ActionLog().rfind("[", 0), 0u) << "the first line of the log is empty";
  EXPECT_EQ(ActionLog().substr(ActionLog().size() - 2), "\r\n") << "the last line is not ended";
  // The task list was reset after the search.
  EXPECT_EQ(w.pm_boardProgressDlg->m_taskProgressInfo->GetLabel(), "Preparing User Interface...");
  EXPECT_FALSE(w.pm_boardProgressDlg->IsShown());

  // Shown: every input previewed into the grid's one X window, then the strip follows the signal.
  card.calls.clear();
  w.Show(true);
  // The previews depend on the drawing surface, which comes up while events are handled, not
  // inside Show itself.
  ASSERT_TRUE(PumpUntil([&] { return w.m_initilizedDrawSurface; }));
  Calls previews;
  for (int ch = 0; ch < 4; ++ch)
    Append(previews, {Call("StartVideoPreview", {ch, 30}), Call("GetVideoSignal", {ch})});
  // Four channels with two calls each make the first eight entries. What comes after them is left
  // out, as the poll may already have added more signal queries.
  EXPECT_EQ(Calls(card.calls.begin(), card.calls.begin() + 8), previews);
  EXPECT_NE(card.lastWindow, 0u);
  EXPECT_EQ(card.lastWindow, w.PreviewWindowId());
  for (int p : {0, 1, 4, 5}) {
    // The panel's handle is the key to the rectangle last given to the SDK for that channel. The
    // at() call throws if the channel was given none.
    const HANDLE h = w.m_videoDisplayPanelCtrls[p].m_assignedChannelHandle;
    const RECT& r = card.lastPosRect.at(h);
    // The previews share one X window, so the rectangle is compared with the panel's position
    // inside its parent and not with the origin of the panel itself.
    const wxRect panel(w.m_videoInputPanel[p]->GetPosition(), w.m_videoInputPanel[p]->GetSize());
    EXPECT_TRUE(panel.Contains(r.left, r.top) && panel.Contains(r.right, r.bottom)) << "panel " << p + 1;
    const wxSize area = w.m_videoDisplayPanel[p]->GetClientSize();
    const PictureBox box = FitPictureBox(area.GetWidth(), area.GetHeight());
    // The rectangle's right and bottom are the last pixels covered, hence the + 1: from 0 to 175
    // is a width of 176.
    EXPECT_EQ(r.right - r.left + 1, box.width) << "panel " << p + 1;
    EXPECT_EQ(r.bottom - r.top + 1, box.height) << "panel " << p + 1;
  }
  for (int k = 0; k < 4; ++k) {
    wxStaticText* strip = w.m_videoDetectedCh[k];
    EXPECT_EQ(strip->GetLabel(), k == 2 ? "No" : "Yes") << "input " << k + 1;
    EXPECT_EQ(strip->GetForegroundColour(), k == 2 ? wxColour(255, 0, 0) : wxColour(0, 255, 0))
        << "input " << k + 1;
  }
  // On screen each changed cell shows its new text alone (no trace of the old red "No").
  PumpFor(1);
  // The label checks above read the widgets' state; the screenshot shows what was painted. Events
  // are handled for a second beforehand so that the repaint is done.
  const Screenshot shot = TakeScreenshot();
  ASSERT_GT(shot.width, 0);
  for (int k = 0; k < 4; ++k) {
    const wxRect r = w.m_videoDetectedCh[k]->GetScreenRect();
    const Control cell{r.x, r.y, r.width, r.height, true, ""};
    // Both tests ask for one strong channel and two weak ones, so grey pixels and the blended
    // edges of the letters count for neither colour.
    const auto red = [](Screenshot::Pixel p) { return p.r > 180 && p.g < 90 && p.b < 90; };
    const auto green = [](Screenshot::Pixel p) { return p.g > 180 && p.r < 90 && p.b < 90; };
    if (k == 2) {
      EXPECT_GT(shot.Count(cell, red), 0) << "input " << k + 1;
    } else {
      EXPECT_GT(shot.Count(cell, green), 0) << "input " << k + 1;
      EXPECT_EQ(shot.Count(cell, red), 0) << "input " << k + 1;
    }
  }
  // The 500 ms poll keeps asking.
  const size_t polls = card.Count("GetVideoSignal");
  // Eight more queries are two for each of the four inputs, which a single round of the poll could
  // not supply.
  EXPECT_TRUE(PumpUntil([&] { return card.Count("GetVideoSignal") >= polls + 8; }));
}

// The old board is released before the new one is opened: routing removed while its channels are
// still open, then previews stopped, then channels closed. The same fixture then carries on to
// picking the same board again and to exit, so the later steps depend on board 1 being on show.
TEST_F(StartupOrder, SwitchReopensTheChosenBoardInOrder) {
  Mainframe& w = StartAndShow();
  card.calls.clear();
  PickBoard(1);
  const Calls calls = Without(card.calls, "GetVideoSignal");
  Calls expected;
  for (int i = 0; i < 4; ++i) expected.push_back(Call("SetEncoderVideoExtOutput", {i, 0, 0, 0, i, 0}));
  for (int i = 0; i < 4; ++i) expected.push_back(Call("StopVideoPreview", {i}));
  for (int i = 0; i < 4; ++i) expected.push_back(Call("ChannelClose", {i}));
  for (int ch = 4; ch < 12; ++ch)
    Append(expected, {Call("ChannelOpen", {ch}), Call("SetVideoStandard", {ch, 2})});
  for (int ch = 4; ch < 12; ++ch) expected.push_back(Call("GetCapability", {ch}));
  for (int ch = 4; ch < 12; ++ch) expected.push_back(Call("StartVideoPreview", {ch, 30}));
  // In a switch the routing comes after the previews have started, whereas at start-up it comes
  // before the capability queries. The two expected lists are therefore not interchangeable.
  Append(expected, {"GetVideoPara(4)", "SetDisplayStandard(1,1,2,0)", "SetDisplayRegion(1,8,0)"});
  for (int i = 0; i < 8; ++i) expected.push_back(Call("SetEncoderVideoExtOutput", {4 + i, 0, 1, 1, i, 0}));
  EXPECT_EQ(calls, expected);
  // Region 4 is the middle cell of the 3 x 3 grid, in column 1: 704 / 3 is 234 in whole pixels.
  EXPECT_EQ(card.regionTables.back()[4].left, 234u);  // 3 x 3 grid for 8 inputs

  // 8 inputs: the 3 x 3 pattern and the strip's second half hidden.
  const std::set<int> shown = {0, 1, 2, 4, 5, 6, 8, 9};
  int input = 1;
  for (int p = 0; p < 16; ++p) {
    EXPECT_EQ(w.m_videoInputPanel[p]->IsShown(), shown.count(p) == 1) << "panel " << p + 1;
    // The counter moves on only at a shown panel, so the numbers run 1 to 8 across the gaps. They
    // count inputs within the board: channel 4 is input 1 here.
    EXPECT_EQ(w.m_videoInputChannelDisplay[p]->GetLabel(), shown.count(p) ? std::to_string(input++) : "-1");
  }
  EXPECT_FALSE(w.m_inputFeedback9to16Panel->IsShown());
  EXPECT_EQ(w.m_SerialNumber_text->GetLabel(), "CD999");
  EXPECT_EQ(w.m_decodersCount_text->GetLabel(), "2");

  // Picking the board on show changes nothing.
  card.calls.clear();
  // The recording was cleared just before, so an empty list proves that picking the current board
  // neither closes nor reopens it.
  PickBoard(1);
  EXPECT_TRUE(Without(card.calls, "GetVideoSignal").empty());

  // Exit: the routing of the board on show removed, its previews stopped, only its channels
  // closed, the SDK de-initialised last.
  card.calls.clear();
  // The expected tail names channels 4 to 11 and output 1 alone. A call for board 0, which was
  // closed at the switch, would make the lists differ.
  CloseWindow();
  Calls tail;
  for (int i = 0; i < 8; ++i) tail.push_back(Call("SetEncoderVideoExtOutput", {4 + i, 0, 0, 1, i, 0}));
  for (int i = 0; i < 8; ++i) tail.push_back(Call("StopVideoPreview", {4 + i}));
  for (int i = 0; i < 8; ++i) tail.push_back(Call("ChannelClose", {4 + i}));
  tail.push_back("DeInitDSPs()");
  EXPECT_EQ(Without(card.calls, "GetVideoSignal"), tail);
  const Calls lines = ActionLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Stopping all video preview streams... Finished");
  EXPECT_EQ(lines[lines.size() - 2], "Disconnecting from connected boards... Finished");
  EXPECT_EQ(lines.back(), "Exiting...");
}

// The two DEVICE rows do two jobs: Vin_count=3 limits the reopening to three of the four channels,
// and both must still be in the file after the new standard is saved.
TEST_F(StartupOrder, PalIsSavedAndTheBoardReopenedWithIt) {
  WriteFile(settingsPath,
            "[config]\nDefaultVideoStandard=2\n[DEVICE001]\nVin_count=3\n[DEVICE002]\nAin_count=5\n");
  Mainframe& w = StartAndShow();
  card.calls.clear();
  ChooseMenu(ID_STANDARD_PAL);
  const Calls calls = Without(card.calls, "GetVideoSignal");
  Calls expected;
  for (int i = 0; i < 3; ++i) expected.push_back(Call("SetEncoderVideoExtOutput", {i, 0, 0, 0, i, 0}));
  for (int i = 0; i < 3; ++i) expected.push_back(Call("StopVideoPreview", {i}));
  for (int i = 0; i < 3; ++i) expected.push_back(Call("ChannelClose", {i}));
  for (int ch = 0; ch < 3; ++ch)
    Append(expected, {Call("ChannelOpen", {ch}), Call("SetVideoStandard", {ch, 1})});
  for (int ch = 0; ch < 3; ++ch) expected.push_back(Call("GetCapability", {ch}));
  // The preview rate follows the standard: 25 frames a second for PAL, against the 30 expected
  // under NTSC.
  for (int ch = 0; ch < 3; ++ch) expected.push_back(Call("StartVideoPreview", {ch, 25}));
  // Only the head of the recording is compared, up to the last preview start; the calls after it
  // are not part of this test.
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_TRUE(w.m_settingsMenu->IsChecked(ID_STANDARD_PAL));
  EXPECT_EQ(w.m_videoStandard_text->GetLabel(), "PAL");
  EXPECT_TRUE(prompt.boxes.empty());
  {
    // A fresh wxFileConfig reads the file from disk, so the values checked are those saved and not
    // the window's own copy. The block ends this object before the next menu choice.
    wxFileConfig saved(wxEmptyString, wxEmptyString, settingsPath, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    EXPECT_EQ(saved.ReadLong("/config/DefaultVideoStandard", 0), 1);
    EXPECT_EQ(saved.ReadLong("/DEVICE001/Vin_count", 0), 3);
    EXPECT_EQ(saved.ReadLong("/DEVICE002/Ain_count", 0), 5);
  }
  // The standard in force again: nothing saved, nothing reopened, the marks set again.
  card.calls.clear();
  // Choosing a check or radio item again can change its mark by itself, so the mark is checked as
  // well as the absence of calls.
  ChooseMenu(ID_STANDARD_PAL);
  EXPECT_TRUE(Without(card.calls, "GetVideoSignal").empty());
  EXPECT_TRUE(w.m_settingsMenu->IsChecked(ID_STANDARD_PAL));
}

TEST_F(MainframeTest, StandardWithoutSettingsFileCreatesIt) {
  card.boards = {FakeBoard{}};
  Construct();
  // A missing settings file is logged and start-up goes on with the defaults. The menu choice must
  // then create the file without a message box.
  EXPECT_NE(ActionLog().find("Unable to find or read " + settingsPath + " file"), std::string::npos);
  ChooseMenu(ID_STANDARD_PAL);
  EXPECT_TRUE(prompt.boxes.empty());
  wxFileConfig saved(wxEmptyString, wxEmptyString, settingsPath, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
  EXPECT_EQ(saved.ReadLong("/config/DefaultVideoStandard", 0), 1);
}

// The file is written after the window was built without one. The save must then give way with a
// message and leave the file's bytes as they were, while the chosen standard still reaches the
// open channel.
TEST_F(MainframeTest, SettingsFileThatAppearedAfterStartupIsNotTouched) {
  card.boards = {FakeBoard{}};
  Construct();
  WriteFile(settingsPath, "[config]\nDefaultVideoStandard=2\n");
  ChooseMenu(ID_STANDARD_PAL);
  ASSERT_EQ(prompt.boxes.size(), 1u);
  EXPECT_EQ(prompt.boxes[0].text, "Cannot access config file");
  EXPECT_EQ(prompt.boxes[0].caption, "Message");
  EXPECT_EQ(ReadFile(settingsPath), "[config]\nDefaultVideoStandard=2\n");
  EXPECT_EQ(card.Count("SetVideoStandard(0,1)"), 1u) << "applied all the same";
}

// Start-up rows of the settings file and of the boards' answers.
struct StartupCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters and digits, or underscores.
  const char* name;
  std::vector<FakeBoard> boards;
  const char* settings;              // nullptr: no file
  std::vector<int> opened;           // channels opened at start-up
  // Expected in the first SDK call and again in each SetVideoStandard call, so a row cannot pass
  // with the two in disagreement.
  int defaultStandard;               // given to the SDK
  int checkedItem;                   // menu item marked
  std::vector<std::string> entries;  // the chooser's entries
  // True in the rows where more than one board could be read; a single entry leaves nothing to
  // choose.
  bool chooserEnabled;
  // Matched by their beginnings and in no particular order. An empty list checks nothing about the
  // log.
  std::vector<std::string> logged;  // action-log entries that must be there
};

class StartupRows : public MainframeTest, public testing::WithParamInterface<StartupCase> {};

TEST_P(StartupRows, Apply) {
  const StartupCase& c = GetParam();
  card.boards = c.boards;
  if (c.settings) WriteFile(settingsPath, c.settings);
  Mainframe& w = Construct();
  std::vector<int> opened;
  // "ChannelOpen(" is 12 characters long, so the text from there starts at the channel number, and
  // stoi stops at the closing bracket.
  for (const std::string& call : card.Calls({"ChannelOpen("})) opened.push_back(std::stoi(call.substr(12)));
  EXPECT_EQ(opened, c.opened);
  EXPECT_EQ(card.calls.front(), Call("SetDefaultVideoStandard", {c.defaultStandard}));
  // The text after the comma, such as "2)", is the standard given to that channel. Rows that open
  // no channel pass through this loop without a check.
  for (const std::string& call : card.Calls({"SetVideoStandard("}))
    EXPECT_EQ(call.substr(call.find(',') + 1), std::to_string(c.defaultStandard) + ")");
  EXPECT_TRUE(w.m_settingsMenu->IsChecked(c.checkedItem));
  std::vector<std::string> entries;
  for (unsigned k = 0; k < w.m_availDVRBoards_combo->GetCount(); ++k)
    entries.push_back(w.m_availDVRBoards_combo->GetString(k).ToStdString());
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(w.m_availDVRBoards_combo->IsEnabled(), c.chooserEnabled);
  const std::vector<std::string> lines = ActionLogLines();
  for (const std::string& line : c.logged) EXPECT_TRUE(HasLineStarting(lines, line)) << line;
}

const FakeBoard kEight{18, "E8", 1, 8, 1, 0, true};
const FakeBoard kFour{34, "F4", 1, 4, 1, 0, true};
// The last field false makes the board's query fail. Its four channels still take up numbers, so a
// four-channel board behind it opens 4 to 7.
const FakeBoard kUnreadable{18, "X", 1, 4, 1, 0, false};
const FakeBoard kTwenty{20, "T", 1, 2, 1, 0, true};

// The rows cover the fallbacks. Standard 0 goes to the SDK unchanged though the menu marks NTSC,
// while the text "pal" counts as the default 2. A Vin_count of zero or less opens no channel, and
// 12 on an eight-channel board is cut to 8 and logged. An unreadable board is left out of the
// chooser, and start-up opens the first readable one.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartupRows,
    testing::Values(
        StartupCase{"Pal",
                    {kEight},
                    "[config]\nDefaultVideoStandard=1\n",
                    {0, 1, 2, 3, 4, 5, 6, 7},
                    1,
                    ID_STANDARD_PAL,
                    {"VXB-A2"},
                    false,
                    {}},
        StartupCase{"OtherStandardPassedOn",
                    {kFour},
                    "[config]\nDefaultVideoStandard=0\n",
                    {0, 1, 2, 3},
                    0,
                    ID_STANDARD_NTSC,
                    {"VXB-D1"},
                    false,
                    {}},
        StartupCase{"NotANumber",
                    {kFour},
                    "[config]\nDefaultVideoStandard=pal\n",
                    {0, 1, 2, 3},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-D1"},
                    false,
                    {}},
        StartupCase{"VinFour",
                    {kEight},
                    "[DEVICE001]\nVin_count=4\n",
                    {0, 1, 2, 3},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-A2"},
                    false,
                    {}},
        StartupCase{"VinZero",
                    {kEight},
                    "[DEVICE001]\nVin_count=0\n",
                    {},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-A2"},
                    false,
                    {}},
        StartupCase{"VinNegative",
                    {kEight},
                    "[DEVICE001]\nVin_count=-3\n",
                    {},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-A2"},
                    false,
                    {}},
        StartupCase{"VinBeyondTheBoard",
                    {kEight, kFour},
                    "[DEVICE001]\nVin_count=12\n",
                    {0, 1, 2, 3, 4, 5, 6, 7},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-A2", "VXB-D1"},
                    true,
                    {"Vin_count 12 of board 0 is more than its 8 encode channels; 8 used"}},
        StartupCase{
            "FirstBoardUnreadable",
            {kUnreadable, kFour},
            nullptr,
            {4, 5, 6, 7},
            2,
            ID_STANDARD_NTSC,
            {"VXB-D1"},
            false,
            {"Board 0: Querying board info...", "Failure", "Board 1: Querying board info... Success"}},
        StartupCase{"SecondBoardUnreadable",
                    {kFour, kUnreadable},
                    nullptr,
                    {0, 1, 2, 3},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-D1"},
                    false,
                    {}},
        StartupCase{
            "UnknownType", {kTwenty}, nullptr, {0, 1}, 2, ID_STANDARD_NTSC, {"INVALID_TYPE"}, false, {}},
        StartupCase{"ThreeBoards",
                    {kFour, kEight, kFour},
                    "[DEVICE003]\nVin_count=2\n",
                    {0, 1, 2, 3},
                    2,
                    ID_STANDARD_NTSC,
                    {"VXB-D1", "VXB-A2", "VXB-D1"},
                    true,
                    {"Board 0: Querying board info... Success", "Board 1: Querying board info... Success",
                     "Board 2: Querying board info... Success"}}),
    [](const testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

// The settings sections count boards from 1, so DEVICE003 is board index 2. The boards before it
// hold 4 + 8 channels; its own begin at 12, and Vin_count=2 leaves 12 and 13.
TEST_F(MainframeTest, LaterBoardsSettingsTakeEffectWhenPicked) {
  card.boards = {kFour, kEight, kFour};
  WriteFile(settingsPath, "[DEVICE003]\nVin_count=2\n");
  StartAndShow();
  card.calls.clear();
  PickBoard(2);
  EXPECT_EQ(card.Calls({"ChannelOpen("}), (Calls{"ChannelOpen(12)", "ChannelOpen(13)"}));
}

TEST_F(MainframeTest, UnopenableChannelIsLoggedAndLeftOut) {
  card.boards = {kFour};
  card.unopenable = {2};
  Mainframe& w = Construct();
  EXPECT_EQ(card.Calls({"SetVideoStandard("}).size(), 3u);
  EXPECT_TRUE(HasLineStarting(ActionLogLines(), "Error opening channel 2"));
  // The three channels that opened fill panel indexes 0, 1 and 4. Index 5, the fourth place of the
  // 2 x 2 block, must stay unassigned instead of showing the failed channel.
  EXPECT_EQ(w.m_videoInputChannelDisplay[5]->GetLabel(), "-1") << "three inputs for four panels";
}

// Inputs 0 to 7 go to output 0 and 8 to 15 to output 1, yet both outputs get a 16-cell grid and an
// input keeps its own number as its place: channel 8 goes to cell 8 of output 1.
TEST_F(MainframeTest, TwoDspBoardRoutesEachHalfToItsOutput) {
  card.boards = {FakeBoard{30, "TWO", 2, 16, 2, 0, true}};
  card.reportedStandard = STANDARD_PAL;
  Construct();
  Calls expected;
  // An NTSC answer ends the search for the display standard. Here each channel reports PAL, so all
  // 16 are asked before the outputs are set to standard 1.
  for (int ch = 0; ch < 16; ++ch) expected.push_back(Call("GetVideoPara", {ch}));
  Append(expected, {"SetDisplayStandard(0,1,1,0)", "SetDisplayRegion(0,16,0)", "SetDisplayStandard(1,4,1,0)",
                    "SetDisplayRegion(1,16,0)"});
  for (int i = 0; i < 16; ++i)
    expected.push_back(Call("SetEncoderVideoExtOutput", {i, 0, 1, i < 8 ? 0 : 1, i, 0}));
  EXPECT_EQ(card.Calls({"GetVideoPara", "SetDisplay", "SetEncoderVideoExtOutput"}), expected);
  // Region 15 is in the fourth row of the 4 x 4 grid: 576 / 4 = 144, and 3 x 144 = 432.
  EXPECT_EQ(card.regionTables[0][15].top, 432u);  // 576 lines
}

// With no output to set, even the query for the inputs' standard is skipped.
TEST_F(MainframeTest, BoardWithoutDisplayOutputIsNotRouted) {
  card.boards = {FakeBoard{18, "ND", 1, 4, 0, 0, true}};
  Construct();
  EXPECT_TRUE(card.Calls({"GetVideoPara", "SetDisplay", "SetEncoderVideoExtOutput"}).empty());
}

// A "Vout_count" setting beyond the board's own display outputs: the count is shown as set, the
// routing stays on the board's own outputs (another board's are never touched) and the outputs
// left out are logged; a routing call that fails is logged.
struct VoutCase {
  const char* name;
  std::vector<FakeBoard> boards;
  const char* settings;
  // Display outputs whose calls the recording SDK makes fail; an empty set lets them succeed.
  std::set<int> refusedDisplays;
  Calls routing;  // the display and routing calls at start-up, in order
  const char* spotMonitors;
  Calls logged;  // action-log entries that must be there
};

class VoutRows : public MainframeTest, public testing::WithParamInterface<VoutCase> {};

TEST_P(VoutRows, RouteOnlyTheBoardsOwnOutputs) {
  const VoutCase& c = GetParam();
  card.boards = c.boards;
  card.refusedDisplays = c.refusedDisplays;
  WriteFile(settingsPath, c.settings);
  Mainframe& w = Construct();
  EXPECT_EQ(card.Calls({"SetDisplay", "SetEncoderVideoExtOutput"}), c.routing);
  EXPECT_EQ(w.m_spotMonitorCount_text->GetLabel(), c.spotMonitors);
  const Calls lines = ActionLogLines();
  for (const std::string& line : c.logged) EXPECT_TRUE(HasLineStarting(lines, line)) << line;
  // Only the calls on a refused output fail: none went to an output of another board.
  EXPECT_EQ(card.failedCalls, c.refusedDisplays.empty() ? Calls{} : c.routing);
}

// Expects count channels from first on to be routed to output 0, with their places counted from 0:
// RoutedToDisplay0(8, 8) puts channel 8 in place 0 and channel 15 in place 7.
Calls RoutedToDisplay0(int first, int count) {
  Calls calls;
  for (int i = 0; i < count; ++i)
    calls.push_back(Call("SetEncoderVideoExtOutput", {first + i, 0, 1, 0, i, 0}));
  return calls;
}

// The first list is taken by value, so a braced list can be passed directly and the caller's own
// list stays unchanged.
Calls Concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes eight channel numbers but no output number. A board placed after it therefore starts at
// channel 8 while its output is still 0, which is what a wrong count of outputs would hit.
const FakeBoard kTwoDspsNoOutput{17, "DM", 2, 8, 0, 0, true};
const FakeBoard kOneDspOneOutput{36, "HI", 1, 8, 1, 0, true};
const FakeBoard kTwoDspsOneOutput{30, "TWO", 2, 16, 1, 0, true};

// The limit is the board's own output count: 2 asked of a board with none gives no routing calls,
// and 2 asked of a board with one sends all 16 inputs to output 0. In the refused row a failed
// call does not stop the rest, so both display calls and all eight routings are still made and the
// errors run from channel 0 to channel 7.
INSTANTIATE_TEST_SUITE_P(
    Settings, VoutRows,
    testing::Values(
        // A DM642 board of two DSPs and no output before a Hi3520 board, whose output is 0.
        VoutCase{"NoOutputBesideABoardWithOne",
                 {kTwoDspsNoOutput, kOneDspOneOutput},
                 "[DEVICE001]\nVout_count=2\n",
                 {},
                 {},
                 "1",
                 {"Vout_count 2 of board 0 is more than its 0 display outputs; 0 used"}},
        // One output for two DSPs, the next board's output right after it: all inputs go to the
        // board's own output.
        VoutCase{"OneOutputOfTwoDsps",
                 {kTwoDspsOneOutput, kOneDspOneOutput},
                 "[DEVICE001]\nVout_count=2\n",
                 {},
                 Concat({"SetDisplayStandard(0,1,2,0)", "SetDisplayRegion(0,16,0)"}, RoutedToDisplay0(0, 16)),
                 "1",
                 {"Vout_count 2 of board 0 is more than its 1 display outputs; 1 used"}},
        VoutCase{
            "RefusedOutput",
            {kOneDspOneOutput},
            "[config]\nDefaultVideoStandard=2\n",
            {0},
            Concat({"SetDisplayStandard(0,1,2,0)", "SetDisplayRegion(0,8,0)"}, RoutedToDisplay0(0, 8)),
            "1",
            {"Error setting the standard of display output 0",
             "Error setting the regions of display output 0", "Error routing channel 0 to display output 0",
             "Error routing channel 7 to display output 0"}}),
    [](const testing::TestParamInfo<VoutCase>& info) { return std::string(info.param.name); });

// The board without outputs is on show first and last. The expected list thus holds one routing of
// channels 8 to 15 and one removal, made when that board is left; neither start-up nor exit may
// add a display call.
TEST_F(MainframeTest, SwitchingBetweenBoardsRoutesEachToItsOwnOutputsOnly) {
  card.boards = {kTwoDspsNoOutput, kOneDspOneOutput};
  WriteFile(settingsPath, "[DEVICE001]\nVout_count=2\n");
  StartAndShow();
  PickBoard(1);
  PickBoard(0);
  CloseWindow();
  Calls expected = Concat({"GetVideoPara(8)", "SetDisplayStandard(0,1,2,0)", "SetDisplayRegion(0,8,0)"},
                          RoutedToDisplay0(8, 8));
  for (int i = 0; i < 8; ++i) expected.push_back(Call("SetEncoderVideoExtOutput", {8 + i, 0, 0, 0, i, 0}));
  EXPECT_EQ(card.Calls({"GetVideoPara", "SetDisplay", "SetEncoderVideoExtOutput"}), expected);
  EXPECT_EQ(card.failedCalls, Calls{});
}

// Preview stops refused as a DSP that does not answer refuses them: the previews stay on in the
// SDK, so the board view stops them again once the DSP answers, and only then closes another
// board's channels or starts its own previews at their panels' places.
class RefusedStops : public MainframeTest {
 protected:
  void SetUp() override {
    MainframeTest::SetUp();
    card.boards = {kFour, kEight};
  }
  // Shown, its previews started and its first resize handled.
  void Show() {
    StartAndShow();
    // The resize handling can stop and start previews itself. Waiting for its timer keeps those
    // calls out of what the tests count afterwards.
    ASSERT_TRUE(PumpUntil([&] { return !frame->m_detectOnSizeDoneTimer.IsRunning(); }));
  }
  // The calls from index mark on that start with prefix.
  size_t Since(size_t mark, const std::string& prefix) const {
    size_t n = 0;
    for (size_t i = mark; i < card.calls.size(); ++i) n += card.calls[i].rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(RefusedStops, AnotherBoardsChannelsCloseOnceTheirPreviewsStop) {
  // An ASSERT inside a helper leaves only the helper. This wrapper ends the test too when the
  // window did not come up as needed.
  ASSERT_NO_FATAL_FAILURE(Show());
  card.refusedStops = {0, 1, 2, 3};
  card.calls.clear();
  PickBoard(1);
  EXPECT_EQ(card.Count("ChannelClose("), 0u) << "closed with their previews still on";
  EXPECT_TRUE(HasLineStarting(ActionLogLines(), "Error stopping video preview stream 3"));
  card.refusedStops.clear();
  // Taken after the refusal has ended, so the refused attempts made by the switch are not counted
  // and one stop per channel can be required.
  const size_t mark = card.calls.size();
  ASSERT_TRUE(PumpUntil([&] { return Since(mark, "ChannelClose(") == 4; }, 20)) << "the previews never stop";
  for (int ch = 0; ch < 4; ++ch) {
    EXPECT_EQ(Since(mark, Call("StopVideoPreview", {ch})), 1u) << ch;
    EXPECT_EQ(Since(mark, Call("StartVideoPreview", {ch, 30})), 0u) << ch;
  }
  EXPECT_TRUE(frame->m_previewStopsOwed.empty());
}

TEST_F(RefusedStops, APreviewOfTheBoardOnShowStartsAgainAtItsPanel) {
  ASSERT_NO_FATAL_FAILURE(Show());
  card.refusedStops = {1};
  // Repositioning stops and restarts the previews. The stop of channel 1 is refused, so that stop
  // stays owed while the other three carry on.
  frame->UpdateVideoPreviewRegion();  // as after a resize
  card.refusedStops.clear();
  const size_t mark = card.calls.size();
  ASSERT_TRUE(PumpUntil([&] { return Since(mark, "StartVideoPreview(1,") == 1; }, 20)) << "not started again";
  const Calls calls(card.calls.begin() + static_cast<long>(mark), card.calls.end());
  const auto stop = std::find(calls.begin(), calls.end(), "StopVideoPreview(1)");
  const auto start = std::find(calls.begin(), calls.end(), "StartVideoPreview(1,30)");
  // An absent stop fails here as well: find then returns the end of the list, which does not come
  // before the start.
  EXPECT_LT(stop, start) << "started again before its stop";
  EXPECT_EQ(Since(mark, "StopVideoPreview(0)"), 0u) << "a running preview stopped";
  EXPECT_EQ(Since(mark, "ChannelClose("), 0u);
  EXPECT_TRUE(frame->m_previewStopsOwed.empty());
}

// A preview whose start was refused while its input reported no video (a DSP that does not
// answer) starts again once the input reports video, and the board's inputs are routed to its
// spot monitor again; one refused while its input reports video is not tried again.
using RefusedStarts = RefusedStops;

TEST_F(RefusedStarts, StartAgainOnceTheirInputReportsVideoAndAreRoutedAgain) {
  card.refusedStarts = {1, 2};
  card.noSignal = {1, 2};
  ASSERT_NO_FATAL_FAILURE(Show());
  size_t mark = card.calls.size();
  // At a poll every 500 ms this covers about three signal checks, enough for an unwanted retry to
  // show.
  PumpFor(1.5);
  EXPECT_EQ(Since(mark, "StartVideoPreview("), 0u) << "tried again while the input reports no video";
  card.refusedStarts.clear();
  card.noSignal.clear();
  mark = card.calls.size();
  // Four routing calls are awaited though two previews were refused, because the board's inputs
  // are routed again as a whole.
  ASSERT_TRUE(PumpUntil([&] { return Since(mark, "SetEncoderVideoExtOutput(") >= 4; }, 20)) << "not routed again";
  // Waits on after the recovery, so that a second start or routing of the same channel would break
  // the counts of exactly one.
  PumpFor(1.5);
  for (int ch = 1; ch <= 2; ++ch) {
    EXPECT_EQ(Since(mark, Call("StartVideoPreview", {ch, 30})), 1u) << ch;
    EXPECT_EQ(Since(mark, Call("SetEncoderVideoExtOutput", {ch, 0, 1, 0, ch, 0})), 1u) << ch;
  }
  EXPECT_EQ(Since(mark, "StopVideoPreview("), 0u) << "a running preview stopped";
  EXPECT_TRUE(frame->m_previewStartsOwed.empty());
}

TEST_F(RefusedStarts, RefusedWhileTheInputReportsVideoAreNotTriedAgain) {
  card.refusedStarts = {1};
  ASSERT_NO_FATAL_FAILURE(Show());
  const size_t mark = card.calls.size();
  PumpFor(2);
  // Proves that the signal was checked after the mark, so the absence of a new start is a decision
  // and not merely a lack of opportunity.
  EXPECT_GE(Since(mark, "GetVideoSignal(1)"), 2u) << "no video check ran";
  EXPECT_EQ(Since(mark, "StartVideoPreview("), 0u);
  EXPECT_EQ(Since(mark, "SetEncoderVideoExtOutput("), 0u);
}

TEST_F(MainframeTest, NoBoardAndNoModuleShowsTheBoxAndExits237) {
  card.boards = {};
  card.initResult = static_cast<int>(CARD_ERR_INIT);
  // Construct is expected to end the process, so it runs in a child. If it returned, _Exit(0)
  // would end the child with the wrong code and fail the test. The box is checked through the
  // child's error output, because what the child records in memory does not reach this process.
  EXPECT_EXIT(
      {
        Construct();
        std::_Exit(0);
      },
      testing::ExitedWithCode(237),
      "box No Board Detected: No Vexlo board detected.\nPlease check connections and drivers before "
      "attempting to "
      "run again.");
  // The child's log (it ran in this HOME).
  const auto lines = ActionLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines, (Calls{"Unable to find or read " + settingsPath + " file", "Searching for Vexlo boards...",
                          "Error Initializing DSPs Fail: 0 boards detected.", "Exiting..."}));
}

TEST_F(MainframeTest, BoardsButNoneReadableExits237WithoutBox) {
  // The SDK finds two boards here, so the exit comes from the failed queries. The exit code is the
  // same as without boards, and the absent box and the log tell the two cases apart.
  card.boards = {kUnreadable, kUnreadable};
  EXPECT_EXIT(
      {
        Construct();
        std::_Exit(0);
      },
      testing::ExitedWithCode(237), testing::Not(testing::HasSubstr("box ")));
  EXPECT_EQ(ActionLogLines(), (Calls{"Unable to find or read " + settingsPath + " file",
                                     "Searching for Vexlo boards...  2 board(s)",
                                     "Board 0: Querying board info...", "Failure",
                                     "Board 1: Querying board info...", "Failure", "Exiting..."}));
}

}  // namespace
