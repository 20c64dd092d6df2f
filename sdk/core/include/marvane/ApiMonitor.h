// The exported API's call checker and monitor hooks: one record per monitor id with its flags and
// counters, the argument checker and the result recorder that every checked Card_* function runs,
// the per-channel call-order states, the tables the monitoring tool can dump, and the SDK's
// answer to the tool's debug requests.
//
// No lock guards any of it: counters and flags are relaxed atomic words that the monitor's debug
// thread may read while API calls update them; a change of flags takes effect from the next call.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "marvane/MonitorSettings.h"
#include "pelmor.h"

constexpr uint32_t kApiMonitorEntries = 90;  // ids 0..79 used by the API, 80..89 spare
constexpr uint32_t kApiFunctionIds = 80;
constexpr uint32_t kApiCapturedBytes = 32;
constexpr uint32_t kApiDumpBytes = 64;  // at most this many bytes of a bad argument are dumped
constexpr uint32_t kApiMaxParams = 8;
constexpr uint32_t kApiDefaultFlags = 3;

// Bits of an ApiMonitorEntry's flags word.
enum : uint32_t {
  APIMON_LOG_PARAM = 0x1,       // a bad argument goes to the SDK log file
  APIMON_MSG_PARAM = 0x2,       // a bad argument goes to the monitor's debug-string ring
  APIMON_KEEP_PARAMS = 0x4,     // the checker keeps up to 32 argument bytes
  APIMON_SKIP_CALL = 0x8,       // dry run: nothing is done, success with the dry-run result
  APIMON_COUNT_RESULT = 0x10,   // the recorder counts successes and failures
  APIMON_KEEP_RESULT = 0x20,    // the recorder keeps the last result
  APIMON_COUNT_ORDER = 0x40,    // the recorder counts call-order errors
  APIMON_MSG_ORDER = 0x80,      // the recorder reports call-order errors to the monitor's ring
  APIMON_REFUSE_ORDER = 0x200,  // a call that breaks its order rule is refused
};

// Verdicts of CheckApiParam.
enum : uint32_t {
  APIVERDICT_GO = 0,
  APIVERDICT_REFUSE = 1,
  APIVERDICT_DRY_RUN = 2,
};

// Order argument of RecordApiResult.
enum : uint32_t {
  ORDER_NONE = 0,
  ORDER_ERROR = 1,    // out of order, performed
  ORDER_REFUSED = 3,  // out of order, refused under APIMON_REFUSE_ORDER
};

// One monitor id's record; the field order is what the monitoring tool's GET commands show.
struct ApiMonitorEntry {
  std::atomic<uint32_t> flags;
  std::atomic<uint32_t> paramErrors;
  std::atomic<uint32_t> successes;
  std::atomic<uint32_t> failures;
  std::atomic<uint32_t> orderErrors;
  std::atomic<uint32_t> lastResult;
  std::atomic<uint8_t> params[kApiCapturedBytes];
};

extern ApiMonitorEntry g_apiMonitor[kApiMonitorEntries];

// Which bytes stand for each argument of a call: a scalar's own address, or the pointer an
// argument carries (so the bytes it points to are shown); a null value is shown as four zeros.
struct ApiParam {
  const void* value;
  uint32_t size;
};
struct ApiParamBlock {
  uint32_t count = 0;
  const void* value[kApiMaxParams] = {};
  uint32_t size[kApiMaxParams] = {};
};

// Reports the entry, logs and dumps a bad argument (badIndex from 1, 0 = none), captures the
// argument bytes, and decides whether the call goes ahead.
uint32_t CheckApiParam(uint32_t id, uint32_t badIndex, const ApiParamBlock& block);
// Counts the outcome, keeps the result, counts or reports an order error, reports the exit state.
void RecordApiResult(uint32_t id, uint32_t state, uint32_t result, uint32_t order);

// Call-order states of the global channels; entry 0 stands for the SDK in board-level rules.
enum : int32_t {
  CHANNEL_STATE_NOT_INITIALISED = -1,
  CHANNEL_STATE_CLOSED = 0,
  CHANNEL_STATE_OPEN = 11,
};
constexpr int kApiChannels = 256;
extern std::atomic<int32_t> g_iChannelState[kApiChannels];
void SetChannelStates(int first, int end, int32_t state);

// Tables the monitoring tool dumps.
constexpr uint32_t kChannelNotOpen = 0xFFFFFFFF;
extern std::atomic<uint32_t> g_channelBytes[kApiChannels];    // bytes of delivered frames per global channel
extern std::atomic<uint32_t> g_threadLoopCount[128];          // 4 pass counters per device index
extern std::atomic<uint32_t> g_hChannelHandle[kApiChannels];  // Card_ChannelOpen's table

// Names of the monitor ids (null for the reserved ids 68..71).
extern const char* const kApiFunctionNames[kApiFunctionIds];

// Load steps after pelmor_Init.
void InitApiMonitorNames();
void RegisterApiDebugCallback();

// The SDK's DEBUG_CALLBACK: the CARDDBG_* command set.
void db_sdkcallback(DebugInfo* info);

// CARDDBG_* commands (byte 3 of the command word) and the dump selectors of CARDDBG_DUMP_BUFFER;
// the two setting commands are in MonitorSettings.h.
enum : uint32_t {
  CARDDBG_DUMP_BUFFER = 1,
  CARDDBG_SET_FLAGS = 2,
  CARDDBG_SET_ALL_FLAGS = 3,
  CARDDBG_GET_FLAGS = 4,
  CARDDBG_GET_PARAM_ERRORS = 5,
  CARDDBG_GET_OK_COUNTS = 6,
  CARDDBG_GET_FAIL_COUNTS = 7,
  CARDDBG_GET_ORDER_ERRORS = 8,
  CARDDBG_GET_RESULTS = 9,
  CARDDBG_GET_PARAMS = 10,
  CARDDBG_GET_DISPLAY_MEMORY = 17,
  CARDDBG_GET_DEVICE_MEMORY = 33,
  CARDDBG_GET_CHANNEL_MEMORY = 49,
};
enum : uint32_t {
  CARDDBG_BUF_CLEAR_CHANNEL_BYTES = 0x01000000,
  CARDDBG_BUF_CHANNEL_BYTES = 0x01000001,
  CARDDBG_BUF_THREAD_LOOPS = 0x01000002,
  CARDDBG_BUF_RESERVED = 0x01000003,
  CARDDBG_BUF_HANDLES = 0x01000005,
};

// Held shared by the debug callback while it reaches the device manager, the display engine, a
// device or a channel object, and exclusively by Card_InitDSPs and Card_DeInitDSPs while they
// create and delete those objects.
extern std::shared_mutex g_apiObjectsLock;
