// Grouping of the DSPs that came up into boards: equal PCI bus number and equal board serial.
#include <unistd.h>

#include <cstring>

#include "marvane/BoardManager.h"

int GroupDspRecords(DspRecord* records, int* totalEncodeChannels, int* totalDisplayChannels) {
  // 1. Compact the used records to the front, in DSP-index order.
  DspRecord used[kMaxDsps];
  int count = 0;
  for (int i = 0; i < kMaxDsps; ++i) {
    if (records[i].fd >= 0) used[count++] = records[i];
  }

  // 2. Board numbers from 0: a new board for each record without one, then every later record
  //    of the same serial on the same bus joins it. The slot number takes no part.
  constexpr uint32_t kNoBoard = 0xFFFFFFFF;
  for (int i = 0; i < count; ++i) used[i].boardNumber = kNoBoard;
  uint32_t boards = 0;
  for (int i = 0; i < count; ++i) {
    if (used[i].boardNumber != kNoBoard) continue;
    used[i].boardNumber = boards;
    for (int j = i + 1; j < count; ++j) {
      if (used[j].boardNumber == kNoBoard && used[j].pciBus == used[i].pciBus &&
          memcmp(used[j].serial, used[i].serial, sizeof used[i].serial) == 0) {
        used[j].boardNumber = boards;
      }
    }
    ++boards;
  }

  // 3, 4. Rewrite the table board by board, at most 8 boards; DSPs of further boards are closed.
  int placed = 0;
  *totalEncodeChannels = 0;
  *totalDisplayChannels = 0;
  for (uint32_t b = 0; b < boards; ++b) {
    for (int i = 0; i < count; ++i) {
      if (used[i].boardNumber != b) continue;
      if (b >= static_cast<uint32_t>(kMaxBoards)) {
        close(used[i].fd);
        continue;
      }
      records[placed++] = used[i];
      *totalEncodeChannels += static_cast<int>(used[i].channelCount);
      if (*totalDisplayChannels < 8) *totalDisplayChannels += static_cast<int>(used[i].displayCount);
    }
  }
  for (int i = placed; i < kMaxDsps; ++i) {
    records[i] = DspRecord{};
    records[i].fd = -1;
  }
  return placed;
}

void CBoardManager::GroupBoards() {
  m_iTotalDSPs = GroupDspRecords(m_records, &m_nTotalEncodeChannels, &m_nTotalDisplayChannels);
}
