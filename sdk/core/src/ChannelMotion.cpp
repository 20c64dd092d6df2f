// Motion regions of a channel, the DSP's motion sensitivity, and the analysis of the motion
// maps the stream callback receives.
#include <cstring>

#include "ketra_ioctl.h"
#include "marvane/ChannelControl.h"
#include "marvane/DeviceManager.h"
#include "vexlo/MediaFormats.h"
#include "marvane/PictureSizes.h"
#include "marvane/SdkState.h"
#include "marvane/ShowChannel.h"
#include "marvane/ShowMotor.h"

namespace {

constexpr uint32_t kBlockPixels = 32;

// The map grids the DSPs send, by map length: one byte per block, row by row.
struct MotionGrid {
  uint32_t length;
  uint32_t columns;
  uint32_t rows;
};
// Each length is columns times rows, as 22 * 15 = 330, and no two lengths are equal, so the map
// length alone picks the grid.
constexpr MotionGrid kMotionGrids[] = {
    {330, 22, 15},
    {396, 22, 18},
    {880, 40, 22},
    {1980, 60, 33},
};

constexpr uint32_t kVxavHead = 24;
constexpr uint32_t kVxavOverhead = 32;  // head and trailer counted in the frame length
constexpr uint32_t kShortMotionHead = 16;
constexpr uint32_t kFrameLengthOffset = 12;

}  // namespace

// Replaces every motion region of the channel. Earlier regions are cleared first, so a shorter
// list leaves none of the old ones active. A rectangle that fails the check keeps its slot with
// state -1, and the call still returns 0; the other regions keep their indexes.
int CChannelControl::SetupMotionDetection(const RECT* rects, uint32_t count) {
  if (rects == nullptr || count < 1 || count > kMaxMotionRegions) return -1;
  CShowMotor* showMotor = ShowMotor();
  if (showMotor == nullptr) {
    SetLastError(CARD_ERR_FAILED);
    return -1;
  }
  ChannelConfig config{};
  showMotor->GetChannelConfig(static_cast<int>(m_dwGlobalChannel), &config);
  const PictureSize full = PictureSizeOf(config.actualStandard, 8);
  for (MotionRegion& region : m_motionRegions) {
    region.state = -1;
    region.blockCount = 0;
    memset(region.mask, 0, sizeof region.mask);
  }
  m_dwMotionRegionCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    const RECT& r = rects[i];
    // The right and bottom edges belong to the rectangle, so they must lie strictly inside the
    // picture. With a width of 704, right can be 703 at most, which falls in column 21.
    if (!(r.left < r.right && r.top < r.bottom && r.left >= 0 && r.top >= 0 &&
          static_cast<uint32_t>(r.right) < full.width && static_cast<uint32_t>(r.bottom) < full.height)) {
      continue;
    }
    MotionRegion& region = m_motionRegions[i];
    // Any block the rectangle touches is taken whole: left 40 and right 100 give columns 1 to 3,
    // three blocks wide.
    const uint32_t firstColumn = static_cast<uint32_t>(r.left) / kBlockPixels;
    const uint32_t lastColumn = static_cast<uint32_t>(r.right) / kBlockPixels;
    const uint32_t firstRow = static_cast<uint32_t>(r.top) / kBlockPixels;
    const uint32_t lastRow = static_cast<uint32_t>(r.bottom) / kBlockPixels;
    for (uint32_t row = firstRow; row <= lastRow && row < kMotionRows; ++row) {
      for (uint32_t column = firstColumn; column <= lastColumn && column < kMotionColumns; ++column) {
        region.mask[row][column] = 1;
      }
    }
    region.blockCount = (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1);
    region.state = static_cast<int32_t>(i);
  }
  return 0;
}

int CChannelControl::AdjustMotionDetectPrecision(uint32_t level, uint32_t sensitivity, uint32_t threshold) {
  // A threshold has to be a multiple of the sensitivity when both are nonzero: 10 with 200 passes,
  // 30 with 200 is refused.
  if (level > 15 || sensitivity > 30 || threshold > 255 ||
      (sensitivity != 0 && threshold != 0 && threshold % sensitivity != 0)) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  // Integer division folds levels 0 to 15 into 0 to 6, so level 7 gives 2. MotionAnalyzer uses
  // this value; the driver block carries only sensitivity and threshold.
  m_dwMotionSensitivity = 2 * level / 5;
  const uint32_t block[5] = {m_dwDspChannel, 1, sensitivity, 16, threshold};
  if (CachedRequest(m_fd, IOCTL_SET_CH_MDSENSE, block, sizeof block) != 0) {
    SetLastError(CARD_ERR_IOCTL);
    return -1;
  }
  return 0;
}

int CChannelControl::MotionAnalyzer(const uint8_t* frame, uint32_t threshold, uint32_t* results) const {
  if (frame == nullptr || results == nullptr) return -1;
  // With a minimum of 1, a block of value 0 never counts as motion, and a region with motion
  // cannot report an average of 0.
  threshold = threshold < 1 ? 1 : (threshold > 255 ? 255 : threshold);
  uint32_t lengthWord = 0;
  memcpy(&lengthWord, frame + kFrameLengthOffset, sizeof lengthWord);
  const bool vxav = memcmp(frame, VXSTD_MAGIC, 4) == 0;
  // A length word of 362 means a map of 330 bytes. A word below 32 wraps to a huge number, matches
  // no grid and ends in -1 with results untouched.
  const uint32_t mapLength = vxav ? lengthWord - kVxavOverhead : lengthWord;
  const uint8_t* map = frame + (vxav ? kVxavHead : kShortMotionHead);
  const MotionGrid* grid = nullptr;
  for (const MotionGrid& g : kMotionGrids) {
    if (g.length == mapLength) grid = &g;
  }
  if (grid == nullptr) return -1;

  // The share of a region's blocks that must move grows with the square of the stored value: 0
  // gives 0.01, 6 gives 0.37.
  const double factor = (m_dwMotionSensitivity * m_dwMotionSensitivity + 1) / 100.0;
  for (uint32_t r = 0; r < m_dwMotionRegionCount; ++r) {
    results[r] = 0;
    const MotionRegion& region = m_motionRegions[r];
    if (region.state < 0) continue;
    // The added 1 demands at least one moving block. A region of 20 blocks at factor 0.37 needs 7
    // + 1 = 8.
    const uint32_t needed = static_cast<uint32_t>(region.blockCount * factor) + 1;
    uint32_t count = 0, sum = 0;
    for (uint32_t row = 0; row < grid->rows && count < needed; ++row) {
      for (uint32_t column = 0; column < grid->columns && count < needed; ++column) {
        const uint8_t value = map[row * grid->columns + column];
        if (region.mask[row][column] && value >= threshold) {
          ++count;
          sum += value;
        }
      }
    }
    // The scan stops once enough blocks are found, so this is the average of the first ones in row
    // order, not of the whole region. Too few leave 0.
    if (count >= needed) results[r] = sum / count;
  }
  return 0;
}
