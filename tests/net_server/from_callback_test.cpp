// Exports called from inside the libraries' callbacks, one row per callback and export: a stop
// of the server from any of its callbacks is refused (-1) and the server goes on as if it had not
// been asked, the connection being admitted included; a stop from the application's own thread
// then ends it, and a later client start fails. The client's clean-up is refused from its
// callbacks, and the stop of a preview from its data callback completes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ServerFixture.h"
#include "VXClientNet.h"
#include "vexlo/MediaFormats.h"

namespace {

using fixture::ServerTest;
using fixture::WaitFor;
using wire::Bytes;

enum class Callback {
  kCheckIp,
  kCheckIpAndPassword,
  kCheckPassword,
  kStart,
  kCapIFrame,
  kMessage,
  kDisconnect,
  kStop,
  kClientMessage,
  kClientData,
  kNone,
};

constexpr int kNotCalled = -100;
std::atomic<Callback> g_armed{Callback::kNone};
std::atomic<int> g_result{kNotCalled};
int (*g_export)() = nullptr;
std::atomic<int> g_handle{-1};

// The export of the row, once, from the first call of the row's callback.
void Call(Callback c) {
  Callback want = c;
  if (g_armed.compare_exchange_strong(want, Callback::kNone)) g_result = g_export();
}

int OnCheckIp(int, const char*) {
  Call(Callback::kCheckIp);
  return 0;
}
int OnCheckIpAndPassword(int, const char*, int, const char*, int, const char*) {
  Call(Callback::kCheckIpAndPassword);
  return 0;
}
int OnCheckPassword(const char*, int, const char*, int) {
  Call(Callback::kCheckPassword);
  return 0;
}
void OnStart(int) { Call(Callback::kStart); }
void OnCapIFrame(int) { Call(Callback::kCapIFrame); }
void OnMessage(const char*, int, const char*) { Call(Callback::kMessage); }
void OnDisconnect(int, const char*) { Call(Callback::kDisconnect); }
void OnStop(int) { Call(Callback::kStop); }
void OnClientMessage(int, int, const char*, int, const char*) { Call(Callback::kClientMessage); }
std::atomic<int> g_frames{0};
void OnClientData(int, char*, int) {
  ++g_frames;
  Call(Callback::kClientData);
}

int StopServer() { return Net_ServerStop(); }
int CleanupClient() { return Net_ClientCleanup(); }
int StopPreview() { return Net_ClientStop(g_handle); }

constexpr int kChannel = 1;

class FromCallback : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer(4);
    Net_ServerCheckIP(nullptr);
    Net_ServerSetStart(OnStart);
    Net_ServerSetCapIFrame(OnCapIFrame);
    Net_ServerSetMessage(OnMessage);
    Net_ServerDisconnectEvent(OnDisconnect);
    Net_ServerSetStop(OnStop);
    ASSERT_EQ(Net_ClientSetNetPort(controlPort, wire::FreePort()), 0);
    ASSERT_EQ(Net_ClientSetTimeout(2), 0);
    ASSERT_EQ(Net_ClientStartup(352, 288, OnClientMessage), 0);
    clientStarted = true;
  }
  void TearDown() override {
    g_armed = Callback::kNone;
    if (clientStarted) Net_ClientCleanup();
    ServerTest::TearDown();
  }
  int StartClient(int channel) {
    CLIENT_START_PARAM p{};
    p.channel = static_cast<int8_t>(channel);
    p.mode = NET_MODE_TCP;
    p.serverIp = const_cast<char*>("127.0.0.1");
    p.rect[2] = 352;
    p.rect[3] = 288;
    const int h = Net_ClientStart(&p, OnClientData);
    if (h >= 0) Net_ClientStartCapture(h);  // the data callback is called
    return h;
  }
  // Frames pushed on the channel until the client's data callback has seen one more.
  bool FrameArrives(int channel) {
    const int before = g_frames;
    const Bytes payload(100, 0x11);
    return WaitFor([&] {
      Net_ServerWriteDataEx(channel, reinterpret_cast<const char*>(payload.data()), 100, STREAMDATA_I, 0, 0);
      return g_frames > before;
    });
  }
  bool clientStarted = false;
};

