// Multicast previews across two network namespaces joined by a veth pair: the server in one,
// the clients in the other. Two clients (this process and a child with a library of its own)
// take one group; a moved group is followed after Net_ClientSetMulticast. Skipped where
// network namespaces cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ClientFixture.h"
#include "NetNamespaces.h"
#include "ServerSide.h"

namespace {

using cfix::Clip;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

constexpr const char* kServerIp = "10.231.9.1";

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

// The second client: its own library in a child process, in the client namespace. It previews
// channel 0, then hands back every byte its data callback saw once the parent says so.
[[noreturn]] void ChildClient(wire::Namespaces& ns, int go, int back, uint16_t control) {
  char c;
  if (!ReadAll(go, &c, 1) || !ns.Enter(ns.receiver())) _exit(2);
  Net_ClientSetNetPort(control, wire::FreePort());
  if (Net_ClientStartup(352, 288, nullptr) != 0) _exit(3);
  CLIENT_START_PARAM p = cfix::Param(0, NET_MODE_MULTICAST, 0, kServerIp);
  const int h = Net_ClientStart(&p, cfix::OnData);
  if (h < 0 || Net_ClientStartCapture(h) != 0) _exit(4);
  c = 1;
  if (write(back, &c, 1) != 1 || !ReadAll(go, &c, 1)) _exit(5);
  const Bytes got = Seen::Get().Data(0);
  const uint32_t n = static_cast<uint32_t>(got.size());
  if (write(back, &n, 4) != 4 || write(back, got.data(), n) != static_cast<ssize_t>(n)) _exit(6);
  Net_ClientStop(h);
  Net_ClientCleanup();
  _exit(0);
}

class Multicast : public cfix::ClientTest {
 protected:
  void SetUp() override {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!ns_.Create()) GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
    ASSERT_TRUE(ns_.Enter(ns_.server()));
    ASSERT_TRUE(server_.Start(2));
    ASSERT_EQ(Net_ServerSetMultiCast(0, "239.11.0.1", 9410), 0);
    ASSERT_TRUE(ns_.Enter(ns_.receiver()));
  }
  void TearDown() override {
    cfix::ClientTest::TearDown();
    if (home_ >= 0) {
      if (ns_.Enter(ns_.server())) server_.Stop();
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
  }
  wire::Namespaces ns_{"ql", "10.231.9"};
  cfix::Server server_;
  int home_ = -1;
};

TEST_F(Multicast, TwoClientsOnOneGroupAndARejoinAfterTheGroupMoved) {
  const Clip clip(20);
  ASSERT_TRUE(clip.ok);
  int go[2], back[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(back), 0);
  // The child gets a library that was never started in this process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) ChildClient(ns_, go[0], back[1], server_.control);
  close(go[0]);
  close(back[1]);
  StartClient(server_.control);
  char c = 1;
  ASSERT_EQ(write(go[1], &c, 1), 1);
  ASSERT_TRUE(ReadAll(back[0], &c, 1)) << "the second client did not start";

  const int h = Start(0, NET_MODE_MULTICAST, 0, kServerIp);
  ASSERT_GE(h, 0) << Net_ClientGetLastErrorNum();
  ASSERT_EQ(Net_ClientStartCapture(h), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both joins are in
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(clip.Push(0, i), 0);
  const Bytes want = clip.Bytes(0, 10);
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(0).size() >= want.size(); }));
  EXPECT_TRUE(Seen::Get().Data(0) == want);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(go[1], &c, 1), 1);
  uint32_t n = 0;
  ASSERT_TRUE(ReadAll(back[0], &n, 4));
  Bytes other(n);
  ASSERT_TRUE(ReadAll(back[0], other.data(), n));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(other == want) << "the second client saw " << n << " of " << want.size() << " bytes";
  close(go[1]);
  close(back[0]);

  // The server moves the group; the preview follows once told.
  ASSERT_TRUE(ns_.Enter(ns_.server()));
  ASSERT_EQ(Net_ServerSetMultiCast(0, "239.11.0.2", 9510), 0);
  ASSERT_TRUE(ns_.Enter(ns_.receiver()));
  ASSERT_EQ(Net_ClientSetMulticast(h, "239.11.0.2", 9510), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (uint32_t i = 10; i < 20; ++i) ASSERT_EQ(clip.Push(0, i), 0);
  const Bytes all = clip.Bytes(0, 20);
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(0).size() >= all.size(); }));
  EXPECT_TRUE(Seen::Get().Data(0) == all);
  EXPECT_EQ(Net_ClientStop(h), 0);
}

}  // namespace
