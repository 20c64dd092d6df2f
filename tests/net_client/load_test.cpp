// Load: start/stop cycles and servers killed under running previews leave no descriptor or
// thread behind; many previews run side by side for a while, each getting its channel whole,
// and a slow data callback holds up no other.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackFixture.h"

extern char** environ;

namespace {

using cfix::Clip;
using cfix::Loopback;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

int Count(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
int Fds() { return Count("/proc/self/fd"); }
// The line of /proc/net/<table> (tcp, udp, ...) for a socket's inode, "" if it is in none: its
// local and remote address and its state show which end of which connection it is.
std::string SocketLine(const std::string& inode) {
  for (const char* table : {"tcp", "udp", "tcp6", "udp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    while (std::getline(in, line)) {
      // "sl local remote state tx:rx tr:when retransmits uid timeout inode ..."
      std::istringstream fields(line);
      std::string f[10];
      for (std::string& field : f) fields >> field;
      if (f[9] == inode) return std::string(" [") + table + " " + f[1] + " " + f[2] + " state " + f[3] + "]";
    }
  }
  return "";
}

// What each open descriptor is, for a failure message.
std::string FdTargets() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (e->d_name[0] != '.' && readlink(link.c_str(), target, sizeof target - 1) > 0) {
        out += std::string(" ") + e->d_name + "=" + target;
        const std::string t = target;
        if (t.rfind("socket:[", 0) == 0) out += SocketLine(t.substr(8, t.size() - 9));
      }
    }
    closedir(d);
  }
  return out;
}
int Threads() { return Count("/proc/self/task"); }

// ThreadSanitizer checks every access and runs the library some ten times slower: there the
// same runs are made smaller, so that the machine keeps up with the pushed streams and the
// stage stays short; what it looks for, the races, needs the interleavings, not the volume.
#if defined(__SANITIZE_THREAD__)
constexpr int kStartStopCycles = 30, kKillCycles = 20, kChannels = 16, kSeconds = 10;
#else
// Elsewhere: every channel, and enough cycles and seconds for a leak or a stall to show, not more.
constexpr int kStartStopCycles = 100, kKillCycles = 50, kChannels = 128, kSeconds = 20;
#endif

TEST_F(Loopback, StartStopCyclesLeaveNothingBehind) {
  // One preview started and stopped first, so that lazily made things (the player's port
  // objects, the connection) exist before counting.
  int h = Start(1, NET_MODE_TCP);
  ASSERT_GE(h, 0);
  ASSERT_EQ(Net_ClientStop(h), 0);
  ASSERT_TRUE(WaitFor([] { return Threads() > 0; }));
  const int fds = Fds(), threads = Threads();
  const std::string before = FdTargets();
  for (int i = 0; i < kStartStopCycles; ++i) {
    const int mode = i % 3 == 0 ? NET_MODE_UDP : i % 3 == 1 ? NET_MODE_TCP : NET_MODE_DIAL;
    h = Start(1 + i % 3, mode);
    ASSERT_GE(h, 0) << "cycle " << i << " error " << Net_ClientGetLastErrorNum();
    ASSERT_EQ(Net_ClientStop(h), 0) << "cycle " << i;
  }
  // None more than before. The count before may still hold a descriptor of the first preview
  // that its teardown had yet to close, so fewer is no fault.
  EXPECT_TRUE(WaitFor([&] { return Fds() <= fds && Threads() <= threads; }, 10000))
      << Fds() << " descriptors (" << fds << " before), " << Threads() << " threads (" << threads
      << " before)\nbefore:" << before << "\nafter: " << FdTargets();
}

class KilledServer : public cfix::ClientTest {
 protected:
  // Starts the push server; it starts on free ports of its own and tells its control port,
  // which the client is then set to.
  pid_t Spawn() {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string exe = std::string(PUSH_SERVER);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("4"), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    uint16_t control = 0;
    const bool told = spawned && read(out[0], &control, sizeof control) == sizeof control;
    close(out[0]);
    if (!told || Net_ClientSetNetPort(control, clientBase) != 0) {
      if (spawned) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      return -1;
    }
    return pid;
  }
};

