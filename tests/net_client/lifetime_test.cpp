// Clean-up against a connection that an export is still opening: the record is not freed under
// it, and the connection it opens is closed with its threads joined before Cleanup returns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ClientFixture.h"
#include "VXClientNetCommon.h"

namespace {

using cfix::WaitFor;

bool AnyRecordConnecting() {
  for (queltan::tagCSCTRLCONNECT* c : queltan::g_pCSCTtLConnectHandle)
    if (c && c->nUseCount == queltan::tagCSCTRLCONNECT::kConnecting) return true;
  return false;
}

int AcceptWithin(int listener, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

// True when the peer closed fd within the deadline (whatever it sent before).
bool ClosedWithin(int fd, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(Lifetime, CleanupWaitsForAConnectionBeingOpenedAndClosesIt) {
  // A listener whose accept queue is full: the client's handshake stays unanswered until the
  // test takes the queued connection.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  ASSERT_EQ(Net_ClientSetNetPort(ntohs(at.sin_port), wire::FreePort()), 0);
  ASSERT_EQ(Net_ClientSetTimeout(10), 0);
  ASSERT_EQ(Net_ClientStartup(352, 288, nullptr), 0);
  std::atomic<bool> connected{false};
  std::atomic<int> connectResult{-9};
  std::thread opener([&] {
    char ip[] = "127.0.0.1";
    char* server = ip;
    connectResult = Net_ClientConnectServer(&server);
    connected = true;
  });
  ASSERT_TRUE(WaitFor([] { return AnyRecordConnecting(); }, 20000));

  std::atomic<bool> cleaned{false}, connectedFirst{false};
  std::atomic<int> cleanupResult{-9};
  std::thread cleaner([&] {
    cleanupResult = Net_ClientCleanup();
    connectedFirst = connected.load();
    cleaned = true;
  });
  // Long enough for the housekeeping thread's last passes; a Cleanup that does not wait for the
  // connecting export returns in this time.
  WaitFor([&] { return cleaned.load(); }, 1000);
  const int queued = AcceptWithin(listener, 5000);
  EXPECT_GE(queued, 0);
  // The client's handshake is repeated and now gets into the queue.
  const int client = AcceptWithin(listener, 20000);
  EXPECT_GE(client, 0);
  opener.join();
  cleaner.join();
  EXPECT_EQ(connectResult, 0);
  EXPECT_EQ(cleanupResult, 0);
  EXPECT_TRUE(connectedFirst) << "Cleanup returned while a connection was being opened";
  if (client >= 0) {
    EXPECT_TRUE(ClosedWithin(client, 10000)) << "the opened connection stays open";
  }
  for (int fd : {client, queued, filler, listener})
    if (fd >= 0) close(fd);
  Net_ClientSetTimeout(2);
}

}  // namespace
