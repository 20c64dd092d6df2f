// The control center's USB I/O panel as a person sees it: the real program in its sandbox on the
// simulated boards, run by the module emulator as its child; the panel read from the layout file
// and screenshots, inputs set and outputs reported by the emulator, boxes ticked with xdotool.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "log_entries.h"
#include "program_run.h"

namespace {

constexpr const char* kMainTitle = "^Vexlo Control Center$";

bool IsGreen(Screenshot::Pixel p) { return p.g > 160 && p.r < 90 && p.b < 90; }
bool IsRed(Screenshot::Pixel p) { return p.r > 160 && p.g < 90 && p.b < 90; }

std::vector<std::string> Signals(const ProgramRun& run) {
  std::ifstream in(run.dir + "/home/VexloCC_signals.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return LogEntries(text.str());
}

bool Logged(const ProgramRun& run, const std::string& entry) {
  const auto lines = Signals(run);
  return std::find(lines.begin(), lines.end(), entry) != lines.end();
}

std::string Label(const ProgramRun& run, const std::string& name) {
  const auto layout = run.Layout();
  const auto it = layout.find(name);
  return it == layout.end() ? std::string("<none>") : it->second.label;
}

void Click(const Control& c) { ClickAt(c.x + c.width / 2, c.y + c.height / 2); }

void CloseAndExpectZero(ProgramRun& run, unsigned long window) {
  EXPECT_EQ(std::system((WmClosePath() + " " + std::to_string(window)).c_str()), 0);
  EXPECT_EQ(run.Wait(60), 0) << run.Stderr();
  EXPECT_NE(run.Stdout().find("exit 0"), std::string::npos) << "the emulator saw its child end";
}

TEST(ProgramUsbDio, EmulatedModuleBesideTheBoards) {
  RunOptions options;
  options.boards = "dm642:0xC0:1:4";
  options.usbModules = {"EMU0001:8:8"};
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitFor([&] { return Label(run, "usbdio_serial") == "EMU0001" || !run.Running(); }))
      << run.Stderr();
  ASSERT_TRUE(run.Running()) << run.Stderr();
  unsigned long window = 0;
  ASSERT_TRUE(WaitForWindow(kMainTitle, &window));
  // The board view writes the layout once the window is on screen.
  ASSERT_TRUE(run.WaitFor([&] { return run.Layout()["usbdio_in1"].shown; })) << run.Stderr();
  auto layout = run.Layout();
  EXPECT_EQ(layout["usbdio_in8"].label, "No");
  EXPECT_EQ(layout["usbdio_firmware"].label, "2.10");
  EXPECT_EQ(layout["usbdio_hardware"].label, "C1");
  EXPECT_EQ(layout["usbdio_inputs"].label, "8");
  EXPECT_EQ(layout["usbdio_outputs"].label, "8");
  EXPECT_EQ(layout["usbdio_box"].label, "Movra USB DIO");
  EXPECT_EQ(layout["usbdio_choice_enabled"].label, "0");
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(layout["usbdio_in" + std::to_string(i)].shown, i <= 8) << "input cell " << i;
    EXPECT_EQ(layout["usbdio_out" + std::to_string(i)].shown, i <= 8) << "output cell " << i;
  }
  Screenshot shot = TakeScreenshot();
  if (const char* dir = std::getenv("VEXLOCC_SHOTS")) shot.Save(std::string(dir) + "/program-usbdio.ppm");
  EXPECT_GT(shot.Count(layout["usbdio_in3"], IsRed), 5);
  EXPECT_EQ(shot.Count(layout["usbdio_in9"], IsRed), 0) << "a hidden cell shows nothing";

  run.UsbDio("input EMU0001 2 1");
  ASSERT_TRUE(run.WaitFor([&] { return Logged(run, "ID_USBDIO_TRIGGER: 2 - open"); })) << run.Stdout();
  ASSERT_TRUE(run.WaitFor([&] { return TakeScreenshot().Count(run.Layout()["usbdio_in3"], IsGreen) > 5; }));
  EXPECT_EQ(Label(run, "usbdio_in3"), "Yes");
  run.UsbDio("input EMU0001 2 0");
  ASSERT_TRUE(run.WaitFor([&] { return Logged(run, "ID_USBDIO_TRIGGER: 2 - closed"); }));
  ASSERT_TRUE(run.WaitFor([&] { return TakeScreenshot().Count(run.Layout()["usbdio_in3"], IsRed) > 5; }));
  EXPECT_EQ(Label(run, "usbdio_in3"), "No");

