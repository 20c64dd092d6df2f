// A receiver: one media socket of a server (a TCP or dial-up data connection, a UDP port or a
// multicast group), the cutting of frame records out of it and their routing to previews.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "UDPStream.h"
#include "VXClientNet.h"

namespace queltan {

class CReceive {
 public:
  static constexpr uint32_t kBufSize = netwire::kMaxMsgPayload;  // 512000
  static constexpr int kTcpRecvBuf = 0x40000;
  static constexpr int kDialRecvBuf = 65536;
  static constexpr int kUdpRecvBuf = 65536;
  // Datagrams a UDP or multicast receiver takes with one receive call; they fit its buffer.
  static constexpr int kBatch = 32;
  static_assert(kBatch * netwire::kMaxDatagram <= kBufSize, "a batch fits the buffer");

  CReceive();
  ~CReceive();
  CReceive(const CReceive&) = delete;
  CReceive& operator=(const CReceive&) = delete;

  int InitReceive();
  int Run();
  void Cleanup();

  // Hands one frame payload to preview i's ring.
  void WriteToReceiveThreadBuf(const uint8_t* payload, long len, int preview, int type);
  // Routes a complete frame of channel c to the first preview fed by this receiver.
  void Route(int channel, const uint8_t* payload, uint32_t len, int type);
  // Cuts the TCP records held in the buffer (public for the suites and the fuzz target).
  void FindAVFrameRecvWithTCP();
  int DealWithReceiveDataWithNOTTCP(const uint8_t* datagram, uint32_t len);
  // Fills the TCP buffer directly (suites and fuzz target).
  uint32_t Feed(const uint8_t* bytes, uint32_t len);
  uint32_t HeldBytes() const { return m_fill - m_head; }

  std::atomic<uint32_t> m_rejoin{0};
  sem_t m_endSem;
  std::atomic<uint32_t> m_stop{0};
  int m_conn = -1;
  int m_slot = 0xFFFF;
  uint32_t m_serverIP = 0;
  std::atomic<uint16_t> m_port{0};
  uint8_t m_mode = 1;
  uint8_t m_channel = 0;
  std::atomic<uint32_t> m_group{0};  // host byte order
  pthread_t m_thread{};
  // Stored once pthread_create has filled m_thread, so a teardown on another thread that reads
  // it set may join.
  std::atomic<bool> m_threadStarted{false};
  // Set while the Net_ClientStart that made this receiver still sets it up; a teardown waits
  // for it to drop before it joins and frees the receiver.
  std::atomic<bool> m_startWaiting{false};
  // Set when a teardown begins that removes this receiver together with the previews it
  // feeds: the end of those previews is that teardown's to report.
  std::atomic<bool> m_leaving{false};
  std::atomic<uint8_t> m_state{255};
  int m_socket = -1;

 private:
  int UDPRun();
  int TCPRun(bool dial);
  int MulticastRun();
  // The datagram loop of UDP and multicast receivers: 1 stopped, 0 error end, or kRejoin when
  // a multicast receiver is asked to join anew. Datagrams from elsewhere than the server are
  // dropped, counted.
  static constexpr int kRejoin = 2;
  int ReceiveDatagrams(bool multicast);
  // Hands every frame the reassembly completed to its preview, and counts the frames it gave up
  // in the losses of the preview this receiver feeds.
  void RouteFrames();
  void CountGivenUp();
  // Calls feed with the handle of the first preview this receiver feeds with the frames of
  // `channel` (kAnyChannel: of any channel), while inside its slot.
  static constexpr int kAnyChannel = -1;
  template <typename Action>
  void FeedOwnPreview(int channel, const Action& feed);
  // Ends the receiver by itself with the error number err.
  int ErrorEnd(int err = NET_ERR_SEND);
  // Connects the TCP or dial-up data socket (non-blocking) to the server's data port.
  enum ConnectResult { kConnected, kConnectStopped, kConnectTimedOut, kConnectFailed };
  int ConnectData(const sockaddr_in& to);
  int Stopped();
  bool Join();
  void Leave();
  // Where the next start code in the buffer begins at or after from; the fill when there is none.
  uint32_t FindNextFrameHeadWithTCP(uint32_t from) const;
  // The room behind the held bytes, which are first moved to the front when they are no more
  // than the bytes cut before them, or when that room could not take the largest record.
  static constexpr uint32_t kMaxRecord = netwire::kMaxFramePayload + netwire::kFrameOverhead;
  uint32_t MakeRoom();

  // The held TCP bytes are [m_head, m_fill) of m_buf.
  uint32_t m_head = 0, m_fill = 0;
  CUDPStream* m_stream = nullptr;
  // TCP and dial-up: the received bytes; UDP and multicast: a batch of datagrams.
  uint8_t* m_buf = nullptr;
  bool m_cleaned = false;
};

}  // namespace queltan
