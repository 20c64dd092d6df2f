// The control center as a person uses it: the real program in its sandbox on $DISPLAY, on
// simulated boards, driven with xdotool, checked through screenshots, its layout file, its logs,
// the settings file it leaves and its exit status.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <functional>
#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "fault_fifo.h"
#include "program_run.h"

namespace {

constexpr const char* kMainTitle = "^Vexlo Control Center$";
// A 16-input board of four DSPs and an 8-input board; input 11 (the third of the third DSP) has
// no signal.
constexpr const char* kSixteenAndEight = "dm642:0xC0:4:4;hi3520:0x70:1:8";
constexpr const char* kInput11WithoutSignal = "2:nosignal=0x4";
constexpr const char* kFourAndEight = "dm642:0xC0:1:4;hi3520:0x70:1:8";

bool IsGreen(Screenshot::Pixel p) { return p.g > 180 && p.r < 90 && p.b < 90; }
bool IsRed(Screenshot::Pixel p) { return p.r > 180 && p.g < 90 && p.b < 90; }
bool IsDark(Screenshot::Pixel p) { return p.r < 110 && p.g < 110 && p.b < 110; }
bool IsPlainLight(Screenshot::Pixel p) {
  return std::min({p.r, p.g, p.b}) > 220 && std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) < 12;
}

// Pixels of area that differ between two screenshots by more than a little in some colour.
int Differing(const Screenshot& a, const Screenshot& b, const Control& area, int dx = 0, int dy = 0) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      const auto p = a.At(x, y), q = b.At(x + dx, y + dy);
      if (std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) > 40) ++count;
    }
  return count;
}

// The middle of a preview area, where the moving picture is whatever the layout.
Control PictureBox(const Control& preview) {
  return {preview.x + preview.width / 4, preview.y + preview.height / 4, preview.width / 2, preview.height / 2,
          true, ""};
}

// With VEXLOCC_SHOTS naming a folder, keeps a screenshot there for a person to look at.
void Keep(const Screenshot& shot, const std::string& name) {
  if (const char* folder = std::getenv("VEXLOCC_SHOTS")) shot.Save(std::string(folder) + "/" + name + ".ppm");
}

// The areas of the grid that never move: each shown cell's title, its input number, the band of
// the cell above its picture, and the strip's state texts.
std::vector<Control> StillAreas(std::map<std::string, Control> layout) {
  std::vector<Control> areas;
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i);
    const Control& panel = layout["panel" + n];
    if (panel.shown) {
      areas.push_back(layout["title" + n]);
      areas.push_back(layout["input" + n]);
      areas.push_back({panel.x, panel.y, panel.width, layout["preview" + n].y - panel.y, true, "band " + n});
    }
    if (layout["strip" + n].shown) areas.push_back(layout["strip" + n]);
  }
  return areas;
}

class ProgramTest : public testing::Test {
 public:
  // Starts the program and waits until its previews run and its window is on screen.
  void Start(const RunOptions& options) {
    run = std::make_unique<ProgramRun>(options);
    ASSERT_TRUE(run->WaitFor([&] {
      return run->ActionLog().find("Starting all video preview streams... Finished") != std::string::npos ||
             !run->Running();
    })) << run->ActionLog()
        << run->Stderr();
    ASSERT_TRUE(run->Running()) << "exit status " << run->Wait(0) << "\n"
                                << run->ActionLog() << run->Stderr();
    ASSERT_TRUE(WaitForWindow(kMainTitle, &window));
    ASSERT_TRUE(run->WaitFor([&] { return run->Layout().count("preview16") == 1; }));
  }
  void TearDown() override {
    if (run) {
      EXPECT_EQ(run->Stderr().find("wx assertion failed"), std::string::npos) << run->Stderr();
    }
  }

  // The program ended the clean way: status 0, "Exiting..." the last action, the SDK stopped.
  void ExpectCleanExit() {
    EXPECT_EQ(run->Wait(60), 0) << run->Stderr();
    const auto lines = run->ActionLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Exiting...");
    EXPECT_NE(run->SdkLog().find("Stop*"), std::string::npos) << "the SDK's stop banner";
  }

