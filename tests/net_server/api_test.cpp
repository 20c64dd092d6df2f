// The exports' arguments, results and life cycle, and the monitor's debug requests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ServerFixture.h"
#include "vexlo/MediaFormats.h"
#include "pelmor.h"

namespace {

using fixture::Events;
using fixture::ServerTest;
using fixture::WaitFor;
using wire::Bytes;

// Writes one frame whose bytes are all 1 and returns the export's own result, so callers can check
// refusals as well as successes. With size 0 the empty vector may hand over a null pointer.
int Push(int channel, size_t size, int type, int sub = 0) {
  std::vector<char> data(size, 1);
  return Net_ServerWriteDataEx(channel, data.data(), static_cast<unsigned>(size), type, 0, sub);
}

// Starts no server on its own: several tests check calls made before a start, and the others
// choose their own channel count.
class Api : public ServerTest {};

TEST_F(Api, StartAndStopLifeCycle) {
  EXPECT_EQ(Net_ServerStop(), 0);  // not started: nothing happens
  EXPECT_TRUE(Events::Get().Take().empty());
  EXPECT_EQ(Net_ServerStart(nullptr), -1);
  SERVER_START_PARAM p{};
  p.channelCount = 129;
  EXPECT_EQ(Net_ServerStart(&p), -1);
  StartServer(3);
  SERVER_START_PARAM again{};
  again.channelCount = 1;
  // A second start is refused and must leave the running server alone. The six stop events below
  // prove it: they match the first start's 3 channels, not the 1 asked for here.
  EXPECT_EQ(Net_ServerStart(&again), -1);
  EXPECT_EQ(Net_ServerStop(), 0);
  // The test stopped the server itself, so the fixture's flag has to follow.
  started = false;
  std::vector<std::string> stops = Events::Get().Take();
  std::vector<std::string> expected;
  // Events carry the stream number, channel * 2 + sub: 3 channels give streams 0 to 5. The
  // comparison is exact, so order counts and an extra event fails it.
  for (int s = 0; s < 6; ++s) expected.push_back("stop " + std::to_string(s));
  EXPECT_EQ(stops, expected);
}

// A listener on every address holds the control port, so the start cannot bind it. After the
// failed starts a stop must still return 0 and a later start must work.
TEST_F(Api, StartOnABusyControlPortFailsUntilStopped) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  // Port 0 let the kernel choose; the number it chose has to be read back before the server can be
  // pointed at it.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(Net_ServerSetNetPort(ntohs(a.sin_port), wire::FreePort()), 0);
  SERVER_START_PARAM p{};
  p.channelCount = 1;
  p.idleTimeoutMinutes = 1;
  EXPECT_EQ(Net_ServerStart(&p), -1);
  EXPECT_EQ(Net_ServerStart(&p), -1);
  EXPECT_EQ(Net_ServerStop(), 0);
  close(holder);
  StartServer(1);
}

// Each round stops the server with a TCP preview, a UDP preview and a registration without its
// data connection all present; the next round's start shows that nothing of them was kept.
TEST_F(Api, RestartWhileClientsStreamLeavesNothingBehind) {
  for (int round = 0; round < 3; ++round) {
    StartServer(2);
    wire::Control c;
    wire::TcpMedia t;
    wire::UdpMedia u;
    Connect(c);
    ASSERT_TRUE(u.Open());
    EXPECT_EQ(StartPreview(c, 0, wire::kTcp).result, 0);
    ASSERT_TRUE(t.Connect(dataPort));
    EXPECT_EQ(StartPreview(c, 1, wire::kUdp, 0, u.port()).result, 0);
    ASSERT_TRUE(WaitPreviews(0, 1));
    ASSERT_TRUE(WaitPreviews(1, 1));
    for (int i = 0; i < 20; ++i) {
      Push(0, 20000, i ? STREAMDATA_P : STREAMDATA_I);
      Push(1, 20000, i ? STREAMDATA_P : STREAMDATA_I);
    }
    wire::Control pending;  // a registration still waiting for its data connection
    Connect(pending);
    EXPECT_EQ(StartPreview(pending, 1, wire::kTcp).result, 0);
    EXPECT_EQ(Net_ServerStop(), 0);
    started = false;
    EXPECT_EQ(Net_ServerGetState(), 0);
    EXPECT_TRUE(c.ClosedByServer(1000));
  }
}

