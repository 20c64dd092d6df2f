/*
 * Builds the DSP objects of one board from the table of DSP records and answers questions about
 * that board. The constructor walks consecutive records from the board's first one and gives each
 * DSP the channel and display numbers at which it starts within the board; the destructor deletes
 * the objects again. The other methods reach the DSPs through the pointers stored then, adding up
 * their counts or passing a request on. A debug request comes in with an object id whose bits
 * select first the board, then the DSP on it.
 */
#include "marvane/BoardModel.h"
#include "marvane/SdkState.h"

namespace {

// The brace lists in CapabilitiesOf and the arguments of BOARD_CAPS both follow this field order,
// so a field moved here must be moved in the rows too.
struct CapabilityRow {
  uint32_t inputStandard, encodeFormat, imageFormat, countOSD, imgstmFormat;
};

// Capability fields of DS_BOARD_DETAIL by the board's chip type.
CapabilityRow CapabilitiesOf(uint32_t chipType) {
  // A chip type without a case of its own, such as 0 or 4, gets the default row.
  switch (chipType) {
    case 1:
      return {3, 2, 3, 8, 2};
    case 2:
    case 3:
    case 5:
      return {3, 7, 1, 8, 0};
    case 6:
      return {28, 23, 1, 2, 18};
    case 7:
      return {3, 7, 1, 2, 7};
    default:
      return {3, 7, 3, 8, 7};
  }
}

}  // namespace

uint32_t BoardCapabilities(uint32_t chipType) {
  const CapabilityRow row = CapabilitiesOf(chipType);
  return BOARD_CAPS(row.inputStandard, row.encodeFormat, row.imageFormat, row.countOSD, row.imgstmFormat);
}

// The record at firstDspIndex is read for the board's chip type before the loop starts, so that
// index must be valid even when dspCount is 0. The count itself is clamped to 0..kMaxDspsPerBoard.
CBoard::CBoard(int boardIndex, int dspCount, int firstDspIndex, const DspRecord* records,
               CShowMotor* showMotor)
    : m_nBoardIndex(boardIndex),
      m_nDspCount(dspCount < 0 ? 0 : (dspCount > kMaxDspsPerBoard ? kMaxDspsPerBoard : dspCount)),
      m_nFirstDspIndex(firstDspIndex),
      m_dwChipType(records[firstDspIndex].chipType) {
  int channelBase = 0;
  int displayBase = 0;
  // The second condition ends the loop at the end of the record table when the board's range would
  // run past it.
  for (int i = 0; i < m_nDspCount && firstDspIndex + i < kMaxDsps; ++i) {
    const DspRecord& record = records[firstDspIndex + i];
    DspParams params{};
    params.boardIndex = m_nBoardIndex;
    params.dspIndex = firstDspIndex + i;
    params.position = i;
    params.channelCount = record.channelCount;
    params.subChannelCount = record.subChannelCount;
    params.displayCount = record.displayCount;
    params.boardChannelBase = channelBase;
    params.boardDisplayBase = displayBase;
    params.pictureFormats[0] = record.pictureFormats[0];
    params.pictureFormats[1] = record.pictureFormats[1];
    params.chipType = record.chipType;
    params.dspVersion = record.DspVersion();
    params.fd = record.fd;
    m_pDsps[i] = new CDsp(params, showMotor);
    // The bases grow by what the new object reports, not by the record's count: DSPs reporting 4,
    // 4 and 8 channels start at 0, 4 and 8.
    channelBase += m_pDsps[i]->GetEncodeChannelCount();
    displayBase += m_pDsps[i]->GetDisplayChannelCount();
  }
}

CBoard::~CBoard() {
  // The loop variable is a reference to the pointer, so the array slot itself is cleared.
  for (CDsp*& dsp : m_pDsps) {
    delete dsp;
    dsp = nullptr;
  }
}

CDsp* CBoard::GetDsp(int i) const { return i >= 0 && i < m_nDspCount ? m_pDsps[i] : nullptr; }

int CBoard::GetDspGlobalIndex(int i) const {
  const CDsp* dsp = GetDsp(i);
  return dsp != nullptr ? dsp->GetDspIndex() : -1;
}

int CBoard::GetBoardDetail(DS_BOARD_DETAIL* detail) const {
  if (detail == nullptr) {
    SetLastError(CARD_ERR_PARAM);
    return -1;
  }
  detail->capabilities = BoardCapabilities(m_dwChipType);
  detail->decodeChannelCount = 0;
  uint32_t encodeChannels = 0;
  uint32_t displays = 0;
  for (int i = 0; i < m_nDspCount; ++i) {
    if (m_pDsps[i] == nullptr) continue;
    encodeChannels += static_cast<uint32_t>(m_pDsps[i]->GetEncodeChannelCount());
    displays += static_cast<uint32_t>(m_pDsps[i]->GetDisplayChannelCount());
  }
  detail->encodeChannelCount = encodeChannels;
  detail->displayChannelCount = displays;
  detail->dspCount = static_cast<uint32_t>(m_nDspCount);
  return 0;
}

// Bits 16 to 19 of the id are the DSP's position on this board, not its global index.
int CBoard::GetDebugView(uint32_t objectId, void** address, uint32_t* size) const {
  if (address == nullptr || size == nullptr) return -1;
  const CDsp* dsp = GetDsp(static_cast<int>((objectId >> 16) & 0xF));
  if (dsp == nullptr) return -1;
  return dsp->GetDebugView(objectId, address, size);
}

int GetChannelDebugInfo(CBoard* const* boards, int boardCount, uint32_t objectId, void** address,
                        uint32_t* size) {
  if (boards == nullptr || address == nullptr || size == nullptr) return -1;
  // Bits 20 to 23 select the board: id 0x00120005 means board 1, and GetDebugView then takes DSP 2
  // from it. The mask keeps the number within 0..15, so only the upper bounds need a test.
  const int board = static_cast<int>((objectId >> 20) & 0xF);
  if (board >= boardCount || board >= kMaxBoards || boards[board] == nullptr) return -1;
  return boards[board]->GetDebugView(objectId, address, size);
}