  // Chooses a menu item with the keyboard: F10 opens the File menu, the keys go on from there.
  // F10 toggles the menu bar, and a loaded program may take seconds to show the menu: it is
  // pressed again only when a menu has neither shown within 10 s nor shows now, so that a late
  // menu is not closed by the next press. The first presses may also be lost while the window is
  // still busy with its first previews.
  void Menu(const std::string& keys) {
    ASSERT_TRUE(run->WaitFor(
        [&] {
          if (Popups().empty()) KeysTo(window, "F10");
          return run->WaitFor([&] { return !Popups().empty(); }, 10);
        },
        60))
        << "the menu does not open";
    Keys(keys);
  }
  // Closes the open menus with Escape until none of them is left on screen.
  void CloseMenus() {
    ASSERT_TRUE(run->WaitFor(
        [&] {
          if (!Popups().empty()) Keys("Escape");
          return run->WaitFor([&] { return Popups().empty(); }, 2);
        },
        30))
        << "the menus do not close";
  }
  // Picks entry `steps` below (negative: above) the current one in the board chooser, as a person
  // does: opens it, waits for its list, moves and confirms. A click toggles the list as F10 does
  // the menu bar.
  void PickBoard(int steps) {
    const Control choice = run->Layout()["board_choice"];
    ASSERT_TRUE(run->WaitFor(
        [&] {
          if (Popups().empty()) ClickAt(choice.x + choice.width / 2, choice.y + choice.height / 2);
          return run->WaitFor([&] { return !Popups().empty(); }, 10);
        },
        30))
        << "the chooser's list does not open";
    for (int i = 0; i < std::abs(steps); ++i) Xdo(steps > 0 ? "key Down" : "key Up");
    Xdo("key Return");
  }
  // Waits until the strip shows every shown input's signal in green: the grid is then complete.
  Screenshot WhenStripIsGreen() {
    Screenshot shot;
    EXPECT_TRUE(run->WaitFor([&] {
      const auto layout = run->Layout();
      shot = TakeScreenshot();
      for (int i = 1; i <= 16; ++i) {
        const auto it = layout.find("strip" + std::to_string(i));
        if (it != layout.end() && it->second.shown && shot.Count(it->second, IsGreen) == 0) return false;
      }
      return true;
    })) << "the strip does not turn green";
    return shot;
  }
  int CountLog(const std::string& text) const {
    const std::string log = run->ActionLog();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::unique_ptr<ProgramRun> run;
  unsigned long window = 0;
};

TEST_F(ProgramTest, SixteenLiveInputsWithTheirStrip) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kSixteenAndEight, kInput11WithoutSignal, "", false, {}, {}}));
  auto layout = run->Layout();
  EXPECT_EQ(layout["video_inputs"].label, "16");
  EXPECT_EQ(layout["encoders"].label, "16");
  EXPECT_EQ(layout["standard"].label, "NTSC");
  EXPECT_NE(layout["board_choice"].label, "INVALID_TYPE");
  EXPECT_NE(layout["board_choice"].label, "");
  // The poll follows the boards' signal states as the SDK learns them.
  ASSERT_TRUE(run->WaitFor([&] {
    auto now = run->Layout();
    return now["strip1"].label == "Yes" && now["strip11"].label == "No";
  }));
  layout = run->Layout();
  // The window: 1024 x 768 with its menu bar, the grid takes the right-hand side.
  EXPECT_GE(layout["client"].width, 1000);
  EXPECT_GE(layout["client"].height, 700);

  // The first screenshot once the signal poll has painted the strip: every cell starts as "No",
  // so wait until the cells with a signal have turned.
  Screenshot first;
  ASSERT_TRUE(run->WaitFor([&] {
    first = TakeScreenshot();
    if (first.Count(layout["strip11"], IsRed) == 0) return false;
    for (int i = 1; i <= 16; ++i)
      if (i != 11 && first.Count(layout["strip" + std::to_string(i)], IsGreen) == 0) return false;
    return true;
  }));
  ASSERT_GT(first.width, 0) << "no screenshot";
  // A later screenshot, once every live picture has moved on from the first.
  Screenshot second;
  ASSERT_TRUE(run->WaitFor([&] {
    second = TakeScreenshot();
    for (int i = 1; i <= 16; ++i)
      if (i != 11 && Differing(first, second, PictureBox(layout["preview" + std::to_string(i)])) == 0) return false;
    return true;
  })) << "a preview does not change";
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i);
    const Control& preview = layout["preview" + n];
    ASSERT_TRUE(preview.shown) << n;
    // The box of live video in the middle of the area: many colours, and moving; input 11 shows
    // the still no-signal picture (nosignal_cell_test.cpp compares it).
    const Control box = PictureBox(preview);
    EXPECT_GT(first.Count(box, [&](Screenshot::Pixel) { return true; }), 0);
    int changed = 0;
    for (int y = box.y; y < box.y + box.height; y += 2)
      for (int x = box.x; x < box.x + box.width; x += 2) {
        const auto a = first.At(x, y), b = second.At(x, y);
        if (a.r != b.r || a.g != b.g || a.b != b.b) ++changed;
      }
    if (i == 11) {
      EXPECT_EQ(changed, 0) << "the no-signal picture of preview 11 moves";
    } else {
      EXPECT_GT(first.Colours(box), 16) << "preview " << n << " shows no picture";
      EXPECT_GT(changed, 0) << "preview " << n << " does not change";
    }
    // The header above it is not painted over.
    const Control& header = layout["input" + n];
    EXPECT_EQ(header.label, n);
    EXPECT_GT(first.Count(header, IsDark), 0) << "header " << n;
    // Its title centred in the cell, the first like all the others.
    const Control& title = layout["title" + n];
    const Control& panel = layout["panel" + n];
    EXPECT_NEAR(title.x + (header.x + header.width - title.x) / 2.0, panel.x + panel.width / 2.0, 2.5)
        << "title " << n << " is not centred";
    // The strip: "Yes" in green, "No" in red for input 11.
    const Control& strip = layout["strip" + n];
    EXPECT_EQ(strip.label, i == 11 ? "No" : "Yes") << n;
    EXPECT_GT(first.Count(strip, i == 11 ? IsRed : IsGreen), 0) << n;
    if (i != 11) {
      EXPECT_EQ(first.Count(strip, IsRed), 0) << "the old \"No\" shows through in strip " << n;
    }
  }
}

TEST_F(ProgramTest, FourAndEightInputLayoutsAndPickingTheSecondBoard) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kFourAndEight, "", "", false, {}, {}}));
  auto layout = run->Layout();
  const std::set<int> four = {1, 2, 5, 6};
  for (int i = 1; i <= 16; ++i)
    EXPECT_EQ(layout["panel" + std::to_string(i)].shown, four.count(i) == 1) << "panel " << i;
  EXPECT_EQ(layout["input5"].label, "3");

  ASSERT_NO_FATAL_FAILURE(PickBoard(1));
  ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= 2; }))
      << run->ActionLog();
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["video_inputs"].label == "8"; }));
  layout = run->Layout();
  const std::set<int> eight = {1, 2, 3, 5, 6, 7, 9, 10};
  int input = 1;
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(layout["panel" + n].shown, eight.count(i) == 1) << "panel " << i;
    if (eight.count(i)) {
      EXPECT_EQ(layout["input" + n].label, std::to_string(input++));
    }
    if (i > 8) {
      EXPECT_FALSE(layout["strip" + n].shown) << "strip " << i;
    }
  }
}