TEST_F(Api, FrameInputArguments) {
  EXPECT_EQ(Push(0, 100, STREAMDATA_I), -1);  // not started
  StartServer(2);
  struct Case {
    int channel;
    size_t size;
    int type;
    int sub;
    int result;
  };
  // 204782 bytes is the largest frame taken and one more is refused, as is an empty one. Channel 2
  // is the first past the two started. A sub-stream type with sub 0 is accepted, so type and
  // stream number need not agree.
  const Case cases[] = {
      {0, 0, STREAMDATA_I, 0, -1},           {0, 204782, STREAMDATA_I, 0, 0},
      {0, 204783, STREAMDATA_I, 0, -1},      {0, 100, STREAMDATA_HEADER, 0, 0},
      {0, 100, STREAMDATA_MOTION_MAP, 0, 0}, {0, 100, STREAMDATA_SUB_HEADER, 1, 0},
      {0, 100, STREAMDATA_SUB_I, 0, 0},      {2, 100, STREAMDATA_I, 0, -1},
      {-1, 100, STREAMDATA_P, 0, -1},        {1, 100, STREAMDATA_SUB_MOTION, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Push(c.channel, c.size, c.type, c.sub), c.result)
        << "channel " << c.channel << " size " << c.size << " type " << c.type;
  EXPECT_EQ(Net_ServerWriteData(0, nullptr, 10, STREAMDATA_I, 0), -1);
}

TEST_F(Api, ArgumentRanges) {
  EXPECT_EQ(Net_ServerGetSdkVersion(), 0x02090519u);
  EXPECT_EQ(Net_ServerSetNetPort(1023, 6050), -1);
  EXPECT_EQ(Net_ServerSetNetPort(5050, 65536), -1);
  EXPECT_EQ(Net_ServerSetMultiCast(0, "239.1.2.3", 9100), 0);
  EXPECT_EQ(Net_ServerSetMultiCast(0, "192.168.1.230", 9100), -1);
  EXPECT_EQ(Net_ServerSetMultiCast(0, "no address", 9100), -1);
  EXPECT_EQ(Net_ServerSetMultiCast(128, "239.1.2.3", 9100), -1);
  EXPECT_EQ(Net_ServerSetMultiCast(0, "234.0.0.0", 9000), 0);
  // Success is not one value here: channel 200, though past the 128, gives 1 and 256 gives 0. Only
  // -1 is a refusal, for channel 257 or a limit of 129.
  EXPECT_EQ(Net_ServerMaxUser(200, 10), 1);
  EXPECT_EQ(Net_ServerMaxUser(256, 10), 0);
  EXPECT_EQ(Net_ServerMaxUser(257, 10), -1);
  EXPECT_EQ(Net_ServerMaxUser(0, 129), -1);
  EXPECT_EQ(Net_ServerSetBufNum(0, 9), -1);
  EXPECT_EQ(Net_ServerSetBufNum(128, 10), -1);
  EXPECT_EQ(Net_ServerSetBufNum(0, 100), 0);
  // 77 is a marker that shows whether a refused call wrote its output: channel 128 is refused but
  // the count is zeroed, while channel 257 and mode 4 leave it untouched.
  int out = 77;
  EXPECT_EQ(Net_ServerGetChannelPreviewNum(128, 3, &out), -1);
  EXPECT_EQ(out, 0);
  out = 77;
  EXPECT_EQ(Net_ServerGetChannelPreviewNum(257, 3, &out), -1);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(Net_ServerGetChannelPreviewNum(0, 4, &out), -1);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(Net_ServerGetChannelPreviewNum(0, 0x1FF, &out), 0);  // low byte 255: all
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Net_ServerGetTotalPreviewNum(nullptr), -1);
}

TEST_F(Api, ClientLimitPerStream) {
  StartServer(2);
  ASSERT_EQ(Net_ServerMaxUser(1, 1), 1);
  wire::Control a, b;
  Connect(a);
  Connect(b);
  wire::UdpMedia u;
  ASSERT_TRUE(u.Open());
  EXPECT_EQ(StartPreview(a, 1, wire::kUdp, 0, u.port()).result, 0);
  // The reply alone does not show that the preview is counted; the limit of 1 is tested only once
  // it is.
  ASSERT_TRUE(WaitPreviews(1, 1));
  EXPECT_EQ(StartPreview(b, 1, wire::kUdp, 0, u.port()).result, 1);
  // Back to 128, the limit MonitorRequests expects in the record of stream 3, which belongs to
  // channel 1.
  EXPECT_EQ(Net_ServerMaxUser(1, 128), 1);
}

TEST_F(Api, PortChangeWhileStartedTellsClientsThePortInUse) {
  StartServer(2);
  // Saved before the change: the new ports are accepted while running, but the reply must name the
  // one still listened on.
  const uint16_t listening = dataPort;
  ASSERT_EQ(Net_ServerSetNetPort(wire::FreePort(), wire::FreePort()), 0);
  wire::Control c;
  Connect(c);
  const wire::PrevStartAck ack = StartPreview(c, 0, wire::kTcp);
  EXPECT_EQ(ack.port, listening);
  wire::TcpMedia t;
  ASSERT_TRUE(t.Connect(ack.port));
  EXPECT_TRUE(WaitPreviews(0, 1, 1));
}

