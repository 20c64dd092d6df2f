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
FILE* frec[kStreams];

namespace {

struct FuncName {
  uint32_t index;
  const char* name;
};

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

void SetRecord(int index, bool on) {
  if (on) {
    if (!frec[index]) {
      char name[32];
      snprintf(name, sizeof name, "serverport%d.264", index);
      // A link planted under the name must not make the server truncate its target.
      const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      frec[index] = fd < 0 ? nullptr : fdopen(fd, "wb");
      if (fd >= 0 && !frec[index]) close(fd);
      if (!frec[index]) return;
    }
    g_bRecord[index] = 1;
  } else if (frec[index]) {
    g_bRecord[index] = 0;
    fclose(frec[index]);
    frec[index] = nullptr;
  }
}

void db_callback(DebugInfo* info) {
  if (!info) return;
  info->dwRetNum = 0;
  if (info->dwInLen <= 3) return;
  const auto* word = reinterpret_cast<const uint8_t*>(info->pcInBuf);
  const uint8_t value = word[0];
  const int index = word[2];
  const uint8_t command = word[3];
  if (command < 128 && info->dwOutLen == 0) return;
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
    case DBG_SET_RECORD:
      SetRecord(index, value != 0);
      break;
    case DBG_RESET_FLUENCY:
      g_DataFluency[index][0] = g_DataFluency[index][1] = 0;
      break;
    case DBG_SET_RECORD_ALL:
      for (int i = 0; i <= index; ++i) {
        SetRecord(i, value != 0);
        if (!value) g_bRecord[i] = 0;
      }
      break;
    case DBG_RESET_FLUENCY_ALL:
      memset(g_DataFluency, 0, sizeof g_DataFluency);
      break;
    default:
      break;
  }
}

}  // namespace

void MonitorRegister() {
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

void ResetDiagnostics() {
  memset(g_dwNetErrNum, 0, sizeof g_dwNetErrNum);
  memset(g_DataFluency, 0, sizeof g_DataFluency);
  memset(g_dwThreadIndex, 0, sizeof g_dwThreadIndex);
  memset(g_bRecord, 0, sizeof g_bRecord);
}

void CloseRecordFiles() {
  for (FILE*& f : frec) {
    if (f) fclose(f);
    f = nullptr;
  }
}

}  // namespace hoxen
