// The board object model: one CBoard per physical board, one CDsp per DSP of a board, one
// CEncodeChannel per video input and one CDisplayChannel per video output of a DSP. The tree
// hands out the global channel and display-output numbers and carries each channel's identity.
#pragma once

#include <cstdint>

#include "marvane/CardTypes.h"
#include "marvane/ChannelControl.h"
#include "marvane/DisplayChannel.h"
#include "marvane/DspRecord.h"
#include "marvane/PictureControl.h"
#include "marvane/ShowChannel.h"

class CShowMotor;

constexpr int kMaxBoards = 8;
constexpr int kMaxDspsPerBoard = 8;
constexpr int kMaxEncodeChannelsPerDsp = 8;
constexpr int kMaxDisplaysPerDsp = 1;
constexpr int kMaxChannels = 256;

// Global numbering, in creation order; set back to 0 when the boards are torn down.
extern int g_encodeChannelCount;
extern int g_displayChannelCount;
void ResetChannelNumbering();

// The identity a DSP hands to each of its encode channels.
struct EncodeChannelParams {
  int boardIndex;
  int dspIndex;      // global DSP index
  int dspPosition;   // position of the DSP in its board
  int dspChannel;    // 0..7
  int boardChannel;  // channel index within the board
  int subStream;     // 1 when the DSP offers sub streams
  uint32_t chipType;
  uint32_t dspVersion;
  uint32_t pictureFormats[2];
  int fd;
};

class CEncodeChannel {
 public:
  // Takes the next global channel number and binds the channel to its display slot in the
  // given engine (none when null).
  CEncodeChannel(const EncodeChannelParams& params, CShowMotor* showMotor);
  CEncodeChannel(const CEncodeChannel&) = delete;
  CEncodeChannel& operator=(const CEncodeChannel&) = delete;

  int GetChannelNumber() const { return m_nChannelNumber; }
  int GetDspIndex() const { return m_nDspIndex; }
  int GetBoardIndex() const { return m_nBoardIndex; }
  int GetDspPosition() const { return m_nDspPosition; }
  int GetDspChannel() const { return m_nDspChannel; }
  int GetBoardChannel() const { return m_nBoardChannel; }
  int HasSubStream() const { return m_nSubStream; }
  uint32_t GetChipType() const { return m_dwChipType; }
  uint32_t GetDspVersion() const { return m_dwDspVersion; }
  // The DSP's two YUVFormat words (0: preview frames, 1: pictures); 0 outside.
  uint32_t GetPictureFormat(int i) const { return i == 0 || i == 1 ? m_dwPictureFormats[i] : 0; }
  int GetFd() const { return m_fd; }
  const PreviewFormatInfo& GetPreviewFormat() const { return m_previewFormat; }
  CChannelControl* GetChannelControl() { return &m_channelControl; }
  CPictureControl* GetPictureControl() { return &m_pictureControl; }
  // Copies the capability bytes; 1, or 0 for a null record.
  int GetCapability(CHANNEL_CAPABILITY* capability) const;
  // Memory view of a part of the channel for the monitor: 0 the whole channel.
  int GetDebugView(int part, void** address, uint32_t* size) const;

 private:
  // header
  int m_nDspPosition;
  int m_nDspChannel;
  int m_nChannelNumber;
  int m_nBoardChannel;
  int m_nSubStream;
  uint32_t m_dwChipType;
  uint32_t m_dwDspVersion;
  uint32_t m_dwPictureFormats[2];
  int m_nDspIndex;
  int m_nBoardIndex;
  PreviewFormatInfo m_previewFormat;
  CChannelControl m_channelControl;
  CPictureControl m_pictureControl;
  CHANNEL_CAPABILITY m_capability;
  int m_fd;
};

// The identity a board hands to each of its DSPs.
struct DspParams {
  int boardIndex;
  int dspIndex;
  int position;
  uint32_t channelCount;
  uint32_t subChannelCount;
  uint32_t displayCount;
  int boardChannelBase;  // encode channels of the board's earlier DSPs
  int boardDisplayBase;  // display outputs of the board's earlier DSPs
  uint32_t pictureFormats[2];
  uint32_t chipType;
  uint32_t dspVersion;
  int fd;
};

class CDsp {
 public:
  CDsp(const DspParams& params, CShowMotor* showMotor);
  ~CDsp();
  CDsp(const CDsp&) = delete;
  CDsp& operator=(const CDsp&) = delete;

  CEncodeChannel* GetEncodeChannel(int k) const;
  CDisplayChannel* GetDisplayChannel(int d) const;
  int GetEncodeChannelCount() const { return m_nEncodeChannels; }
  int GetSubChannelCount() const { return m_nSubChannels; }
  int GetDisplayChannelCount() const { return m_nDisplayChannels; }
  int GetFd() const { return m_fd; }
  int GetDspIndex() const { return m_nDspIndex; }
  int GetPosition() const { return m_nPosition; }
  uint32_t GetChipType() const { return m_dwChipType; }
  uint32_t GetDspVersion() const { return m_dwDspVersion; }
  // Global number of the k-th channel or d-th display output; -1 outside the DSP's range.
  int GetChannelNumber(int k) const;
  int GetDisplayNumber(int d) const;
  int GetDebugView(uint32_t objectId, void** address, uint32_t* size) const;

 private:
  int m_nBoardIndex;
  int m_nDspIndex;
  int m_nPosition;
  int m_nEncodeChannels;
  int m_nSubChannels;
  int m_nDisplayChannels;
  uint32_t m_dwChipType;
  uint32_t m_dwDspVersion;
  CEncodeChannel* m_pEncodeChannels[kMaxEncodeChannelsPerDsp] = {};
  CDisplayChannel* m_pDisplayChannels[kMaxDisplaysPerDsp] = {};
  int m_fd;
};

class CBoard {
 public:
  // Builds the board's DSPs from records first .. first + dspCount - 1 of the table.
  CBoard(int boardIndex, int dspCount, int firstDspIndex, const DspRecord* records, CShowMotor* showMotor);
  ~CBoard();
  CBoard(const CBoard&) = delete;
  CBoard& operator=(const CBoard&) = delete;

  CDsp* GetDsp(int i) const;
  int GetDspCount() const { return m_nDspCount; }
  int GetFirstDspIndex() const { return m_nFirstDspIndex; }
  int GetBoardIndex() const { return m_nBoardIndex; }
  uint32_t GetChipType() const { return m_dwChipType; }
  int GetDspGlobalIndex(int i) const;
  // Fills the capability word and the channel and DSP counts; -1 (CARD_ERR_PARAM) for null.
  int GetBoardDetail(DS_BOARD_DETAIL* detail) const;
  // Memory view of an object of this board, addressed by the bit fields of the object id below
  // the board field: DSP position (bits 16-19), channel (12-15), part (8-11).
  int GetDebugView(uint32_t objectId, void** address, uint32_t* size) const;

 private:
  int m_nBoardIndex;
  int m_nDspCount;
  int m_nFirstDspIndex;
  uint32_t m_dwChipType;
  CDsp* m_pDsps[kMaxDspsPerBoard] = {};
};

// Memory view of the object that a monitor object id names: board (bits 20-23), DSP position
// (16-19), encode channel (12-15), part of the channel (8-11). 0 with its address and size, -1.
int GetChannelDebugInfo(CBoard* const* boards, int boardCount, uint32_t objectId, void** address,
                        uint32_t* size);

// Board capability word of DS_BOARD_DETAIL by chip type.
uint32_t BoardCapabilities(uint32_t chipType);
