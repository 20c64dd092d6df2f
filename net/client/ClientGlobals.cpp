/*
 * Defines the client's shared tables and settings once, and runs the application's message
 * callback with its thread marked, so InCallback answers true for code the callback calls on that
 * same thread.
 */
#include "ClientGlobals.h"

#include <arpa/inet.h>
#include <time.h>

#include <cerrno>

#include "pelmor.h"

namespace queltan {

tagCSCTRLCONNECT* g_pCSCTtLConnectHandle[kSlots];
std::atomic<CPreview*> g_PreviewArray[kSlots];
std::atomic<CReceive*> g_ReceiveArray[kSlots];
std::mutex g_ReceiveLock;
std::mutex g_Critchannel[kSlots];
std::atomic<uint8_t> g_HandleState[kSlots];
std::atomic<int> g_SlotWriters[kSlots];

std::atomic<uint16_t> g_CtrolSerial{0};
std::atomic<int> g_dwEachWaitTime{2000};
const int g_dwTryNum = 2;
std::atomic<uint16_t> g_wServerPort{0}, g_wClientPort{0};
std::atomic<int> g_nClearTag{0};
std::atomic<ClientMessageCallBack> g_pMessageCallBack{nullptr};
std::atomic<int> g_errornum{0};
std::atomic<uint32_t> g_TestHandle{PELMOR_FAIL};
std::atomic<uint8_t> g_ucMultiTTL{32};
std::atomic<int> g_wAudioMode{1};
std::atomic<int> g_usingsdl{1};
std::atomic<int> g_decoder{1};

std::atomic<uint32_t> g_DataFluency[kSlots][2];
std::atomic<uint32_t> g_dwThreadIndex[kSlots];
PreviewLosses g_PreviewLosses[kSlots];
DropCounters g_Drops;

void MonitorReport(uint32_t index, uint32_t state) { pelmor_SetFuncTime(g_TestHandle, index, state); }

namespace {
thread_local bool t_inCallback = false;
}

// Keeps the earlier mark, so leaving a nested scope does not unmark a thread still inside an outer
// callback.
CallbackScope::CallbackScope() : outer_(t_inCallback) { t_inCallback = true; }
CallbackScope::~CallbackScope() { t_inCallback = outer_; }
bool InCallback() { return t_inCallback; }

void CallMessage(int type, int code, const char* data, int len, uint32_t serverIp) {
  // Loaded once: a callback cleared after the test cannot turn the call below into one through
  // null.
  const ClientMessageCallBack cb = g_pMessageCallBack;
  if (!cb) return;
  in_addr a{};
  // serverIp must already be in network byte order; nothing here swaps it.
  a.s_addr = serverIp;
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  CallbackScope scope;
  cb(type, code, data, len, ip);
}

void SleepMs(int ms) {
  // Split because nanosleep rejects nanoseconds of a full second or more: 2500 ms becomes 2 s and
  // 500000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // A signal leaves the unslept time in ts, so the retry sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace queltan
