/*
 * Works out the board view's texts, layouts and coordinates as plain functions of their arguments,
 * with no shared state. The flags LayoutForInputs returns can feed AssignInputsToPanels, and the
 * box from FitPictureBox is what PreviewPicturePosition centres in a panel.
 */
#include "BoardViewPlan.h"

#include <algorithm>

namespace {

struct BoardTypeRow {
  uint32_t type;
  const char* name;
};
constexpr BoardTypeRow kBoardTypeNames[] = {
    {17, "VXB-A1"}, {18, "VXB-A2"}, {19, "VXB-A3"}, {24, "VXB-B1"}, {26, "VXB-B2"}, {28, "VXB-B3"},
    {29, "VXB-C1"}, {30, "VXB-B4"}, {34, "VXB-D1"}, {35, "VXB-D2"}, {36, "VXB-E1"}, {37, "VXB-F1"},
    {38, "VXB-F2"}, {39, "VXB-F3"}, {40, "VXB-E2"}, {41, "VXB-G1"}, {42, "VXB-F4"},
};

constexpr unsigned kSmoWidth = 704;

}  // namespace

const char* BoardTypeName(uint32_t type) {
  for (const BoardTypeRow& row : kBoardTypeNames)
    if (row.type == type) return row.name;
  return "INVALID_TYPE";
}

std::string SerialNumberText(const uint8_t (&sn)[16]) {
  // The search is bounded by the array, so a field without a NUL yields all 16 characters.
  const auto end = std::find(std::begin(sn), std::end(sn), uint8_t{0});
  return std::string(std::begin(sn), end);
}

PanelLayout LayoutForInputs(unsigned n) {
  PanelLayout layout;
  layout.rowShown.fill(true);
  layout.panelShown.fill(true);
  // Panels are numbered four to a row, so 0, 1, 4 and 5 form a 2 x 2 block; for 8 inputs the rows
  // hold 3, 3 and 2 panels.
  if (n == 4) {
    layout.rowShown = {true, true, false, false};
    layout.panelShown.fill(false);
    for (int p : {0, 1, 4, 5}) layout.panelShown[p] = true;
  } else if (n == 8) {
    layout.rowShown = {true, true, true, false};
    layout.panelShown.fill(false);
    for (int p : {0, 1, 2, 4, 5, 6, 8, 9}) layout.panelShown[p] = true;
    layout.strip9to16 = PanelLayout::StripTail::kHide;
  } else if (n <= 16) {
    layout.strip9to16 = PanelLayout::StripTail::kShow;
  }
  return layout;
}

std::array<int, kPanelCount> AssignInputsToPanels(const std::array<bool, kPanelCount>& shown, unsigned n,
                                                  size_t channels) {
  std::array<int, kPanelCount> inputs;
  inputs.fill(-1);
  int panel = 0;
  // With panels 0, 1, 4 and 5 shown and four channels, input 2 skips to panel 4 and input 3 goes
  // to panel 5.
  for (unsigned k = 0; k < n && k < channels; ++k) {
    while (panel < kPanelCount && !shown[panel]) ++panel;
    if (panel == kPanelCount) break;
    inputs[panel++] = static_cast<int>(k);
  }
  return inputs;
}

PictureBox FitPictureBox(int areaWidth, int areaHeight) {
  PictureBox box;
  // A 200 x 120 area gives 50 > 40, so the picture is 160 x 120 with xpad 40; 160 x 150 gives 160
  // x 120 with ypad 30.
  if (areaWidth / 4 > areaHeight / 3) {
    box.width = 4 * (areaHeight / 3);
    box.height = areaHeight;
    box.xpad = areaWidth - box.width;
  } else {
    box.width = areaWidth;
    box.height = 3 * (areaWidth / 4);
    box.ypad = areaHeight - box.height;
  }
  return box;
}

PixelRect PreviewPicturePosition(int panelX, int panelY, int headerHeight, const PictureBox& box) {
  PixelRect rect;
  rect.left = panelX + box.xpad / 2;
  rect.top = panelY + headerHeight + 5 + box.ypad / 2;
  rect.right = rect.left + box.width - 1;
  rect.bottom = rect.top + box.height - 1;
  return rect;
}

int PreviewFrameRate(int videoStandard) { return videoStandard == 2 ? 30 : 25; }

std::vector<SmoRegion> SmoRegionGrid(unsigned n, unsigned count, unsigned vertLines) {
  const unsigned frames = n == 8 ? 3 : 4;
  std::vector<SmoRegion> regions;
  count = std::min<unsigned>(count, kMaxSmoDisplayFrames);
  for (unsigned f = 0; f < count; ++f) {
    SmoRegion region;
    // For 16 inputs and 480 lines a region is 176 x 120, and region 5 starts at left 176, top 120.
    region.width = kSmoWidth / frames;
    region.height = vertLines / frames;
    region.left = (f % frames) * region.width;
    region.top = ((f / frames) % frames) * region.height;
    regions.push_back(region);
  }
  return regions;
}

unsigned SmoDisplayPort(const SmoBoard& board, unsigned input) {
  // Also keeps a DSP count of 0 away from the division below. With 16 inputs on 2 DSPs, input 8 is
  // the first on the second output.
  if (board.dspCount <= 1 || board.displayCount < 2) return board.firstDisplay;
  const unsigned channelsPerDsp = board.n / board.dspCount;
  return input >= channelsPerDsp ? board.firstDisplay + 1 : board.firstDisplay;
}