TEST_F(ProgramTest, PalIsSavedAndTheBoardReopened) {
  ASSERT_NO_FATAL_FAILURE(
      Start({true,
             kFourAndEight,
             "",
             "[config]\nDefaultVideoStandard=2\n[DEVICE001]\nVin_count=4\n[DEVICE002]\nAin_count=3\n",
             false,
             {},
             {}}));
  Menu("Right Down Right Down Return");  // Settings > Video Standard > PAL
  ASSERT_TRUE(run->WaitFor([&] {
    return run->Settings().find("DefaultVideoStandard=1") != std::string::npos;
  })) << run->Settings();
  const std::string settings = run->Settings();
  EXPECT_NE(settings.find("[DEVICE001]"), std::string::npos);
  EXPECT_NE(settings.find("Vin_count=4"), std::string::npos);
  EXPECT_NE(settings.find("[DEVICE002]"), std::string::npos);
  EXPECT_NE(settings.find("Ain_count=3"), std::string::npos);
  ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= 2; }));
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["standard"].label == "PAL"; }));
}

TEST_F(ProgramTest, ReadOnlySettingsShowThePrivilegesBoxOnly) {
  ASSERT_NO_FATAL_FAILURE(
      Start({true, kFourAndEight, "", "[config]\nDefaultVideoStandard=2\n", true, {}, {}}));
  ASSERT_TRUE(Dialogs().empty());
  // PAL, pressed and released as a person does: the box opens inside the menu's handler, between
  // the key's press and its release, and must not take the release for its own OK.
  Menu("Right Down Right Down Return");
  // The box is a dialog of the main window (found by its window type: the menus and the board
  // chooser's popup carry the program's name as well). The only one: the toolkit's own error box
  // does not pop up beside it.
  std::vector<unsigned long> dialogs;
  ASSERT_TRUE(run->WaitFor([&] {
    dialogs = Dialogs();
    return !dialogs.empty();
  })) << "no box";
  ASSERT_EQ(dialogs.size(), 1u);
  const unsigned long box = dialogs.front();
  EXPECT_EQ(OwnerOf(box), window);
  // On screen, above the previews: most of its area is the box's plain light background, not video.
  const Control area = WindowRect(box);
  ASSERT_GT(area.width * area.height, 0);
  Screenshot shot;
  ASSERT_TRUE(run->WaitFor([&] {
    shot = TakeScreenshot();
    return shot.Count(area, IsPlainLight) > area.width * area.height * 7 / 10;
  })) << "the box is not on screen";
  KeysTo(box, "Return");
  ASSERT_TRUE(run->WaitFor([&] { return Dialogs().empty(); })) << "the box does not take its OK key";
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["standard"].label == "PAL"; }))
      << "applied all the same";
  EXPECT_TRUE(Dialogs().empty()) << "a second dialog after the box";
  EXPECT_EQ(run->Settings(), "[config]\nDefaultVideoStandard=2\n") << "the read-only file is left as it was";
}

// The About box closes on its OK key and on Escape, and the program goes on.
class AboutBoxCloses : public ProgramTest, public testing::WithParamInterface<const char*> {};

TEST_P(AboutBoxCloses, OnTheKey) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kFourAndEight, "", "", false, {}, {}}));
  Menu("Left Down Return");  // Help > About
  unsigned long about = 0;
  ASSERT_TRUE(WaitForWindow("^About Zemtra Control Center$", &about));
  KeysTo(about, GetParam());
  EXPECT_TRUE(run->WaitFor([&] { return FindWindows("^About Zemtra Control Center$").empty(); }, 20));
  EXPECT_TRUE(run->Running());
}

INSTANTIATE_TEST_SUITE_P(Keys, AboutBoxCloses, testing::Values("Return", "Escape"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The three ways a person ends the program: each runs the exit sequence and exits with 0.
struct ExitCase {
  const char* name;
  std::function<void(ProgramTest&, ProgramRun&, unsigned long)> close;
};

class ProgramExit : public ProgramTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(ProgramExit, RunsTheExitSequence) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kFourAndEight, "", "", false, {}, {}}));
  GetParam().close(*this, *run, window);
  ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ProgramExit,
    testing::Values(
        // F10 opens the File menu; Exit is its first item.
        ExitCase{"FileExit", [](ProgramTest& test, ProgramRun&, unsigned long) { test.Menu("Down Return"); }},
        ExitCase{"WindowClose",
                 [](ProgramTest&, ProgramRun&, unsigned long w) {
                   EXPECT_EQ(std::system((WmClosePath() + " " + std::to_string(w)).c_str()), 0);
                 }},
        ExitCase{"Sigterm", [](ProgramTest&, ProgramRun& run, unsigned long) { run.Signal(SIGTERM); }}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// A termination signal at each stage of start-up that keeps the program from its main loop ends
// it within a few seconds, and nothing of it is left behind.
struct StartUpStage {
  const char* name;
  RunOptions options;
  // Waits until the stage is on screen (and checks what it shows there).
  std::function<void(ProgramRun&)> reach;
  int status;  // kBySignal: the status a shell shows for the signal, 128 + its number
};
constexpr int kBySignal = -1;

class SignalDuringStartUp : public testing::TestWithParam<std::tuple<StartUpStage, int>> {};

void ReachNoBoardBox(ProgramRun& run) {
  ASSERT_TRUE(run.WaitFor([&] { return !FindWindows("^No Board Detected$").empty() || !run.Running(); }));
  ASSERT_FALSE(FindWindows("^No Board Detected$").empty()) << run.Stderr();
}

// The progress box during a bring-up that takes 40 s (a Hi3520 DSP that never answers): on screen
// and painted, its white task panel holding the search line's dark text.
void ReachLongBringUp(ProgramRun& run) {
  ASSERT_TRUE(run.WaitFor([&] {
    return run.ActionLog().find("Searching for Vexlo boards...") != std::string::npos || !run.Running();
  }));
  unsigned long box = 0;
  ASSERT_TRUE(WaitForWindow("^Vexlo Board Setup Progress$", &box, 30)) << run.Stderr();
  const Control area = WindowRect(box);
  ASSERT_GT(area.width * area.height, 0);
  Screenshot shot;
  const auto white = [](Screenshot::Pixel p) { return std::min({p.r, p.g, p.b}) > 245; };
  const bool painted = run.WaitFor(
      [&] {
        shot = TakeScreenshot();
        return shot.Count(area, white) > area.width * area.height / 3 && shot.Count(area, IsDark) > 50;
      },
      20);
  Keep(shot, "progress-box-during-bring-up");
  EXPECT_TRUE(painted) << "the progress box is not painted: " << shot.Count(area, white) << " white and "
                       << shot.Count(area, IsDark) << " dark pixels in " << area.width << " x " << area.height;
  EXPECT_NE(run.ActionLog().find("Searching for Vexlo boards..."), std::string::npos);
  EXPECT_EQ(run.ActionLog().find("board(s)"), std::string::npos) << "the bring-up was over before the signal";
}

RunOptions NoBoard(std::vector<std::string> modules) {
  RunOptions options;
  options.simulatedBoards = false;
  options.usbModules = std::move(modules);
  return options;
}

TEST_P(SignalDuringStartUp, EndsTheProgramWithinSecondsLeavingNothing) {
  const StartUpStage& stage = std::get<0>(GetParam());
  const int signal = std::get<1>(GetParam());
  ProgramRun run(stage.options);
  ASSERT_NO_FATAL_FAILURE(stage.reach(run));
  ASSERT_TRUE(run.Running()) << run.Stderr();
  const auto sent = std::chrono::steady_clock::now();
  run.Signal(signal);
  const int status = run.Wait(30);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_LT(seconds, 5) << "ended " << seconds << " s after the signal";
  EXPECT_EQ(status, stage.status == kBySignal ? 128 + signal : stage.status) << run.Stderr() << run.ActionLog();
  EXPECT_EQ(LeftBehind(), "");
  EXPECT_EQ(run.Stderr().find("wx assertion failed"), std::string::npos) << run.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SignalDuringStartUp,
    testing::Combine(
        testing::Values(
            // No board, no module: the box ends, and with it the program, as after its OK.
            StartUpStage{"NoBoardBox", NoBoard({}), ReachNoBoardBox, 237},
            // No board, a module: the box ends, and the program with it instead of going on as a
            // USB I/O tool.
            StartUpStage{"NoBoardBoxWithAUsbModule", NoBoard({"EMU0001:8:8"}), ReachNoBoardBox, 0},
            StartUpStage{"LongBringUp", {true, "hi3520:0x70:1:8", "0:silent", "", false, {}, {}}, ReachLongBringUp,
                         kBySignal}),
        testing::Values(SIGTERM, SIGINT)),
    [](const testing::TestParamInfo<std::tuple<StartUpStage, int>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == SIGTERM ? "Sigterm" : "Sigint");
    });

