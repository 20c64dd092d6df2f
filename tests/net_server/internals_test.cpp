// The server's inner parts that the wire cannot reach exactly: the frame queue's positions and
// wrap rule, the UDP source-port allocator, the bounded user-message list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Preview.h"
#include "Queue.h"
#include "ServerState.h"
#include "UserCustomCmd.h"

namespace {

using namespace hoxen;

constexpr int kStream = 17;
constexpr int kUnits = 10;
constexpr uint32_t kSize = kUnits * kQueueUnit;  // 81920

// A frame record of n bytes in all, tagged by its frame type.
std::vector<char> Record(uint32_t n, uint16_t type) {
  std::vector<char> r(n, 0x5A);
  const uint32_t payload = n - 18;
  const uint8_t head[8] = {0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00};
  memcpy(r.data(), head, 8);
  memcpy(r.data() + 10, &type, 2);
  memcpy(r.data() + 12, &payload, 4);
  r[n - 2] = r[n - 1] = static_cast<char>(0xFF);
  return r;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bReset[kStream] = 0;
    ASSERT_EQ(QueueInit(kStream, kUnits), 1);
  }
  void TearDown() override {
    QueueDestroy(kStream);
    g_bReset[kStream] = 0;
    g_nChannelOpen[kStream] = CHANOPEN_IDLE;
  }
  int Push(uint32_t n, uint16_t type) {
    const std::vector<char> r = Record(n, type);
    return QueuePush(kStream, r.data(), static_cast<int>(n));
  }
  // Pops one record: its length, or 0 when empty.
  int Pop(uint16_t* type = nullptr) {
    std::vector<char> dst(204800);
    int len = 0;
    uint16_t t = 0;
    if (QueuePop(kStream, dst.data(), &len, &t) != 1) return 0;
    if (type) *type = t;
    return len;
  }
};

TEST_F(QueueTest, RecordsComeOutInOrderWithTheirTypes) {
  ASSERT_EQ(Push(100, 1), 1);
  ASSERT_EQ(Push(200, 2), 1);
  uint16_t type;
  EXPECT_EQ(Pop(&type), 100);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(Pop(&type), 200);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(Pop(), 0);
}

TEST_F(QueueTest, ExactFitThenWrapBehindTheReader) {
  ASSERT_EQ(Push(kSize, 1), 1);  // size - w bytes fit without wrapping
  EXPECT_EQ(Pop(), static_cast<int>(kSize));
  ASSERT_EQ(Push(100, 2), 1);  // w = r = size: goes on at 0
  EXPECT_EQ(Pop(), 100);
}

TEST_F(QueueTest, WrapMarkerWhenMoreThan16BytesAreLeft) {
  ASSERT_EQ(Push(40000, 1), 1);
  ASSERT_EQ(Push(30000, 2), 1);  // w = 70000
  EXPECT_EQ(Pop(), 40000);       // r = 40000
  ASSERT_EQ(Push(20000, 2), 1);  // marker at 70000, record at 0
  EXPECT_EQ(Pop(), 30000);
  EXPECT_EQ(Pop(), 20000);  // the reader follows the marker
  EXPECT_EQ(Pop(), 0);
}

TEST_F(QueueTest, ReaderWrapsWithoutMarkerWhen16BytesAreLeft) {
  ASSERT_EQ(Push(kSize - 16, 1), 1);
  EXPECT_EQ(Pop(), static_cast<int>(kSize - 16));
  ASSERT_EQ(Push(100, 2), 1);  // no room for a marker behind w: record at 0
  EXPECT_EQ(Pop(), 100);
}

struct OverflowCase {
  const char* name;
  uint32_t first, popped, next;
  int accepted;
};

