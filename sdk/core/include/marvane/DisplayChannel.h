// One video output (spot monitor) of a DSP, identified by its global display-output number: its
// display standard, a layout of up to 16 regions on a background, and the encode channel each
// region shows. Every change goes to the DSP as a display-output command block.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "marvane/CardTypes.h"

constexpr uint32_t kMaxDisplayRegions = 16;

// Commands of the display-output block (word 0).
enum DisplayCommand : uint32_t {
  DISPLAY_CMD_STANDARD = 2,
  DISPLAY_CMD_REGIONS = 3,
  DISPLAY_CMD_REGION_POSITION = 4,
  DISPLAY_CMD_REGION_ENABLE = 5,
  DISPLAY_CMD_RELEASE = 6,
};

struct DisplayChannelParams {
  int boardIndex;
  int dspIndex;      // global DSP index
  int outputIndex;   // output index within the DSP
  int dspPosition;   // position of the DSP in its board
  int boardDisplay;  // display-output index within the board
  uint32_t chipType;
  int fd;
};

#pragma pack(push, 1)
// A region as the DSP takes it: position and size multiples of 8, colour Y + (U << 8) + (V << 16).
struct DisplayRegion {
  uint16_t x;
  uint16_t y;
  uint16_t width;
  uint16_t height;
  uint32_t color;
  uint32_t parameter;
};
#pragma pack(pop)
static_assert(sizeof(DisplayRegion) == 16, "DisplayRegion is the 16-byte record of the region list");

// The encode channel a region shows: its DSP's node (-1 none), DSP channel and mode.
struct DisplayBinding {
  int32_t fd;
  uint32_t dspChannel;
  uint32_t mode;
  uint32_t unused;
};

class CDisplayChannel {
 public:
  // Takes the next global display-output number.
  explicit CDisplayChannel(const DisplayChannelParams& params);
  ~CDisplayChannel();
  CDisplayChannel(const CDisplayChannel&) = delete;
  CDisplayChannel& operator=(const CDisplayChannel&) = delete;

  int GetDisplayNumber() const { return m_nDisplayNumber; }
  int GetDspIndex() const { return m_params.dspIndex; }
  int GetDspPosition() const { return m_params.dspPosition; }
  int GetBoardIndex() const { return m_params.boardIndex; }
  int GetOutputIndex() const { return m_params.outputIndex; }
  int GetBoardDisplay() const { return m_params.boardDisplay; }
  uint32_t GetChipType() const { return m_params.chipType; }
  int GetFd() const { return m_params.fd; }

  // mode: the DSP's mode byte; standard 0..8; colour: the background colour word. 0 or -1.
  int SetStandard(uint32_t mode, uint32_t standard, uint32_t color);
  // count 0..16 regions in pixels of the output's standard. 0 or -1.
  int SetRegions(uint32_t count, const REGION_PARAM* regions);
  int SetRegionPosition(uint32_t region, uint32_t x, uint32_t y);
  // Records that `region` shows DSP channel `dspChannel` (mode 0/1) of the DSP on node `fd`,
  // releasing what it showed before. 0 or -1.
  int BindChannel(uint32_t region, int fd, uint32_t dspChannel, uint32_t mode);

  // State in force, for suites and diagnostics.
  uint32_t GetStandard() const { return m_dwStandard; }
  uint32_t GetRegionCount() const;
  DisplayRegion GetRegion(uint32_t region) const;
  DisplayBinding GetBinding(uint32_t region) const;

 private:
  // Sends the first `bytes` bytes of a command block to a node. 0 or -1.
  static int SendCommand(int fd, const uint8_t* block, uint32_t bytes);
  static int SendRelease(const DisplayBinding& binding);
  // Nodes of the board's other DSPs that are open (the chip-type-6 fan-out).
  int OtherBoardNodes(int* fds, int capacity) const;
  void FullPicture(uint32_t* width, uint32_t* height) const;

  DisplayChannelParams m_params;
  int m_nDisplayNumber;
  mutable sem_t m_lock;  // region and binding tables
  std::atomic<uint32_t> m_dwStandard{STANDARD_PAL};
  uint32_t m_dwRegionCount = 0;
  DisplayRegion m_regions[kMaxDisplayRegions] = {};
  DisplayBinding m_bindings[kMaxDisplayRegions];
};
