// The control center's USB I/O panel as a person sees it: the real program in its sandbox on the
// simulated boards, run by the module emulator as its child; the panel read from the layout file
// and screenshots, inputs set and outputs reported by the emulator, boxes ticked with xdotool.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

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
  if (const char* dir = std::getenv("VXCC_SHOT_DIR")) shot.Save(std::string(dir) + "/program-usbdio.ppm");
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
  CloseAndExpectZero(run, window);
}

}  // namespace
