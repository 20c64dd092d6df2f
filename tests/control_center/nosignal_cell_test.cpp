// The grid cell of an input without video, as a technician sees it: the real program in its
// sandbox on a simulated four-input board whose second input has lost its signal. The cell shows
// the no-signal picture the SDK sent the DSP ("NoSignal.bmp" beside the program, centred in a
// 704 x 480 frame) standing still, the other cells the moving pattern; when the signal returns
// (the fault cleared through the simulation's fault FIFO) the cell shows the pattern again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fault_fifo.h"
#include "program_run.h"

namespace {

constexpr const char* kMainTitle = "^Vexlo Control Center$";
constexpr int kFrameWidth = 704, kFrameHeight = 480;
constexpr int kFaulted = 2;  // the cell of DSP channel 1
constexpr int kLive = 1;

// "NoSignal.bmp" beside the program as the SDK loads it for the DSP, centred on black in the
// 704 x 480 frame: its luma in video range (black 16), which the preview shows as grey levels.
struct Frame {
  std::vector<uint8_t> luma;
  int left = 0, top = 0, width = 0, height = 0;  // of the file's picture in the frame
  uint8_t At(int x, int y) const { return luma[static_cast<size_t>(y) * kFrameWidth + x]; }
};

Frame NoSignalFrame() {
  const std::string program = ProgramPath();
  const std::string bmp = program.substr(0, program.rfind('/')) + "/NoSignal.bmp";
  std::istringstream in(CommandOutput("convert '" + bmp + "' -depth 8 ppm:- 2>/dev/null"));
  std::string magic;
  int maximum = 0;
  Frame frame;
  in >> magic >> frame.width >> frame.height >> maximum;
  in.get();
  if (magic != "P6" || maximum != 255 || frame.width <= 0 || frame.height <= 0 || frame.width > kFrameWidth ||
      frame.height > kFrameHeight)
    return Frame{};
  std::vector<uint8_t> rgb(static_cast<size_t>(frame.width) * frame.height * 3);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return Frame{};
  frame.luma.assign(static_cast<size_t>(kFrameWidth) * kFrameHeight, 16);
  frame.left = (kFrameWidth - frame.width) / 2;
  frame.top = (kFrameHeight - frame.height) / 2;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * frame.width + x) * 3];
      frame.luma[static_cast<size_t>(frame.top + y) * kFrameWidth + frame.left + x] =
          static_cast<uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2]) >> 8) + 16);
    }
  return frame;
}

int Grey(Screenshot::Pixel p) { return (p.r + p.g + p.b) / 3; }

// `area` cut to the screenshot's bounds.
Control OnScreen(const Screenshot& shot, const Control& area) {
  const int left = std::max(0, area.x), top = std::max(0, area.y);
  const int right = std::min(shot.width, area.x + area.width), bottom = std::min(shot.height, area.y + area.height);
  return Control{left, top, std::max(0, right - left), std::max(0, bottom - top), area.shown, ""};
}

// Where the no-signal picture shows inside a cell, found from the grey of its file (the rows and
// columns holding a dozen pixels or more of its grey, so that the cell's title does not count):
// the whole 704 x 480 frame scaled to the same factors around it. Empty when the cell holds no
// such grey.
Control PictureIn(const Screenshot& shot, const Control& whole, const Frame& frame) {
  const Control cell = OnScreen(shot, whole);
  std::vector<int> rows(static_cast<size_t>(cell.height)), columns(static_cast<size_t>(cell.width));
  for (int y = 0; y < cell.height; ++y)
    for (int x = 0; x < cell.width; ++x) {
      const Screenshot::Pixel p = shot.At(cell.x + x, cell.y + y);
      if (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) <= 8 &&
          std::abs(Grey(p) - frame.At(frame.left, frame.top)) <= 8) {
        ++rows[static_cast<size_t>(y)];
        ++columns[static_cast<size_t>(x)];
      }
    }
  const auto span = [](const std::vector<int>& counts, int* first, int* last) {
    *first = -1;
    for (int i = 0; i < static_cast<int>(counts.size()); ++i)
      if (counts[static_cast<size_t>(i)] >= 12) {
        if (*first < 0) *first = i;
        *last = i;
      }
    return *first >= 0;
  };
  int left = 0, right = 0, top = 0, bottom = 0;
  if (!span(columns, &left, &right) || !span(rows, &top, &bottom)) return Control{};
  const double sx = (right - left + 1.0) / frame.width, sy = (bottom - top + 1.0) / frame.height;
  return Control{static_cast<int>(cell.x + left - frame.left * sx + 0.5),
                 static_cast<int>(cell.y + top - frame.top * sy + 0.5), static_cast<int>(kFrameWidth * sx + 0.5),
                 static_cast<int>(kFrameHeight * sy + 0.5), true, ""};
}

