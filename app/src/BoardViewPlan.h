// What the board view computes before it touches a window or the SDK: board names and serial
// text, which preview panels a board shows, which panel gets which input, where a preview picture
// stands in its panel, the spot-monitor region grid and the output each input is routed to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kPanelCount = 16;           // preview panels and strip cells of the layout
constexpr int kMaxSmoDisplayFrames = 16;  // regions the SDK takes per display output

// Display name of a board type; "INVALID_TYPE" for any value the table lacks.
const char* BoardTypeName(uint32_t type);

// The 16-byte serial field as text: every character before the first NUL, all 16 without one.
std::string SerialNumberText(const uint8_t (&sn)[16]);

// Panels and strip cells shown for a board with n video inputs.
struct PanelLayout {
  enum class StripTail { kLeave, kHide, kShow };  // strip cells 9 to 16
  std::array<bool, 4> rowShown{};
  std::array<bool, kPanelCount> panelShown{};
  StripTail strip9to16 = StripTail::kLeave;
};
PanelLayout LayoutForInputs(unsigned n);

// Input shown in each panel (-1: none): inputs 0 .. min(n, channels) - 1 go, in order, to the
// shown panels in panel order; inputs beyond the last shown panel get none.
std::array<int, kPanelCount> AssignInputsToPanels(const std::array<bool, kPanelCount>& shown, unsigned n,
                                                  size_t channels);

// The 4:3 picture box fitted into a preview area, and the slack around it.
struct PictureBox {
  int width = 0, height = 0, xpad = 0, ypad = 0;
};
PictureBox FitPictureBox(int areaWidth, int areaHeight);

// Edges of a rectangle in pixels; right and bottom are the last pixel inside.
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
// Where the picture of a panel stands inside the preview grid: the panel sits at (panelX, panelY)
// and its header text is headerHeight high; the picture is centred in the area below the header.
PixelRect PreviewPicturePosition(int panelX, int panelY, int headerHeight, const PictureBox& box);

// Frame rate a preview runs at for a video standard: 30 for NTSC (2), 25 for everything else.
int PreviewFrameRate(int videoStandard);

// One spot-monitor region of the grid over 704 pixels by vertLines lines.
struct SmoRegion {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};
// Regions for the first `count` inputs (at most 16) of a board with n inputs: a 3 x 3 grid for
// 8 inputs, else 4 x 4, filled row by row.
std::vector<SmoRegion> SmoRegionGrid(unsigned n, unsigned count, unsigned vertLines);

// Display output input i is routed to: the board's first output, or the second one for the
// inputs of the second DSP when the board has more than one DSP and a second output.
struct SmoBoard {
  unsigned n = 0;  // video inputs
  unsigned dspCount = 0;
  unsigned firstDisplay = 0;
  unsigned displayCount = 0;
};
unsigned SmoDisplayPort(const SmoBoard& board, unsigned input);
