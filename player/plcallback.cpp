/*
 * Answers the monitoring tool's requests and carries out its switches. db_plcallback splits a
 * four-byte request into value, selector, index and command; commands below 128 read state into an
 * Answer, which clips it to the tool's output buffer, while those from 128 up change state. Object
 * dumps, callback switches and the picture redirect reach the port's objects through
 * g_cVXPlayManage, function records go through CopyRecord, RecordWord and ResetRecord, and the
 * rest works on global per-port tables. The record files have a lock of their own, apart from the
 * atomic g_bRecord flags.
 */
#include "plcallback.h"

#include "apimon.h"
#include "callback.h"
#include "data.h"
#include "display.h"
#include "objdump.h"
#include "play.h"
#include "playmanage.h"
#include "vxzorplay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

std::atomic<int> g_bRecord[kDebugPorts] = {};
std::atomic<uint32_t> g_dwThreadIndex[kDebugPorts][3] = {};
std::atomic<int> g_bDecCBR[kDebugPorts] = {};
std::atomic<int> g_bDecPDR[kDebugPorts] = {};

namespace {

// These values arrive as the request's fourth byte, so renumbering one breaks the agreement with
// the tool. A new reading command belongs below 128, where db_plcallback insists on output room.
enum DBG_COMMAND : uint8_t {
  DBG_GET_OBJECT = 2,
  DBG_GET_DATA_OBJECT = 3,
  DBG_GET_DISPLAY_OBJECT = 4,
  DBG_GET_CALLBACK_OBJECT = 5,
  DBG_GET_RECORD = 6,
  DBG_GET_FLUENCY = 7,
  DBG_GET_RECORD_ALL = 8,
  DBG_GET_FLUENCY_ALL = 9,
  DBG_GET_THREADINDEX = 10,
  DBG_GET_THREADINDEX_ALL = 11,
  DBG_GET_FUNC_ENTRY = 12,
  DBG_GET_FUNC_FLAGS = 13,
  DBG_GET_FUNC_PARAM_ERRORS = 14,
  DBG_GET_FUNC_OK_COUNTS = 15,
  DBG_GET_FUNC_FAIL_COUNTS = 16,
  DBG_GET_FUNC_ORDER_ERRORS = 17,
  DBG_GET_FUNC_LAST_RESULTS = 18,
  DBG_GET_PORT_STATE = 19,
  DBG_GET_PORT_STATE_ALL = 20,
  DBG_SET_RENDER_SLOT = 132,
  DBG_SET_RECORD = 134,
  DBG_RESET_FLUENCY = 135,
  DBG_SET_RECORD_ALL = 136,
  DBG_RESET_FLUENCY_ALL = 137,
  DBG_SET_FUNC_FLAGS = 138,
  DBG_SET_ALL_FUNC_FLAGS = 139,
  DBG_SET_CALLBACK_STATE = 140,
  DBG_SET_PORT_CALLBACK_STATES = 141,
  DBG_SET_CALLBACK_STATE_ALL = 142,
  DBG_SET_PORT_CALLBACK_STATES_ALL = 143,
  DBG_SET_DROP_DECODED = 144,
  DBG_SET_DROP_DECODED_ALL = 145,
  DBG_SET_DEC_PDR = 146,
  DBG_SET_DEC_PDR_ALL = 147
};

constexpr uint8_t kMaxRedirectSlot = 23;

// The debug record files; opened and closed by the tool's requests and the closes.
std::mutex g_recordLock;
// Null while the port has no open file; read and written under g_recordLock.
FILE* g_pFileFrec[kDebugPorts] = {};

// The answer buffer: what fits of the answer goes out.
struct Answer {
  DebugInfo* info;
  uint8_t buf[PELMOR_BUF];
  size_t len = 0;
  // len goes on counting after buf is full, though nothing more is copied, so Send has to clamp
  // it.
  void U32(uint32_t v) {
    if (len + 4 <= sizeof buf) std::memcpy(buf + len, &v, 4);
    len += 4;
  }
  void Send(const void* data, size_t n) {
    // With dwOutLen 8, a 12-byte answer goes out as its first 8 bytes and dwRetNum becomes 8,
    // provided PELMOR_BUF is no smaller.
    n = std::min<size_t>(n, info->dwOutLen);
    n = std::min<size_t>(n, PELMOR_BUF);
    std::memcpy(info->pcOutBuf, data, n);
    info->dwRetNum = static_cast<uint32_t>(n);
  }
  void Send() { Send(buf, std::min(len, sizeof buf)); }
};

void OpenRecordFile(int port) {
  std::lock_guard<std::mutex> g(g_recordLock);
  // A file already open is kept, so a repeated request does not truncate what was recorded.
  if (!g_pFileFrec[port]) {
    char name[32];
    std::snprintf(name, sizeof name, "C:\\playport%d.264", port);
    // Never through a link someone left under that name.
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      g_pFileFrec[port] = fdopen(fd, "wb");
      // fdopen takes over the descriptor only when it succeeds; otherwise it would leak here.
      if (!g_pFileFrec[port]) close(fd);
    }
  }
  g_bRecord[port] = 1;
}