// The grid outside its moving pictures (their areas and the few rows a picture reaches below its
// area left out), compared between two screenshots: the pixels compared and those that differ.
struct GridDifference {
  int compared = 0, differing = 0;
  bool Small() const { return compared > 0 && differing < compared / 200; }
};
GridDifference CompareGrids(const Screenshot& shot, std::map<std::string, Control> layout, const Screenshot& fresh,
                            std::map<std::string, Control> freshLayout) {
  GridDifference d;
  const Control grid = layout["video_grid"], freshGrid = freshLayout["video_grid"];
  if (grid.width != freshGrid.width || grid.height != freshGrid.height) return d;
  std::vector<Control> moving;
  for (int i = 1; i <= 16; ++i) {
    const Control& preview = freshLayout["preview" + std::to_string(i)];
    if (preview.shown) moving.push_back({preview.x - 2, preview.y - 2, preview.width + 4, preview.height + 10, true, ""});
  }
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x) {
      const int fx = freshGrid.x + x, fy = freshGrid.y + y;
      if (std::any_of(moving.begin(), moving.end(), [&](const Control& m) {
            return fx >= m.x && fx < m.x + m.width && fy >= m.y && fy < m.y + m.height;
          }))
        continue;
      ++d.compared;
      d.differing += Differing(shot, fresh, {grid.x + x, grid.y + y, 1, 1, true, ""}, fx - grid.x - x,
                               fy - grid.y - y);
    }
  return d;
}

// Every shown cell's picture moves, inside the cell's own preview area.
void ExpectEveryPictureMoves(ProgramRun& run, const Screenshot& first, std::map<std::string, Control> layout) {
  for (int i = 1; i <= 16; ++i) {
    const Control& preview = layout["preview" + std::to_string(i)];
    if (!preview.shown) continue;
    const Control box = PictureBox(preview);
    EXPECT_GT(first.Colours(box), 16) << "preview " << i << " shows no picture";
    EXPECT_TRUE(run.WaitFor([&] { return Differing(first, TakeScreenshot(), box) > 0; }))
        << "preview " << i << " does not move";
  }
}

TEST_F(ProgramTest, SwitchingBoardsBothWaysLaysTheGridOutAsAFreshStartDoes) {
  // Fresh starts on each board first: the 8-input board listed first, then the 16-input board.
  ASSERT_NO_FATAL_FAILURE(Start({true, "hi3520:0x70:1:8;dm642:0xC0:4:4", "", "", false, {}, {}}));
  const auto fresh8Layout = run->Layout();
  const Screenshot fresh8 = WhenStripIsGreen();
  Keep(fresh8, "fresh-start-8");
  run.reset();
  ASSERT_NO_FATAL_FAILURE(Start({true, "dm642:0xC0:4:4;hi3520:0x70:1:8", "", "", false, {}, {}}));
  const auto fresh16Layout = run->Layout();
  const Screenshot fresh16 = WhenStripIsGreen();
  Keep(fresh16, "fresh-start-16");

  struct Switch {
    int steps;
    const char* inputs;
    const std::map<std::string, Control>& freshLayout;
    const Screenshot& fresh;
    const char* name;
  };
  const Switch switches[] = {{1, "8", fresh8Layout, fresh8, "switched-to-8"},
                             {-1, "16", fresh16Layout, fresh16, "switched-back-to-16"}};
  int starts = 1;
  for (const Switch& to : switches) {
    SCOPED_TRACE(to.name);
    ASSERT_NO_FATAL_FAILURE(PickBoard(to.steps));
    ++starts;
    ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= starts; }));
    ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["video_inputs"].label == to.inputs; }));
    auto layout = run->Layout();
    // The strip shows exactly the board's inputs.
    const int inputs = std::atoi(to.inputs);
    for (int i = 1; i <= 16; ++i)
      EXPECT_EQ(layout["strip" + std::to_string(i)].shown, i <= inputs) << "strip " << i;
    WhenStripIsGreen();
    // The toolkit repaints a little after the layout: the grid settles on the fresh start's look.
    Screenshot shot;
    GridDifference d;
    run->WaitFor([&] {
      shot = TakeScreenshot();
      d = CompareGrids(shot, layout, to.fresh, to.freshLayout);
      return d.Small();
    }, 20);
    Keep(shot, to.name);
    EXPECT_EQ(layout["video_grid"].width, to.freshLayout.at("video_grid").width);
    EXPECT_EQ(layout["video_grid"].height, to.freshLayout.at("video_grid").height);
    EXPECT_GT(d.compared, layout["video_grid"].width * layout["video_grid"].height / 20);
    EXPECT_TRUE(d.Small()) << d.differing << " of " << d.compared << " pixels differ from the fresh start";
    ExpectEveryPictureMoves(*run, shot, layout);
  }
}

