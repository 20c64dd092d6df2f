// What the board view computes without a window: names, serial text, panel layouts and
// assignment, the 4:3 picture box and its position, frame rates, spot-monitor regions and ports.
#include <gtest/gtest.h>

#include "BoardViewPlan.h"

namespace {

TEST(BoardNames, TableAndUnknownTypes) {
  const struct {
    uint32_t type;
    const char* name;
  } cases[] = {{17, "VXB-A1"},
               {19, "VXB-A3"},
               {24, "VXB-B1"},
               {30, "VXB-B4"},
               {39, "VXB-F3"},
               {40, "VXB-E2"},
               {41, "VXB-G1"},
               {42, "VXB-F4"},
               {20, "INVALID_TYPE"},
               {0, "INVALID_TYPE"},
               {25, "INVALID_TYPE"},
               {43, "INVALID_TYPE"},
               {0xFFFFFFFFu, "INVALID_TYPE"}};
  for (const auto& c : cases) EXPECT_STREQ(BoardTypeName(c.type), c.name) << c.type;
}

TEST(SerialNumber, KeepsEveryCharacterBeforeTheFirstNul) {
  const struct {
    const char* bytes;
    size_t length;
    const char* text;
  } cases[] = {
      {"ABC123\0xyz", 10, "ABC123"},                 // six characters and a NUL: all six shown
      {"0123456789ABCDEF", 16, "0123456789ABCDEF"},  // full field without NUL
      {"\0ABC", 4, ""},                              // leading NUL
      {"Z", 1, "Z"},
  };
  for (const auto& c : cases) {
    uint8_t sn[16] = {};
    std::copy(c.bytes, c.bytes + c.length, sn);
    EXPECT_EQ(SerialNumberText(sn), c.text);
  }
}

std::vector<int> ShownPanels(const PanelLayout& layout) {
  std::vector<int> panels;
  for (int p = 0; p < kPanelCount; ++p)
    if (layout.panelShown[p]) panels.push_back(p + 1);
  return panels;
}

TEST(PanelLayouts, ByInputCount) {
  using Tail = PanelLayout::StripTail;
  const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const struct {
    unsigned n;
    std::array<bool, 4> rows;
    std::vector<int> panels;
    Tail tail;
  } cases[] = {
      {4, {true, true, false, false}, {1, 2, 5, 6}, Tail::kLeave},
      {8, {true, true, true, false}, {1, 2, 3, 5, 6, 7, 9, 10}, Tail::kHide},
      {16, {true, true, true, true}, all, Tail::kShow},
      {6, {true, true, true, true}, all, Tail::kShow},
      {0, {true, true, true, true}, all, Tail::kShow},
      {17, {true, true, true, true}, all, Tail::kLeave},
  };
  for (const auto& c : cases) {
    const PanelLayout layout = LayoutForInputs(c.n);
    EXPECT_EQ(layout.rowShown, c.rows) << c.n;
    EXPECT_EQ(ShownPanels(layout), c.panels) << c.n;
    EXPECT_EQ(layout.strip9to16, c.tail) << c.n;
  }
}

TEST(PanelAssignment, InputsFillTheShownPanelsInOrder) {
  // 4 inputs: panels 1, 2, 5, 6 hold inputs 1 to 4.
  auto inputs = AssignInputsToPanels(LayoutForInputs(4).panelShown, 4, 4);
  EXPECT_EQ(inputs[0], 0);
  EXPECT_EQ(inputs[1], 1);
  EXPECT_EQ(inputs[4], 2);
  EXPECT_EQ(inputs[5], 3);
  EXPECT_EQ(inputs[2], -1);
  // 6 inputs on the full grid: panels 1 to 6, the rest empty.
  inputs = AssignInputsToPanels(LayoutForInputs(6).panelShown, 6, 6);
  for (int p = 0; p < 16; ++p) EXPECT_EQ(inputs[p], p < 6 ? p : -1) << p;
  // A channel that did not open leaves its input (and the later ones) without a handle.
  inputs = AssignInputsToPanels(LayoutForInputs(8).panelShown, 8, 5);
  EXPECT_EQ(inputs[4], 3);
  EXPECT_EQ(inputs[5], 4);
  EXPECT_EQ(inputs[6], -1);
  // More inputs than panels: the first 16 are shown.
  inputs = AssignInputsToPanels(LayoutForInputs(20).panelShown, 20, 20);
  EXPECT_EQ(inputs[15], 15);
}

TEST(PictureBox, FitsFourToThreeWithSlack) {
  const struct {
    int w, h;
    PictureBox box;
  } cases[] = {
      {400, 240, {320, 240, 80, 0}},   // 40 pixels of slack on each side
      {400, 400, {400, 300, 0, 100}},  // 50 pixels above and below
      {400, 300, {400, 300, 0, 0}},
      {401, 302, {401, 300, 0, 2}},  // truncating divisions: the full width, 3 x (401 / 4) high
      {404, 300, {400, 300, 4, 0}},
      {0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const PictureBox box = FitPictureBox(c.w, c.h);
    EXPECT_EQ(box.width, c.box.width) << c.w << "x" << c.h;
    EXPECT_EQ(box.height, c.box.height) << c.w << "x" << c.h;
    EXPECT_EQ(box.xpad, c.box.xpad) << c.w << "x" << c.h;
    EXPECT_EQ(box.ypad, c.box.ypad) << c.w << "x" << c.h;
  }
}

TEST(PreviewPosition, CentredBelowTheHeaderWithInclusiveEdges) {
  const PixelRect rect = PreviewPicturePosition(100, 50, 13, FitPictureBox(400, 240));
  EXPECT_EQ(rect.left, 140);
  EXPECT_EQ(rect.top, 50 + 13 + 5);
  // The SDK takes right and bottom as the last pixel inside, so the box is exactly 320 x 240.
  EXPECT_EQ(rect.right - rect.left + 1, 320);
  EXPECT_EQ(rect.bottom - rect.top + 1, 240);
  const PixelRect tall = PreviewPicturePosition(0, 0, 10, FitPictureBox(401, 403));
  EXPECT_EQ(tall.top, 0 + 10 + 5 + 103 / 2);
}

TEST(FrameRate, ThirtyForNtscOnly) {
  EXPECT_EQ(PreviewFrameRate(2), 30);
  for (int standard : {0, 1, 3, 8}) EXPECT_EQ(PreviewFrameRate(standard), 25) << standard;
}

TEST(SmoRegions, GridsByInputCountAndLines) {
  const struct {
    unsigned n, count, lines;
    unsigned width, height;
    SmoRegion last;
  } cases[] = {
      {8, 8, 576, 234, 192, {234, 384, 234, 192}},  // 3 x 3 without its last cell
      {8, 8, 480, 234, 160, {234, 320, 234, 160}},
      {16, 16, 576, 176, 144, {528, 432, 176, 144}},  // 4 x 4
      {16, 16, 480, 176, 120, {528, 360, 176, 120}},
      {4, 4, 576, 176, 144, {528, 0, 176, 144}},  // 4 inputs fill the top row of a 4 x 4 grid
  };
  for (const auto& c : cases) {
    const auto regions = SmoRegionGrid(c.n, c.count, c.lines);
    ASSERT_EQ(regions.size(), c.count) << c.n;
    EXPECT_EQ(regions[0].left, 0u);
    EXPECT_EQ(regions[0].top, 0u);
    EXPECT_EQ(regions[0].width, c.width) << c.n;
    EXPECT_EQ(regions[0].height, c.height) << c.n;
    const SmoRegion& last = regions.back();
    EXPECT_EQ(last.left, c.last.left) << c.n;
    EXPECT_EQ(last.top, c.last.top) << c.n;
  }
  // Never more regions than an output takes, and none for no input.
  EXPECT_EQ(SmoRegionGrid(20, 20, 576).size(), 16u);
  EXPECT_TRUE(SmoRegionGrid(0, 0, 576).empty());
}

TEST(SmoPorts, SecondDspGoesToTheSecondOutputWhenThereIsOne) {
  const struct {
    SmoBoard board;
    unsigned input;
    unsigned port;
  } cases[] = {
      {{16, 2, 3, 2}, 7, 3},                         // first DSP's inputs on the first output
      {{16, 2, 3, 2}, 8, 4},                         // second DSP's on the second
      {{16, 2, 3, 2}, 15, 4},                        // never beyond the second
      {{16, 2, 3, 1}, 12, 3},                        // no second output: all on the first
      {{8, 1, 0, 1}, 7, 0},   {{8, 0, 5, 1}, 7, 5},  // no DSP count: no division
  };
  for (const auto& c : cases)
    EXPECT_EQ(SmoDisplayPort(c.board, c.input), c.port)
        << c.board.n << "/" << c.board.dspCount << " input " << c.input;
}

}  // namespace