// clearWithoutFile decides what switching off does when no file is open, for instance after
// CloseRecordFile, which leaves g_bRecord as it was: the all-ports request clears the flag, the
// single-port request leaves it.
void SetRecord(int port, bool on, bool clearWithoutFile) {
  if (on) {
    // OpenRecordFile takes g_recordLock itself and the mutex is not recursive, so this branch must
    // return before the lock below.
    OpenRecordFile(port);
    return;
  }
  std::lock_guard<std::mutex> g(g_recordLock);
  if (g_pFileFrec[port]) {
    std::fclose(g_pFileFrec[port]);
    g_pFileFrec[port] = nullptr;
    g_bRecord[port] = 0;
  } else if (clearWithoutFile) {
    g_bRecord[port] = 0;
  }
}

void SwitchCallback(CCallback* cb, int kind, int on) {
  switch (kind) {
    case CB_DEC:
      cb->SetDecCallBackState(on);
      break;
    case CB_DISPLAY:
      cb->SetDisplayCallBackState(on);
      break;
    case CB_FILEREF:
      cb->SetFileRefCallBackState(on);
      break;
    case CB_FILEEND:
      cb->SetFileEndCallBackState(on);
      break;
    case CB_SOURCEBUF:
      cb->SetSourceBufCallBackState(on);
      break;
    case CB_AUDIO:
      cb->SetAudioCallBackState(on);
      break;
    case CB_VERIFY:
      cb->SetVerifyCallBackState(on);
      break;
    case CB_ENCCHANGE:
      cb->SetEncChangeCallBackState(on);
      break;
    // kind may be the raw selector byte of a request, so an unknown value has to be harmless.
    default:
      break;
  }
}

void SwitchAll(CCallback* cb, int on) {
  for (int kind :
       {CB_DEC, CB_DISPLAY, CB_FILEEND, CB_FILEREF, CB_SOURCEBUF, CB_AUDIO, CB_VERIFY, CB_ENCCHANGE})
    SwitchCallback(cb, kind, on);
}

// One u32 field of every control record.
void AllRecords(Answer& a, size_t field) {
  // field is a byte offset within FUN_DEBUG_CTRL. The words go out in function order, so function
  // 5 is found at byte 20 of the answer.
  for (uint32_t i = 0; i < kMonitoredFunctions; ++i) a.U32(RecordWord(i, field));
  a.Send();
}

void ResetRecords(uint16_t flags, uint32_t from, uint32_t to) {
  // to is exclusive: a single record i is reset with the range i to i + 1.
  for (uint32_t i = from; i < to; ++i) ResetRecord(i, flags);
}

// The port's object dump, made while the port's objects cannot be taken out of the table.
template <class Get>
void DumpObject(Answer& a, int port, size_t len, Get get) {
  // Must be taken before get reads the slot; Detach needs the same lock exclusively, so an engine
  // or media source found here outlives the dump.
  const auto use = g_cVXPlayManage.Use(port);
  if (auto* object = get(port)) {
    // One buffer serves all four object kinds, so kDataDumpLen must be at least as large as each
    // of the other dump lengths.
    uint8_t out[kDataDumpLen];
    object->Dump(out);
    a.Send(out, len);
  }
}

}  // namespace

