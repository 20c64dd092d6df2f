// Multicast previews across two network namespaces joined by a veth pair: the server in one,
// the clients in the other. Two clients (this process and a child with a library of its own)
// take one group; a moved group is followed after Net_ClientSetMulticast; a client takes nothing
// sent to another group on its port. Skipped where network namespaces cannot be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "MediaBytes.h"
#include "NetNamespaces.h"
#include "PlayerPictures.h"
#include "ServerSide.h"

namespace {

using cfix::Clip;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

constexpr const char* kServerIp = "10.231.9.1";
constexpr const char* kGroup = "239.11.0.1";
constexpr uint16_t kGroupPort = 9410;

// Sockets of this namespace that joined group, on any interface, from the kernel's group list.
int GroupUsers(const char* group) {
  FILE* f = std::fopen("/proc/thread-self/net/igmp", "r");
  if (!f) return -1;
  const uint32_t want = inet_addr(group);
  int users = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned address = 0;
    int n = 0;
    // Group lines start with a tab; device lines with the device's index.
    if (line[0] == '\t' && std::sscanf(line, "%x %d", &address, &n) == 2 && address == want) users += n;
  }
  std::fclose(f);
  return users;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

constexpr const char* kPeerEnv = "VX_MULTICAST_PEER";

// The second client: this suite's program started again as a process of its own from the client
// namespace, so its library shares nothing with the first client's. (A plain fork would carry
// the parent's threads' state along, which ThreadSanitizer refuses.) It previews channel 0; told
// how many bytes were pushed, it hands back what its data callback saw once that many came or
// the wait ran out.
int PeerClient(int go, int back, uint16_t control) {
  char c;
  if (!ReadAll(go, &c, 1)) return 2;
  Net_ClientSetNetPort(control, wire::FreePort());
  if (Net_ClientStartup(352, 288, nullptr) != 0) return 3;
  CLIENT_START_PARAM p = cfix::Param(0, NET_MODE_MULTICAST, 0, kServerIp);
  const int h = Net_ClientStart(&p, cfix::OnData);
  if (h < 0 || Net_ClientStartCapture(h) != 0) return 4;
  c = 1;
  uint32_t pushed = 0;
  if (write(back, &c, 1) != 1 || !ReadAll(go, &pushed, 4)) return 5;
  WaitFor([&] { return Seen::Get().Data(0).size() >= pushed; }, 10000);
  const Bytes got = Seen::Get().Data(0);
  const uint32_t n = static_cast<uint32_t>(got.size());
  if (write(back, &n, 4) != 4 || write(back, got.data(), n) != static_cast<ssize_t>(n)) return 6;
  Net_ClientStop(h);
  Net_ClientCleanup();
  return 0;
}

// In the second client's process the environment names its pipe ends and the server's control
// port: it runs the client and leaves before any case.
class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* arg = std::getenv(kPeerEnv);
    if (!arg) return;
    int go = -1, back = -1;
    unsigned control = 0;
    if (std::sscanf(arg, "%d,%d,%u", &go, &back, &control) != 3) _exit(2);
    _exit(PeerClient(go, back, static_cast<uint16_t>(control)));
  }
};
[[maybe_unused]] ::testing::Environment* const g_peerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// The second client's process seen from the first: the pipes to it, and its exit, waited for
// when the case ends whatever the outcome.
class Peer {
 public:
  ~Peer() {
    for (int fd : {go_[0], go_[1], back_[0], back_[1]})
      if (fd >= 0) close(fd);
    Wait();
  }
  bool Start(uint16_t control) {
    if (pipe2(go_, O_CLOEXEC) != 0 || pipe2(back_, O_CLOEXEC) != 0) return false;
    // Everything the child needs is made before the fork: it only execs.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kPeerEnv) + "=" + std::to_string(go_[0]) + "," + std::to_string(back_[1]) +
                  "," + std::to_string(control));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // The child's ends of the pipes stay open across the exec.
      fcntl(go_[0], F_SETFD, 0);
      fcntl(back_[1], F_SETFD, 0);
      execve(self, argv, envp.data());
      _exit(127);
    }
    close(go_[0]);
    close(back_[1]);
    go_[0] = back_[1] = -1;
    return pid_ > 0;
  }
  bool Send(const void* p, size_t n) { return write(go_[1], p, n) == static_cast<ssize_t>(n); }
  bool Receive(void* p, size_t n) { return ReadAll(back_[0], p, n); }
  // The exit status, once the process ended; -1 when there was none.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int go_[2] = {-1, -1}, back_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class Multicast : public cfix::ClientTest {
 protected:
  void SetUp() override {
    if (!ns_.Create()) GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
    ASSERT_TRUE(ns_.Enter(ns_.server()));
    ASSERT_TRUE(server_.Start(2)) << server_.why;
    ASSERT_EQ(Net_ServerSetMultiCast(0, kGroup, kGroupPort), 0);
    ASSERT_TRUE(ns_.Enter(ns_.receiver()));
  }
  void TearDown() override {
    cfix::ClientTest::TearDown();
    if (ns_.Enter(ns_.server())) server_.Stop();
    ns_.Home();
  }
  wire::Namespaces ns_{"ql", "10.231.9"};
  cfix::Server server_;
};

