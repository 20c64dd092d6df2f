// One video output (spot monitor) of a DSP, identified by its global display-output number.
#pragma once

#include <cstdint>

struct DisplayChannelParams {
  int boardIndex;
  int dspIndex;       // global DSP index
  int outputIndex;    // output index within the DSP
  int dspPosition;    // position of the DSP in its board
  int boardDisplay;   // display-output index within the board
  uint32_t chipType;
  int fd;
};

class CDisplayChannel {
 public:
  // Takes the next global display-output number.
  explicit CDisplayChannel(const DisplayChannelParams& params);
  CDisplayChannel(const CDisplayChannel&) = delete;
  CDisplayChannel& operator=(const CDisplayChannel&) = delete;

  int GetDisplayNumber() const { return m_nDisplayNumber; }
  int GetDspIndex() const { return m_params.dspIndex; }
  int GetBoardIndex() const { return m_params.boardIndex; }
  int GetOutputIndex() const { return m_params.outputIndex; }
  int GetBoardDisplay() const { return m_params.boardDisplay; }
  int GetFd() const { return m_params.fd; }

 private:
  DisplayChannelParams m_params;
  int m_nDisplayNumber;
};