void ResetDebugTables() {
  // Open record files are not touched here; only their flags drop to 0.
  for (int p = 0; p < kDebugPorts; ++p) {
    g_bRecord[p] = 0;
    g_DataFluency[p][0] = g_DataFluency[p][1] = 0;
    for (auto& c : g_dwThreadIndex[p]) c = 0;
    g_bDecCBR[p] = 0;
    g_bDecPDR[p] = 0;
  }
}

void CloseRecordFile(int port) {
  if (port < 0 || port >= kDebugPorts) return;
  std::lock_guard<std::mutex> g(g_recordLock);
  if (g_pFileFrec[port]) std::fclose(g_pFileFrec[port]);
  g_pFileFrec[port] = nullptr;
}

void CloseRecordFiles() {
  // CloseRecordFile locks for each port, so a caller holding g_recordLock would deadlock.
  for (int p = 0; p < kDebugPorts; ++p) CloseRecordFile(p);
}

void db_plcallback(DebugInfo* info) {
  if (!info) return;
  // Cleared first, so a request that is too short, unknown, out of range or aimed at an empty slot
  // reports an empty answer.
  info->dwRetNum = 0;
  if (info->dwInLen < 4) return;
  const auto* word = reinterpret_cast<const uint8_t*>(info->pcInBuf);
  // For example, the bytes 1, 0, 5, 134 switch on recording (DBG_SET_RECORD) for port 5.
  const uint8_t value = word[0], selector = word[1], index = word[2], command = word[3];
  if (info->dwOutLen == 0 && command < 128) return;
  // index is a byte and can reach 255, while the port tables end at 127.
  const bool port = index < kDebugPorts;
  // The function-flag commands read value and selector as one little-endian number: 0x34, 0x12
  // gives 0x1234.
  const uint16_t flags = static_cast<uint16_t>(word[0] | word[1] << 8);
  Answer a{info, {}};
  switch (command) {
    case DBG_GET_OBJECT:
      if (port) DumpObject(a, index, kPlayDumpLen, [](int p) { return g_cVXPlayManage.Play(p); });
      break;
    case DBG_GET_DATA_OBJECT:
      if (port) DumpObject(a, index, kDataDumpLen, [](int p) { return g_cVXPlayManage.Data(p); });
      break;
    case DBG_GET_DISPLAY_OBJECT:
      if (port) DumpObject(a, index, kDisplayDumpLen, [](int p) { return g_cVXPlayManage.Display(p); });
      break;
    case DBG_GET_CALLBACK_OBJECT:
      if (port) DumpObject(a, index, kCallbackDumpLen, [](int p) { return g_cVXPlayManage.Callback(p); });
      break;
    case DBG_GET_RECORD:
    case DBG_GET_RECORD_ALL:
      if (!port) break;
      // In the _ALL form index is the last port wanted: 3 returns four words, for ports 0 to 3,
      // while the single form returns port 3 alone. The other port loops below count the same way.
      for (int p = command == DBG_GET_RECORD ? index : 0; p <= index; ++p)
        a.U32(static_cast<uint32_t>(g_bRecord[p].load()));
      a.Send();
      break;
    case DBG_GET_FLUENCY:
    case DBG_GET_FLUENCY_ALL:
      if (!port) break;
      for (int p = command == DBG_GET_FLUENCY ? index : 0; p <= index; ++p) {
        a.U32(g_DataFluency[p][0]);
        a.U32(g_DataFluency[p][1]);
      }
      a.Send();
      break;
    case DBG_GET_THREADINDEX:
    case DBG_GET_THREADINDEX_ALL:
      if (!port) break;
      // Three words per port, so in the _ALL form port 2 starts at byte 24.
      for (int p = command == DBG_GET_THREADINDEX ? index : 0; p <= index; ++p)
        for (const auto& c : g_dwThreadIndex[p]) a.U32(c);
      a.Send();
      break;
    case DBG_GET_FUNC_ENTRY:
      // Here index names a function, not a port, and so has a different bound.
      if (index < kMonitoredFunctions) {
        const FUN_DEBUG_CTRL copy = CopyRecord(index);
        a.Send(&copy, sizeof copy);
      }
      break;
    case DBG_GET_FUNC_FLAGS:
      AllRecords(a, offsetof(FUN_DEBUG_CTRL, dwFlags));
      break;
    case DBG_GET_FUNC_PARAM_ERRORS:
      AllRecords(a, offsetof(FUN_DEBUG_CTRL, dwParamErrors));
      break;
    case DBG_GET_FUNC_OK_COUNTS:
      AllRecords(a, offsetof(FUN_DEBUG_CTRL, dwOkCount));
      break;
    case DBG_GET_FUNC_FAIL_COUNTS:
      AllRecords(a, offsetof(FUN_DEBUG_CTRL, dwFailCount));
      break;
    case DBG_GET_FUNC_ORDER_ERRORS:
      AllRecords(a, offsetof(FUN_DEBUG_CTRL, dwOrderErrors));
      break;
    case DBG_GET_FUNC_LAST_RESULTS:
      AllRecords(a, offsetof(FUN_DEBUG_CTRL, nLastResult));
      break;
    case DBG_GET_PORT_STATE:
    case DBG_GET_PORT_STATE_ALL:
      if (!port) break;
      for (int p = command == DBG_GET_PORT_STATE ? index : 0; p <= index; ++p)
        a.U32(static_cast<uint32_t>(g_dwFunDep[p].load()));
      a.Send();
      break;
    case DBG_SET_RENDER_SLOT:
      // No Use lock is needed: Detach leaves the display slot alone. A value above
      // kMaxRedirectSlot is lowered to it.
      if (port)
        if (CDisplay* d = g_cVXPlayManage.Display(index))
          d->RedirectPictures(std::min(value, kMaxRedirectSlot));
      break;
    case DBG_SET_RECORD:
      if (port) SetRecord(index, value != 0, false);
      break;
    case DBG_SET_RECORD_ALL:
      if (port)
        for (int p = 0; p <= index; ++p) SetRecord(p, value != 0, true);
      break;
    case DBG_RESET_FLUENCY:
      if (port) g_DataFluency[index][0] = g_DataFluency[index][1] = 0;
      break;
    case DBG_RESET_FLUENCY_ALL:
      // Clears the whole table whatever index says, unlike the _ALL forms that stop at index.
      for (auto& f : g_DataFluency) f[0] = f[1] = 0;
      break;
    case DBG_SET_FUNC_FLAGS:
      if (index < kMonitoredFunctions) ResetRecords(flags, index, index + 1u);
      break;
    case DBG_SET_ALL_FUNC_FLAGS:
      ResetRecords(flags, 0, kMonitoredFunctions);
      break;
    case DBG_SET_CALLBACK_STATE:
    case DBG_SET_CALLBACK_STATE_ALL:
    case DBG_SET_PORT_CALLBACK_STATES:
    case DBG_SET_PORT_CALLBACK_STATES_ALL: {
      if (!port) break;
      const bool all = command == DBG_SET_CALLBACK_STATE_ALL || command == DBG_SET_PORT_CALLBACK_STATES_ALL;
      const bool every =
          command == DBG_SET_PORT_CALLBACK_STATES || command == DBG_SET_PORT_CALLBACK_STATES_ALL;
      // Ports without a callback table are skipped rather than given one. selector matters only
      // when a single callback kind is switched.
      for (int p = all ? 0 : index; p <= index; ++p)
        if (CCallback* cb = g_cVXPlayManage.Callback(p)) {
          if (every)
            SwitchAll(cb, value != 0);
          else
            SwitchCallback(cb, selector, value != 0);
        }
      break;
    }
    case DBG_SET_DROP_DECODED:
    case DBG_SET_DROP_DECODED_ALL:
      if (port)
        for (int p = command == DBG_SET_DROP_DECODED ? index : 0; p <= index; ++p) g_bDecCBR[p] = value != 0;
      break;
    case DBG_SET_DEC_PDR:
    case DBG_SET_DEC_PDR_ALL:
      if (port)
        for (int p = command == DBG_SET_DEC_PDR ? index : 0; p <= index; ++p) g_bDecPDR[p] = value != 0;
      break;
    default:
      break;
  }
}
