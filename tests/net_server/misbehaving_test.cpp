// One server pushing every channel at 25 frames a second to good TCP viewers on 127.0.0.1, while
// clients on other loopback addresses misbehave: they are told the data port and never connect
// (some crash right after the answer), or their dial-up data connection stops reading. The good
// viewers of the same and of other streams keep every frame with no gap above 300 ms, and a new
// session is answered meanwhile, long before such a client's wait would end. A client that sends
// two preview starts at once is served too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "vexlo/MediaFormats.h"

namespace {

using Clock = std::chrono::steady_clock;
using fixture::ServerTest;
using fixture::WaitFor;
using wire::Bytes;

constexpr int kChannels = 4;
constexpr auto kFramePeriod = std::chrono::milliseconds(40);
constexpr int kFrames = 75;  // 3 s a run
constexpr int kKeyEvery = 25;
#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer every thread runs several times slower; the bound still tells a stall of
// seconds from a served client.
constexpr int64_t kMaxGapMs = 1000;
#else
constexpr int64_t kMaxGapMs = 300;
#endif
// The server waits 4 s for a client's data connection, so a session held up behind such a wait
// is answered seconds late. One that is served is answered within half that wait, also on two
// loaded cores under a sanitizer, where an answer took 624 ms.
constexpr int64_t kAnswerMs = 2000;
// A good viewer's receive buffer holds a few seconds of its stream, so a viewer thread that a
// loaded machine holds up loses nothing.
constexpr int kViewerBuffer = 4 << 20;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A TCP connection from the loopback address `from` to port, with a receive buffer of
// receiveBuffer bytes when above 0; -1 when it cannot be made.
int ConnectFrom(const char* from, uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client that asks for a preview and then behaves badly; its sockets close with it.
struct BadClient {
  ~BadClient() {
    for (int fd : {control, data})
      if (fd >= 0) close(fd);
  }
  // Sends the preview start; reading the answer is left to the caller.
  bool Ask(const char* from, uint16_t port, uint16_t channel, uint16_t mode) {
    control = ConnectFrom(from, port);
    const Bytes request = wire::Message(5, 0, 1, wire::PrevStart(channel, mode, 0, 0));
    return control >= 0 && send(control, request.data(), request.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(request.size());
  }
  // Waits for the 20-byte answer of the preview start.
  bool Answered(int timeoutMs) {
    uint8_t reply[20];
    size_t got = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < sizeof reply && Clock::now() < until) {
      pollfd p{control, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = recv(control, reply + got, sizeof reply - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return got == sizeof reply && reply[0] == 5 && reply[1] == 1 && wire::Get16(reply + 8) == 0;
  }
  void Crash() {
    const linger reset{1, 0};
    setsockopt(control, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(control);
    control = -1;
  }
  int control = -1, data = -1;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A frame payload that says which frame it is and when it was pushed.
Bytes Payload(uint32_t index, size_t size) {
  Bytes b(size, static_cast<uint8_t>(index));
  const int64_t pushed = NowNs();
  memcpy(b.data(), &index, 4);
  memcpy(b.data() + 4, &pushed, 8);
  return b;
}

// A good TCP viewer: its session, its data connection and the arrival time of every frame.
class Viewer {
 public:
  ~Viewer() { Stop(); }
  bool Open(uint16_t controlPort, uint16_t dataPort, int channel) {
    if (!control.Connect(controlPort)) return false;
    wire::Reply r;
    if (!control.Request(5, 0, 1, wire::PrevStart(static_cast<uint16_t>(channel), wire::kTcp, 0, 0), r) ||
        wire::ParsePrevStartAck(r).result != 0 || !media.Connect(dataPort, kViewerBuffer))
      return false;
    reader_ = std::thread([this] {
      while (run_) {
        wire::Frame f;
        if (!media.ReadFrame(f, 100)) continue;
        uint32_t index = 0;
        int64_t pushed = 0;
        memcpy(&index, f.payload.data(), 4);
        memcpy(&pushed, f.payload.data() + 4, 8);
        std::lock_guard<std::mutex> l(lock_);
        got_.push_back({index, (NowNs() - pushed) / 1000000});
      }
    });
    return true;
  }
  void Stop() {
    run_ = false;
    if (reader_.joinable()) reader_.join();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock_);
    return got_.size();
  }
  // Every frame 0..frames-1 in order, and the longest time a frame took from its push to this
  // viewer: a stall of the server shows there as a gap, while one of the recorder does not.
  bool AllInOrder(int frames, int64_t* longestMs) {
    std::lock_guard<std::mutex> l(lock_);
    *longestMs = 0;
    for (const auto& g : got_) *longestMs = std::max(*longestMs, g.second);
    if (got_.size() != static_cast<size_t>(frames)) return false;
    for (size_t i = 0; i < got_.size(); ++i)
      if (got_[i].first != i) return false;
    return true;
  }
  wire::Control control;
  wire::TcpMedia media;

 private:
  std::atomic<bool> run_{true};
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::pair<uint32_t, int64_t>> got_;  // index, ms from push to arrival
};

// Pushes kFrames frames on every channel, one every 40 ms, key frames on all channels at once.
class Recorder {
 public:
  explicit Recorder(size_t keySize, size_t otherSize)
      : thread_([=] {
          auto next = Clock::now();
          for (uint32_t i = 0; i < kFrames; ++i) {
            const bool key = i % kKeyEvery == 0;
            const Bytes payload = Payload(i, key ? keySize : otherSize);
            for (int ch = 0; ch < kChannels; ++ch)
              Net_ServerWriteDataEx(ch, reinterpret_cast<const char*>(payload.data()),
                                    static_cast<unsigned>(payload.size()), key ? STREAMDATA_I : STREAMDATA_P, 0, 0);
            pushed = i + 1;
            next += kFramePeriod;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Recorder() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<uint32_t> pushed{0};

 private:
  std::thread thread_;
};

// A new session meanwhile: its channel-count request and a TCP preview start on channel are
// answered within kAnswerMs, and its data connection gets frames.
void NewSessionIsServed(uint16_t controlPort, uint16_t dataPort, int channel) {
  wire::Control c;
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.Connect(controlPort));
  wire::Reply r;
  ASSERT_TRUE(c.Request(4, 12, 1, {}, r));
  EXPECT_LE(MsSince(t0), kAnswerMs) << "channel count";
  const auto t1 = Clock::now();
  ASSERT_TRUE(c.Request(5, 0, 2, wire::PrevStart(static_cast<uint16_t>(channel), wire::kTcp, 0, 0), r));
  EXPECT_LE(MsSince(t1), kAnswerMs) << "preview start on channel " << channel;
  EXPECT_EQ(wire::ParsePrevStartAck(r).result, 0);
  wire::TcpMedia m;
  ASSERT_TRUE(m.Connect(dataPort));
  wire::Frame f;
  EXPECT_TRUE(m.ReadFrame(f, 2000)) << "frames on channel " << channel;
}

// Both viewers kept every frame, without a long gap.
void ViewersKeptEveryFrame(std::vector<std::unique_ptr<Viewer>>& viewers, const int channels[]) {
  for (size_t v = 0; v < viewers.size(); ++v) {
    EXPECT_TRUE(WaitFor([&] { return viewers[v]->Count() >= kFrames; }, 15000));
    viewers[v]->Stop();
    int64_t longest = 0;
    EXPECT_TRUE(viewers[v]->AllInOrder(kFrames, &longest))
        << "viewer of channel " << channels[v] << " got " << viewers[v]->Count() << " frames";
    EXPECT_LE(longest, kMaxGapMs) << "viewer of channel " << channels[v] << ": ms from push to arrival";
  }
}

struct BadCase {
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::vector<const char*> addresses;  // one misbehaving session each
  std::vector<uint16_t> channels;
  bool crash;  // gone right after the answer, instead of just never connecting
};

class Misbehaving : public ServerTest, public ::testing::WithParamInterface<BadCase> {};

// Viewers of channel 0 (where clients misbehave) and of channel 3 (where none does).
constexpr int kViewed[] = {0, 3};

TEST_P(Misbehaving, ClientsThatNeverConnectTheirDataSocketStallNobody) {
  const BadCase& bad = GetParam();
  StartServer(kChannels);
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int ch : kViewed) {
    viewers.push_back(std::make_unique<Viewer>());
    ASSERT_TRUE(viewers.back()->Open(controlPort, dataPort, ch));
  }
  ASSERT_TRUE(WaitPreviews(0, 1, 1));
  ASSERT_TRUE(WaitPreviews(3, 1, 1));
  Recorder recorder(30000, 8000);
  ASSERT_TRUE(WaitFor([&] { return recorder.pushed >= 5; }));

  std::vector<std::unique_ptr<BadClient>> clients;
  for (size_t i = 0; i < bad.addresses.size(); ++i) {
    clients.push_back(std::make_unique<BadClient>());
    ASSERT_TRUE(clients.back()->Ask(bad.addresses[i], controlPort, bad.channels[i], wire::kTcp)) << i;
  }
  // One of them is answered at once; those of the same address follow one another as each
  // wait ends, so they are not waited for here.
  std::vector<pollfd> controls;
  for (auto& c : clients) controls.push_back(pollfd{c->control, POLLIN, 0});
  ASSERT_GT(poll(controls.data(), controls.size(), static_cast<int>(kAnswerMs)), 0);
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i].revents & POLLIN) {
      EXPECT_TRUE(clients[i]->Answered(static_cast<int>(kAnswerMs))) << i;
    }
  }
  if (bad.crash)
    for (auto& c : clients) c->Crash();
  NewSessionIsServed(controlPort, dataPort, 1);
  NewSessionIsServed(controlPort, dataPort, 0);
  recorder.Join();
  ViewersKeptEveryFrame(viewers, kViewed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Misbehaving,
    ::testing::Values(BadCase{"OneNeverConnects", {"127.0.0.2"}, {0}, false},
                      BadCase{"OneCrashesBeforeConnecting", {"127.0.0.2"}, {0}, true},
                      BadCase{"FourOfOneAddress", {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, {0, 1, 0, 1}, false},
                      BadCase{"FourCrashFromFourAddresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, {0, 1, 0, 1}, true}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Four dial-up viewers of rate-controlled main streams (channels 0, 0, 1, 2) stop reading at
// once, as when their common link fails.
class Pipelining : public ServerTest {};

// A client that sends its two TCP preview starts at once gets the first answer before the
// second start is decided, so its one data connection serves both previews.
TEST_F(Pipelining, TwoTcpStartsInOneSegmentShareOneDataConnection) {
  StartServer(kChannels);
  wire::Control c;
  Connect(c);
  Bytes both = wire::Message(5, 0, 1, wire::PrevStart(1, wire::kTcp, 0, 0));
  const Bytes second = wire::Message(5, 0, 2, wire::PrevStart(2, wire::kTcp, 0, 0));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(c.Send(both));
  wire::Reply r;
  ASSERT_TRUE(c.Read(r, static_cast<int>(kAnswerMs)));
  EXPECT_EQ(r.sequence, 1);
  wire::TcpMedia media;
  ASSERT_TRUE(media.Connect(dataPort));
  ASSERT_TRUE(c.Read(r, static_cast<int>(kAnswerMs)));
  EXPECT_EQ(r.sequence, 2);
  EXPECT_TRUE(WaitPreviews(1, 1, 1));
  EXPECT_TRUE(WaitPreviews(2, 1, 1));
  for (int ch : {1, 2}) {
    const Bytes payload = Payload(static_cast<uint32_t>(ch), 100);
    ASSERT_EQ(Net_ServerWriteDataEx(ch, reinterpret_cast<const char*>(payload.data()), 100, STREAMDATA_I, 0, 0), 0);
    wire::Frame f;
    ASSERT_TRUE(media.ReadFrame(f)) << "channel " << ch;
    EXPECT_EQ(f.channel, ch);
  }
}

// Clients behind one address wait for each other's data connections, in the order they asked:
// a good client that asks while a client of its address is told the data port and never
// connects is answered once that client's 4 s wait ends, before a bad client that asked after it.
class SameAddress : public ServerTest {};

TEST_F(SameAddress, GoodClientIsAnsweredWhenTheWaitOfTheBadOneBeforeItEnds) {
  constexpr int64_t kWaitBoundMs = 4500;  // the server's 4 s wait for a data connection, and some
  StartServer(kChannels);
  BadClient before, after;
  ASSERT_TRUE(before.Ask("127.0.0.2", controlPort, 0, wire::kTcp));
  ASSERT_TRUE(before.Answered(static_cast<int>(kAnswerMs)));  // its wait begins now
  wire::Control good;
  ASSERT_TRUE(good.Connect(controlPort, 0, "127.0.0.2"));
  wire::Reply r;
  ASSERT_TRUE(good.Request(4, 12, 1, {}, r));  // its session runs
  const int threads = fixture::ThreadCount();
  const auto asked = Clock::now();
  ASSERT_TRUE(good.Send(wire::Message(5, 0, 2, wire::PrevStart(1, wire::kTcp, 0, 0))));
  // Its registration has begun to wait before the next bad client asks.
  ASSERT_TRUE(WaitFor([&] { return fixture::ThreadCount() > threads; }));
  ASSERT_TRUE(after.Ask("127.0.0.2", controlPort, 2, wire::kTcp));
  ASSERT_TRUE(good.Read(r, static_cast<int>(kWaitBoundMs)));
  EXPECT_LE(MsSince(asked), kWaitBoundMs);
  EXPECT_EQ(r.sequence, 2);
  EXPECT_EQ(wire::ParsePrevStartAck(r).result, 0);
  const int data = ConnectFrom("127.0.0.2", dataPort);
  ASSERT_GE(data, 0);
  EXPECT_TRUE(WaitPreviews(1, 1, 1));
  close(data);
}

class DialUp : public ServerTest {};

TEST_F(DialUp, StalledSinksStallNobody) {
  StartServer(kChannels, 1, "0123");
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int ch : kViewed) {
    viewers.push_back(std::make_unique<Viewer>());
    ASSERT_TRUE(viewers.back()->Open(controlPort, dataPort, ch));
  }
  std::vector<std::unique_ptr<BadClient>> stalled;
  for (uint16_t ch : {0, 0, 1, 2}) {
    stalled.push_back(std::make_unique<BadClient>());
    BadClient& c = *stalled.back();
    ASSERT_TRUE(c.Ask("127.0.0.2", controlPort, ch, wire::kDial));
    ASSERT_TRUE(c.Answered(2000));
    c.data = ConnectFrom("127.0.0.2", dataPort, 4096);  // and never read
    ASSERT_GE(c.data, 0);
  }
  ASSERT_TRUE(WaitPreviews(0, 3));
  ASSERT_TRUE(WaitPreviews(1, 1));
  ASSERT_TRUE(WaitPreviews(2, 1));
  ASSERT_TRUE(WaitPreviews(3, 1));
  {
    Recorder recorder(60000, 20000);  // the stalled links fill within the first second
    recorder.Join();
  }
  ViewersKeptEveryFrame(viewers, kViewed);
}

}  // namespace