TEST_F(KilledServer, ServersKilledUnderRunningPreviewsLeaveNothingBehind) {
  StartClient(wire::FreePort());
  int fds = -1, threads = -1;
  const int cycles = kKillCycles;
  for (int i = 0; i <= cycles; ++i) {
    const pid_t pid = Spawn();
    ASSERT_GT(pid, 0) << "cycle " << i;
    char ip[] = "127.0.0.1";
    char* p = ip;
    ASSERT_TRUE(WaitFor([&] { return Net_ClientConnectServer(&p) == 0; }, 10000)) << "cycle " << i;
    const int tcp = Start(0, NET_MODE_TCP), udp = Start(1, NET_MODE_UDP);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(Net_ClientStartCapture(tcp), 0);
    // Generous bounds: the push server, the client and the suite share two loaded cores.
    ASSERT_TRUE(WaitFor([] { return !Seen::Get().Data(0).empty(); }, 30000)) << "cycle " << i;
    const int lost = Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(WaitFor(
        [&] { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) == lost + 1; }, 30000))
        << "cycle " << i << ": " << Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_SERVER_LOST) - lost
        << " lost events";
    EXPECT_TRUE(WaitFor([&] { return Net_ClientGetState(tcp) == -1 && Net_ClientGetState(udp) == -1; }));
    Seen::Get().Clear();
    if (i == 0) {
      // Counted after the first cycle, once its lazily made things exist.
      fds = Fds();
      threads = Threads();
    }
  }
  // None more than before. The count before may still hold a descriptor of the first preview
  // that its teardown had yet to close, so fewer is no fault.
  EXPECT_TRUE(WaitFor([&] { return Fds() <= fds && Threads() <= threads; }, 10000))
      << Fds() << " descriptors (" << fds << " expected), " << Threads() << " threads (" << threads
      << " expected)";
}

// What a channel's data callback saw, checked frame by frame as it arrives against the clip
// pushed over and over (128 channels for a minute would be too much to keep). The callback gets
// whole frames, one or more a call. A frame may be missing (the server drops what does not fit a
// sink's socket), but each frame handed out must be the whole of one the clip has, in the
// clip's order after the one before it.
class Stream {
 public:
  void Take(const char* data, int len) {
    std::lock_guard<std::mutex> l(m_);
    const auto* at = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* end = at + len;
    while (whole_ && at < end) {
      // The next frame of the clip that these bytes begin with, nearest after the last one.
      uint32_t skipped = 0;
      for (; skipped < clip_->Count(); ++skipped) {
        const uint32_t f = (next_ + skipped) % clip_->Count();
        const uint32_t n = clip_->Length(f);
        if (n <= static_cast<size_t>(end - at) && memcmp(at, clip_->Frame(f), n) == 0) break;
      }
      if (skipped == clip_->Count()) {
        whole_ = false;
        break;
      }
      const uint32_t f = (next_ + skipped) % clip_->Count();
      at += clip_->Length(f);
      next_ = (f + 1) % clip_->Count();
      missed_ += skipped;
      ++frames_;
    }
    ++calls_;
  }
  void Reset(const Clip* clip) {
    std::lock_guard<std::mutex> l(m_);
    clip_ = clip;
    next_ = 0;
    frames_ = missed_ = calls_ = 0;
    whole_ = true;
  }
  size_t frames() {
    std::lock_guard<std::mutex> l(m_);
    return frames_;
  }
  // Frames passed over between the ones handed out.
  size_t missed() {
    std::lock_guard<std::mutex> l(m_);
    return missed_;
  }
  size_t calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  bool whole() {
    std::lock_guard<std::mutex> l(m_);
    return whole_;
  }

 private:
  std::mutex m_;
  const Clip* clip_ = nullptr;
  uint32_t next_ = 0;
  size_t frames_ = 0, missed_ = 0, calls_ = 0;
  bool whole_ = true;
};

