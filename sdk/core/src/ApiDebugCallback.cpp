// db_sdkcallback: the SDK's answer to the monitoring tool's debug requests (CARDDBG_*), run on
// the monitor's debug thread of this process.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "marvane/ApiMonitor.h"
#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/SdkThread.h"
#include "marvane/ShowMotor.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint32_t kReservedDumpBytes = 1024;

void Reply(DebugInfo* info, uint32_t length) { info->dwRetNum = length; }

// Writes `count` words of a table of atomic words as the reply.
template <typename Word>
void ReplyWords(DebugInfo* info, const std::atomic<Word>* table, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t word = static_cast<uint32_t>(table[i].load(kRelaxed));
    memcpy(info->pcOutBuf + 4 * i, &word, 4);
  }
  Reply(info, 4 * count);
}

// One field of every monitor record, 90 words.
void ReplyField(DebugInfo* info, std::atomic<uint32_t> ApiMonitorEntry::*field) {
  for (uint32_t i = 0; i < kApiMonitorEntries; ++i) {
    const uint32_t word = (g_apiMonitor[i].*field).load(kRelaxed);
    memcpy(info->pcOutBuf + 4 * i, &word, 4);
  }
  Reply(info, 4 * kApiMonitorEntries);
}

void DumpBuffer(DebugInfo* info, uint32_t word) {
  switch (word) {
    case CARDDBG_BUF_CLEAR_CHANNEL_BYTES:
      for (auto& bytes : g_channelBytes) bytes.store(0, kRelaxed);
      ReplyWords(info, g_channelBytes, kApiChannels);
      break;
    case CARDDBG_BUF_CHANNEL_BYTES:
      ReplyWords(info, g_channelBytes, kApiChannels);
      break;
    case CARDDBG_BUF_THREAD_LOOPS:
      ReplyWords(info, g_threadLoopCount, std::size(g_threadLoopCount));
      break;
    case CARDDBG_BUF_RESERVED:
      memset(info->pcOutBuf, 0, kReservedDumpBytes);
      Reply(info, kReservedDumpBytes);
      break;
    case CARDDBG_BUF_HANDLES:
      ReplyWords(info, g_hChannelHandle, kApiChannels);
      break;
    default:
      Reply(info, 0);
  }
}

// Copies an object's view, at most the output room and never more than the output buffer.
void ReplyView(DebugInfo* info, int result, const void* address, uint32_t size) {
  if (result != 0 || address == nullptr || size == 0) {
    Reply(info, 0);
    return;
  }
  const uint32_t length = std::min({size, info->dwOutLen, static_cast<uint32_t>(sizeof info->pcOutBuf)});
  memcpy(info->pcOutBuf, address, length);
  Reply(info, length);
}

