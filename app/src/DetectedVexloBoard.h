// What the control center knows of one board that answered the board query.
#pragma once

#include <string>
#include <vector>

#include "CardApi.h"

class DetectedVexloBoard {
 public:
  explicit DetectedVexloBoard(CardApi& card) : m_card(card) {}

  // Reads the board's record (and, when that succeeds, the SDK versions); 0 or -1.
  int GetBoardDetails(int boardIndex);

  void SetVideoInCount(int count) { m_videoInCount = count; }
  void SetAudioInCount(int count) { m_audioInCount = count; }
  void SetVideoOutCount(int count) { m_videoOutCount = count; }
  void SetAudioOutCount(int count) { m_audioOutCount = count; }

  unsigned GetEncodeChannelCount() const;  // video inputs: the setting, else the SDK's count
  unsigned GetDisplayChannelCount() const;
  unsigned GetFirstDisplayChannelIndex() const { return m_boardDetails.firstDisplayChannelIndex; }
  int GetAudioOutCount() const { return m_audioOutCount != -1 ? m_audioOutCount : 1; }
  int GetAudioInCount() const;  // the setting, else the open channels that carry audio
  std::string GetSerialNumber() const;
  const char* GetBoardType() const;

  int m_boardIndex = -1;
  BOARD_TYPE_DS m_boardType = INVALID_CARD_TYPE;
  VERSION_INFO m_versionInfo{};
  DS_BOARD_DETAIL m_boardDetails{};
  int m_videoInCount = -1;  // -1: not set by the settings file
  int m_audioInCount = -1;
  int m_videoOutCount = -1;
  int m_audioOutCount = -1;
  std::vector<HANDLE> m_channelHandles;  // the board's open channels, in input order

 private:
  CardApi& m_card;
};
