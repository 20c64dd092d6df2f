/*
 * Builds and owns the encode and display channel objects of one DSP and finds them by index. The
 * constructor fills both tables up to the clamped counts, handing each object the DSP's driver
 * node and its place on the board. Lookups test against the same counts, so an index in range
 * finds an object and any other gives null or -1.
 */
#include "marvane/BoardModel.h"

namespace {
// A DSP that reports more channels or outputs than its tables hold gets the table's size.
int Clamp(uint32_t count, int limit) {
  // The comparison is unsigned, so a count too large for int gives the limit instead of a negative
  // number.
  return count > static_cast<uint32_t>(limit) ? limit : static_cast<int>(count);
}
}  // namespace

CDsp::CDsp(const DspParams& params, CShowMotor* showMotor)
    : m_nBoardIndex(params.boardIndex),
      m_nDspIndex(params.dspIndex),
      m_nPosition(params.position),
      m_nEncodeChannels(Clamp(params.channelCount, kMaxEncodeChannelsPerDsp)),
      m_nSubChannels(static_cast<int>(params.subChannelCount)),
      m_nDisplayChannels(Clamp(params.displayCount, kMaxDisplaysPerDsp)),
      m_dwChipType(params.chipType),
      m_dwDspVersion(params.dspVersion),
      m_fd(params.fd) {
  for (int k = 0; k < m_nEncodeChannels; ++k) {
    EncodeChannelParams channel{};
    channel.boardIndex = m_nBoardIndex;
    channel.dspIndex = m_nDspIndex;
    channel.dspPosition = m_nPosition;
    channel.dspChannel = k;
    // Channels are numbered across the board: with a base of 8, DSP channel 3 is board channel 11.
    channel.boardChannel = params.boardChannelBase + k;
    channel.subStream = params.subChannelCount > 0 ? 1 : 0;
    channel.chipType = m_dwChipType;
    channel.dspVersion = m_dwDspVersion;
    channel.pictureFormats[0] = params.pictureFormats[0];
    channel.pictureFormats[1] = params.pictureFormats[1];
    channel.fd = m_fd;
    m_pEncodeChannels[k] = new CEncodeChannel(channel, showMotor);
  }
  // Each display takes its number when constructed, so this loop's order fixes what
  // GetDisplayNumber returns.
  for (int d = 0; d < m_nDisplayChannels; ++d) {
    m_pDisplayChannels[d] = new CDisplayChannel(DisplayChannelParams{
        m_nBoardIndex, m_nDspIndex, d, m_nPosition, params.boardDisplayBase + d, m_dwChipType, m_fd});
  }
}

// Deletes the channel objects only; the driver node is not closed here.
CDsp::~CDsp() {
  for (CEncodeChannel*& channel : m_pEncodeChannels) {
    delete channel;
    channel = nullptr;
  }
  for (CDisplayChannel*& display : m_pDisplayChannels) {
    delete display;
    display = nullptr;
  }
}

CEncodeChannel* CDsp::GetEncodeChannel(int k) const {
  return k >= 0 && k < m_nEncodeChannels ? m_pEncodeChannels[k] : nullptr;
}

CDisplayChannel* CDsp::GetDisplayChannel(int d) const {
  return d >= 0 && d < m_nDisplayChannels ? m_pDisplayChannels[d] : nullptr;
}

int CDsp::GetChannelNumber(int k) const {
  const CEncodeChannel* channel = GetEncodeChannel(k);
  return channel != nullptr ? channel->GetChannelNumber() : -1;
}

int CDsp::GetDisplayNumber(int d) const {
  const CDisplayChannel* display = GetDisplayChannel(d);
  return display != nullptr ? display->GetDisplayNumber() : -1;
}

int CDsp::GetDebugView(uint32_t objectId, void** address, uint32_t* size) const {
  if (address == nullptr || size == nullptr) return -1;
  // Bits 12 to 15 select the channel and bits 8 to 11 the view, so 0x2300 asks channel 2 for view
  // 3. The other bits are not looked at.
  const CEncodeChannel* channel = GetEncodeChannel(static_cast<int>((objectId >> 12) & 0xF));
  if (channel == nullptr) return -1;
  return channel->GetDebugView(static_cast<int>((objectId >> 8) & 0xF), address, size);
}