// Memory views and setting commands: they reach objects that Card_InitDSPs and Card_DeInitDSPs
// create and delete, so they run under the shared side of the objects lock. While one of those
// holds it (a bring-up may wait many seconds for a DSP) the request is answered at once: a view
// with an empty reply, as a view that cannot be had, and a setting with the result word
// CARDDBG_RESULT_BUSY, as it was not applied (otherwise a setting replies nothing, whether or not
// the object it names exists). The debug thread never waits for the bring-up, and neither does
// the program's exit, which waits for that thread.
void ObjectCommand(DebugInfo* info, uint32_t command, uint32_t word) {
  const uint32_t index = (word >> 16) & 0xFF;
  const uint32_t part = (word >> 8) & 0xFF;
  std::shared_lock<std::shared_mutex> lock(g_apiObjectsLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (IsCarddbgSetting(command) && info->dwOutLen >= sizeof CARDDBG_RESULT_BUSY) {
      memcpy(info->pcOutBuf, &CARDDBG_RESULT_BUSY, sizeof CARDDBG_RESULT_BUSY);
      Reply(info, sizeof CARDDBG_RESULT_BUSY);
    } else {
      Reply(info, 0);
    }
    return;
  }
  CDeviceManager* manager = g_pDeviceManager;
  void* address = nullptr;
  uint32_t size = 0;
  switch (command) {
    case CARDDBG_GET_DISPLAY_MEMORY: {
      CShowMotor* engine = manager != nullptr ? manager->GetShowMotor() : nullptr;
      if (engine == nullptr) return;
      const int result = engine->GetDebugView(part, static_cast<int>(index), &address, &size);
      ReplyView(info, result, address, size);
      break;
    }
    case CARDDBG_SET_DISPLAY_DEBUG: {
      CShowMotor* engine = manager != nullptr ? manager->GetShowMotor() : nullptr;
      if (engine != nullptr) engine->DebugCommand(word & 0xFFFFFF);
      Reply(info, 0);
      break;
    }
    case CARDDBG_GET_DEVICE_MEMORY: {
      CDspDevice* device = manager != nullptr ? manager->GetDevice(static_cast<int>(index)) : nullptr;
      if (device == nullptr) return;
      const int result = device->GetDebugView(part, &address, &size);
      ReplyView(info, result, address, size);
      break;
    }
    case CARDDBG_SET_DEVICE_FLAG: {
      CDspDevice* device = manager != nullptr ? manager->GetDevice(static_cast<int>(index)) : nullptr;
      if (device != nullptr) device->SetDebugFlag(static_cast<uint16_t>(word & 0xFFFFFF));
      Reply(info, 0);
      break;
    }
    case CARDDBG_GET_CHANNEL_MEMORY: {
      const int result = g_cBoardManager.GetChannelDebugInfo(word, &address, &size);
      ReplyView(info, result, address, size);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void db_sdkcallback(DebugInfo* info) {
  if (info == nullptr) return;
  const CSdkThreadMark mark;
  uint32_t word;
  memcpy(&word, info->pcInBuf, sizeof word);
  const uint32_t command = word >> 24;
  const uint32_t id = (word >> 16) & 0xFF;
  switch (command) {
    case CARDDBG_DUMP_BUFFER:
      DumpBuffer(info, word);
      break;
    case CARDDBG_SET_FLAGS:
      if (id < kApiMonitorEntries) g_apiMonitor[id].flags.store(word & 0xFFFF, kRelaxed);
      Reply(info, 0);
      break;
    case CARDDBG_SET_ALL_FLAGS:
      for (ApiMonitorEntry& entry : g_apiMonitor) entry.flags.store(word & 0xFFFF, kRelaxed);
      Reply(info, 0);
      break;
    case CARDDBG_GET_FLAGS:
      ReplyField(info, &ApiMonitorEntry::flags);
      break;
    case CARDDBG_GET_PARAM_ERRORS:
      ReplyField(info, &ApiMonitorEntry::paramErrors);
      break;
    case CARDDBG_GET_OK_COUNTS:
      ReplyField(info, &ApiMonitorEntry::successes);
      break;
    case CARDDBG_GET_FAIL_COUNTS:
      ReplyField(info, &ApiMonitorEntry::failures);
      break;
    case CARDDBG_GET_ORDER_ERRORS:
      ReplyField(info, &ApiMonitorEntry::orderErrors);
      break;
    case CARDDBG_GET_RESULTS:
      ReplyField(info, &ApiMonitorEntry::lastResult);
      break;
    case CARDDBG_GET_PARAMS:
      if (id < kApiMonitorEntries) {
        for (uint32_t i = 0; i < kApiCapturedBytes; ++i) {
          info->pcOutBuf[i] = static_cast<char>(g_apiMonitor[id].params[i].load(kRelaxed));
        }
      }
      Reply(info, kApiCapturedBytes);
      break;
    case CARDDBG_GET_DISPLAY_MEMORY:
    case CARDDBG_SET_DISPLAY_DEBUG:
    case CARDDBG_GET_DEVICE_MEMORY:
    case CARDDBG_SET_DEVICE_FLAG:
    case CARDDBG_GET_CHANNEL_MEMORY:
      ObjectCommand(info, command, word);
      break;
    default:
      break;  // not a command of this set: no reply at all
  }
}
