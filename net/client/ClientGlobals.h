// The library's shared state: slot tables, settings, last error, monitor handle, the counters of
// refused input, and the marker of threads that are running an application callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "VXClientNet.h"

namespace queltan {

constexpr int kSlots = 128;  // connections, receivers and previews each

class CPreview;
class CReceive;
struct tagCSCTRLCONNECT;

extern tagCSCTRLCONNECT* g_pCSCTtLConnectHandle[kSlots];
extern std::atomic<CPreview*> g_PreviewArray[kSlots];
extern std::atomic<CReceive*> g_ReceiveArray[kSlots];
// Held by an export while it uses a receiver object, and by the removal of one from its slot
// (after a slot lock, never before one).
extern std::mutex g_ReceiveLock;
extern std::mutex g_Critchannel[kSlots];
// 1 while a preview slot may be fed by its receiver.
extern std::atomic<uint8_t> g_HandleState[kSlots];
// Receivers inside a preview slot's ring right now; a preview is freed only at 0.
extern std::atomic<int> g_SlotWriters[kSlots];

extern std::atomic<uint16_t> g_CtrolSerial;
extern std::atomic<int> g_dwEachWaitTime;
extern const int g_dwTryNum;
extern std::atomic<uint16_t> g_wServerPort, g_wClientPort;
extern std::atomic<int> g_nClearTag;
extern std::atomic<ClientMessageCallBack> g_pMessageCallBack;
extern std::atomic<int> g_errornum;
extern std::atomic<uint32_t> g_TestHandle;
extern std::atomic<uint8_t> g_ucMultiTTL;
extern std::atomic<int> g_wAudioMode;
extern std::atomic<int> g_usingsdl;
extern std::atomic<int> g_decoder;

// Per preview handle: bytes dropped, bytes accepted into its ring.
extern std::atomic<uint32_t> g_DataFluency[kSlots][2];
// Per receiver slot: passes of its loop.
extern std::atomic<uint32_t> g_dwThreadIndex[kSlots];

// Per preview handle: the frames its preview missed, by where they were lost. Cleared when a
// preview takes the handle, so they stay readable after it ended until the handle is reused.
struct PreviewLosses {
  // Never reached the preview (skipped by the server, or lost on the way): the frames the UDP
  // reassembly gave up, and the gaps in the sequence numbers of the video frames' 24-byte heads
  // beyond those.
  std::atomic<uint32_t> skipped{0};
  std::atomic<uint32_t> ring{0};    // refused by the preview's ring: no room, or after a refusal
  std::atomic<uint32_t> player{0};  // handed to the player and refused by it
  // Given up by the reassembly since the last frame with a sequence: the next gap in the
  // sequence numbers holds them, and they are not counted twice.
  std::atomic<uint32_t> givenUpSinceSequence{0};
  void Clear() { skipped = ring = player = givenUpSinceSequence = 0; }
  void GivenUp(uint32_t frames) {
    skipped += frames;
    givenUpSinceSequence += frames;
  }
};
extern PreviewLosses g_PreviewLosses[kSlots];

// Input refused on the way in, for diagnosis and the suites.
struct DropCounters {
  std::atomic<uint64_t> badChunks{0};          // datagram chunk length 0, > 4090 or past its end
  std::atomic<uint64_t> repeatedDatagrams{0};  // the datagram just taken, received again
  std::atomic<uint64_t> abandonedBuffers{0};   // more gaps than break points
  std::atomic<uint64_t> oversizeFrames{0};     // frame that could not be held whole
  std::atomic<uint64_t> foreignDatagrams{0};   // not from the server's address
  std::atomic<uint64_t> queueOverflow{0};      // server messages beyond a connection's queue
};
extern DropCounters g_Drops;

inline void SetError(int err) { g_errornum = err; }

// Monitor function indices of the internal operations.
enum MonIndex : uint32_t {
  MON_WRITE_TO_RECEIVE_BUF = 25,
  MON_PTHREAD_JOIN = 26,
  MON_MEMORY_ALLOCATE = 27,
  MON_CREATE_THREAD = 28,
};
void MonitorReport(uint32_t index, uint32_t state);

// Application callbacks run through these; a thread inside one is marked, so exports called
// from a callback do not wait for work that the calling thread itself would have to do.
void CallMessage(int type, int code, const char* data, int len, uint32_t serverIp);
bool InCallback();
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool outer_;
};

void SleepMs(int ms);

}  // namespace queltan
