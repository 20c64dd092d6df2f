/*
 * Holds one board's SDK record beside the counts set from the settings file and answers queries
 * from both. GetBoardDetails has to succeed before the record-based answers mean anything.
 */
#include "DetectedVexloBoard.h"

#include "BoardViewPlan.h"

int DetectedVexloBoard::GetBoardDetails(int boardIndex) {
  m_boardIndex = boardIndex;
  const int result = m_card.GetBoardDetail(boardIndex, &m_boardDetails);
  if (result == 0) {
    m_boardType = static_cast<BOARD_TYPE_DS>(m_boardDetails.type);
    m_card.GetSDKVersion(&m_versionInfo);
  }
  return result;
}

unsigned DetectedVexloBoard::GetEncodeChannelCount() const {
  // Only -1 means unset; a setting of 0 is a real count and hides the SDK's value.
  return m_videoInCount != -1 ? static_cast<unsigned>(m_videoInCount) : m_boardDetails.encodeChannelCount;
}

unsigned DetectedVexloBoard::GetDisplayChannelCount() const {
  return m_videoOutCount != -1 ? static_cast<unsigned>(m_videoOutCount) : m_boardDetails.displayChannelCount;
}

int DetectedVexloBoard::GetAudioInCount() const {
  if (m_audioInCount != -1) return m_audioInCount;
  int count = 0;
  for (HANDLE handle : m_channelHandles) {
    // Zeroed for each channel, so a query that fills nothing in counts as no audio.
    CHANNEL_CAPABILITY capability{};
    m_card.GetCapability(handle, &capability);
    if (capability.bAudioPreview) ++count;
  }
  return count;
}

std::string DetectedVexloBoard::GetSerialNumber() const { return SerialNumberText(m_boardDetails.sn); }

const char* DetectedVexloBoard::GetBoardType() const {
  return BoardTypeName(static_cast<uint32_t>(m_boardType));
}