  Click(layout["usbdio_out5"]);
  ASSERT_TRUE(run.WaitFor([&] { return run.Stdout().find("output EMU0001 4 1") != std::string::npos; }))
      << run.Stdout();
  Click(layout["usbdio_out5"]);
  ASSERT_TRUE(run.WaitFor([&] {
    return run.Stdout().find("output EMU0001 4 0", run.Stdout().find("output EMU0001 4 1")) !=
           std::string::npos;
  })) << run.Stdout();
  CloseAndExpectZero(run, window);
}

// The program on the simulated boards with emulated modules, its window up and the USB I/O part
// of its layout written.
void StartWithModules(std::unique_ptr<ProgramRun>& run, unsigned long& window,
                      std::vector<std::string> modules, std::vector<std::string> atStart = {}) {
  RunOptions options;
  options.boards = "dm642:0xC0:1:4";
  options.usbModules = std::move(modules);
  options.usbCommandsAtStart = std::move(atStart);
  run = std::make_unique<ProgramRun>(options);
  ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run->Stderr();
  ASSERT_TRUE(run->WaitFor([&] { return run->Layout()["client"].shown || !run->Running(); }));
  ASSERT_TRUE(run->Running()) << run->Stderr();
}

// Modules as the program finds them at start: two, or one held by another process.
struct StartCase {
  const char* name;
  std::vector<std::string> modules;  // the first is the one listed first
  std::vector<std::string> atStart;
  bool panelShown;
  bool valuesShown;    // the serial number, the counts and the cells
  bool chooser;        // the hint shown and the chooser enabled
  const char* logged;  // what the start writes to the signal log, or nullptr
  bool stopsAWorker;   // picking the second module stops the first one's worker
};

class ProgramUsbDioStart : public testing::TestWithParam<StartCase> {};