// Mean difference of the grey levels in `area` from the frame scaled onto it; the outermost two
// pixels, where scaling blends the edges, left out.
double DifferenceFromFrame(const Screenshot& shot, const Control& area, const Frame& frame) {
  const Control inside = OnScreen(shot, area);
  double sum = 0;
  int n = 0;
  for (int y = inside.y + 2; y < inside.y + inside.height - 2; ++y)
    for (int x = inside.x + 2; x < inside.x + inside.width - 2; ++x) {
      const int fx = (x - area.x) * kFrameWidth / area.width, fy = (y - area.y) * kFrameHeight / area.height;
      sum += std::abs(Grey(shot.At(x, y)) - frame.At(fx, fy));
      ++n;
    }
  return n ? sum / n : 255;
}

// Pixels of the cell that differ between two screenshots.
int Changed(const Screenshot& a, const Screenshot& b, const Control& whole) {
  if (a.width != b.width || a.height != b.height) return -1;
  const Control cell = OnScreen(a, whole);
  int changed = 0;
  for (int y = cell.y; y < cell.y + cell.height; ++y)
    for (int x = cell.x; x < cell.x + cell.width; ++x) {
      const Screenshot::Pixel p = a.At(x, y), q = b.At(x, y);
      changed += p.r != q.r || p.g != q.g || p.b != q.b;
    }
  return changed;
}

// The middle of a cell, where its picture is whatever the layout around it.
Control Middle(const Control& cell) {
  return Control{cell.x + cell.width / 4, cell.y + cell.height / 4, cell.width / 2, cell.height / 2, true, ""};
}

// With VEXLOCC_SHOTS naming a folder, keeps a screenshot there for a person to look at.
void Keep(const Screenshot& shot, const char* name) {
  if (const char* dir = std::getenv("VEXLOCC_SHOTS")) shot.Save(std::string(dir) + "/" + name);
}

}  // namespace

TEST(NoSignalCell, ShowsTheNoSignalPictureUntilTheSignalReturns) {
  const Frame frame = NoSignalFrame();
  ASSERT_FALSE(frame.luma.empty()) << "NoSignal.bmp beside the program";
  const FaultFifo fifo;
  ASSERT_FALSE(fifo.path.empty());
  setenv("KETRASIM_FAULTS_FIFO", fifo.path.c_str(), 1);
  ProgramRun run(RunOptions{true, "dm642:0xC0:1:4", "0:nosignal=0x2", "", false, {}, {}});
  unsetenv("KETRASIM_FAULTS_FIFO");
  unsigned long window = 0;
  ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run.ActionLog() << run.Stderr();
  const std::string faulted = std::to_string(kFaulted), live = std::to_string(kLive);
  ASSERT_TRUE(run.WaitFor([&] {
    auto layout = run.Layout();
    return layout["strip" + faulted].label == "No" && layout["strip" + live].label == "Yes";
  })) << run.ActionLog();
  auto layout = run.Layout();
  const Control cell = layout["panel" + faulted], liveCell = layout["panel" + live];

  // The cell shows the picture, whole and centred in it, standing still while the live cell
  // beside it moves on.
  Screenshot first;
  Control picture;
  ASSERT_TRUE(run.WaitFor([&] {
    first = TakeScreenshot();
    picture = PictureIn(first, cell, frame);
    return picture.shown && DifferenceFromFrame(first, picture, frame) < 8;
  })) << "the no-signal picture in cell " << faulted << ": " << (Keep(first, "nosignal-missing.ppm"), "")
      << DifferenceFromFrame(first, picture, frame);
  EXPECT_GE(picture.x, cell.x - 2);
  EXPECT_GE(picture.y, cell.y - 2);
  EXPECT_LE(picture.x + picture.width, cell.x + cell.width + 2);
  EXPECT_LE(picture.y + picture.height, cell.y + cell.height + 2);
  EXPECT_GT(picture.width, cell.width / 2) << "the picture fills its cell";
  Screenshot later;
  ASSERT_TRUE(run.WaitFor([&] {
    later = TakeScreenshot();
    return Changed(first, later, Middle(liveCell)) > 0;
  })) << "the live cell moves";
  Keep(later, "nosignal-cell.ppm");
  EXPECT_GT(later.Colours(Middle(liveCell)), 16) << "the live cell shows the pattern";
  EXPECT_EQ(Changed(first, later, picture), 0) << "the no-signal picture stands still";

  // The signal returns: the cell shows the moving pattern again.
  ASSERT_TRUE(fifo.Write("")) << run.Stderr();
  ASSERT_TRUE(run.WaitFor([&] { return run.Layout()["strip" + faulted].label == "Yes"; })) << run.Stderr();
  Screenshot back;
  ASSERT_TRUE(run.WaitFor([&] {
    back = TakeScreenshot();
    return DifferenceFromFrame(back, picture, frame) > 30 && back.Colours(Middle(cell)) > 16;
  })) << "the pattern in cell " << faulted;
  Keep(back, "nosignal-cleared.ppm");
  Screenshot moved;
  ASSERT_TRUE(run.WaitFor([&] {
    moved = TakeScreenshot();
    return Changed(back, moved, Middle(cell)) > 0;
  })) << "cell " << faulted << " moves again";
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
}

