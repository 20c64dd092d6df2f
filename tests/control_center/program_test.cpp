// The control center as a person uses it: the real program in its sandbox on $DISPLAY, on
// simulated boards, driven with xdotool, checked through screenshots, its layout file, its logs,
// the settings file it leaves and its exit status.
#include <signal.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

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
  // Chooses a menu item with the keyboard: F10 opens the File menu (tried again until its popup
  // is on screen: the window may still be busy with its first previews), the keys go on from there.
  void Menu(const std::string& keys) {
    const size_t before = FindWindows("").size();
    ASSERT_TRUE(run->WaitFor(
        [&] {
          KeysTo(window, "F10");
          return run->WaitFor([&] { return FindWindows("").size() > before; }, 2);
        },
        60))
        << "the menu does not open";
    Keys(keys);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few frames later
  const Screenshot second = TakeScreenshot();
  ASSERT_GT(first.width, 0) << "no screenshot";
  for (int i = 1; i <= 16; ++i) {
    const std::string n = std::to_string(i);
    const Control& preview = layout["preview" + n];
    ASSERT_TRUE(preview.shown) << n;
    // The box of live video in the middle of the area: many colours, and moving; input 11 shows
    // the still no-signal picture (nosignal_cell_test.cpp compares it).
    Control box{preview.x + preview.width / 4,
                preview.y + preview.height / 4,
                preview.width / 2,
                preview.height / 2,
                true,
                ""};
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

  // Pick board 2 in the chooser as a person does: open it, one down, enter.
  const Control& choice = layout["board_choice"];
  ClickAt(choice.x + choice.width / 2, choice.y + choice.height / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Xdo("key Down");
  Xdo("key Return");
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

TEST_F(ProgramTest, AboutBox) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kFourAndEight, "", "", false, {}, {}}));
  Menu("Left Down Return");  // Help > About
  unsigned long about = 0;
  ASSERT_TRUE(WaitForWindow("^About Zemtra Control Center$", &about));
  KeysTo(about, "Return");
  EXPECT_TRUE(run->WaitFor([&] { return FindWindows("^About Zemtra Control Center$").empty(); }));
  EXPECT_TRUE(run->Running());
}

// The three ways a person ends the program: each runs the exit sequence and exits with 0.
struct ExitCase {
  const char* name;
  std::function<void(ProgramTest&, ProgramRun&, unsigned long)> close;
};

class ProgramExit : public ProgramTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(ProgramExit, RunsTheExitSequence) {
  ASSERT_NO_FATAL_FAILURE(Start({true, kFourAndEight, "", "", false, {}, {}}));
  GetParam().close(*this, *run, window);
  EXPECT_EQ(run->Wait(60), 0) << run->Stderr();
  const auto lines = run->ActionLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Exiting...");
  EXPECT_NE(run->SdkLog().find("Stop*"), std::string::npos) << "the SDK's stop banner";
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

TEST_F(ProgramTest, SigtermDuringStartupActsOnceStartupIsOver) {
  run = std::make_unique<ProgramRun>(RunOptions{true, kFourAndEight, "", "", false, {}, {}});
  ASSERT_TRUE(run->WaitFor(
      [&] { return run->ActionLog().find("Searching for Vexlo boards...") != std::string::npos; }));
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(120), 0) << run->Stderr();
  const auto lines = run->ActionLogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Preparing User Interface... Finished"), lines.end());
  EXPECT_EQ(lines.back(), "Exiting...");
}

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