TEST_P(ProgramUsbDioStart, PanelAndPickingTheSecond) {
  const StartCase& c = GetParam();
  std::unique_ptr<ProgramRun> run;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithModules(run, window, c.modules, c.atStart));
  if (c.logged) {
    ASSERT_TRUE(run->WaitFor([&] { return Logged(*run, c.logged); })) << run->Stdout();
  }
  const std::string first = c.modules[0].substr(0, c.modules[0].find(':'));
  if (c.valuesShown) {
    ASSERT_TRUE(run->WaitFor([&] { return Label(*run, "usbdio_serial") == first; })) << run->Stderr();
  }
  auto layout = run->Layout();
  EXPECT_EQ(layout["usbdio_panel"].shown, c.panelShown);
  EXPECT_EQ(layout["usbdio_serial"].shown, c.valuesShown);
  EXPECT_EQ(layout["usbdio_in1"].shown, c.valuesShown);
  EXPECT_EQ(layout["usbdio_hint"].shown, c.chooser);
  EXPECT_EQ(layout["usbdio_choice"].shown, c.chooser);
  EXPECT_EQ(layout["usbdio_choice_enabled"].label, c.chooser ? "1" : "0");
  if (c.chooser) {
    EXPECT_EQ(layout["usbdio_hint"].label.rfind("More than one ", 0), 0u) << layout["usbdio_hint"].label;
    EXPECT_EQ(layout["usbdio_choice"].label, first);

    // The second module picked as a person does: the chooser's button, one down, enter.
    const std::string second = c.modules[1].substr(0, c.modules[1].find(':'));
    const Control& choice = layout["usbdio_choice"];
    ClickAt(choice.x + choice.width - choice.height / 2, choice.y + choice.height / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Xdo("key Down");
    Xdo("key Return");
    ASSERT_TRUE(run->WaitFor([&] { return Label(*run, "usbdio_serial") == second; })) << run->Stderr();
    ASSERT_TRUE(run->WaitFor([&] { return Label(*run, "usbdio_in4") == "No"; }));
    layout = run->Layout();
    EXPECT_TRUE(layout["usbdio_serial"].shown);
    EXPECT_EQ(layout["usbdio_inputs"].label, "4");
    EXPECT_EQ(layout["usbdio_outputs"].label, "16");
    for (int i = 1; i <= 16; ++i) {
      EXPECT_EQ(layout["usbdio_in" + std::to_string(i)].shown, i <= 4) << "input cell " << i;
      EXPECT_TRUE(layout["usbdio_out" + std::to_string(i)].shown) << "output cell " << i;
    }
    if (c.stopsAWorker) {
      EXPECT_TRUE(
          run->WaitFor([&] { return Logged(*run, "ERROR_NOT_RUNNING: API thread has stopped running"); }));
    }
  }
  CloseAndExpectZero(*run, window);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ProgramUsbDioStart,
    testing::Values(StartCase{"TwoModules", {"EMUA:8:8", "EMUB:4:16"}, {}, true, true, true, nullptr, true},
                    StartCase{"HeldAlone",
                              {"EMU0001:8:8"},
                              {"hold EMU0001 1"},
                              false,
                              false,
                              false,
                              "ERROR_RESOURCE_BUSY: Device is busy",
                              false},
                    StartCase{"HeldWithAnother",
                              {"EMUA:8:8", "EMUB:4:16"},
                              {"hold EMUA 1"},
                              true,
                              false,
                              true,
                              "ERROR_RESOURCE_BUSY: Device is busy",
                              false}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(ProgramUsbDio, UnplugWhileRunningIsLoggedAndTheWindowGoesOn) {
  std::unique_ptr<ProgramRun> run;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithModules(run, window, {"EMU0001:8:8"}));
  ASSERT_TRUE(run->WaitFor([&] { return Logged(*run, "ID_USBDIO_TRIGGER: 7 - closed"); })) << run->Stderr();
  run->UsbDio("error EMU0001 -9");
  run->UsbDio("unplug EMU0001");
  const std::string stopped = "ERROR_NOT_RUNNING: API thread has stopped running";
  const auto count = [&] {
    const auto lines = Signals(*run);
    return std::count(lines.begin(), lines.end(), stopped);
  };
  ASSERT_TRUE(run->WaitFor([&] { return count() == 1; })) << "the worker's end reaches the signal log";
  // Still usable, but output 2 cannot reach the module: its box stays unticked on screen (the
  // pointer moved off it, so that its hover look does not count) and the signal log says why.
  const Control box = run->Layout()["usbdio_out2"];
  const auto away = [&] { Xdo("mousemove --sync " + std::to_string(box.x + box.width / 2) + " " +
                              std::to_string(box.y + box.height * 3)); };
  away();
  const auto pixels = [&](const Screenshot& shot) {
    std::vector<uint8_t> out;
    for (int y = box.y; y < box.y + box.height; ++y)
      for (int x = box.x; x < box.x + box.width; ++x) {
        const auto p = shot.At(x, y);
        out.insert(out.end(), {static_cast<uint8_t>(p.r), static_cast<uint8_t>(p.g), static_cast<uint8_t>(p.b)});
      }
    return out;
  };
  const Screenshot unticked = TakeScreenshot();
  Click(box);
  EXPECT_TRUE(run->WaitFor([&] { return count() == 2; }, 20)) << "the refused output is not logged";
  away();
  Screenshot shot;
  EXPECT_TRUE(run->WaitFor([&] { return pixels(shot = TakeScreenshot()) == pixels(unticked); }, 10))
      << "box 2 is ticked";
  if (const char* dir = std::getenv("VEXLOCC_SHOTS")) shot.Save(std::string(dir) + "/program-usbdio-refused.ppm");
  EXPECT_EQ(run->Stdout().find("output EMU0001 1 1"), std::string::npos) << run->Stdout();
  CloseAndExpectZero(*run, window);
}

// Each round a process of its own: the program is closed while the module floods it with input
// events, and must end with status 0.
TEST(ProgramUsbDio, ClosingDuringAnInputFloodTenTimes) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<ProgramRun> run;
    unsigned long window = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithModules(run, window, {"EMU0001:16:8"}));
    ASSERT_TRUE(run->WaitFor([&] { return Logged(*run, "ID_USBDIO_TRIGGER: 15 - closed"); }))
        << run->Stderr();
    // The flood repeats the states on show, which the library does not report; an input that
    // changes amid it shows that the window is handling the module's events.
    run->UsbDio("flood EMU0001 1");
    run->UsbDio("input EMU0001 15 1");
    ASSERT_TRUE(run->WaitFor([&] { return Logged(*run, "ID_USBDIO_TRIGGER: 15 - open"); }))
        << "the flood reaches the window";
    CloseAndExpectZero(*run, window);
    if (HasFailure()) break;
  }
}