// Switching to a board with fewer inputs: every strip cell without an input reads "No" in red, as
// at start, whichever cells the board before had shown "Yes" in; the cells shown follow the new
// board's layout (a 4-input board leaves cells 9 to 16 as the board before had them).
struct FewerInputs {
  const char* name;
  const char* boards;  // the board on show first, then the 4-input board switched to
  int firstInputs;
};

class SwitchToFewerInputs : public ProgramTest, public testing::WithParamInterface<FewerInputs> {};

TEST_P(SwitchToFewerInputs, TurnsTheStripCellsWithoutInputToNo) {
  const FewerInputs& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({true, c.boards, "", "", false, {}, {}}));
  WhenStripIsGreen();
  ASSERT_NO_FATAL_FAILURE(PickBoard(1));
  ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= 2; }));
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["video_inputs"].label == "4"; }));
  Screenshot shot;
  std::map<std::string, Control> layout;
  // Inputs 1 to 4 turn green once the poll has seen their signals; the cells beyond are red.
  run->WaitFor([&] {
    layout = run->Layout();
    shot = TakeScreenshot();
    for (int i = 1; i <= c.firstInputs; ++i)
      if (shot.Count(layout["strip" + std::to_string(i)], i <= 4 ? IsGreen : IsRed) == 0) return false;
    return true;
  }, 20);
  Keep(shot, std::string("strip-after-") + c.name);
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i);
    const Control& strip = layout["strip" + n];
    EXPECT_EQ(strip.shown, i <= 8 || c.firstInputs == 16) << "strip " << n;
    if (!strip.shown) continue;
    EXPECT_EQ(strip.label, i <= 4 ? "Yes" : "No") << "strip " << n;
    EXPECT_GT(shot.Count(strip, i <= 4 ? IsGreen : IsRed), 0) << "strip " << n;
    EXPECT_EQ(shot.Count(strip, i <= 4 ? IsRed : IsGreen), 0) << "strip " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchToFewerInputs,
                         testing::Values(FewerInputs{"8to4", "hi3520:0x70:1:8;dm642:0xC0:1:4", 8},
                                         FewerInputs{"16to4", "dm642:0xC0:4:4;dm642:0xC0:1:4", 16}),
                         [](const testing::TestParamInfo<FewerInputs>& info) { return std::string(info.param.name); });

// The demo's set-up on a display, its layout file written: the program's terminal shows no
// complaint of the toolkit (wxWidgets' debug and warning lines, GTK's and GLib's warnings), from
// the start through a board switch to the exit.
TEST_F(ProgramTest, PrintsNoToolkitComplaints) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kSixteenAndEight, "", "", false, {"EMU0001:8:8"}, {}}));
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["usbdio_serial"].label == "EMU0001"; }));
  WhenStripIsGreen();
  ASSERT_NO_FATAL_FAILURE(PickBoard(1));
  ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= 2; }));
  EXPECT_EQ(std::system((WmClosePath() + " " + std::to_string(window)).c_str()), 0);
  EXPECT_EQ(run->Wait(60), 0);
  // wxWidgets' log lines ("21:22:45: Debug: ..."), GTK's and GLib's ("(prog:12): Gtk-WARNING **").
  const std::regex complaint("^([0-9:]+: )?(Debug|Warning|Error): |-(WARNING|CRITICAL) \\*\\*");
  for (const std::string& output : {run->Stderr(), run->Stdout()}) {
    std::istringstream lines(output);
    std::string line;
    int complaints = 0;
    while (std::getline(lines, line))
      if (std::regex_search(line, complaint) && ++complaints <= 3) ADD_FAILURE() << line;
    EXPECT_EQ(complaints, 0);
  }
}

// A board whose DSP reports 8 channels on a 4-channel board type: the previews of inputs 5 to 8 do
// not start. After a switch from a board whose previews ran there, those panels stay empty (the
// panel's plain background), as on a fresh start, instead of keeping the other board's pictures.
TEST_F(ProgramTest, APanelWhosePreviewDidNotStartIsEmptyAfterASwitch) {
  // The geometry of the 8-input board's grid from a fresh start on it (the layout file written
  // right after a switch holds the grid before the toolkit has moved it).
  ASSERT_NO_FATAL_FAILURE(Start({true, "dm642:0xC0:1:8;dm642:0xC0:4:4", "", "", false, {}, {}}));
  auto layout = run->Layout();
  std::vector<Control> failed;  // the preview areas of inputs 5 to 8
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i);
    if (layout["panel" + n].shown && std::atoi(layout["input" + n].label.c_str()) >= 5)
      failed.push_back(PictureBox(layout["preview" + n]));
  }
  ASSERT_EQ(failed.size(), 4u);
  ASSERT_NE(run->SdkLog().find("Set preview dma addr error"), std::string::npos) << "every preview started";
  const auto empty = [&](const Screenshot& shot) {
    return std::all_of(failed.begin(), failed.end(), [&](const Control& box) { return shot.Colours(box) <= 2; });
  };
  Screenshot shot;
  EXPECT_TRUE(run->WaitFor([&] { return empty(shot = TakeScreenshot()); }, 20)) << "empty on a fresh start";
  Keep(shot, "failed-panels-fresh-start");
  run.reset();

  ASSERT_NO_FATAL_FAILURE(Start({true, "dm642:0xC0:4:4;dm642:0xC0:1:8", "", "", false, {}, {}}));
  WhenStripIsGreen();
  ASSERT_NO_FATAL_FAILURE(PickBoard(1));
  ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= 2; }));
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["video_inputs"].label == "8"; }));
  const bool erased = run->WaitFor([&] { return empty(shot = TakeScreenshot()); }, 20);
  Keep(shot, "failed-panels-after-switch");
  for (const Control& box : failed)
    EXPECT_LE(shot.Colours(box), 2) << "the picture box at " << box.x << "," << box.y << " is not empty";
  EXPECT_TRUE(erased);
}

