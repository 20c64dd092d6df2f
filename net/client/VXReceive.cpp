#include "VXReceive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ClientGlobals.h"
#include "VXPreview.h"

namespace queltan {

using netwire::AVFRAMEHEAD;

namespace {

constexpr int kDatagramWaitMs = 100;
constexpr int kTcpIdleWaitMs = 2000;
constexpr int kOff = 0;
constexpr int kConnectStepMs = 100;

int DatagramSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

}  // namespace

CReceive::CReceive() { sem_init(&m_endSem, 0, 0); }

CReceive::~CReceive() { Cleanup(); }

int CReceive::InitReceive() {
  m_buf = new (std::nothrow) uint8_t[kBufSize];
  m_stream = new (std::nothrow) CUDPStream();
  if (!m_buf || !m_stream) {
    delete[] m_buf;
    delete m_stream;
    m_buf = nullptr;
    m_stream = nullptr;
    return 0;
  }
  return 1;
}

void CReceive::Cleanup() {
  if (m_cleaned) return;
  m_cleaned = true;
  if (m_socket != -1) {
    if (m_mode == netwire::NET_MODE_MULTICAST) Leave();
    close(m_socket);
    m_socket = -1;
  }
  sem_destroy(&m_endSem);
  delete[] m_buf;
  m_buf = nullptr;
  delete m_stream;
  m_stream = nullptr;
}

int CReceive::Run() {
  switch (m_mode) {
    case netwire::NET_MODE_UDP:
      return UDPRun();
    case netwire::NET_MODE_TCP:
      return TCPRun(false);
    case netwire::NET_MODE_MULTICAST:
      return MulticastRun();
    case netwire::NET_MODE_DIAL:
      return TCPRun(true);
    default:
      return 0;
  }
}

int CReceive::ErrorEnd(int err) {
  m_state = CLIENT_STATE_ERROR;
  sem_post(&m_endSem);
  SetError(err);
  return 0;
}

int CReceive::ConnectData(const sockaddr_in& to) {
  // Without blocking: a data port that drops the attempts would hold this thread, and every
  // stop that joins it, through all the kernel's SYN retries. The wait is as long as the
  // control connection's and looks at the stop flag between its steps.
  if (connect(m_socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return kConnected;
  if (errno != EINPROGRESS && errno != EAGAIN) return kConnectFailed;
  const int steps = g_dwEachWaitTime * g_dwTryNum / kConnectStepMs;
  for (int step = 0;; ++step) {
    if (m_stop) return kConnectStopped;
    pollfd w{m_socket, POLLOUT, 0};
    const int r = poll(&w, 1, kConnectStepMs);
    if (r < 0 && errno != EINTR) return kConnectFailed;
    if (r > 0) break;
    if (step + 1 >= steps) return kConnectTimedOut;
  }
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? kConnected
                                                                                 : kConnectFailed;
}

int CReceive::Stopped() {
  m_state = CLIENT_STATE_STOPPED;
  return 1;
}

void CReceive::WriteToReceiveThreadBuf(const uint8_t* payload, long len, int preview, int type) {
  CPreview* p = g_PreviewArray[preview];
  if (!p || len <= 0) return;
  if (!p->m_ring.Write(payload, static_cast<uint32_t>(len), type, p->m_delayKB, g_DataFluency[preview],
                       &g_PreviewLosses[preview]))
    MonitorReport(MON_WRITE_TO_RECEIVE_BUF, 2);
}

template <typename Action>
void CReceive::FeedOwnPreview(int channel, const Action& feed) {
  for (int i = 0; i < kSlots; ++i) {
    // Slots not being fed are passed over without a write to their shared counter.
    if (g_HandleState[i] != 1) continue;
    // Announce the visit before looking again: the teardown clears the state byte and then
    // waits until no receiver is inside the slot.
    g_SlotWriters[i]++;
    CPreview* p = g_HandleState[i] == 1 ? g_PreviewArray[i].load() : nullptr;
    const bool ours = p && p->m_serverIP == m_serverIP && p->m_receiverSlot == m_slot &&
                      (channel == kAnyChannel || p->m_channel == static_cast<uint8_t>(channel));
    if (ours) feed(i);
    g_SlotWriters[i]--;
    if (ours) return;
  }
}

void CReceive::Route(int channel, const uint8_t* payload, uint32_t len, int type) {
  FeedOwnPreview(channel, [&](int preview) { WriteToReceiveThreadBuf(payload, len, preview, type); });
}

uint32_t CReceive::MakeRoom() {
  // The held bytes (what the receives left of a record) move to the front once they are no more
  // than the bytes cut before them, so that the bytes moved never add up to more than those
  // received, and the receives go to the front of the buffer, which the copies out of it keep
  // in the cache: into a tail that wandered over the buffer, the kernel's copy cost about a
  // sixth more. They move as well when the space behind them could not take the largest record.
  if (m_head > 0 && (m_head >= m_fill - m_head || kBufSize - m_fill < kMaxRecord)) {
    memmove(m_buf, m_buf + m_head, m_fill - m_head);
    m_fill -= m_head;
    m_head = 0;
  }
  return kBufSize - m_fill;
}

uint32_t CReceive::Feed(const uint8_t* bytes, uint32_t len) {
  const uint32_t room = MakeRoom();
  const uint32_t n = len < room ? len : room;
  memcpy(m_buf + m_fill, bytes, n);
  m_fill += n;
  return n;
}

uint32_t CReceive::FindNextFrameHeadWithTCP(uint32_t from) const {
  for (uint32_t a = from; a + 4 <= m_fill; ++a) {
    uint32_t code;
    memcpy(&code, m_buf + a, 4);
    if (code == netwire::kFrameStartCode) return a;
  }
  return m_fill;
}

void CReceive::FindAVFrameRecvWithTCP() {
  // Records are cut in place from the first held byte on; what they leave stays where it is.
  uint32_t at = m_head;
  while (m_fill - at > 15) {
    const uint8_t* rec = m_buf + at;
    uint32_t code, mark, length;
    memcpy(&code, rec + offsetof(AVFRAMEHEAD, startCode), 4);
    memcpy(&mark, rec + offsetof(AVFRAMEHEAD, recordMark), 4);
    memcpy(&length, rec + offsetof(AVFRAMEHEAD, length), 4);
    if (code == netwire::kFrameStartCode && mark == netwire::kFrameRecordMark &&
        length <= netwire::kMaxFramePayload) {
      const uint32_t record = length + netwire::kFrameOverhead;
      if (record > m_fill - at) break;
      if (rec[record - 2] == 0xFF && rec[record - 1] == 0xFF) {
        uint16_t channel, type;
        memcpy(&channel, rec + offsetof(AVFRAMEHEAD, channel), 2);
        memcpy(&type, rec + offsetof(AVFRAMEHEAD, frameType), 2);
        Route(channel, rec + sizeof(AVFRAMEHEAD), length, type);
        at += record;
        continue;
      }
      // A record cut short: the next one may start inside it, so search from the next byte.
    }
    SetError(NET_ERR_DATA);
    at = FindNextFrameHeadWithTCP(at + 1);
  }
  m_head = at;
  if (m_head == m_fill) m_head = m_fill = 0;
}

int CReceive::DealWithReceiveDataWithNOTTCP(const uint8_t* datagram, uint32_t len) {
  m_stream->RecvUDPPacket(datagram, len);
  RouteFrames();
  return 1;
}

void CReceive::RouteFrames() {
  // Each completed frame goes to its ring straight from the reassembly buffer.
  uint32_t frameLen;
  uint16_t type, channel;
  // The losses go first, so that the gap a lost frame leaves in the sequence numbers of the
  // frame after it is found counted already.
  CountGivenUp();
  while (const uint8_t* payload = m_stream->PeekFrame(&frameLen, &type, &channel)) {
    Route(channel, payload, frameLen, type);
    m_stream->TakeFrame();
    CountGivenUp();
  }
}

void CReceive::CountGivenUp() {
  const uint32_t frames = m_stream->TakeFramesGivenUp();
  if (frames == 0) return;
  // A datagram receiver feeds one preview, whatever channel a lost frame was of.
  FeedOwnPreview(kAnyChannel, [frames](int preview) { g_PreviewLosses[preview].GivenUp(frames); });
}

int CReceive::TCPRun(bool dial) {
  m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (m_socket < 0) return ErrorEnd();
  const int rcv = dial ? kDialRecvBuf : kTcpRecvBuf;
  setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  m_state = CLIENT_STATE_STARTING;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = m_serverIP;
  to.sin_port = htons(m_port);
  int on = 1;
  if (ioctl(m_socket, FIONBIO, &on) != 0) return ErrorEnd();
  switch (ConnectData(to)) {
    case kConnected:
      break;
    case kConnectStopped:
      return Stopped();
    case kConnectTimedOut:
      return ErrorEnd(NET_ERR_CONNECT_TIMEOUT);
    default:
      return ErrorEnd();
  }
  // The receive itself waits for data, at most 2 s, as the wait before it would: one call per
  // receive, as a plain reader of the socket makes. The server sends with Nagle's algorithm off,
  // so no frame's last segment waits for this side's acknowledgement.
  const timeval wait{kTcpIdleWaitMs / 1000, 0};
  if (ioctl(m_socket, FIONBIO, &kOff) != 0 ||
      setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return ErrorEnd();
  m_state = CLIENT_STATE_RUNNING;
  m_head = m_fill = 0;
  for (;;) {
    if (m_slot >= 0 && m_slot < kSlots) g_dwThreadIndex[m_slot]++;
    if (m_stop) return Stopped();
    const uint32_t room = MakeRoom();
    if (room == 0) return ErrorEnd();
    const ssize_t n = recv(m_socket, m_buf + m_fill, room, 0);
    if (n > 0) {
      if (m_state == CLIENT_STATE_IDLE) m_state = CLIENT_STATE_RUNNING;
      m_fill += static_cast<uint32_t>(n);
      FindAVFrameRecvWithTCP();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing within the wait.
      if (m_state == CLIENT_STATE_IDLE) SleepMs(10);
      if (m_stop) return Stopped();
      m_state = CLIENT_STATE_IDLE;
      continue;
    }
    if (m_stop) return Stopped();
    if (!dial && n < 0 && errno == EINTR) continue;
    return ErrorEnd();
  }
}

int CReceive::ReceiveDatagrams(bool multicast) {
  // One call takes a batch: it waits for the first datagram, at most 100 ms, and then takes
  // without waiting what else the socket holds, up to kBatch datagrams. A receiver fed faster
  // than it wakes so pays one call and one wake-up for a batch instead of for every datagram.
  // The socket of a UDP receiver comes non-blocking.
  const timeval wait{0, kDatagramWaitMs * 1000};
  const int flags = fcntl(m_socket, F_GETFL);
  if (flags < 0 || fcntl(m_socket, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return ErrorEnd();
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  for (int k = 0; k < kBatch; ++k) {
    iov[k] = {m_buf + k * netwire::kMaxDatagram, netwire::kMaxDatagram};
    msgs[k].msg_hdr.msg_name = &from[k];
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  while (!(multicast && m_rejoin)) {
    // This receiver alone counts in its slot: no locked add for every batch.
    if (!multicast && m_slot >= 0 && m_slot < kSlots)
      g_dwThreadIndex[m_slot].store(g_dwThreadIndex[m_slot].load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
    // Also between batches: a receiver that is fed without a pause must still end on request.
    if (m_stop) return Stopped();
    // The first datagram is received where the reassembly puts it, so that a receiver woken
    // for each datagram copies none again; the others, and the first when too little room is
    // left there, go to the receiver's buffer, which a datagram receiver has no other use for.
    uint8_t* place = m_stream->DatagramSpace();
    iov[0].iov_base = place ? place : m_buf;
    for (mmsghdr& m : msgs) m.msg_hdr.msg_namelen = sizeof from[0];
    const int n = recvmmsg(m_socket, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      m_stream->ReturnSpace();
      // Nothing within the wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (m_stop) return Stopped();
      if (multicast) SleepMs(10);
      return ErrorEnd();
    }
    for (int k = 0; k < n; ++k) {
      const bool placed = k == 0 && place;
      if (msgs[k].msg_hdr.msg_namelen < sizeof from[k] || from[k].sin_addr.s_addr != m_serverIP) {
        if (placed) m_stream->ReturnSpace();
        g_Drops.foreignDatagrams++;
        continue;
      }
      if (placed) {
        m_stream->RecvPlacedPacket(msgs[k].msg_len);
        RouteFrames();
      } else {
        DealWithReceiveDataWithNOTTCP(static_cast<const uint8_t*>(iov[k].iov_base), msgs[k].msg_len);
      }
    }
  }
  return kRejoin;
}

int CReceive::UDPRun() {
  m_state = CLIENT_STATE_RUNNING;
  return ReceiveDatagrams(false);
}

bool CReceive::Join() {
  m_socket = DatagramSocket();
  if (m_socket < 0) return false;
  const int rcv = kUdpRecvBuf, on = 1;
  const unsigned char ttl = g_ucMultiTTL;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Bound to the group itself, the socket takes no datagrams sent to other groups on the port.
  at.sin_addr.s_addr = htonl(m_group);
  at.sin_port = htons(m_port);
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(m_group);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) == 0 &&
         setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         bind(m_socket, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
         setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
         setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

void CReceive::Leave() {
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(m_group);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(m_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
}

int CReceive::MulticastRun() {
  m_state = CLIENT_STATE_RUNNING;
  for (;;) {
    if (!Join()) return ErrorEnd();
    const int r = ReceiveDatagrams(true);
    if (r != kRejoin) return r;
    Leave();
    close(m_socket);
    m_socket = -1;
    m_rejoin = 0;
  }
}

}  // namespace queltan
