// Emptying a stream's queue (CleanChanBuf) and resetting a channel (InitChannel) while the
// application admits its clients: only a session that holds a preview of that stream, or of
// either stream of that channel, is obeyed; any other is refused and the viewers go on. The
// client library's own buffer clean and shut still succeed. With no admission callback every
// session is obeyed, as before.
#include <gtest/gtest.h>

#include <string>

#include "ServerFixture.h"
#include "VXClientNet.h"
#include "vexlo/MediaFormats.h"

namespace {

using fixture::ServerTest;
using fixture::WaitFor;
using wire::Bytes;

int AdmitIp(int, const char*) { return 0; }
int AdmitPassword(const char*, int, const char*, int) { return 0; }
int AdmitIpAndPassword(int, const char*, int, const char*, int, const char*) { return 0; }

// The admission callbacks, one set at a time (or none).
enum class Admission { kNone, kIp, kPassword, kIpAndPassword };

void SetAdmission(Admission a) {
  Net_ServerCheckIP(a == Admission::kIp ? AdmitIp : nullptr);
  Net_ServerCheckPassword(a == Admission::kPassword ? AdmitPassword : nullptr);
  Net_ServerCheckIPandPassword(a == Admission::kIpAndPassword ? AdmitIpAndPassword : nullptr);
}

constexpr uint16_t kChannel = 1;

// RESULT_ACK's result of a request; notices the server sends meanwhile are passed over.
int Result(wire::Control& c, uint8_t main, uint8_t sub, uint16_t seq, const Bytes& payload) {
  if (!c.Send(wire::Message(main, sub, seq, payload))) return -1;
  wire::Reply r;
  while (c.Read(r))
    if (r.sub == sub + 1 && r.sequence == seq) return r.payload.size() == 4 ? wire::Get16(r.payload.data()) : -1;
  return -1;
}

// A viewer of channel 1's main stream over TCP, one of its sub stream over UDP, and a session
// that holds no preview.
class Admitting : public ServerTest, public ::testing::WithParamInterface<Admission> {
 public:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(4);
    SetAdmission(GetParam());
    Connect(mainViewer);
    ASSERT_EQ(StartPreview(mainViewer, kChannel, wire::kTcp).result, 0);
    ASSERT_TRUE(mainMedia.Connect(dataPort));
    Connect(subViewer);
    ASSERT_TRUE(subMedia.Open());
    ASSERT_EQ(StartPreview(subViewer, kChannel, wire::kUdp, 1, subMedia.port()).result, 0);
    Connect(stranger);
    ASSERT_TRUE(WaitPreviews(kChannel, 2));
  }
  // The main viewer still receives what the recorder pushes.
  bool MainViewerServed(uint32_t index) {
    Bytes payload(100, 0);
    memcpy(payload.data(), &index, 4);
    if (Net_ServerWriteDataEx(kChannel, reinterpret_cast<const char*>(payload.data()), 100, STREAMDATA_I, 0, 0) != 0)
      return false;
    wire::Frame f;
    while (mainMedia.ReadFrame(f, 2000))
      if (f.payload == payload) return true;
    return false;
  }
  wire::Control mainViewer, subViewer, stranger;
  wire::TcpMedia mainMedia;
  wire::UdpMedia subMedia;
};

TEST_P(Admitting, OnlyViewersEmptyAStreamOrResetItsChannel) {
  const bool checked = GetParam() != Admission::kNone;
  struct Case {
    const char* what;
    wire::Control Admitting::*session;
    uint16_t sub;
    int whenChecked;
  };
  const Case cleans[] = {
      {"a session without preview, main stream", &Admitting::stranger, 0, 1},
      {"the sub-stream viewer, main stream", &Admitting::subViewer, 0, 1},
      {"the sub-stream viewer, sub stream", &Admitting::subViewer, 1, 0},
      {"the main viewer, main stream", &Admitting::mainViewer, 0, 0},
  };
  uint16_t seq = 10;
  for (const Case& c : cleans)
    EXPECT_EQ(Result(this->*c.session, 2, 10, ++seq, wire::ChanBuf(kChannel, c.sub)), checked ? c.whenChecked : 0)
        << c.what;
  ASSERT_TRUE(MainViewerServed(1));

  // A channel reset from a session without preview.
  EXPECT_EQ(Result(stranger, 2, 8, ++seq, wire::InitChannel(kChannel)), checked ? 1 : 0);
  if (checked) {
    EXPECT_TRUE(mainViewer.Quiet(200));  // no channel-reset notice
    int previews = -1;
    ASSERT_EQ(Net_ServerGetChannelPreviewNum(kChannel, 3, &previews), 0);
    EXPECT_EQ(previews, 2);
    EXPECT_TRUE(MainViewerServed(2));
    // The viewer of either stream may reset the channel.
    EXPECT_EQ(Result(subViewer, 2, 8, ++seq, wire::InitChannel(kChannel)), 0);
    EXPECT_TRUE(WaitPreviews(kChannel, 0));
  }
  // A channel outside the range is refused either way.
  EXPECT_EQ(Result(stranger, 2, 8, ++seq, wire::InitChannel(200)), 1);
  EXPECT_EQ(Result(mainViewer, 2, 10, ++seq, wire::ChanBuf(200, 0)), 1);
}

std::string AdmissionName(const ::testing::TestParamInfo<Admission>& info) {
  static const char* const kNames[] = {"None", "Ip", "Password", "IpAndPassword"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Callbacks, Admitting,
                         ::testing::Values(Admission::kNone, Admission::kIp, Admission::kPassword,
                                           Admission::kIpAndPassword),
                         AdmissionName);

void OnClientMessage(int, int, const char*, int, const char*) {}
void OnClientData(int, char*, int) {}

// The client library cleans the server's buffer and shuts the channel over the session that
// holds the preview, so an admission callback refuses neither.
class ClientLibrary : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(4);
    ASSERT_EQ(Net_ClientSetNetPort(controlPort, wire::FreePort()), 0);
    ASSERT_EQ(Net_ClientSetTimeout(2), 0);
    ASSERT_EQ(Net_ClientStartup(352, 288, OnClientMessage), 0);
    clientStarted = true;
  }
  void TearDown() override {
    if (clientStarted) Net_ClientCleanup();
    ServerTest::TearDown();
  }
  int Start(int channel, int mode) {
    CLIENT_START_PARAM p{};
    p.channel = static_cast<int8_t>(channel);
    p.mode = static_cast<int8_t>(mode);
    p.serverIp = const_cast<char*>("127.0.0.1");
    p.rect[2] = 352;
    p.rect[3] = 288;
    return Net_ClientStart(&p, OnClientData);
  }
  bool clientStarted = false;
};

TEST_F(ClientLibrary, CleanBufferAndShutSucceedUnderAdmission) {
  SetAdmission(Admission::kIp);
  for (int mode : {NET_MODE_TCP, NET_MODE_UDP}) {
    const int h = Start(kChannel, mode);
    ASSERT_GE(h, 0) << "mode " << mode << ", error " << Net_ClientGetLastErrorNum();
    ASSERT_TRUE(WaitPreviews(kChannel, 1)) << "mode " << mode;
    EXPECT_EQ(Net_ClientCleanBuffer(h, 1), 0) << "mode " << mode;
    EXPECT_EQ(Net_ClientCleanBuffer(h, 2), 0) << "mode " << mode;
    EXPECT_EQ(Net_ClientShut("127.0.0.1", kChannel), 0) << "mode " << mode;
    EXPECT_TRUE(WaitPreviews(kChannel, 0)) << "mode " << mode;
  }
}

}  // namespace