// A board switch while one of the board's DSPs does not answer: the previews of its inputs are
// refused at the switch. Once the watchdog has restarted the DSP ("restart done" in the SDK's
// log) every panel of the board moves again within 40 s, without another switch. The switch
// comes during the silence (5 s after the watchdog's restart of the DSP failed), 5 s after the
// silence's end, or the board is left 5 s into the silence and picked again 3 s after its end. Each case runs as a ctest entry of its own (CMakeLists.txt), on
// its own display and from its own copy of the program, so that the cases' waits for the
// watchdog run side by side.
enum class SwitchTime { kIntoTheSilence, kAfterTheSilence, kAwayAndBack };

struct SilentDspSwitch {
  const char* name;
  const char* boards;  // the board switched to is the second
  const char* dsp;     // the node of one of its DSPs on the bus
  SwitchTime when;
};

class SwitchWithASilentDsp : public ProgramTest, public testing::WithParamInterface<SilentDspSwitch> {
 protected:
  // Picks a board and waits until its previews have been started.
  void Switch(int steps) {
    ASSERT_NO_FATAL_FAILURE(PickBoard(steps));
    ++starts;
    ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= starts; }))
        << run->ActionLog();
  }
  void WaitForTheFailedRestart() {
    ASSERT_TRUE(run->WaitFor([&] { return run->SdkLog().find("restart failed") != std::string::npos; }, 90))
        << run->SdkLog();
  }
  int starts = 1;
};

TEST_P(SwitchWithASilentDsp, EveryPanelMovesAgainOnceTheDspIsRestarted) {
  const SilentDspSwitch& c = GetParam();
  const FaultFifo fifo;
  ASSERT_FALSE(fifo.path.empty());
  setenv("KETRASIM_FAULTS_FIFO", fifo.path.c_str(), 1);
  Start({true, c.boards, "", "", false, {}, {}});
  unsetenv("KETRASIM_FAULTS_FIFO");
  if (HasFatalFailure()) return;
  WhenStripIsGreen();
  const std::string silent = std::string(c.dsp) + ":silent";
  switch (c.when) {
    case SwitchTime::kIntoTheSilence:
      ASSERT_TRUE(fifo.Write(silent));
      ASSERT_NO_FATAL_FAILURE(WaitForTheFailedRestart());
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ASSERT_NO_FATAL_FAILURE(Switch(1));
      ASSERT_TRUE(fifo.Write(""));
      break;
    case SwitchTime::kAfterTheSilence:
      ASSERT_TRUE(fifo.Write(silent));
      ASSERT_NO_FATAL_FAILURE(WaitForTheFailedRestart());
      ASSERT_TRUE(fifo.Write(""));
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ASSERT_NO_FATAL_FAILURE(Switch(1));
      break;
    case SwitchTime::kAwayAndBack:
      ASSERT_NO_FATAL_FAILURE(Switch(1));
      WhenStripIsGreen();
      ASSERT_TRUE(fifo.Write(silent));
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ASSERT_NO_FATAL_FAILURE(Switch(-1));
      ASSERT_NO_FATAL_FAILURE(WaitForTheFailedRestart());
      ASSERT_TRUE(fifo.Write(""));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ASSERT_NO_FATAL_FAILURE(Switch(1));
      break;
  }
  ASSERT_TRUE(run->WaitFor([&] { return run->SdkLog().find("restart done") != std::string::npos; }, 90))
      << run->SdkLog();
  const auto restarted = std::chrono::steady_clock::now();

  // Screenshots a second apart until every shown panel's picture has changed between two of them.
  std::map<std::string, Control> layout = run->Layout();
  std::set<int> still;
  for (int i = 1; i <= 16; ++i)
    if (layout["panel" + std::to_string(i)].shown) still.insert(i);
  Screenshot before = TakeScreenshot(), after;
  while (!still.empty() && std::chrono::steady_clock::now() - restarted < std::chrono::seconds(40)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = TakeScreenshot();
    for (auto it = still.begin(); it != still.end();) {
      if (Differing(before, after, PictureBox(layout["preview" + std::to_string(*it)])) > 0)
        it = still.erase(it);
      else
        ++it;
    }
    before = after;
  }
  Keep(after, std::string("silent-dsp-") + c.name);
  for (int i : still)
    ADD_FAILURE() << "panel " << i << " (input " << layout["input" + std::to_string(i)].label
                  << ") does not move within 40 s of the DSP's restart";
  if (!still.empty()) {
    ADD_FAILURE() << run->SdkLog() << run->ActionLog();
  }
  for (int i = 1; i <= 16; ++i) {
    const Control& preview = layout["preview" + std::to_string(i)];
    if (preview.shown) {
      EXPECT_GT(after.Colours(PictureBox(preview)), 16) << "panel " << i << " shows no picture";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchWithASilentDsp,
    testing::Values(
        SilentDspSwitch{"dm642_into", "hi3520:0x70:1:8;dm642:0xC0:4:4", "2", SwitchTime::kIntoTheSilence},
        SilentDspSwitch{"dm642_after", "hi3520:0x70:1:8;dm642:0xC0:4:4", "2", SwitchTime::kAfterTheSilence},
        SilentDspSwitch{"dm642_away_and_back", "hi3520:0x70:1:8;dm642:0xC0:4:4", "2", SwitchTime::kAwayAndBack},
        SilentDspSwitch{"hi3520_into", kSixteenAndEight, "4", SwitchTime::kIntoTheSilence},
        SilentDspSwitch{"hi3520_after", kSixteenAndEight, "4", SwitchTime::kAfterTheSilence},
        SilentDspSwitch{"hi3520_away_and_back", kSixteenAndEight, "4", SwitchTime::kAwayAndBack}),
    [](const testing::TestParamInfo<SilentDspSwitch>& info) { return std::string(info.param.name); });

// The board on show and nothing else: with one DSP of the 16-input board silent (inputs 5 to 8),
// no picture of it is drawn into the grid of the 8-input board switched to, neither during the
// silence nor after its end, whether the SDK still stopped the DSP's previews at the switch (3 s
// into the silence) or refused to (after the watchdog's restart of the DSP failed). Without a
// switch the silent inputs' still pictures stay in their own cells, where the check finds them.
// Each case runs as a ctest entry of its own (CMakeLists.txt), side by side with the others.
struct BoardOnShowCase {
  const char* name;
  bool stopRefused;  // the switch comes once the SDK refuses the stops
  bool switchBoards;
};

// A picture that stands still on screen: the pixels of its area that two screenshots a second
// apart agree on, as they were. The plain black where no picture lies is left out: the grid shows
// that too.
struct StillPicture {
  std::string input;
  Control area;
  std::vector<std::pair<int, int>> points;
  std::vector<Screenshot::Pixel> pixels;

  static StillPicture Of(const Screenshot& a, const Screenshot& b, const Control& area, const std::string& input) {
    StillPicture still{input, area, {}, {}};
    for (int y = area.y + 2; y < area.y + area.height - 2; ++y)
      for (int x = area.x + 2; x < area.x + area.width - 2; ++x) {
        const auto p = a.At(x, y), q = b.At(x, y);
        if (p.r != q.r || p.g != q.g || p.b != q.b || std::max({p.r, p.g, p.b}) < 40) continue;
        still.points.emplace_back(x, y);
        still.pixels.push_back(p);
      }
    return still;
  }
  // The share of the area's pixels that stood still and stand as they were in shot.
  double Seen(const Screenshot& shot) const {
    int seen = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      const auto p = shot.At(points[i].first, points[i].second), q = pixels[i];
      if (std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) <= 12) ++seen;
    }
    const int inside = (area.width - 4) * (area.height - 4);
    return inside > 0 ? static_cast<double>(seen) / inside : 0;
  }
};

