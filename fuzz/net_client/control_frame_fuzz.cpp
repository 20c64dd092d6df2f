// Feeds arbitrary bytes, as a server's control connection would deliver them, to the cutting of
// control messages and to their dispatch (replies, user messages and commands, channel resets).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VXClientNetCommon.h"

namespace {

// Whether RecvFrame can answer from what it holds, without waiting in recv.
bool CutWithoutReceiving(const queltan::tagCSCTRLCONNECT* conn) {
  if (conn->recvFill < 6) return false;
  uint32_t length = conn->pRecvBuf[4] | conn->pRecvBuf[5] << 8;
  if (conn->pRecvBuf[0] == 11 && conn->pRecvBuf[1] == 1)
    length |= static_cast<uint32_t>(conn->pRecvBuf[2] | conn->pRecvBuf[3] << 8) << 16;
  return length < 8 || length > netwire::kMsgBufSize || length <= conn->recvFill;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace queltan;
  static auto* conn = [] {
    auto* c = new tagCSCTRLCONNECT();
    sem_init(&c->semClosed, 0, 0);
    return c;
  }();
  static std::vector<char> msg(netwire::kMsgBufSize), taken(netwire::kMaxMsgPayload);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  conn->Reset();
  conn->pRecvBuf = new uint8_t[netwire::kMsgBufSize];
  // A request waiting for a reply, so that replies have something to match.
  {
    auto* node = new tagWAITSIGNAL();
    node->cMainCmd = 4;
    node->cSubCmd = 13;
    node->wSerial = 1;
    node->awaited = true;
    sem_init(&node->semReply, 0, 0);
    conn->pWaitList = node;
  }
  // The first byte picks the piece size, so messages split over and joined in reads are explored.
  const size_t piece = size ? 1 + data[0] % 64 * 131 : 1;
  for (size_t at = size ? 1 : 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    if (send(fds[1], data + at, n, MSG_NOSIGNAL) < 0) break;
    while (Readable(fds[0]) || CutWithoutReceiving(conn)) {
      const int got = RecvFrame(fds[0], msg.data(), conn);
      if (got < 0) break;
      if (got == 0) continue;
      DispatchMessage(conn, reinterpret_cast<uint8_t*>(msg.data()), got);
      unsigned long len = 0;
      while (ReadLastUserMessage(conn, taken.data(), &len)) {
      }
    }
  }
  close(fds[1]);
  while (RecvFrame(fds[0], msg.data(), conn) >= 0) {
  }
  close(fds[0]);
  {
    std::lock_guard<std::mutex> l(conn->hListMutex);
    while (conn->pWaitList) {
      tagWAITSIGNAL* next = conn->pWaitList->pNext;
      sem_destroy(&conn->pWaitList->semReply);
      delete conn->pWaitList;
      conn->pWaitList = next;
    }
  }
  return 0;
}
