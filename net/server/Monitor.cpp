/*
 * Links the server to the diagnostic monitor and keeps the figures that monitor can ask for.
 * Registration obtains a handle, names the functions under it and installs a callback; requests
 * then reach db_callback, which decodes a four-byte header and copies a table out, switches
 * recording or clears figures. Frame losses arrive separately through the counting functions,
 * which raise atomic counters and report a failed call under the same handle. The request side
 * reads those counters into plain arrays before it answers.
 */
#include "Monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "../wire/NetDebug.h"
#include "Preview.h"
#include "pelmor.h"

namespace hoxen {

using namespace netwire;

std::atomic<int> g_TestHandle{-1};

int g_dwNetErrNum[kStreams];
int g_DataFluency[kStreams][2];
int g_dwThreadIndex[kStreams];
int g_bRecord[kStreams];
// Null while the stream has no record file. SetRecord opens the file, and SetRecord or
// CloseRecordFiles closes it.
FILE* frec[kStreams];

namespace {

constexpr int kDropCauses = 4;
constexpr int kSinkCauses = 2;  // DROP_CUT and DROP_SKIPPED, in that order

// Written by the pushing threads and the send thread, read by the monitor's requests.
std::atomic<uint32_t> g_streamDrops[kStreams][kDropCauses];
std::atomic<uint32_t> g_sinkDrops[kStreams][kSinkSlots][kSinkCauses];

struct FuncName {
  uint32_t index;
  const char* name;
};

// Each entry carries its index because the numbering has a gap: 26 is not used, so a position in
// the table would be off by one from QueueInit on. The indices that MonIndex also lists must stay
// equal to it, since MonitorReport sends those numbers.
constexpr FuncName kFuncNames[] = {
    {0, "Net_ServerStart"},
    {1, "Net_ServerStop"},
    {2, "Net_ServerGetState"},
    {3, "Net_ServerCommandToClient"},
    {4, "Net_ServerSetMessage"},
    {5, "Net_ServerCheckIP"},
    {6, "Net_ServerCheckPassword"},
    {7, "Net_ServerWriteData"},
    {8, "Net_ServerSetStart"},
    {9, "Net_ServerSetStop"},
    {10, "Net_ServerStringToClient"},
    {11, "Net_ServerResetChannel"},
    {12, "Net_ServerSetNetPort"},
    {13, "Net_ServerSetTTL"},
    {14, "Net_ServerSetBufNum"},
    {15, "Net_ServerSetIBPMode"},
    {16, "Net_ServerStringToClient_other"},
    {17, "Net_ServerSetCapIFrame"},
    {18, "Net_ServerGetSdkVersion"},
    {19, "Net_ServerGetTotalPreviewNum"},
    {20, "Net_ServerGetChannelPreviewNum"},
    {21, "Net_ServerMaxUser"},
    {22, "Net_ServerWriteDataEx"},
    {23, "Net_ServerDisconnectEvent"},
    {24, "Net_ServerDisconnectClient"},
    {25, "Net_ServerCheckIPandPassword"},
    {27, "QueueInit"},
    {28, "QueueDestroy"},
    {29, "CreateThread"},
    {30, "StartCap"},
    {31, "StopCap"},
    {32, "QueuePush"},
    {33, "WriteFrameData"},
    {34, "MemoryAlloc"},
};

void HoxenSetFunction(uint32_t handle) {
  for (const FuncName& f : kFuncNames) pelmor_SetFuncName(handle, f.index, f.name);
}

// Switching on twice keeps the open file and what it holds, because the truncating open runs only
// while frec is null. Switching off without an open file changes nothing, not even the flag.
void SetRecord(int index, bool on) {
  if (on) {
    if (!frec[index]) {
      char name[32];
      snprintf(name, sizeof name, "serverport%d.264", index);
      // A link planted under the name must not make the server truncate its target.
      const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      frec[index] = fd < 0 ? nullptr : fdopen(fd, "wb");
      // A failed fdopen leaves the descriptor with the caller, so it has to be closed here or it
      // would leak.
      if (fd >= 0 && !frec[index]) close(fd);
      if (!frec[index]) return;
    }
    // Raised only once a file is there, so a failed open never turns the flag on.
    g_bRecord[index] = 1;
  } else if (frec[index]) {
    g_bRecord[index] = 0;
    fclose(frec[index]);
    frec[index] = nullptr;
  }
}

// Answers the losses of streams 0..last: per stream one u32 for each DropCause, in its order.
void AnswerStreamDrops(DebugInfo* info, int first, int last) {
  // Only the rows first..last are filled and sent. The counters are loaded one at a time while
  // other threads may raise them, so the figures need not belong to one instant.
  uint32_t drops[kStreams][kDropCauses];
  for (int s = first; s <= last; ++s)
    for (int c = 0; c < kDropCauses; ++c) drops[s][c] = g_streamDrops[s][c].load();
  // A stream takes 4 causes of 4 bytes, 16 bytes: first = last = 2 answers 16 bytes from row 2,
  // and 0..3 answers 64.
  AnswerDebug(info, drops[first], sizeof drops[0] * static_cast<uint32_t>(last - first + 1));
}

// Answers the losses at every sink slot of the stream, in slot order: u32 cut, u32 skipped.
void AnswerSinkDrops(DebugInfo* info, int stream) {
  uint32_t drops[kSinkSlots][kSinkCauses];
  for (int i = 0; i < kSinkSlots; ++i)
    for (int c = 0; c < kSinkCauses; ++c) drops[i][c] = g_sinkDrops[stream][i][c].load();
  AnswerDebug(info, drops, sizeof drops);
}

// Byte 0 of the request is the value for the set commands, byte 2 the stream index and byte 3 the
// command; byte 1 is not read. The returned length is zeroed first, so a short request, an unknown
// command or a set command answers nothing.
void db_callback(DebugInfo* info) {
  if (!info) return;
  info->dwRetNum = 0;
  if (info->dwInLen <= 3) return;
  const auto* word = reinterpret_cast<const uint8_t*>(info->pcInBuf);
  const uint8_t value = word[0];
  const int index = word[2];
  const uint8_t command = word[3];
  // Commands below 128 are dropped when the caller gave no room for an answer; those from 128 up
  // go on without it.
  if (command < 128 && info->dwOutLen == 0) return;
  // The index is the last stream wanted, so the count is one more: index 3 asks for the four
  // entries 0 to 3.
  const uint32_t upTo = static_cast<uint32_t>(index) + 1;
  switch (command) {
    case DBG_GET_OBJECT:
      AnswerDebug(info, &CPreview::Instance().Stream(index), sizeof(PREVSTREAM));
      break;
    case DBG_GET_NETERR:
      AnswerDebug(info, &g_dwNetErrNum[index], sizeof(int));
      break;
    case DBG_GET_NETERR_ALL:
      AnswerDebug(info, g_dwNetErrNum, sizeof(int) * upTo);
      break;
    case DBG_GET_RECORD:
      AnswerDebug(info, &g_bRecord[index], sizeof(int));
      break;
    case DBG_GET_FLUENCY:
      AnswerDebug(info, g_DataFluency[index], sizeof g_DataFluency[index]);
      break;
    case DBG_GET_RECORD_ALL:
      AnswerDebug(info, g_bRecord, sizeof(int) * upTo);
      break;
    case DBG_GET_FLUENCY_ALL:
      AnswerDebug(info, g_DataFluency, sizeof g_DataFluency[0] * upTo);
      break;
    case DBG_GET_THREADINDEX:
      AnswerDebug(info, &g_dwThreadIndex[index], sizeof(int));
      break;
    case DBG_GET_THREADINDEX_ALL:
      AnswerDebug(info, g_dwThreadIndex, sizeof(int) * upTo);
      break;
    case DBG_GET_DROPS:
      AnswerStreamDrops(info, index, index);
      break;
    case DBG_GET_DROPS_ALL:
      AnswerStreamDrops(info, 0, index);
      break;
    case DBG_GET_SINK_DROPS:
      AnswerSinkDrops(info, index);
      break;
    case DBG_SET_RECORD:
      SetRecord(index, value != 0);
      break;
    case DBG_RESET_FLUENCY:
      g_DataFluency[index][0] = g_DataFluency[index][1] = 0;
      break;
    case DBG_SET_RECORD_ALL:
      for (int i = 0; i <= index; ++i) {
        SetRecord(i, value != 0);
        // SetRecord lowers the flag only when it has a file to close; this clears it for streams
        // without one too.
        if (!value) g_bRecord[i] = 0;
      }
      break;
    case DBG_RESET_FLUENCY_ALL:
      // Clears every stream whatever index was sent, while the record command above stops at its
      // index.
      memset(g_DataFluency, 0, sizeof g_DataFluency);
      break;
    default:
      break;
  }
}

}  // namespace

void MonitorRegister() {
  // A second call while registered keeps the first handle. After a failed pelmor_Init the handle
  // stays -1, so a later call tries again.
  if (g_TestHandle != -1) return;
  const uint32_t handle = pelmor_Init("hoxen.so");
  if (handle == PELMOR_FAIL) return;
  g_TestHandle = static_cast<int>(handle);
  HoxenSetFunction(handle);
  pelmor_RegisterDebugCB(handle, db_callback);
}

void MonitorUnregister() {
  pelmor_DeInit(static_cast<uint32_t>(g_TestHandle.load()));
  g_TestHandle = -1;
}

void MonitorReport(uint32_t index, uint32_t state) {
  pelmor_SetFuncTime(static_cast<uint32_t>(g_TestHandle.load()), index, state);
}

// Record flags are cleared but the files stay open; CloseRecordFiles releases those. Relaxed
// stores are enough, as the counters stand alone and no other data is published through them.
void ResetDiagnostics() {
  memset(g_dwNetErrNum, 0, sizeof g_dwNetErrNum);
  memset(g_DataFluency, 0, sizeof g_DataFluency);
  memset(g_dwThreadIndex, 0, sizeof g_dwThreadIndex);
  memset(g_bRecord, 0, sizeof g_bRecord);
  for (auto& stream : g_streamDrops)
    for (auto& n : stream) n.store(0, std::memory_order_relaxed);
  for (auto& stream : g_sinkDrops)
    for (auto& slot : stream)
      for (auto& n : slot) n.store(0, std::memory_order_relaxed);
}

void CountQueueDrop(int stream, DropCause cause) {
  g_streamDrops[stream][cause].fetch_add(1, std::memory_order_relaxed);
  MonitorReport(MON_QUEUE_PUSH, FUNC_STATE_FAIL);
}

void CountSinkDrop(int stream, int slot, DropCause cause) {
  g_streamDrops[stream][cause].fetch_add(1, std::memory_order_relaxed);
  // The sink table has columns only for the last two causes: DROP_CUT (2) becomes 0 and
  // DROP_SKIPPED (3) becomes 1. A queue cause here would give a negative index.
  g_sinkDrops[stream][slot][cause - DROP_CUT].fetch_add(1, std::memory_order_relaxed);
  MonitorReport(MON_WRITE_FRAME_DATA, FUNC_STATE_FAIL);
}

// Only the slot's own counters restart; the losses already counted for the stream remain.
void ClearSinkDrops(int stream, int slot) {
  for (auto& n : g_sinkDrops[stream][slot]) n.store(0, std::memory_order_relaxed);
}

void CloseRecordFiles() {
  for (FILE*& f : frec) {
    if (f) fclose(f);
    f = nullptr;
  }
}

}  // namespace hoxen