class BoardOnShowWithASilentDsp : public ProgramTest, public testing::WithParamInterface<BoardOnShowCase> {};

TEST_P(BoardOnShowWithASilentDsp, ShowsNoPictureOfAnotherBoard) {
  const BoardOnShowCase& c = GetParam();
  const FaultFifo fifo;
  ASSERT_FALSE(fifo.path.empty());
  setenv("KETRASIM_FAULTS_FIFO", fifo.path.c_str(), 1);
  Start({true, kSixteenAndEight, "", "", false, {}, {}});
  unsetenv("KETRASIM_FAULTS_FIFO");
  if (HasFatalFailure()) return;
  WhenStripIsGreen();
  auto layout = run->Layout();

  ASSERT_TRUE(fifo.Write("1:silent"));
  if (c.stopRefused) {
    ASSERT_TRUE(run->WaitFor([&] { return run->SdkLog().find("restart failed") != std::string::npos; }, 90))
        << run->SdkLog();
    std::this_thread::sleep_for(std::chrono::seconds(5));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // The silent DSP's pictures as they stand on screen now.
  const Screenshot first = TakeScreenshot();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Screenshot second = TakeScreenshot();
  Keep(second, std::string("board-on-show-") + c.name + "-before");
  std::vector<StillPicture> silent;
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i), input = layout["input" + n].label;
    if (!layout["panel" + n].shown || std::atoi(input.c_str()) < 5 || std::atoi(input.c_str()) > 8) continue;
    silent.push_back(StillPicture::Of(first, second, layout["preview" + n], input));
    const StillPicture& still = silent.back();
    ASSERT_GT(still.Seen(second), 0.5) << "the picture of silent input " << input << " does not stand still";
    ASSERT_GT(second.Colours(PictureBox(still.area)), 16) << "silent input " << input << " shows no picture";
  }
  ASSERT_EQ(silent.size(), 4u);

  if (c.switchBoards) {
    ASSERT_NO_FATAL_FAILURE(PickBoard(1));
    ASSERT_TRUE(run->WaitFor([&] { return CountLog("Starting all video preview streams... Finished") >= 2; }))
        << run->ActionLog();
    ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["video_inputs"].label == "8"; }));
    // The case is what it says: the stops of the silent DSP's previews were refused, or none was.
    EXPECT_EQ(CountLog("Error stopping video preview stream"), c.stopRefused ? 4 : 0) << run->ActionLog();
  }

  // Screenshots a second apart through 8 s more of the silence and for 12 s after its end.
  std::vector<double> mostSeen(silent.size(), 0);
  Screenshot worst;
  double worstSeen = -1;
  for (int tick = 0; tick < 20; ++tick) {
    if (tick == 8) {
      ASSERT_TRUE(fifo.Write(""));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Screenshot shot = TakeScreenshot();
    for (size_t j = 0; j < silent.size(); ++j) {
      const double seen = silent[j].Seen(shot);
      mostSeen[j] = std::max(mostSeen[j], seen);
      if (seen > worstSeen) {
        worstSeen = seen;
        worst = shot;
      }
    }
  }
  Keep(worst, std::string("board-on-show-") + c.name + "-most-seen");
  for (size_t j = 0; j < silent.size(); ++j) {
    if (c.switchBoards) {
      EXPECT_LT(mostSeen[j], 0.02) << "the still picture of the other board's input " << silent[j].input
                                   << " in the grid: " << mostSeen[j] * 100 << " % of its area";
    } else {
      EXPECT_GT(mostSeen[j], 0.5) << "input " << silent[j].input << "'s own still picture is not found in its cell";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardOnShowWithASilentDsp,
    testing::Values(BoardOnShowCase{"refused_switch", true, true}, BoardOnShowCase{"refused_stay", true, false},
                    BoardOnShowCase{"accepted_switch", false, true}, BoardOnShowCase{"accepted_stay", false, false}),
    [](const testing::TestParamInfo<BoardOnShowCase>& info) { return std::string(info.param.name); });

// What a person does that makes the toolkit paint the grid again.
struct Disturbance {
  const char* name;
  std::function<void(ProgramTest&, unsigned long window, std::map<std::string, Control>&)> act;
};

class GridAfter : public ProgramTest, public testing::WithParamInterface<Disturbance> {};

TEST_P(GridAfter, KeepsItsTitlesAndStrip) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kSixteenAndEight, "", "", false, {}, {}}));
  auto layout = run->Layout();
  const Screenshot before = WhenStripIsGreen();
  GetParam().act(*this, window, layout);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(CloseMenus());
  const std::vector<Control> still = StillAreas(layout);
  Screenshot after;
  const bool same = run->WaitFor(
      [&] {
        after = TakeScreenshot();
        return std::all_of(still.begin(), still.end(),
                           [&](const Control& area) { return Differing(before, after, area) == 0; });
      },
      20);
  Keep(before, std::string("before-") + GetParam().name);
  Keep(after, std::string("after-") + GetParam().name);
  for (const Control& area : still)
    EXPECT_EQ(Differing(before, after, area), 0) << "changed: " << area.label << " at " << area.x << "," << area.y;
  EXPECT_TRUE(same);
}