TEST(ProgramUsbDio, NoBoardAndOneModuleIsAUsbIoTool) {
  RunOptions options;
  options.simulatedBoards = false;
  options.usbModules = {"EMU0001:8:8"};
  ProgramRun run(options);
  unsigned long box = 0;
  ASSERT_TRUE(run.WaitFor([&] { return !FindWindows("^No Board Detected$").empty() || !run.Running(); }));
  ASSERT_TRUE(WaitForWindow("^No Board Detected$", &box, 1)) << run.Stderr();
  KeysTo(box, "Return");
  unsigned long window = 0;
  ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run.Stderr();
  ASSERT_TRUE(run.WaitFor([&] { return run.Layout()["usbdio_panel"].shown; })) << run.Stderr();
  auto layout = run.Layout();
  EXPECT_EQ(layout["usbdio_serial"].label, "EMU0001");
  EXPECT_FALSE(layout["info_panel"].shown);
  EXPECT_FALSE(layout["video_grid"].shown);
  EXPECT_TRUE(layout["usbdio_panel"].shown);
  EXPECT_EQ(layout["usbdio_choice"].label, "EMU0001");
  EXPECT_EQ(layout["usbdio_choice_enabled"].label, "0");
  // The outputs row whole on screen: every cell inside the panel's box, beside (not over) its
  // neighbour, its frame dark all round.
  const Control& frame = layout["usbdio_box"];
  const Screenshot shot = TakeScreenshot();
  if (const char* folder = std::getenv("VEXLOCC_SHOTS")) shot.Save(std::string(folder) + "/usb-only.png");
  for (int i = 1; i <= 8; ++i) {
    const Control& cell = layout["usbdio_outcell" + std::to_string(i)];
    EXPECT_LE(cell.x + cell.width, frame.x + frame.width) << "output cell " << i << " cut off";
    if (i > 1) {
      const Control& left = layout["usbdio_outcell" + std::to_string(i - 1)];
      EXPECT_GE(cell.x, left.x + left.width) << "output cell " << i << " over its neighbour";
    }
    // Each edge as a band two pixels across (the toolkit draws the frame on the rectangle's
    // edge or just outside it): every point along the edge has a dark pixel in its band.
    const Control bands[] = {{cell.x, cell.y - 1, cell.width, 2, true, "top"},
                             {cell.x, cell.y + cell.height - 2, cell.width, 2, true, "bottom"},
                             {cell.x - 1, cell.y, 2, cell.height, true, "left"},
                             {cell.x + cell.width - 2, cell.y, 2, cell.height, true, "right"}};
    for (const Control& band : bands) {
      const bool across = band.width > band.height;
      int gaps = 0;
      for (int along = 0; along < (across ? band.width : band.height); ++along) {
        const Control point = across ? Control{band.x + along, band.y, 1, 2, true, ""}
                                     : Control{band.x, band.y + along, 2, 1, true, ""};
        if (shot.Count(point, [](Screenshot::Pixel p) { return std::max({p.r, p.g, p.b}) < 110; }) == 0) ++gaps;
      }
      EXPECT_LE(gaps, 2) << "output cell " << i << ", " << band.label << " edge has " << gaps << " gaps";
    }
  }
  CloseAndExpectZero(run, window);
}

}  // namespace