constexpr int kSlowChannel = 0;  // a TCP preview: its receiver serves half the others as well
Stream g_streams[kChannels];
void Checked(int channel, char* data, int len) {
  if (channel < 0 || channel >= kChannels) return;
  if (channel == kSlowChannel) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_streams[channel].Take(data, len);
}

// A server of every channel the client can preview.
class AllChannels : public cfix::ClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(kChannels)) << server.why;
    StartClient(server.control);
  }
  void TearDown() override {
    cfix::ClientTest::TearDown();
    server.Stop();
  }
  cfix::Server server;
};

// Previews side by side, TCP and UDP, one of them behind a data callback that sleeps 200 ms a
// call: every other channel gets whole frames in order and keeps up with the pushes while that
// one is still far behind. What this proves of the client is that it hands out only whole
// frames of the right channel, and that one slow callback stalls no receiver and no other
// preview (a stalled shared TCP receiver would give all its channels that callback's five
// frames a second). It does not ask for every frame: the server drops what does not fit a
// sink's socket, and on a loaded machine the receivers are not always scheduled in time.
TEST_F(AllChannels, ManyPreviewsEachGetTheirChannelWholeAndASlowCallbackHoldsUpNone) {
  // Quarter-size pictures: small frames leave the receivers room on a loaded machine.
  const Clip clip(25, 0, 25, 176, 144);
  ASSERT_TRUE(clip.ok);
  std::vector<int> handles;
  for (int c = 0; c < kChannels; ++c) {
    g_streams[c].Reset(&clip);
    CLIENT_START_PARAM p = cfix::Param(c, c % 2 ? NET_MODE_UDP : NET_MODE_TCP);
    handles.push_back(Net_ClientStart(&p, Checked));
    ASSERT_GE(handles.back(), 0) << "preview " << c << " error " << Net_ClientGetLastErrorNum();
    ASSERT_EQ(Net_ClientStartCapture(handles.back()), 0);
  }
  for (int c = 0; c < kChannels; ++c) {
    ASSERT_TRUE(WaitFor([&] {
      int n = 0;
      return Net_ServerGetChannelPreviewNum(c, 3, &n) == 0 && n >= 1;
    })) << "channel "
        << c;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(kSeconds);
  // A frame per channel every 40 ms, the channels spread over the period as independent
  // encoders are (all at one instant would be a burst no real recorder makes).
  constexpr int kSlices = 8;
  size_t pushed = 0;
  for (auto tick = start; tick < end; tick += std::chrono::milliseconds(40)) {
    for (int slice = 0; slice < kSlices; ++slice) {
      std::this_thread::sleep_until(tick + std::chrono::milliseconds(40) * slice / kSlices);
      for (int c = slice; c < kChannels; c += kSlices)
        ASSERT_EQ(clip.Push(c, static_cast<uint32_t>(pushed % 25)), 0);
    }
    ++pushed;
  }
  auto others = [&](const std::function<bool(int)>& ok) {
    for (int c = 0; c < kChannels; ++c)
      if (c != kSlowChannel && !ok(c)) return false;
    return true;
  };
  // Every frame, unless some were dropped on the way: then the wait runs out.
  WaitFor([&] { return others([&](int c) { return g_streams[c].frames() >= pushed; }); }, 20000);
  for (int c = 0; c < kChannels; ++c) {
    if (c == kSlowChannel) continue;
    EXPECT_TRUE(g_streams[c].whole()) << "channel " << c;
    EXPECT_GE(g_streams[c].frames(), pushed / 2)
        << "channel " << c << ": " << g_streams[c].frames() << " of " << pushed << " frames, "
        << g_streams[c].missed() << " passed over";
  }
  // Five calls a second against 25 frames pushed: it is nowhere near done.
  EXPECT_LT(g_streams[kSlowChannel].calls(), pushed / 2);
  EXPECT_GT(g_streams[kSlowChannel].calls(), 0u);
  for (int h : handles) EXPECT_EQ(Net_ClientStop(h), 0);
}

}  // namespace