TEST_F(Multicast, TwoClientsOnOneGroupAndARejoinAfterTheGroupMoved) {
  const Clip clip(20);
  ASSERT_TRUE(clip.ok);
  Peer peer;
  ASSERT_TRUE(peer.Start(server_.control));
  StartClient(server_.control);
  char c = 1;
  ASSERT_TRUE(peer.Send(&c, 1));
  ASSERT_TRUE(peer.Receive(&c, 1)) << "the second client did not start";

  // The player shows every frame of both groups as a reference decoder does.
  const std::vector<vxtest::Picture> ref = cfix::ShownPictures::Reference(clip, 0, 20);
  ASSERT_EQ(ref.size(), 20u);
  cfix::ShownPictures shown;
  const int h = Start(0, NET_MODE_MULTICAST, 0, kServerIp);
  ASSERT_GE(h, 0) << Net_ClientGetLastErrorNum();
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  ASSERT_TRUE(WaitFor([] { return GroupUsers(kGroup) == 2; })) << "both clients joined";
  auto push = [&](uint32_t i) {
    ASSERT_EQ(clip.Push(0, i), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the encoder's frame rate
  };
  for (uint32_t i = 0; i < 10; ++i) push(i);
  const Bytes want = clip.Bytes(0, 10);
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(0).size() >= want.size(); }));
  EXPECT_TRUE(Seen::Get().Data(0) == want);
  const uint32_t pushed = static_cast<uint32_t>(want.size());
  ASSERT_TRUE(peer.Send(&pushed, 4));
  uint32_t n = 0;
  ASSERT_TRUE(peer.Receive(&n, 4));
  Bytes other(n);
  ASSERT_TRUE(peer.Receive(other.data(), n));
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_TRUE(other == want) << "the second client saw " << n << " of " << want.size() << " bytes";

  // The server moves the group; the preview follows once told, leaving the old one.
  ASSERT_TRUE(ns_.Enter(ns_.server()));
  ASSERT_EQ(Net_ServerSetMultiCast(0, "239.11.0.2", 9510), 0);
  ASSERT_TRUE(ns_.Enter(ns_.receiver()));
  ASSERT_EQ(Net_ClientSetMulticast(h, "239.11.0.2", 9510), 0);
  ASSERT_TRUE(WaitFor([] { return GroupUsers("239.11.0.2") == 1 && GroupUsers(kGroup) == 0; }));
  for (uint32_t i = 10; i < 20; ++i) push(i);
  const Bytes all = clip.Bytes(0, 20);
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(0).size() >= all.size(); }));
  EXPECT_TRUE(Seen::Get().Data(0) == all);
  // The decoder may hold the last picture until more input comes.
  shown.Expect(ref, ref.size() - 1, 0);
  EXPECT_EQ(Net_ClientStop(h), 0);
}

// A datagram socket closed when the test leaves, pass or fail.
struct Socket {
  Socket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip);
  a.sin_port = htons(port);
  return a;
}

// Another group on the client's port, fed with well-formed datagrams of another clip for the same
// channel from the server's own address, so the client's check of the sender lets them pass. A
// listener in the client namespace joins that group: the host takes its datagrams, and only the
// client socket's bind to its own group keeps them out of the preview.
TEST_F(Multicast, AClientTakesNothingSentToAnotherGroupOnItsPort) {
  constexpr const char* kOtherGroup = "239.11.0.3";
  const Clip clip(10), foreign(10, 1000);
  ASSERT_TRUE(clip.ok && foreign.ok);

  Socket listener;
  ASSERT_GE(listener.fd, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in other = Address(kOtherGroup, kGroupPort);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<const sockaddr*>(&other), sizeof other), 0);
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = inet_addr(kOtherGroup);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(setsockopt(listener.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
  ASSERT_TRUE(ns_.Enter(ns_.server()));
  Socket sender;  // in the server namespace: it sends from the server's address
  ASSERT_TRUE(ns_.Enter(ns_.receiver()));
  ASSERT_GE(sender.fd, 0);

  StartClient(server_.control);
  const int h = Start(0, NET_MODE_MULTICAST, 0, kServerIp);
  ASSERT_GE(h, 0) << Net_ClientGetLastErrorNum();
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  ASSERT_TRUE(WaitFor([] { return GroupUsers(kGroup) == 1; }));

  // Each foreign frame goes out just before the pushed one, numbered on from the last.
  uint32_t sequence = 0, sent = 0;
  for (uint32_t i = 0; i < clip.Count(); ++i) {
    const Bytes record =
        wire::Record(0, foreign.Key(i) ? STREAMDATA_I : STREAMDATA_P, foreign.Bytes(i, i + 1));
    for (const Bytes& d : media::Datagrams(record, sequence, 4090)) {
      ASSERT_EQ(
          sendto(sender.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&other), sizeof other),
          static_cast<ssize_t>(d.size()));
      ++sequence, ++sent;
    }
    ASSERT_EQ(clip.Push(0, i), 0);
  }

  // The listener shows that every foreign datagram reached the client's host.
  uint32_t heard = 0;
  uint8_t d[4096];  // the largest datagram
  pollfd p{listener.fd, POLLIN, 0};
  while (heard < sent && poll(&p, 1, 5000) == 1 && recv(listener.fd, d, sizeof d, 0) > 0) ++heard;
  EXPECT_EQ(heard, sent);
  const Bytes want = clip.Bytes(0, clip.Count());
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(0).size() >= want.size(); }));
  EXPECT_TRUE(Seen::Get().Data(0) == want) << Seen::Get().Data(0).size() << " of " << want.size() << " bytes";
  EXPECT_EQ(Net_ClientStop(h), 0);
}

}  // namespace