TEST_F(Api, ClientThatDoesNotReadBlocksNobody) {
  StartServer(2);
  wire::Control stuck, other;
  // A 4096-byte receive buffer lets the connection fill up quickly, as this client never reads.
  ASSERT_TRUE(stuck.Connect(controlPort, 4096));
  wire::UdpMedia u;
  ASSERT_TRUE(u.Open());
  // The preview on channel 0 makes this session a target of the filler's messages, which are sent
  // by channel.
  EXPECT_EQ(StartPreview(stuck, 0, wire::kUdp, 0, u.port()).result, 0);
  Connect(other);
  wire::TcpMedia media;
  EXPECT_EQ(StartPreview(other, 1, wire::kTcp).result, 0);
  ASSERT_TRUE(media.Connect(dataPort));
  ASSERT_TRUE(WaitPreviews(1, 1));
  // The application fills the stuck client's control connection far beyond its buffers (the
  // later messages wait for room, then are dropped).
  std::thread filler([&] {
    const std::string big(400000, 'x');
    for (int i = 0; i < 8; ++i) Net_ServerStringToClient_other(0, big.data(), big.size());
  });
  // Gives the filler time to fill the connection and be waiting for room when the other client's
  // requests start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Another client's requests, its channel resets (which notify the stuck one) and its media
  // still go through at once.
  for (uint16_t seq = 1; seq <= 5; ++seq) {
    const auto t0 = std::chrono::steady_clock::now();
    wire::Reply r;
    // Channel 3 is past the two started but within the 128, so the reset ends neither preview of
    // this test.
    ASSERT_TRUE(other.Request(2, 8, seq, wire::InitChannel(3), r));
    EXPECT_EQ(r.sequence, seq);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  ASSERT_EQ(Push(1, 1000, STREAMDATA_I), 0);
  wire::Frame f;
  EXPECT_TRUE(media.ReadFrame(f, 1000));
  filler.join();
}

// The monitor's requests reach the server's debug callback.
bool Ask(uint8_t command, uint8_t index, uint8_t value, DebugInfo& info) {
  memset(&info, 0, sizeof info);
  // The request is four bytes: value at 0, index at 2, command at 3. Byte 1 stays zero from the
  // memset.
  info.dwInLen = 4;
  info.dwOutLen = PELMOR_BUF;
  info.pcInBuf[0] = static_cast<char>(value);
  info.pcInBuf[2] = static_cast<char>(index);
  info.pcInBuf[3] = static_cast<char>(command);
  return pelmor_DebugIOCtl(0, &info) == 0;  // the server took the first slot of this directory
}

TEST_F(Api, MonitorRequests) {
  StartServer(2);
  DebugInfo info;
  ASSERT_TRUE(Ask(2, 3, 0, info));  // the record of stream 3, cut to the answer's room
  EXPECT_EQ(info.dwRetNum, 1024u);
  EXPECT_EQ(static_cast<uint8_t>(info.pcOutBuf[0]), 3);
  EXPECT_EQ(wire::Get16(reinterpret_cast<uint8_t*>(info.pcOutBuf) + 4), 128);  // max users
  ASSERT_TRUE(Ask(9, 255, 0, info));  // 256 fluency pairs: 2048 bytes, cut to 1024
  EXPECT_EQ(info.dwRetNum, 1024u);
  ASSERT_TRUE(Ask(8, 3, 0, info));
  EXPECT_EQ(info.dwRetNum, 16u);

  Ask(134, 5, 1, info);  // an action: no answer bytes
  struct stat st;
  // The file is named after the index and created empty as soon as recording is switched on.
  EXPECT_EQ(stat("serverport5.264", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_TRUE(Ask(6, 5, 0, info));
  EXPECT_EQ(info.dwRetNum, 4u);
  // Command 6 answers whether index 5 is being recorded: 1 after the value 1 above, 0 after the
  // value 0 below.
  EXPECT_EQ(info.pcOutBuf[0], 1);
  Ask(134, 5, 0, info);
  ASSERT_TRUE(Ask(6, 5, 0, info));
  EXPECT_EQ(info.pcOutBuf[0], 0);
  unlink("serverport5.264");
}

TEST_F(Api, DebugRecordFileDoesNotFollowALink) {
  StartServer(2);
  {
    FILE* f = fopen("kept.txt", "w");
    ASSERT_TRUE(f);
    fputs("stays", f);
    fclose(f);
  }
  ASSERT_EQ(symlink("kept.txt", "serverport6.264"), 0);
  DebugInfo info;
  // The result is not checked; the refusal shows in the target's unchanged size and in the
  // recording state.
  Ask(134, 6, 1, info);
  struct stat st;
  ASSERT_EQ(stat("kept.txt", &st), 0);
  EXPECT_EQ(st.st_size, 5);  // not truncated through the link
  ASSERT_TRUE(Ask(6, 6, 0, info));
  EXPECT_EQ(info.pcOutBuf[0], 0);  // and no recording is on
  // Removes the link itself, not its target, which the next line deletes.
  unlink("serverport6.264");
  unlink("kept.txt");
}

}  // namespace