class QueueOverflow : public QueueTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(QueueOverflow, OverflowSetsTheDropFlag) {
  const OverflowCase& c = GetParam();
  ASSERT_EQ(Push(c.first, 1), 1);
  if (c.popped) {
    ASSERT_EQ(Push(c.popped, 2), 1);
    ASSERT_EQ(Pop(), static_cast<int>(c.first));
  }
  EXPECT_EQ(Push(c.next, 2), c.accepted);
  EXPECT_EQ(g_bReset[kStream].load(), c.accepted ? 0 : 1);
  if (!c.accepted) {
    EXPECT_EQ(Push(18, 8), 0);  // everything is refused while the flag stands
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueOverflow,
                         ::testing::Values(
                             // w >= r: no room behind w and the record is not shorter than r
                             OverflowCase{"NoRoomBehindOrBefore", 60000, 0, 30000, 0},
                             // w >= r after a pop: wraps when shorter than r
                             OverflowCase{"WrapsWhenShorterThanRead", 40000, 30000, 39999, 1},
                             OverflowCase{"NoWrapWhenNotShorterThanRead", 40000, 30000, 40000, 0},
                             // w < r: fits only when shorter than the gap
                             OverflowCase{"FitsTheGap", 40000, 30000, 20000, 1}),
                         [](const ::testing::TestParamInfo<OverflowCase>& i) { return i.param.name; });

TEST_F(QueueTest, ResetEmptiesAndDropsUntilCleared) {
  ASSERT_EQ(Push(100, 1), 1);
  EXPECT_EQ(QueueReset(kStream), 1);
  EXPECT_EQ(Pop(), 0);
  EXPECT_EQ(Push(100, 1), 0);
  g_bReset[kStream] = 0;  // what an I-frame does in the frame input
  EXPECT_EQ(Push(100, 1), 1);
}

TEST_F(QueueTest, ScaleIsTheFillInPercent) {
  EXPECT_EQ(QueueGetScale(kStream), 0);
  ASSERT_EQ(Push(kSize / 2, 1), 1);
  EXPECT_EQ(QueueGetScale(kStream), 50);
  ASSERT_EQ(Push(kSize / 4, 1), 1);
  EXPECT_EQ(QueueGetScale(kStream), 75);
}

TEST(QueueWithoutBuffer, ResetDependsOnTheStreamState) {
  g_nChannelOpen[kStream + 1] = CHANOPEN_REQUESTED;
  EXPECT_EQ(QueueReset(kStream + 1), 1);
  g_nChannelOpen[kStream + 1] = CHANOPEN_IDLE;
  EXPECT_EQ(QueueReset(kStream + 1), 0);
  EXPECT_EQ(QueueReset(256), 0);
  EXPECT_EQ(QueueInit(256, 10), 0);
  EXPECT_EQ(QueueInit(kStream + 1, 245761), 0);
  char dst[64];
  int len;
  EXPECT_EQ(QueuePop(kStream + 1, dst, &len, nullptr), 0);
  EXPECT_EQ(QueuePush(kStream + 1, dst, 20), 0);
}

TEST(PreviewPorts, CycleOf450FromTheBaseAndTheHighBaseRule) {
  CPreview& p = CPreview::Instance();
  p.SetPreviewPort(5050);
  // The allocator keeps its step across calls; find where the cycle starts.
  while (p.GetPreviewPort() != 5060) {
  }
  for (int i = 1; i < 450; ++i) EXPECT_EQ(p.GetPreviewPort(), 5060 + 2 * i);
  EXPECT_EQ(p.GetPreviewPort(), 5060);  // the 451st
  while (p.GetPreviewPort() != 5958) {
  }
  p.SetPreviewPort(65520);
  EXPECT_EQ(p.GetPreviewPort(), 65530);
  EXPECT_EQ(p.GetPreviewPort(), 65532);
  EXPECT_EQ(p.GetPreviewPort(), 65534);
  EXPECT_EQ(p.GetPreviewPort(), 5066);
  p.SetPreviewPort(5050);
}

TEST(UserMessageList, BoundedInCountAndBytes) {
  CUserCustomCmd* list = CUserCustomCmd::Instance();
  EXPECT_EQ(list, CUserCustomCmd::Instance());
  std::vector<uint8_t> dst(512000);
  uint32_t len, address;
  while (list->ReadLastMsg(dst.data(), &len, address) == 0) {
  }
  const uint32_t refused = list->Refused();
  const uint8_t small[3] = {1, 2, 3};
  for (uint32_t i = 0; i < CUserCustomCmd::kMaxMessages; ++i)
    ASSERT_EQ(list->AddMsg(small, sizeof small, 0x0100007Fu), 0);
  EXPECT_EQ(list->AddMsg(small, sizeof small, 0x0100007Fu), 1);
  EXPECT_EQ(list->Refused(), refused + 1);
  ASSERT_EQ(list->ReadLastMsg(dst.data(), &len, address), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(address, 0x0100007Fu);
  while (list->ReadLastMsg(dst.data(), &len, address) == 0) {
  }
  // Bytes: sixteen 512000-byte messages pass the 8 MiB bound.
  const std::vector<uint8_t> big(512000, 7);
  int taken = 0;
  while (list->AddMsg(big.data(), static_cast<uint32_t>(big.size()), 1) == 0) ++taken;
  EXPECT_EQ(taken, static_cast<int>(CUserCustomCmd::kMaxBytes / big.size()));
  while (list->ReadLastMsg(dst.data(), &len, address) == 0) {
  }
}

}  // namespace

#include "FreePortServer.h"
#include "SessionManager.h"
#include "VX_ZORNSERVER.h"
#include "WireClient.h"

namespace {

// Slot numbers are not on the wire: read the session table to see which slot a connection took.
std::vector<uint32_t> Handles() {
  std::vector<uint32_t> h;
  hoxen::CSessionManager::Instance().ForEachSession([&](hoxen::CSession& s) { h.push_back(s.Handle()); });
  return h;
}

bool WaitHandles(const std::vector<uint32_t>& front) {
  for (int i = 0; i < 300; ++i) {
    std::vector<uint32_t> h = Handles();
    if (std::equal(front.begin(), front.end(), h.begin())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A server of one channel on free ports; its control port.
bool StartOneChannel(uint16_t* control) {
  SERVER_START_PARAM p{};
  p.channelCount = 1;
  p.idleTimeoutMinutes = 1;
  uint16_t data;
  std::string why;
  const bool started = wire::StartOnFreePorts(p, *control, data, &why);
  if (!started) ADD_FAILURE() << why;
  return started;
}

TEST(SessionTable, NewConnectionTakesTheLowestFreeSlotWithTheNextHandle) {
  uint16_t control;
  ASSERT_TRUE(StartOneChannel(&control));
  std::vector<uint32_t> before = Handles();
  const uint32_t base = *std::max_element(before.begin(), before.end());
  wire::Control c[3];
  for (wire::Control& client : c) ASSERT_TRUE(client.Connect(control));
  ASSERT_TRUE(WaitHandles({base + 1, base + 2, base + 3}));
  c[1].Close();
  ASSERT_TRUE(WaitHandles({base + 1, 0, base + 3}));
  wire::Control next;
  ASSERT_TRUE(next.Connect(control));
  EXPECT_TRUE(WaitHandles({base + 1, base + 4, base + 3}));
  EXPECT_EQ(Net_ServerStop(), 0);
}

// Net_ServerDisconnectClient lowers the preview counts of a session while the session's own
// thread raises and lowers them for its preview requests: no step of either is lost. Here the
// other thread's steps come in pairs, so that each count ends where the disconnects alone take
// it.
TEST(SessionTable, PreviewCountsLoseNoStepToADisconnectByAddress) {
  uint16_t control;
  ASSERT_TRUE(StartOneChannel(&control));
  const std::vector<uint32_t> before = Handles();
  wire::Control client;
  ASSERT_TRUE(client.Connect(control));
  hoxen::CSession* session = nullptr;
  for (int i = 0; i < 300 && !session; ++i) {
    hoxen::CSessionManager::Instance().ForEachSession([&](hoxen::CSession& s) {
      if (s.Handle() && std::find(before.begin(), before.end(), s.Handle()) == before.end()) session = &s;
    });
    if (!session) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(session, nullptr);
  constexpr int kStart = 128, kDisconnects = 100, kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    session->m_previewCount[0] = kStart;
    session->m_previewCount[1] = kStart;
    std::atomic<bool> stop{false};
    std::thread own([&] {
      while (!stop) {
        for (int stream : {0, 1}) {
          session->RaisePreviewCount(stream);
          session->LowerPreviewCount(stream);
        }
      }
    });
    for (int i = 0; i < kDisconnects; ++i) EXPECT_EQ(Net_ServerDisconnectClient(0, "127.0.0.1"), 0);
    stop = true;
    own.join();
    for (int stream : {0, 1})
      EXPECT_EQ(static_cast<int>(session->m_previewCount[stream]), kStart - kDisconnects)
          << "stream " << stream << ", round " << round;
  }
  EXPECT_EQ(Net_ServerStop(), 0);
}

}  // namespace

#include "WriteFrame.h"

namespace {

std::vector<int> g_modes;
void OnMode(int stream, int mode) {
  EXPECT_EQ(stream, 4);
  g_modes.push_back(mode);
}

// Fills the queue of stream 4 (81920 bytes) to the given percent.
void FillTo(int percent) {
  QueueDestroy(4);
  g_bReset[4] = 0;
  ASSERT_EQ(QueueInit(4, 10), 1);
  const uint32_t n = kSize * percent / 100;
  std::vector<char> r = Record(n + (kSize * percent % 100 ? 1 : 0), 2);
  ASSERT_EQ(QueuePush(4, r.data(), static_cast<int>(r.size())), 1);
  ASSERT_EQ(QueueGetScale(4), percent);
}

TEST(DialRate, ModesFollowTheQueueFill) {
  struct Step {
    int fill;
    std::vector<int> modes;
  };
  const Step steps[] = {{65, {5}}, {68, {}}, {75, {4}}, {40, {}},  {25, {8, 7}}, {50, {}},
                        {30, {}},  {55, {}}, {95, {1}}, {85, {2}}, {29, {8, 7}}};
  ClearRateControl(4);
  for (const Step& s : steps) {
    FillTo(s.fill);
    g_modes.clear();
    DialRateCheck(4, OnMode);
    EXPECT_EQ(g_modes, s.modes) << "fill " << s.fill;
  }
  QueueDestroy(4);
  ClearRateControl(4);
}

}  // namespace

#include <arpa/inet.h>
#include <sys/socket.h>

#include "NetWire.h"
#include "PreviewCtrl.h"

namespace {

std::vector<int> g_stops;
void OnStreamStop(int stream) { g_stops.push_back(stream); }

// How a running stream loses its one sink while the preview-send thread holds a record of it.
struct SinkEnd {
  const char* name;
  void (*end)(uint32_t session, int stream, uint32_t address, uint16_t port);
};

const SinkEnd kSinkEnds[] = {
    {"preview stop",
     [](uint32_t session, int stream, uint32_t address, uint16_t port) {
       StreamGuard guard(CPreview::Instance().StreamLock(stream));
       EXPECT_EQ(StopPreview(session, stream, NET_MODE_UDP, address, port), 1);
     }},
    {"channel reset",
     [](uint32_t, int stream, uint32_t, uint16_t) { CPreview::Instance().ResetChannel(stream); }},
    // The session's end leaves the stream to the sender, which stops it at that record.
    {"session end", [](uint32_t session, int, uint32_t address, uint16_t) { StopSession(session, address); }},
};

// The preview-send thread takes a record of a running stream, and the stream's last sink goes
// before the record is served: the record finds no sink, and the stream has had one stop for
// its start, whichever way the sink went.
TEST(StreamStop, OneStopPerStartWhenTheSenderServesARecordTakenBeforeTheLastSinkWent) {
  constexpr int stream = 23;
  constexpr uint32_t session = 0x7A000001;
  const uint32_t address = inet_addr("127.0.0.1");
  constexpr uint16_t port = 9;  // discard: nothing is sent
  CPreview& registry = CPreview::Instance();
  registry.SetServerStop(OnStreamStop);
  for (const SinkEnd& c : kSinkEnds) {
    g_stops.clear();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int slot = registry.RegisterClient(session, stream, fd, NET_MODE_UDP, address, port);
    ASSERT_GT(slot, 0) << c.name;
    ASSERT_EQ(registry.ToggleSendAvFormat(stream, slot), 1);
    g_nChannelOpen[stream] = CHANOPEN_RUNNING;
    g_bReset[stream] = 0;
    ASSERT_EQ(QueueInit(stream, kUnits), 1);
    const std::vector<char> pushed = Record(100, FRAME_P);
    ASSERT_EQ(QueuePush(stream, pushed.data(), 100), 1);
    std::vector<char> buffer(204806);  // 6 bytes of headroom, as the sender has
    int len = 0;
    uint16_t type = 0;
    ASSERT_EQ(QueuePop(stream, buffer.data() + 6, &len, &type), 1);

    c.end(session, stream, address, port);
    EXPECT_EQ(WriteFrameData(stream, buffer.data() + 6, static_cast<unsigned>(len), type), -1) << c.name;
    EXPECT_EQ(g_stops, std::vector<int>{stream}) << c.name;
    EXPECT_EQ(g_nChannelOpen[stream], CHANOPEN_IDLE) << c.name;
    QueueDestroy(stream);
  }
  registry.SetServerStop(nullptr);
}

}  // namespace
