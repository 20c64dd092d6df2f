/*
 * Defines the state shared per stream and channel; static storage zeroes it, so streams start idle
 * with no drop flag set.
 */
#include "ServerState.h"

namespace hoxen {

std::atomic<int> g_nChannelOpen[kStreams];
std::atomic<int> g_bReset[kStreams];
int g_nChannelSize[kStreams];
uint8_t g_bDialtype[kChannels];

int iLastIndex[kStreams];
uint8_t bReSndCount[kStreams];
uint8_t bSetFre[kStreams];

std::atomic<bool> g_stopping{false};

void ClearRateControl(int stream) {
  iLastIndex[stream] = 0;
  bReSndCount[stream] = 0;
  bSetFre[stream] = 0;
}

}  // namespace hoxen
