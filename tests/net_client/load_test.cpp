// Load: start/stop cycles and servers killed under running previews leave no descriptor or
// thread behind; many previews run side by side for a while, each getting its channel whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "LoopbackFixture.h"

extern char** environ;

namespace {

using cfix::Clip;
using cfix::Loopback;
using cfix::Seen;
using cfix::WaitFor;

int Count(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
int Fds() { return Count("/proc/self/fd"); }
int Threads() { return Count("/proc/self/task"); }

TEST_F(Loopback, TwoHundredStartStopCyclesLeaveNothingBehind) {
  // One preview started and stopped first, so that lazily made things (the player's port
  // objects, the connection) exist before counting.
  int h = Start(1, NET_MODE_TCP);
  ASSERT_GE(h, 0);
  ASSERT_EQ(Net_ClientStop(h), 0);
  ASSERT_TRUE(WaitFor([] { return Threads() > 0; }));
  const int fds = Fds(), threads = Threads();
  for (int i = 0; i < 200; ++i) {
    const int mode = i % 3 == 0 ? NET_MODE_UDP : i % 3 == 1 ? NET_MODE_TCP : NET_MODE_DIAL;
    h = Start(1 + i % 3, mode);
    ASSERT_GE(h, 0) << "cycle " << i << " error " << Net_ClientGetLastErrorNum();
    ASSERT_EQ(Net_ClientStop(h), 0) << "cycle " << i;
  }
  EXPECT_TRUE(WaitFor([&] { return Fds() == fds && Threads() == threads; }, 10000))
      << Fds() << " descriptors (" << fds << " before), " << Threads() << " threads (" << threads
      << " before)";
}

class KilledServer : public cfix::ClientTest {
 protected:
  pid_t Spawn(uint16_t control) {
    const std::string c = std::to_string(control), d = std::to_string(wire::FreePort());
    const std::string exe = std::string(PUSH_SERVER);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(c.c_str()),
                    const_cast<char*>(d.c_str()), const_cast<char*>("4"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
  }
};

TEST_F(KilledServer, ServersKilledUnderRunningPreviewsLeaveNothingBehind) {
  const uint16_t control = wire::FreePort();
  StartClient(control);
  int fds = -1, threads = -1;
  const int cycles = 20;
  for (int i = 0; i <= cycles; ++i) {
    const pid_t pid = Spawn(control);
    ASSERT_GT(pid, 0);
    char ip[] = "127.0.0.1";
    char* p = ip;
    ASSERT_TRUE(WaitFor([&] { return Net_ClientConnectServer(&p) == 0; }, 10000)) << "cycle " << i;
    const int tcp = Start(0, NET_MODE_TCP), udp = Start(1, NET_MODE_UDP);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(Net_ClientStartCapture(tcp), 0);
    ASSERT_TRUE(WaitFor([] { return !Seen::Get().Data(0).empty(); }, 10000)) << "cycle " << i;
    const int lost = Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(WaitFor(
        [&] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) == lost + 1; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return Net_ClientGetState(tcp) == -1 && Net_ClientGetState(udp) == -1; }));
    Seen::Get().Clear();
    if (i == 0) {
      // Counted after the first cycle, once its lazily made things exist.
      fds = Fds();
      threads = Threads();
    }
  }
  EXPECT_TRUE(WaitFor([&] { return Fds() == fds && Threads() == threads; }, 10000))
      << Fds() << " descriptors (" << fds << " expected), " << Threads() << " threads (" << threads
      << " expected)";
}

// Many previews side by side (128 with QUELTAN_LOAD_SECONDS=60 and more channels; a short run
// by default keeps CI small).
TEST_F(Loopback, ManyPreviewsEachGetTheirChannelWhole) {
  const int previews = 8;  // the server of the fixture serves 8 channels
  const char* env = std::getenv("QUELTAN_LOAD_SECONDS");
  const int seconds = env ? std::atoi(env) : 3;
  const Clip clip(25);
  ASSERT_TRUE(clip.ok);
  std::vector<int> handles;
  for (int c = 0; c < previews; ++c) {
    handles.push_back(Start(c, c % 2 ? NET_MODE_UDP : NET_MODE_TCP));
    ASSERT_GE(handles.back(), 0);
    ASSERT_EQ(Net_ClientStartCapture(handles.back()), 0);
    ASSERT_TRUE(WaitServing(c));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t pushed = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int c = 0; c < previews; ++c) ASSERT_EQ(clip.Push(c, static_cast<uint32_t>(pushed % 25)), 0);
    ++pushed;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  wire::Bytes want;
  for (size_t i = 0; i < pushed; ++i) {
    const wire::Bytes f = clip.Bytes(static_cast<uint32_t>(i % 25), static_cast<uint32_t>(i % 25 + 1));
    want.insert(want.end(), f.begin(), f.end());
  }
  for (int c = 0; c < previews; ++c) {
    EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(c).size() >= want.size(); })) << "channel " << c;
    EXPECT_TRUE(Seen::Get().Data(c) == want) << "channel " << c;
  }
  for (int h : handles) EXPECT_EQ(Net_ClientStop(h), 0);
}

}  // namespace
