#include "VXClientNetCommon.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "VXPreview.h"
#include "VXReceive.h"
#include "strell.h"

namespace queltan {

using netwire::CTRLMSGHEAD;
using netwire::kMaxMsgPayload;
using netwire::kMsgBufSize;

namespace {

// Serialises finding and reserving connection records.
std::mutex g_tableLock;

constexpr uint32_t kSendPiece = 4096;
constexpr int kNodeLifeSeconds = 10;

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

void FreeNode(tagWAITSIGNAL* node) {
  sem_destroy(&node->semReply);
  delete node;
}

tagWAITSIGNAL* NewNode(uint8_t mainCmd, uint8_t subCmd, uint16_t serial) {
  auto* node = new (std::nothrow) tagWAITSIGNAL();
  if (!node) return nullptr;
  node->cMainCmd = mainCmd;
  node->cSubCmd = subCmd;
  node->wSerial = serial;
  node->tTime = static_cast<int64_t>(time(nullptr));
  sem_init(&node->semReply, 0, 0);
  return node;
}

// Unlinks node from the list (list lock held).
void Unlink(tagCSCTRLCONNECT* conn, tagWAITSIGNAL* node) {
  for (tagWAITSIGNAL** at = &conn->pWaitList; *at; at = &(*at)->pNext) {
    if (*at == node) {
      *at = node->pNext;
      return;
    }
  }
}

void FreeAllNodes(tagCSCTRLCONNECT* conn) {
  std::lock_guard<std::mutex> l(conn->hListMutex);
  while (conn->pWaitList) {
    tagWAITSIGNAL* next = conn->pWaitList->pNext;
    FreeNode(conn->pWaitList);
    conn->pWaitList = next;
  }
  conn->queuedMessages = 0;
}

bool SendAll(int fd, const uint8_t* p, size_t n, size_t piece, int* failures) {
  while (n > 0) {
    IgnoreSigpipe();
    const ssize_t w = send(fd, p, n < piece ? n : piece, MSG_NOSIGNAL);
    if (w < 0) {
      if (++*failures > g_dwTryNum) return false;
      SleepMs(100);
      continue;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool StartThread(pthread_t* id, void* (*body)(void*), void* arg) {
  return pthread_create(id, nullptr, body, arg) == 0;
}

void JoinMarked(pthread_t thread, uint32_t kind) {
  MonitorReport(MON_PTHREAD_JOIN, kind);
  pthread_join(thread, nullptr);
  MonitorReport(MON_PTHREAD_JOIN, kind);
}

// Connects the reserved record conn to addr:port: its index, or -1 with g_errornum set.
int Connect(tagCSCTRLCONNECT* conn, uint32_t addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    SetError(NET_ERR_SOCKET);
    return -1;
  }
  conn->hSocket = fd;
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) {
    SetError(NET_ERR_SOCKET);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    SetError(NET_ERR_CONNECT);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  // poll, not select: a process with many files open gets socket numbers past what an fd_set
  // holds.
  bool writable = false;
  for (int wait = 0; wait < g_dwTryNum && !writable; ++wait) {
    pollfd w{fd, POLLOUT, 0};
    writable = poll(&w, 1, g_dwEachWaitTime) > 0;
  }
  if (!writable) {
    SetError(NET_ERR_CONNECT_TIMEOUT);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    SetError(NET_ERR_CONNECT);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  int off = 0;
  if (ioctl(fd, FIONBIO, &off) != 0) {
    SetError(NET_ERR_SOCKET);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  // Without this a peer that vanished (no reset ever comes) would keep the connection, its
  // receivers and previews forever: the keep-alive bytes stay unacknowledged and fail it.
  const unsigned userTimeout = tagCSCTRLCONNECT::kUserTimeoutMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  conn->dwServerIP = addr;
  conn->pRecvBuf = new (std::nothrow) uint8_t[kMsgBufSize]();
  if (!conn->pRecvBuf) {
    SetError(NET_ERR_MEMORY);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  conn->recvFill = 0;
  conn->recvStarted = StartThread(&conn->hRecvThread, RecvThreadRun, conn);
  if (conn->recvStarted) conn->timerStarted = StartThread(&conn->hTimerThread, TimerThread, conn);
  if (!conn->recvStarted || !conn->timerStarted) {
    MonitorReport(MON_CREATE_THREAD, 1);
    SetError(NET_ERR_THREAD);
    ClearConnectHandle(conn->nIndex);
    return -1;
  }
  return conn->nIndex;
}

// Empties a preview slot: the preview is marked gone for the exports under the slot lock, then
// stopped, joined and freed without it (its thread may be inside an export that takes it).
void RemovePreviewSlot(int slot, uint32_t joinKind) {
  CPreview* p;
  {
    std::lock_guard<std::mutex> l(g_Critchannel[slot]);
    p = g_PreviewArray[slot];
    if (!p || p->m_removing) return;
    p->m_removing = true;
    g_HandleState[slot] = 0;
  }
  while (g_SlotWriters[slot] != 0 || p->m_startWaiting) SleepMs(1);
  p->m_stop = 1;
  if (p->m_threadStarted) JoinMarked(p->m_thread, joinKind);
  Strell_Stop(slot);
  Strell_CloseStream(slot);
  {
    std::lock_guard<std::mutex> l(g_Critchannel[slot]);
    g_PreviewArray[slot] = nullptr;
    g_SlotRemovals[slot]++;
  }
  delete p;
}

// A receiver leaves its slot in two steps: its thread ends first, then, once the previews it
// fed are gone, the slot is emptied, so that no new preview can take the slot number meanwhile.
void JoinReceiver(int slot) {
  CReceive* r = g_ReceiveArray[slot];
  if (!r) return;
  r->m_leaving = true;
  // A start still setting the receiver up either starts its thread or gives up; both are quick,
  // since the stop flag is up and the connection's waiters have been failed.
  while (r->m_startWaiting) SleepMs(1);
  if (!r->m_threadStarted) return;
  JoinMarked(r->m_thread, 0);
  r->m_threadStarted = false;
}

void FreeReceiverSlot(int slot) {
  CReceive* r;
  {
    std::lock_guard<std::mutex> l(g_ReceiveLock);
    r = g_ReceiveArray[slot];
    g_ReceiveArray[slot] = nullptr;
    if (r) g_ReceiverRemovals[slot]++;
  }
  delete r;
}

}  // namespace

std::atomic<uint32_t> g_SlotRemovals[kSlots];
std::atomic<uint32_t> g_ReceiverRemovals[kSlots];

void WaitSlotEmptied(int slot, uint32_t removals) {
  while (g_SlotRemovals[slot] == removals && g_nClearTag >= 1 && g_nClearTag <= 3) SleepMs(100);
}

void tagCSCTRLCONNECT::Reset() {
  dwServerIP = 0;
  hSocket = -1;
  hRecvThread = hTimerThread = pthread_t{};
  recvStarted = timerStarted = false;
  recvEnded = false;
  sem_destroy(&semClosed);
  sem_init(&semClosed, 0, 0);
  pWaitList = nullptr;
  queuedMessages = 0;
  delete[] pRecvBuf;
  pRecvBuf = nullptr;
  recvFill = 0;
  bUserClose = 0;
  closing = false;
}

bool AllocateConnections() {
  for (int i = 0; i < kSlots; ++i) {
    g_pCSCTtLConnectHandle[i] = new (std::nothrow) tagCSCTRLCONNECT();
    if (!g_pCSCTtLConnectHandle[i]) {
      FreeConnections();
      return false;
    }
    g_pCSCTtLConnectHandle[i]->nIndex = i;
    sem_init(&g_pCSCTtLConnectHandle[i]->semClosed, 0, 0);
  }
  return true;
}

void FreeConnections() {
  for (tagCSCTRLCONNECT*& c : g_pCSCTtLConnectHandle) {
    if (!c) continue;
    FreeAllNodes(c);
    delete[] c->pRecvBuf;
    sem_destroy(&c->semClosed);
    delete c;
    c = nullptr;
  }
}

int InitConnectServer(unsigned long addr, unsigned short port, long onlyExisting) {
  std::unique_lock<std::mutex> l(g_tableLock);
  for (;;) {
    bool connecting = false;
    for (tagCSCTRLCONNECT* c : g_pCSCTtLConnectHandle) {
      if (!c || c->dwServerIP != addr) continue;
      if (c->nUseCount > 0) {
        c->nUseCount++;
        c->users++;
        return c->nIndex;
      }
      if (c->nUseCount == tagCSCTRLCONNECT::kConnecting) connecting = true;
    }
    // Another export is opening this very connection: its outcome decides.
    if (!connecting) break;
    l.unlock();
    SleepMs(5);
    l.lock();
  }
  if (onlyExisting) return -1;
  tagCSCTRLCONNECT* conn = nullptr;
  for (tagCSCTRLCONNECT* c : g_pCSCTtLConnectHandle) {
    if (c && c->nUseCount == 0) {
      conn = c;
      break;
    }
  }
  if (!conn) {
    SetError(NET_ERR_SOCKET);
    return -1;
  }
  conn->nUseCount = tagCSCTRLCONNECT::kConnecting;
  conn->dwServerIP = static_cast<uint32_t>(addr);
  l.unlock();
  const int index = Connect(conn, static_cast<uint32_t>(addr), port);
  l.lock();
  if (index < 0) {
    conn->nUseCount = 0;
    return -1;
  }
  conn->users++;
  conn->nUseCount = 1;
  return index;
}

ConnUse::ConnUse(uint32_t addr, bool onlyExisting) {
  const int index = InitConnectServer(addr, g_wServerPort, onlyExisting ? 1 : 0);
  if (index >= 0) conn_ = g_pCSCTtLConnectHandle[index];
}

ConnUse::~ConnUse() {
  if (conn_) conn_->users--;
}

tagWAITSIGNAL* PacketSend(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn,
                          const char* payload, int len) {
  if (!conn) return nullptr;
  if (len < 0 || static_cast<uint32_t>(len) > kMaxMsgPayload) return nullptr;
  std::vector<uint8_t> msg(sizeof(CTRLMSGHEAD) + static_cast<size_t>(len));
  const CTRLMSGHEAD head{static_cast<uint8_t>(mainCmd), static_cast<uint8_t>(subCmd), 0,
                         static_cast<uint16_t>(len + sizeof(CTRLMSGHEAD)), serial};
  memcpy(msg.data(), &head, sizeof head);
  if (len > 0) memcpy(msg.data() + sizeof head, payload, static_cast<size_t>(len));
  tagWAITSIGNAL* node = NewNode(static_cast<uint8_t>(mainCmd), static_cast<uint8_t>(subCmd + 1), serial);
  if (!node) {
    SetError(NET_ERR_MEMORY);
    return nullptr;
  }
  node->awaited = true;
  // The node waits in the list before the request leaves, so that a quick reply finds it; the
  // send itself runs without the list lock, which the receive thread needs for every message
  // it files while a full socket holds this one up.
  {
    std::lock_guard<std::mutex> list(conn->hListMutex);
    node->pNext = conn->pWaitList;
    conn->pWaitList = node;
  }
  bool sent;
  {
    std::lock_guard<std::mutex> send(conn->hSendMutex);
    int failures = 0;
    sent = !conn->closing && SendAll(conn->hSocket, msg.data(), msg.size(), msg.size(), &failures);
  }
  if (!sent) {
    SetError(NET_ERR_SEND);
    std::lock_guard<std::mutex> list(conn->hListMutex);
    Unlink(conn, node);
    FreeNode(node);
    return nullptr;
  }
  return node;
}

int PacketRecv(tagWAITSIGNAL* node, char* dst, unsigned long* len, tagCSCTRLCONNECT* conn) {
  if (!node || !conn || !dst || conn->hSocket == -1) return 0;
  const int sleeps = g_dwEachWaitTime * g_dwTryNum / 10;
  bool posted = sem_trywait(&node->semReply) == 0;
  for (int i = 0; i < sleeps && !posted; ++i) {
    SleepMs(10);
    posted = sem_trywait(&node->semReply) == 0;
  }
  int result = 0;
  // Under the list lock, which the receive thread holds while it files a reply: the node's
  // payload is read as one whole reply.
  std::lock_guard<std::mutex> l(conn->hListMutex);
  if (!posted || node->failed) {
    SetError(NET_ERR_SEND);
  } else if (node->dwDataLen == *len) {
    memcpy(dst, node->data.data(), node->dwDataLen);
    *len = node->dwDataLen;
    result = 1;
  }
  Unlink(conn, node);
  FreeNode(node);
  return result;
}

int Request(tagCSCTRLCONNECT* conn, uint8_t mainCmd, uint8_t subCmd, const void* payload, int len,
            void* reply, unsigned long expectLen) {
  tagWAITSIGNAL* node = PacketSend(static_cast<char>(mainCmd), static_cast<char>(subCmd), g_CtrolSerial++,
                                   conn, static_cast<const char*>(payload), len);
  if (!node) return 0;
  unsigned long got = expectLen;
  return PacketRecv(node, static_cast<char*>(reply), &got, conn);
}

int SendUserMessage(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn,
                    const char* data, unsigned long len) {
  if (!conn || len > kMaxMsgPayload) return 0;
  const uint32_t total = static_cast<uint32_t>(len) + sizeof(CTRLMSGHEAD);
  std::vector<uint8_t> msg(total);
  const CTRLMSGHEAD head{static_cast<uint8_t>(mainCmd), static_cast<uint8_t>(subCmd),
                         static_cast<uint16_t>(total >> 16), static_cast<uint16_t>(total & 0xFFFF), serial};
  memcpy(msg.data(), &head, sizeof head);
  if (len > 0) memcpy(msg.data() + sizeof head, data, len);
  std::lock_guard<std::mutex> send(conn->hSendMutex);
  if (conn->closing) return 0;
  // Two failed attempts over the whole message end it.
  int failures = 1;
  return SendAll(conn->hSocket, msg.data(), msg.size(), kSendPiece, &failures) ? 1 : 0;
}

int RecvUserMessage(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn,
                    const char* data, unsigned long len) {
  if (!conn || !data || len < 1 || len > kMsgBufSize) return 0;
  std::lock_guard<std::mutex> l(conn->hListMutex);
  if (conn->queuedMessages >= tagCSCTRLCONNECT::kMaxQueuedMessages) {
    g_Drops.queueOverflow++;
    return 0;
  }
  tagWAITSIGNAL* node = NewNode(static_cast<uint8_t>(mainCmd), static_cast<uint8_t>(subCmd), serial);
  if (!node) return 0;
  node->data.assign(data, data + len);
  node->dwDataLen = static_cast<uint32_t>(len);
  tagWAITSIGNAL** at = &conn->pWaitList;
  while (*at) at = &(*at)->pNext;
  *at = node;
  conn->queuedMessages++;
  return 1;
}

int RecvUserCMD(char mainCmd, char subCmd, unsigned short serial, tagCSCTRLCONNECT* conn, const char* data,
                unsigned long len) {
  return RecvUserMessage(mainCmd, subCmd, serial, conn, data, len);
}

int ReadLastUserMessage(tagCSCTRLCONNECT* conn, char* dst, unsigned long* len) {
  std::lock_guard<std::mutex> l(conn->hListMutex);
  for (tagWAITSIGNAL* node = conn->pWaitList; node; node = node->pNext) {
    if (node->awaited || node->cMainCmd != netwire::cmd::kUserMain ||
        (node->cSubCmd != netwire::cmd::kUserDataSub && node->cSubCmd != netwire::cmd::kUserCmdSub))
      continue;
    const uint32_t n = node->dwDataLen < kMaxMsgPayload ? node->dwDataLen : kMaxMsgPayload;
    memcpy(dst, node->data.data(), n);
    *len = node->cSubCmd == netwire::cmd::kUserDataSub ? n : 0;
    Unlink(conn, node);
    FreeNode(node);
    conn->queuedMessages--;
    return 1;
  }
  return 0;
}

namespace {

// 0 nothing complete, -2 bytes discarded, else the length of the message copied to dst.
int CutMessage(tagCSCTRLCONNECT* conn, char* dst) {
  if (conn->recvFill < 6) return 0;
  CTRLMSGHEAD head;
  memcpy(&head, conn->pRecvBuf, 6);
  uint32_t length = head.length;
  if (head.mainCmd == netwire::cmd::kUserMain && head.subCmd == netwire::cmd::kUserDataSub)
    length |= static_cast<uint32_t>(head.lengthHigh) << 16;
  // Shorter than a head it would be cut again and again without progress; longer than the
  // largest message it can never complete. Either way the framing is lost.
  if (length > kMsgBufSize || length < sizeof(CTRLMSGHEAD)) {
    conn->recvFill = 0;
    SetError(NET_ERR_DATA);
    return -2;
  }
  if (length > conn->recvFill) return 0;
  memcpy(dst, conn->pRecvBuf, length);
  memmove(conn->pRecvBuf, conn->pRecvBuf + length, conn->recvFill - length);
  conn->recvFill -= length;
  return static_cast<int>(length);
}

// Whether the server answered the start of preview p on conn. Replies are filed by the thread
// that takes a channel reset, in the order they came: a start still waiting for its answer was
// not yet registered when the server sent the reset (its own end, say, found first by the data
// connection closing, then a new start of the channel).
bool StartAnswered(tagCSCTRLCONNECT* conn, const CPreview* p) {
  const int serial = p->m_startSerial;
  if (serial < 0) return false;
  std::lock_guard<std::mutex> l(conn->hListMutex);
  for (const tagWAITSIGNAL* node = conn->pWaitList; node; node = node->pNext)
    if (node->awaited && !node->answered && node->cMainCmd == netwire::cmd::kPrevMain &&
        node->cSubCmd == netwire::cmd::kPrevStartSub + 1 && node->wSerial == serial)
      return false;
  return true;
}

}  // namespace

int RecvFrame(int socket, char* dst, tagCSCTRLCONNECT* conn) {
  if (socket == -1 || !dst) return -1;
  int r = CutMessage(conn, dst);
  if (r > 0) return r;
  if (r == -2) return 0;
  const ssize_t n = recv(socket, conn->pRecvBuf + conn->recvFill, kMsgBufSize - conn->recvFill, 0);
  if (n < 0 && errno == EINTR) return 0;
  if (n <= 0) {
    conn->recvFill = 0;
    return -1;
  }
  conn->recvFill += static_cast<uint32_t>(n);
  r = CutMessage(conn, dst);
  return r > 0 ? r : 0;
}

void DispatchMessage(tagCSCTRLCONNECT* conn, const uint8_t* msg, int n) {
  CTRLMSGHEAD head;
  memcpy(&head, msg, sizeof head);
  const char* payload = n > 8 ? reinterpret_cast<const char*>(msg + 8) : nullptr;
  const unsigned long plen = n > 8 ? static_cast<unsigned long>(n - 8) : 0;
  using namespace netwire::cmd;
  if (head.mainCmd == kUserMain && head.subCmd == kUserDataSub) {
    RecvUserMessage(kUserMain, kUserDataSub, head.sequence, conn, payload, plen);
    return;
  }
  if (head.mainCmd == kUserMain && head.subCmd == kUserCmdSub) {
    RecvUserCMD(kUserMain, kUserCmdSub, head.sequence, conn, payload, plen);
    return;
  }
  if (head.mainCmd == kChanMain && head.subCmd == kInitChannelSub) {
    if (plen < 1) return;  // a reset naming no channel
    const uint8_t channel = static_cast<uint8_t>(payload[0]);
    for (int i = 0; i < kSlots; ++i) {
      std::unique_lock<std::mutex> l(g_Critchannel[i]);
      CPreview* p = g_PreviewArray[i];
      if (!p || p->m_removing || p->m_serverIP != conn->dwServerIP || p->m_channel != channel ||
          !StartAnswered(conn, p))
        continue;
      sem_post(&p->m_endSem);
      if (p->m_mode != netwire::NET_MODE_TCP) return;
      const int receiver = p->m_receiverSlot;
      const uint32_t removals = g_SlotRemovals[i];
      // The preview's receiver is freed only after the preview: this is the count of the one
      // that feeds it now.
      const uint32_t receiverRemovals =
          receiver >= 0 && receiver < kSlots ? g_ReceiverRemovals[receiver].load() : 0;
      l.unlock();
      // Not until the slot is empty: a new preview may take it at once, and its start waits
      // for a reply that only this thread can deliver.
      WaitSlotEmptied(i, removals);
      // A receiver that went with the preview reports its end: it was marked leaving before
      // the preview was removed, though it may still hold its slot. A new one in the slot is
      // not this preview's.
      bool report = false;
      if (receiver >= 0 && receiver < kSlots) {
        std::lock_guard<std::mutex> receivers(g_ReceiveLock);
        const CReceive* r = g_ReceiveArray[receiver];
        report = r && !r->m_leaving && g_ReceiverRemovals[receiver] == receiverRemovals;
      }
      if (report) CallMessage(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END, nullptr, 0, conn->dwServerIP);
      return;
    }
    return;
  }
  std::lock_guard<std::mutex> l(conn->hListMutex);
  for (tagWAITSIGNAL* node = conn->pWaitList; node; node = node->pNext) {
    if (!node->awaited || node->failed || node->cMainCmd != head.mainCmd || node->cSubCmd != head.subCmd ||
        node->wSerial != head.sequence)
      continue;
    // The first reply is the answer; a repeat of it is dropped, as one arriving after the
    // requester gave up would be.
    if (node->answered) return;
    node->answered = true;
    if (plen > 0) {
      node->data.assign(payload, payload + plen);
      node->dwDataLen = static_cast<uint32_t>(plen);
    }
    sem_post(&node->semReply);
    return;
  }
}

void ExpireNodes(tagCSCTRLCONNECT* conn) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  std::lock_guard<std::mutex> l(conn->hListMutex);
  for (tagWAITSIGNAL** at = &conn->pWaitList; *at;) {
    tagWAITSIGNAL* node = *at;
    // Taken as unsigned, an age from a clock set back counts as old.
    const uint32_t age = static_cast<uint32_t>(now - node->tTime);
    if (!node->awaited && age > kNodeLifeSeconds) {
      *at = node->pNext;
      if (node->cMainCmd == netwire::cmd::kUserMain) conn->queuedMessages--;
      FreeNode(node);
      continue;
    }
    at = &node->pNext;
  }
}

void CloseByUser(tagCSCTRLCONNECT* conn) {
  conn->bUserClose = 1;
  sem_post(&conn->semClosed);
  sem_post(&conn->semClosed);
}

int StopConnectSever(unsigned long addr) {
  tagCSCTRLCONNECT* conn = nullptr;
  {
    std::lock_guard<std::mutex> l(g_tableLock);
    for (tagCSCTRLCONNECT* c : g_pCSCTtLConnectHandle) {
      if (c && c->nUseCount > 0 && c->dwServerIP == addr) {
        conn = c;
        break;
      }
    }
    if (!conn) return 0;
    conn->nUseCount = tagCSCTRLCONNECT::kClosing;
  }
  for (int r = 0; r < kSlots; ++r) {
    CReceive* rc = g_ReceiveArray[r];
    if (rc && rc->m_serverIP == addr) rc->m_stop = 1;
  }
  tagWAITSIGNAL* clean =
      PacketSend(netwire::cmd::kPrevMain, netwire::cmd::kPrevCleanSub, g_CtrolSerial++, conn, nullptr, 0);
  {
    // No reply can come any more: every requester still waiting is told so now. Nobody waits
    // for the reply to PrevClean; its node goes with the others.
    std::lock_guard<std::mutex> l(conn->hListMutex);
    if (clean) clean->awaited = false;
    conn->closing = true;
    for (tagWAITSIGNAL* node = conn->pWaitList; node; node = node->pNext) {
      if (!node->awaited) continue;
      node->failed = true;
      sem_post(&node->semReply);
    }
  }
  bool mine[kSlots] = {};
  for (int r = 0; r < kSlots; ++r) {
    CReceive* rc = g_ReceiveArray[r];
    mine[r] = rc && rc->m_serverIP == addr;
    if (!mine[r]) continue;
    // Also a receiver whose start began after the stop flags went up.
    rc->m_stop = 1;
    JoinReceiver(r);
  }
  for (int i = 0; i < kSlots; ++i) {
    CPreview* p = g_PreviewArray[i];
    if (p && p->m_serverIP == addr) RemovePreviewSlot(i, 3);
  }
  for (int r = 0; r < kSlots; ++r)
    if (mine[r]) FreeReceiverSlot(r);
  // The server closes the connection on PrevClean; one that does not is cut after a second.
  for (int waited = 0; waited < 1000 && !conn->recvEnded; waited += 10) SleepMs(10);
  const int fd = conn->hSocket;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (conn->recvStarted) JoinMarked(conn->hRecvThread, 1);
  if (conn->timerStarted) JoinMarked(conn->hTimerThread, 2);
  conn->recvStarted = conn->timerStarted = false;
  // Exports that looked the record up are done with it before it is emptied.
  while (conn->users != 0) SleepMs(1);
  FreeAllNodes(conn);
  if (fd >= 0) {
    close(fd);
    conn->hSocket = -1;
  }
  const bool lost = conn->bUserClose == 0;
  const uint32_t ip = conn->dwServerIP;
  {
    std::lock_guard<std::mutex> l(g_tableLock);
    conn->Reset();
    conn->nUseCount = 0;
  }
  if (lost) CallMessage(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST, nullptr, 0, ip);
  return 1;
}

int ClearConnectHandle(int index) {
  tagCSCTRLCONNECT* conn = g_pCSCTtLConnectHandle[index];
  conn->bUserClose = 1;
  sem_post(&conn->semClosed);
  sem_post(&conn->semClosed);
  const int fd = conn->hSocket;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (conn->timerStarted) pthread_join(conn->hTimerThread, nullptr);
  if (conn->recvStarted) pthread_join(conn->hRecvThread, nullptr);
  FreeAllNodes(conn);
  if (fd >= 0) close(fd);
  conn->Reset();
  return 1;
}

int StopClientReceive(unsigned short slot) {
  if (slot >= kSlots) return 1;
  bool report = false;
  uint32_t ip = 0;
  if (CReceive* r = g_ReceiveArray[slot]) {
    // A receiver that nobody asked to stop ended by itself: its previews end with an event.
    report = r->m_state != CLIENT_STATE_STOPPED && r->m_stop == 0;
    r->m_stop = 1;
    ip = r->m_serverIP;
    JoinReceiver(slot);
  }
  int ended = 0;
  for (int i = 0; i < kSlots; ++i) {
    CPreview* p = g_PreviewArray[i];
    if (!p || p->m_receiverSlot != slot) continue;
    RemovePreviewSlot(i, 1);
    ++ended;
  }
  FreeReceiverSlot(slot);
  if (report)
    for (int k = 0; k < ended; ++k) CallMessage(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END, nullptr, 0, ip);
  return 1;
}

void StopRemainingConnections() {
  for (tagCSCTRLCONNECT* conn : g_pCSCTtLConnectHandle) {
    if (!conn) continue;
    // An export that was connecting when the library stopped finishes first, either way.
    while (conn->nUseCount == tagCSCTRLCONNECT::kConnecting) SleepMs(5);
    if (conn->nUseCount <= 0) continue;
    CloseByUser(conn);
    StopConnectSever(conn->dwServerIP);
  }
}

void RemoveEverything() {
  for (int r = 0; r < kSlots; ++r) {
    if (CReceive* rc = g_ReceiveArray[r]) rc->m_stop = 1;
  }
  for (int r = 0; r < kSlots; ++r) JoinReceiver(r);
  for (int i = 0; i < kSlots; ++i) RemovePreviewSlot(i, 0);
  for (int r = 0; r < kSlots; ++r) FreeReceiverSlot(r);
}

int StopClientPreview(unsigned short slot) {
  if (slot >= kSlots) return 1;
  CPreview* p = g_PreviewArray[slot];
  if (!p) return 1;
  const int r = p->m_receiverSlot;
  bool shared = false;
  for (int i = 0; i < kSlots && !shared; ++i) {
    CPreview* q = g_PreviewArray[i];
    shared = i != slot && q && !q->m_removing && q->m_receiverSlot == r;
  }
  if (r >= 0 && r < kSlots && !shared && g_ReceiveArray[r]) {
    StopClientReceive(static_cast<unsigned short>(r));
    return 1;
  }
  RemovePreviewSlot(slot, 0);
  return 1;
}

}  // namespace queltan