TEST_F(FromCallback, ExportsCalledFromCallbacks) {
  struct Row {
    const char* what;
    Callback callback;
    int (*call)();
    int result;
  };
  const Row rows[] = {
      {"Net_ServerStop from CheckIPCallBack (accept thread)", Callback::kCheckIp, StopServer, -1},
      {"Net_ServerStop from CheckIPandPasswordCallBack (accept thread)", Callback::kCheckIpAndPassword, StopServer, -1},
      {"Net_ServerStop from CheckPasswordCallBack (preview start)", Callback::kCheckPassword, StopServer, -1},
      {"Net_ServerStop from ServerStartCallBack", Callback::kStart, StopServer, -1},
      {"Net_ServerStop from CapIFrameCallBack", Callback::kCapIFrame, StopServer, -1},
      {"Net_ServerStop from ServerMessageCallBack", Callback::kMessage, StopServer, -1},
      {"Net_ServerStop from DisconnectEventCallBack", Callback::kDisconnect, StopServer, -1},
      {"Net_ServerStop from ServerStopCallBack (last viewer gone)", Callback::kStop, StopServer, -1},
      {"Net_ClientCleanup from ClientMessageCallBack", Callback::kClientMessage, CleanupClient, -1},
      {"Net_ClientCleanup from ClientDataCallBack", Callback::kClientData, CleanupClient, -1},
      {"Net_ClientStop of its preview from ClientDataCallBack", Callback::kClientData, StopPreview, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Net_ServerCheckIP(r.callback == Callback::kCheckIp ? OnCheckIp : nullptr);
    Net_ServerCheckIPandPassword(r.callback == Callback::kCheckIpAndPassword ? OnCheckIpAndPassword : nullptr);
    Net_ServerCheckPassword(r.callback == Callback::kCheckPassword ? OnCheckPassword : nullptr);
    g_export = r.call;
    g_result = kNotCalled;
    g_armed = r.callback;
    // What calls the callback: a preview's start (connection, admission, first viewer, its first
    // frames), a user message each way, the preview's end.
    const int h = StartClient(kChannel);
    g_handle = h;
    ASSERT_GE(h, 0) << "error " << Net_ClientGetLastErrorNum();
    ASSERT_TRUE(WaitPreviews(kChannel, 1));
    FrameArrives(kChannel);
    if (r.callback == Callback::kMessage) {
      wire::Control c;
      Connect(c);
      ASSERT_TRUE(c.Send(wire::UserMessage(1, Bytes(4, 'm'))));
    }
    if (r.callback == Callback::kClientMessage) {
      ASSERT_EQ(Net_ServerStringToClient("127.0.0.1", "m", 1), 0);
    }
    if (r.callback == Callback::kDisconnect || r.callback == Callback::kStop) Net_ClientStop(h);
    ASSERT_TRUE(WaitFor([] { return g_result != kNotCalled; }));
    EXPECT_EQ(g_result, r.result);

    // Both libraries go on: a second preview starts and is served, the first one too unless it
    // was stopped.
    const int second = StartClient(kChannel + 1);
    EXPECT_GE(second, 0) << "error " << Net_ClientGetLastErrorNum();
    EXPECT_TRUE(FrameArrives(kChannel + 1));
    Net_ClientStop(second);
    Net_ClientStop(h);
    EXPECT_TRUE(WaitPreviews(kChannel, 0));
    EXPECT_TRUE(WaitPreviews(kChannel + 1, 0));
  }
  // From the application's thread the stop completes: no session is left, and a client start
  // finds no server.
  Net_ServerCheckIP(OnCheckIp);
  EXPECT_EQ(Net_ServerStop(), 0);
  started = false;
  EXPECT_EQ(Net_ServerGetState(), 0);
  EXPECT_LT(StartClient(kChannel), 0);
}

}  // namespace
