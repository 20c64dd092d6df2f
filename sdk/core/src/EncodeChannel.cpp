/*
 * Sets up one encode channel and hands its preview format to the display engine. The constructor
 * takes the next global channel number, gives it to the channel and picture controls, and finally
 * binds the channel to the show motor under it. After that the code only answers queries: a copy
 * of the capability, or the memory of the channel or one of its controls.
 */
#include "marvane/BoardModel.h"
#include "marvane/ShowMotor.h"

namespace {
// Chip types whose full-picture previews pass the vertical field filter.
bool NeedsFieldFilter(uint32_t chipType) { return chipType == 2 || chipType == 7; }
// Chip types whose preview frames carry a header and a trailer.
bool HasFramedPreview(uint32_t chipType) { return chipType == 6 || chipType == 7; }
}  // namespace

// Members are initialised in declaration order, so the class must declare m_nChannelNumber before
// the two controls that take it.
CEncodeChannel::CEncodeChannel(const EncodeChannelParams& params, CShowMotor* showMotor)
    : m_nDspPosition(params.dspPosition),
      m_nDspChannel(params.dspChannel),
      m_nChannelNumber(g_encodeChannelCount++),
      m_nBoardChannel(params.boardChannel),
      m_nSubStream(params.subStream),
      m_dwChipType(params.chipType),
      m_dwDspVersion(params.dspVersion),
      m_dwPictureFormats{params.pictureFormats[0], params.pictureFormats[1]},
      m_nDspIndex(params.dspIndex),
      m_nBoardIndex(params.boardIndex),
      m_previewFormat{params.pictureFormats[0], params.pictureFormats[1],
                      NeedsFieldFilter(params.chipType) ? 1u : 0u, static_cast<uint16_t>(params.chipType),
                      static_cast<uint16_t>(HasFramedPreview(params.chipType) ? 1 : 0)},
      m_channelControl(params, m_nChannelNumber),
      m_pictureControl(params, m_nChannelNumber),
      m_capability{1, 0, 1},
      m_fd(params.fd) {
  if (showMotor != nullptr)
    showMotor->BindChannel(m_nDspIndex, m_nDspChannel, m_nChannelNumber, m_previewFormat);
}

int CEncodeChannel::GetCapability(CHANNEL_CAPABILITY* capability) const {
  // Success is 1 and failure 0 here, unlike GetDebugView, where 0 is success.
  if (capability == nullptr) return 0;
  *capability = m_capability;
  return 1;
}

int CEncodeChannel::GetDebugView(int part, void** address, uint32_t* size) const {
  if (address == nullptr || size == nullptr) return -1;
  // The address is that of the live object, not a copy, so it is valid only as long as the channel
  // exists.
  switch (part) {
    case 0:
      *address = const_cast<CEncodeChannel*>(this);
      *size = sizeof *this;
      return 0;
    case 1:
      return const_cast<CChannelControl&>(m_channelControl).GetDebugView(address, size);
    case 2:
      return const_cast<CPictureControl&>(m_pictureControl).GetDebugView(address, size);
    default:
      return -1;
  }
}
