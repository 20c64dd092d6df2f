// The control connection to a server: the table of connection records, the request/reply
// machinery, the queue of server messages, and the teardown of connections, receivers and
// previews (run on the housekeeping thread).
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ClientGlobals.h"
#include "NetWire.h"

namespace queltan {

// One pending request, or one received user message or command. Only the payload is held.
struct tagWAITSIGNAL {
  uint8_t cMainCmd = 0;
  uint8_t cSubCmd = 0;
  uint16_t wSerial = 0;
  std::vector<uint8_t> data;
  uint32_t dwDataLen = 0;
  int64_t tTime = 0;
  sem_t semReply;
  bool awaited = false;  // a requester polls it: never expired, failed at teardown
  bool failed = false;   // the connection went away before the reply
  bool answered = false;  // its reply came: a repeated one is dropped
  tagWAITSIGNAL* pNext = nullptr;
};

struct tagCSCTRLCONNECT {
  static constexpr int kClosing = -1;
  static constexpr int kConnecting = -2;  // reserved by an export that is connecting
  // Server messages held for the housekeeping thread; more are dropped and counted.
  static constexpr uint32_t kMaxQueuedMessages = 64;
  // A dead peer fails the connection this long after the first unanswered bytes.
  static constexpr unsigned kUserTimeoutMs = 60000;

  int nIndex = 0;
  std::atomic<uint32_t> dwServerIP{0};
  std::mutex hSendMutex;
  std::atomic<int> hSocket{-1};
  pthread_t hRecvThread{};
  pthread_t hTimerThread{};
  bool recvStarted = false, timerStarted = false;
  std::atomic<bool> recvEnded{false};
  std::mutex hListMutex;
  sem_t semClosed;
  tagWAITSIGNAL* pWaitList = nullptr;
  uint32_t queuedMessages = 0;
  std::atomic<int> nUseCount{0};
  uint8_t* pRecvBuf = nullptr;
  uint32_t recvFill = 0;  // unparsed bytes at the start of pRecvBuf
  std::atomic<int> bUserClose{0};
  std::atomic<int> users{0};  // exports using the record right now
  std::atomic<bool> closing{false};

  void Reset();
};

// The record of an open connection held for the length of one export.
class ConnUse {
 public:
  // onlyExisting: find an open connection, never open one.
  ConnUse(uint32_t addr, bool onlyExisting);
  ~ConnUse();
  ConnUse(const ConnUse&) = delete;
  ConnUse& operator=(const ConnUse&) = delete;
  explicit operator bool() const { return conn_ != nullptr; }
  tagCSCTRLCONNECT* get() const { return conn_; }
  tagCSCTRLCONNECT* operator->() const { return conn_; }

 private:
  tagCSCTRLCONNECT* conn_ = nullptr;
};

bool AllocateConnections();
void FreeConnections();

int InitConnectServer(unsigned long addr, unsigned short port, long onlyExisting);
tagWAITSIGNAL* PacketSend(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn,
                          const char* payload, int len);
int PacketRecv(tagWAITSIGNAL* node, char* dst, unsigned long* len, tagCSCTRLCONNECT* conn);
// Sends a request and waits for its reply of exactly expectLen payload bytes: 1 / 0.
int Request(tagCSCTRLCONNECT* conn, uint8_t mainCmd, uint8_t subCmd, const void* payload, int len,
            void* reply, unsigned long expectLen);
int SendUserMessage(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn,
                    const char* data, unsigned long len);
int RecvUserMessage(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn,
                    const char* data, unsigned long len);
int RecvUserCMD(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn, const char* data,
                unsigned long len);
int ReadLastUserMessage(tagCSCTRLCONNECT* conn, char* dst, unsigned long* len);
int RecvFrame(int socket, char* dst, tagCSCTRLCONNECT* conn);
// Matches a reply to its request node, or handles a server message (receive thread).
void DispatchMessage(tagCSCTRLCONNECT* conn, const uint8_t* msg, int n);
// Unlinks and frees the message and unawaited nodes older than 10 s.
void ExpireNodes(tagCSCTRLCONNECT* conn);

// Removals from each preview slot so far. A thread that wants a preview gone notes the count
// (under the slot lock, while the preview is there) and waits until it changes: the slot may
// already hold the next preview, even one at the same address.
extern std::atomic<uint32_t> g_SlotRemovals[kSlots];
// Waits in steps of 100 ms until slot saw a removal after removals, or the library stops.
void WaitSlotEmptied(int slot, uint32_t removals);
// The same for the receiver slots (counted under g_ReceiveLock).
extern std::atomic<uint32_t> g_ReceiverRemovals[kSlots];

int StopConnectSever(unsigned long addr);
int ClearConnectHandle(int index);
int StopClientReceive(unsigned short slot);
int StopClientPreview(unsigned short slot);
// Tears down, on the calling thread, every connection the housekeeping thread did not close in
// its last passes, joining its receive and keep-alive threads (after that thread ended).
void StopRemainingConnections();
// Removes what is left in the slot tables (after the housekeeping thread ended).
void RemoveEverything();
// Asks for a connection's end: the housekeeping thread tears it down without an event.
void CloseByUser(tagCSCTRLCONNECT* conn);

// Thread bodies.
void* RecvThreadRun(void* conn);
void* TimerThread(void* conn);
void* ClearThread(void*);
void* ReceiveDataThread(void* receiver);
void* PreviewDataThread(void* preview);

}  // namespace queltan