// Opens a menu from the menu bar (keys after F10) and closes it again.
Disturbance MenuOpened(const char* name, const char* keys) {
  return {name, [keys](ProgramTest& test, unsigned long, std::map<std::string, Control>&) { test.Menu(keys); }};
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GridAfter,
    testing::Values(
        Disturbance{"UnmapAndMap",
                    [](ProgramTest&, unsigned long w, std::map<std::string, Control>&) {
                      Xdo("windowunmap --sync " + std::to_string(w));
                      Xdo("windowmap --sync " + std::to_string(w));
                    }},
        Disturbance{"AWindowOverTheGrid",
                    [](ProgramTest& test, unsigned long, std::map<std::string, Control>& layout) {
                      test.Menu("Left Down Return");  // Help > About
                      unsigned long about = 0;
                      ASSERT_TRUE(WaitForWindow("^About Zemtra Control Center$", &about));
                      const Control& panel = layout["panel1"];
                      Xdo("windowmove --sync " + std::to_string(about) + " " + std::to_string(panel.x) + " " +
                          std::to_string(panel.y));
                      ASSERT_TRUE(test.run->WaitFor([&] {
                        const Control at = WindowRect(about);
                        return at.x == panel.x && at.y == panel.y;
                      }));
                      KeysTo(about, "Return");
                      ASSERT_TRUE(test.run->WaitFor(
                          [&] { return FindWindows("^About Zemtra Control Center$").empty(); }));
                    }},
        MenuOpened("FileMenu", ""), MenuOpened("SettingsMenu", "Right"),
        MenuOpened("VideoStandardMenu", "Right Down Right"), MenuOpened("HelpMenu", "Left"),
        Disturbance{"ChoosingAStandard",
                    [](ProgramTest& test, unsigned long, std::map<std::string, Control>&) {
                      test.Menu("Right Down Right Down Return");  // Settings > Video Standard > PAL
                      ASSERT_TRUE(test.run->WaitFor([&] { return test.run->Layout()["standard"].label == "PAL"; }));
                      ASSERT_TRUE(test.run->WaitFor([&] {
                        return test.CountLog("Starting all video preview streams... Finished") >= 2;
                      }));
                    }}),
    [](const testing::TestParamInfo<Disturbance>& info) { return std::string(info.param.name); });

// A termination signal while a modal window is open ends the program as cleanly as without one.
struct ModalCase {
  const char* name;
  const char* ini;
  bool iniReadOnly;
  const char* menuKeys;
};

class SigtermWith : public ProgramTest, public testing::WithParamInterface<ModalCase> {};

TEST_P(SigtermWith, ExitsCleanly) {
  const ModalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({true, kFourAndEight, "", c.ini, c.iniReadOnly, {}, {}}));
  ASSERT_TRUE(Dialogs().empty());
  Menu(c.menuKeys);
  ASSERT_TRUE(run->WaitFor([&] { return !Dialogs().empty(); })) << "no modal window";
  run->Signal(SIGTERM);
  ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(
    Open, SigtermWith,
    testing::Values(ModalCase{"About", "", false, "Left Down Return"},
                    // PAL with a read-only settings file: the privileges box.
                    ModalCase{"MessageBox", "[config]\nDefaultVideoStandard=2\n", true, "Right Down Right Down Return"}),
    [](const testing::TestParamInfo<ModalCase>& info) { return std::string(info.param.name); });

TEST(ProgramWithoutBoards, ShowsTheBoxAndExits237) {
  ProgramRun run({false, "", "", "", false, {}, {}});
  ASSERT_TRUE(run.WaitFor([&] { return !FindWindows("^No Board Detected$").empty() || !run.Running(); }));
  unsigned long box = 0;
  ASSERT_TRUE(WaitForWindow("^No Board Detected$", &box, 1)) << run.Stderr();
  KeysTo(box, "Return");
  // 5101 is what the program passes to exit; a shell sees its low byte.
  EXPECT_EQ(run.Wait(60), 237);
  const auto lines = run.ActionLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Error Initializing DSPs Fail: 0 boards detected.");
  EXPECT_EQ(lines.back(), "Exiting...");
  EXPECT_EQ(run.Stderr().find("wx assertion failed"), std::string::npos) << run.Stderr();
}

}  // namespace