// A DSP that goes silent and comes back, as a technician sees it: while the DSP answers nothing
// (its watchdog's restart failed) the strip says "No" in red for all its inputs; within 40 s of
// the fault's end every panel moves again and the strip says "Yes", without a board switch.
TEST(NoSignalCell, ASilentDspsInputsReadNoAndMoveAgainOnceItAnswers) {
  const FaultFifo fifo;
  ASSERT_FALSE(fifo.path.empty());
  setenv("KETRASIM_FAULTS_FIFO", fifo.path.c_str(), 1);
  ProgramRun run(RunOptions{true, "dm642:0xC0:1:4", "", "", false, {}, {}});
  unsetenv("KETRASIM_FAULTS_FIFO");
  unsigned long window = 0;
  ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run.ActionLog() << run.Stderr();
  constexpr int kInputs = 4;
  const auto strip = [&](const char* label) {
    auto layout = run.Layout();
    for (int i = 1; i <= kInputs; ++i)
      if (layout["strip" + std::to_string(i)].label != label) return false;
    return true;
  };
  const auto red = [](Screenshot::Pixel p) { return p.r > 180 && p.g < 90 && p.b < 90; };
  const auto green = [](Screenshot::Pixel p) { return p.g > 180 && p.r < 90 && p.b < 90; };
  // Every panel's picture changes between two screenshots taken some time apart.
  const auto allMove = [&](Screenshot* first, Screenshot* second) {
    auto layout = run.Layout();
    *first = TakeScreenshot();
    std::vector<bool> moved(kInputs, false);
    return run.WaitFor(
        [&] {
          *second = TakeScreenshot();
          bool all = true;
          for (int i = 0; i < kInputs; ++i) {
            const Control cell = Middle(layout["preview" + std::to_string(i + 1)]);
            moved[static_cast<size_t>(i)] =
                moved[static_cast<size_t>(i)] || Changed(*first, *second, cell) > 0;
            all = all && moved[static_cast<size_t>(i)];
          }
          return all;
        },
        5);
  };
  ASSERT_TRUE(run.WaitFor([&] { return strip("Yes"); })) << run.ActionLog();
  Screenshot before, beforeLater;
  ASSERT_TRUE(allMove(&before, &beforeLater)) << "the panels move before the fault";

  // Silent until the watchdog's restart has failed: the strip reads red "No".
  ASSERT_TRUE(fifo.Write("0:silent")) << run.Stderr();
  ASSERT_TRUE(run.WaitFor([&] { return strip("No"); }, 60)) << run.SdkLog();
  ASSERT_TRUE(run.WaitFor([&] { return run.SdkLog().find("restart failed") != std::string::npos; }, 60))
      << run.SdkLog();
  Screenshot silent = TakeScreenshot();
  Keep(silent, "dsp-silent.ppm");
  {
    auto layout = run.Layout();
    for (int i = 1; i <= kInputs; ++i) {
      const Control cell = layout["strip" + std::to_string(i)];
      EXPECT_GT(silent.Count(cell, red), 0) << "strip cell " << i;
      EXPECT_EQ(silent.Count(cell, green), 0) << "strip cell " << i;
    }
  }

  // The DSP answers again: within 40 s the strip reads green "Yes" and every panel moves.
  ASSERT_TRUE(fifo.Write("")) << run.Stderr();
  const auto cleared = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.WaitFor([&] { return strip("Yes"); }, 40)) << run.SdkLog() << run.ActionLog();
  Screenshot back, backLater;
  const double left = 40 - std::chrono::duration<double>(std::chrono::steady_clock::now() - cleared).count();
  ASSERT_TRUE(run.WaitFor([&] { return allMove(&back, &backLater); }, std::max(left, 1.0)))
      << "the panels do not move again: " << (Keep(backLater, "dsp-back-still.ppm"), "") << run.SdkLog()
      << run.ActionLog();
  Keep(back, "dsp-back.ppm");
  Keep(backLater, "dsp-back-later.ppm");
  {
    auto layout = run.Layout();
    for (int i = 1; i <= kInputs; ++i) {
      EXPECT_GT(backLater.Colours(Middle(layout["preview" + std::to_string(i)])), 16) << "panel " << i;
      const Control cell = layout["strip" + std::to_string(i)];
      EXPECT_GT(backLater.Count(cell, green), 0) << "strip cell " << i;
      EXPECT_EQ(backLater.Count(cell, red), 0) << "strip cell " << i;
    }
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
}
