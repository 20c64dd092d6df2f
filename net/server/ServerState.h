// Per-stream state shared by the exports, the registry, the queues and the media sender.
#pragma once

#include <atomic>
#include <cstdint>

namespace hoxen {

constexpr int kChannels = 128;
constexpr int kStreams = 256;  // stream 2c is channel c's main stream, 2c + 1 its sub stream

inline int MainStream(int channel) { return 2 * channel; }
inline int StreamOf(int channel, bool sub) { return 2 * channel + (sub ? 1 : 0); }
inline bool ValidStream(int stream) { return stream >= 0 && stream < kStreams; }

enum ChanOpen : int {
  CHANOPEN_IDLE = 0,       // no client
  CHANOPEN_REQUESTED = 1,  // first client registered; the queue is made at the next non-P frame
  CHANOPEN_RUNNING = 2,    // the queue exists and the preview-send thread serves the stream
};

constexpr uint8_t kDialType = 0x33;  // '3' in SERVER_START_PARAM::connectionType
constexpr int kDefaultQueueUnits = 30;

extern std::atomic<int> g_nChannelOpen[kStreams];
extern std::atomic<int> g_bReset[kStreams];  // drop until the next I-frame
extern int g_nChannelSize[kStreams];         // queue size in 8192-byte units
extern uint8_t g_bDialtype[kChannels];

// Rate control of dial-up main streams (touched by the preview-send thread; cleared under the
// stream lock when a stream's last preview ends).
extern int iLastIndex[kStreams];
extern uint8_t bReSndCount[kStreams];
extern uint8_t bSetFre[kStreams];
void ClearRateControl(int stream);

// Set while Net_ServerStop winds the threads down: every wait of the library gives up on it.
extern std::atomic<bool> g_stopping;

}  // namespace hoxen
