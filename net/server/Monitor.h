// Registration with the diagnostic monitor: function names, call reports, debug requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ServerState.h"

namespace hoxen {

// Monitor function indices of the exports and internal operations.
enum MonIndex : uint32_t {
  MON_START = 0,
  MON_STOP = 1,
  MON_GET_STATE = 2,
  MON_COMMAND_TO_CLIENT = 3,
  MON_SET_MESSAGE = 4,
  MON_CHECK_IP = 5,
  MON_CHECK_PASSWORD = 6,
  MON_WRITE_DATA = 7,
  MON_SET_START = 8,
  MON_SET_STOP = 9,
  MON_STRING_TO_CLIENT = 10,
  MON_RESET_CHANNEL = 11,
  MON_SET_NET_PORT = 12,
  MON_SET_TTL = 13,
  MON_SET_BUF_NUM = 14,
  MON_SET_IBP_MODE = 15,
  MON_STRING_TO_CLIENT_OTHER = 16,
  MON_SET_CAP_IFRAME = 17,
  MON_GET_SDK_VERSION = 18,
  MON_GET_TOTAL_PREVIEW_NUM = 19,
  MON_GET_CHANNEL_PREVIEW_NUM = 20,
  MON_MAX_USER = 21,
  MON_WRITE_DATA_EX = 22,
  MON_DISCONNECT_EVENT = 23,
  MON_DISCONNECT_CLIENT = 24,
  MON_CHECK_IP_AND_PASSWORD = 25,
  MON_QUEUE_PUSH = 32,
  MON_WRITE_FRAME_DATA = 33,
};

extern std::atomic<int> g_TestHandle;  // -1 while not registered

// Registers as "hoxen.so" when not registered, names the functions, installs db_callback.
void MonitorRegister();
void MonitorUnregister();
void MonitorReport(uint32_t index, uint32_t state);

// Diagnostic tables read by the monitor's requests.
extern int g_dwNetErrNum[kStreams];
extern int g_DataFluency[kStreams][2];
extern int g_dwThreadIndex[kStreams];
extern int g_bRecord[kStreams];
extern FILE* frec[kStreams];
void ResetDiagnostics();
void CloseRecordFiles();

// Frames lost on their way to the clients, by cause. Each loss counts for its stream; a loss at
// a sink counts for the sink's slot as well. Every loss is also reported to the monitor as a
// failure of QueuePush (the losses at the queue) or of WriteFrameData (those at a sink).
enum DropCause : int {
  DROP_OVERFLOW = 0,  // the queue had no room for it (from then on the stream waits for a key frame)
  DROP_REFUSED = 1,   // refused at the queue while the stream waits for its next key frame
  DROP_CUT = 2,       // its send to the sink failed or was cut short
  DROP_SKIPPED = 3,   // not sent while the sink waits for its next key frame after a cut
};
void CountQueueDrop(int stream, DropCause cause);
void CountSinkDrop(int stream, int slot, DropCause cause);
// A new sink in the slot starts from no losses.
void ClearSinkDrops(int stream, int slot);

}  // namespace hoxen
