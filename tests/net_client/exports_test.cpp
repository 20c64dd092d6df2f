// The exports no other suite reaches, through the public API against the server library on
// loopback: a channel reset and a Shut ending a running preview (also Shut from either callback),
// the delay fill, ring capacity and buffer cleaning on a running preview, application commands
// to the server, and what the monitor sees of the library (names, call marks, debug requests).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "ClientGlobals.h"
#include "LoopbackFixture.h"
#include "NetDebug.h"
#include "VXPreview.h"
#include "pelmor.h"
#include "pelmor_block.h"

namespace {

using cfix::Clip;
using cfix::Seen;
using cfix::WaitFor;
using wire::Bytes;

// What runs inside the next message callback, once.
std::mutex g_hookLock;
std::function<void()> g_messageHook;
void HookedMessage(int type, int code, const char* data, int len, const char* ip) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(g_hookLock);
    hook.swap(g_messageHook);
  }
  if (hook) hook();
  cfix::OnMessage(type, code, data, len, ip);
}

// The loopback pair with a message callback that can run a hook.
class Exports : public cfix::Loopback {
 protected:
  void SetUp() override {
    cfix::Loopback::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Net_ClientCleanup(), 0);
    ASSERT_EQ(Net_ClientStartup(352, 288, HookedMessage), 0);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(g_hookLock);
      g_messageHook = nullptr;
    }
    cfix::Loopback::TearDown();
  }
  // A running preview of channel with capture on, served by the server.
  int Running(int channel, int mode = NET_MODE_TCP, ClientDataCallBack cb = cfix::OnData) {
    CLIENT_START_PARAM p = cfix::Param(channel, mode);
    const int h = Net_ClientStart(&p, cb);
    EXPECT_GE(h, 0) << "error " << Net_ClientGetLastErrorNum();
    if (h < 0) return h;
    EXPECT_EQ(Net_ClientStartCapture(h), 0);
    EXPECT_TRUE(WaitServing(channel));
    return h;
  }
  // Pushes the clip on channel and waits until the callback got all of it after what it had.
  bool Delivered(int channel, const Clip& clip) {
    Bytes want = Seen::Get().Data(channel);
    const Bytes add = clip.Bytes(0, clip.Count());
    want.insert(want.end(), add.begin(), add.end());
    for (uint32_t i = 0; i < clip.Count(); ++i)
      if (clip.Push(channel, i) != 0) return false;
    return WaitFor([&] { return Seen::Get().Data(channel).size() >= want.size(); }) &&
           Seen::Get().Data(channel) == want;
  }
  int PreviewEnds() { return Seen::Get().Count(NET_MSGTYPE_EVENT, NET_EVENT_PREVIEW_END); }
};

// Each kind of preview, on a channel of its own (channel 5 is served over dial-up).
struct ModeCase {
  const char* what;
  int mode, channel;
};
constexpr ModeCase kModes[] = {
    {"TCP", NET_MODE_TCP, 1}, {"UDP", NET_MODE_UDP, 2}, {"dial-up", NET_MODE_DIAL, 5}};

TEST_F(Exports, AChannelResetEndsARunningPreviewWithOneEvent) {
  const Clip clip(3);
  ASSERT_TRUE(clip.ok);
  for (const ModeCase& c : kModes) {
    const int h = Running(c.channel, c.mode);
    ASSERT_GE(h, 0) << c.what;
    const int before = PreviewEnds();
    ASSERT_EQ(Net_ServerResetChannel(c.channel), 0) << c.what;
    EXPECT_TRUE(WaitFor([&] { return Net_ClientGetState(h) == -1; })) << c.what;
    EXPECT_TRUE(WaitFor([&] { return PreviewEnds() == before + 1; }))
        << c.what << ": " << PreviewEnds() - before << " events";
    // The channel can be previewed again and delivers.
    const int again = Running(c.channel, c.mode);
    ASSERT_GE(again, 0) << c.what;
    EXPECT_TRUE(Delivered(c.channel, clip)) << c.what;
    EXPECT_EQ(Net_ClientStop(again), 0) << c.what;
    EXPECT_EQ(PreviewEnds(), before + 1) << c.what;
  }
}

// A start the player refuses (an empty render rectangle) says why and leaves no preview
// behind: the same channel starts at once and delivers.
TEST_F(Exports, AStartThePlayerRefusesLeavesNoPreviewBehind) {
  const Clip clip(3);
  ASSERT_TRUE(clip.ok);
  for (const ModeCase& c : kModes) {
    CLIENT_START_PARAM p = cfix::Param(c.channel, c.mode);
    p.rect[2] = p.rect[3] = 0;
    queltan::g_errornum = 0;
    EXPECT_EQ(Net_ClientStart(&p, cfix::OnData), -1) << c.what;
    EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_PARAM) << c.what;
    const int h = Running(c.channel, c.mode);
    ASSERT_GE(h, 0) << c.what;
    EXPECT_TRUE(Delivered(c.channel, clip)) << c.what;
    EXPECT_EQ(Net_ClientStop(h), 0) << c.what;
  }
}

TEST_F(Exports, ShutResetsTheChannelAndEndsItsPreview) {
  const int h = Running(3);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Net_ClientShut("127.0.0.1", 4), -1);  // no preview of that channel
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
  EXPECT_EQ(Net_ClientShut("127.0.0.1", 3), 0);
  EXPECT_EQ(Net_ClientGetState(h), -1);
  EXPECT_TRUE(WaitFor([] {
    int n = -1;
    return Net_ServerGetChannelPreviewNum(3, 3, &n) == 0 && n == 0;
  }));
  EXPECT_EQ(Net_ClientShut("127.0.0.1", 3), -1);
}

std::atomic<int> g_shutResult{-9};
std::atomic<int> g_shutChannel{-1};
void ShutOnce() {
  const int channel = g_shutChannel.exchange(-1);
  if (channel >= 0) g_shutResult = Net_ClientShut("127.0.0.1", channel);
}
void ShuttingData(int, char*, int) { ShutOnce(); }

// A callback that shuts its own channel returns: neither the preview thread (data) nor the
// housekeeping thread (messages) waits for the removal it has to make possible.
TEST_F(Exports, ShutFromInsideACallbackReturns) {
  const Clip clip(2);
  ASSERT_TRUE(clip.ok);
  struct Case {
    const char* what;
    bool data;
    int channel;
  };
  const Case cases[] = {{"data callback", true, 1}, {"message callback", false, 2}};
  for (const Case& c : cases) {
    g_shutResult = -9;
    const int h = Running(c.channel, NET_MODE_TCP, ShuttingData);
    ASSERT_GE(h, 0) << c.what;
    g_shutChannel = c.channel;
    if (c.data) {
      ASSERT_EQ(clip.Push(c.channel, 0), 0);
    } else {
      {
        std::lock_guard<std::mutex> l(g_hookLock);
        g_messageHook = ShutOnce;
      }
      ASSERT_EQ(Net_ServerStringToClient("127.0.0.1", "shut", 4), 0);
    }
    EXPECT_TRUE(WaitFor([] { return g_shutResult != -9; }, 20000)) << c.what;
    EXPECT_EQ(g_shutResult, 0) << c.what;
    EXPECT_TRUE(WaitFor([&] { return Net_ClientGetState(h) == -1; })) << c.what;
  }
  // Still working afterwards.
  const int again = Running(1);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(Delivered(1, clip));
  EXPECT_EQ(Net_ClientStop(again), 0);
}

// Bytes accepted into the ring of preview handle, as the receiver counts them.
uint32_t Accepted(int handle) { return queltan::g_DataFluency[handle][1]; }

// Passes the loop of the preview of handle has made.
uint32_t Passes(int handle) {
  std::lock_guard<std::mutex> l(queltan::g_Critchannel[handle]);
  queltan::CPreview* p = queltan::g_PreviewArray[handle];
  return p ? p->m_passes.load() : 0;
}

// A delay holds every byte back until its worth is in the ring, then hands all of it out; a
// clean in delay mode restores the delay the thread began with (none), so no fill runs again.
TEST_F(Exports, ADelayHoldsTheBytesBackUntilItsWorthIsHeld) {
  const Clip clip(40);
  ASSERT_TRUE(clip.ok);
  const int h = Running(4);
  ASSERT_GE(h, 0);
  const uint32_t total = static_cast<uint32_t>(clip.Bytes(0, clip.Count()).size());
  const int kb = static_cast<int>(total / 2 / 1024);
  ASSERT_GE(kb, 1) << "clip too small for a delay: " << total << " bytes";
  uint32_t below = 0;  // frames that stay under the delay
  while (clip.Bytes(0, below + 1).size() < static_cast<size_t>(kb) * 1024) ++below;
  ASSERT_GT(below, 0u);
  EXPECT_EQ(Net_ClientSetDelayBufferSize(h, 601), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_PARAM);
  ASSERT_EQ(Net_ClientSetDelayBufferSize(h, kb), 0);
  const uint32_t before = Accepted(h);
  for (uint32_t i = 0; i < below; ++i) ASSERT_EQ(clip.Push(4, i), 0);
  const uint32_t held = static_cast<uint32_t>(clip.Bytes(0, below).size());
  ASSERT_TRUE(WaitFor([&] { return Accepted(h) - before >= held; }));
  // Many passes of the preview thread go by with the bytes in the ring.
  const uint32_t passes = Passes(h);
  ASSERT_TRUE(WaitFor([&] { return Passes(h) - passes >= 30; }));
  EXPECT_TRUE(Seen::Get().Data(4).empty()) << Seen::Get().Data(4).size() << " bytes before the fill";
  for (uint32_t i = below; i < clip.Count(); ++i) ASSERT_EQ(clip.Push(4, i), 0);
  const Bytes all = clip.Bytes(0, clip.Count());
  EXPECT_TRUE(WaitFor([&] { return Seen::Get().Data(4).size() >= all.size(); }));
  EXPECT_TRUE(Seen::Get().Data(4) == all);
  EXPECT_TRUE(cfix::IsRunning(Net_ClientGetState(h))) << "state " << Net_ClientGetState(h);

  ASSERT_EQ(Net_ClientCleanBuffer(h, 0), 0);
  const Clip next(3, 700);
  ASSERT_TRUE(next.ok);
  EXPECT_TRUE(Delivered(4, next));  // far below the delay: no fill holds it
  EXPECT_EQ(Net_ClientStop(h), 0);
}

// The capacity follows the unit count on a running preview, and the preview goes on delivering.
TEST_F(Exports, SetBufferSizeOnARunningPreview) {
  const int h = Running(6);
  ASSERT_GE(h, 0);
  auto capacity = [h] {
    std::lock_guard<std::mutex> l(queltan::g_Critchannel[h]);
    queltan::CPreview* p = queltan::g_PreviewArray[h];
    std::lock_guard<std::mutex> r(p->m_ring.lock);
    return p->m_ring.C;
  };
  EXPECT_EQ(capacity(), 0xA5000u);
  const int units[] = {50, 0, 17};
  uint32_t counter = 100;
  for (int n : units) {
    ASSERT_EQ(Net_ClientSetBufferSize(h, n), 0) << n;
    EXPECT_EQ(capacity(), 0xA5000u + 6144u * static_cast<uint32_t>(n)) << n;
    const Clip clip(5, counter += 100);
    ASSERT_TRUE(clip.ok);
    EXPECT_TRUE(Delivered(6, clip)) << n;
  }
  for (int bad : {-1, 51}) {
    EXPECT_EQ(Net_ClientSetBufferSize(h, bad), -1) << bad;
    EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_PARAM) << bad;
  }
  EXPECT_EQ(capacity(), 0xA5000u + 6144u * 17u);
  EXPECT_EQ(Net_ClientStop(h), 0);
}

// Type 0 empties the local ring, 1 asks the server to empty the channel's, 2 does both; each
// leaves a preview that delivers the next key-frame-led frames.
TEST_F(Exports, CleanBufferOfEachType) {
  const int h = Running(7);
  ASSERT_GE(h, 0);
  uint32_t counter = 0;
  for (int type : {0, 1, 2}) {
    EXPECT_EQ(Net_ClientCleanBuffer(h, type), 0) << type;
    const Clip clip(4, counter += 100);
    ASSERT_TRUE(clip.ok);
    EXPECT_TRUE(Delivered(7, clip)) << type;
  }
  EXPECT_EQ(Net_ClientCleanBuffer(h, 3), -1);
  EXPECT_EQ(Net_ClientCleanBuffer(h + 1, 1), -1);  // no preview there
  EXPECT_EQ(Net_ClientStop(h), 0);
  EXPECT_EQ(Net_ClientCleanBuffer(h, 1), -1);
}

std::mutex g_serverLock;
std::vector<std::pair<std::string, std::string>> g_serverMessages;  // data, ip
void OnServerMessage(const char* data, int len, const char* ip) {
  std::lock_guard<std::mutex> l(g_serverLock);
  g_serverMessages.emplace_back(std::string(data, static_cast<size_t>(len)), ip ? ip : "");
}

TEST_F(Exports, CommandsReachTheServersMessageCallback) {
  ASSERT_EQ(Net_ServerSetMessage(OnServerMessage), 0);
  {
    std::lock_guard<std::mutex> l(g_serverLock);
    g_serverMessages.clear();
  }
  char text[] = "no connection yet";
  EXPECT_EQ(Net_ClientCommandToServer("127.0.0.1", text, sizeof text - 1), -1);
  EXPECT_EQ(Net_ClientGetLastErrorNum(), NET_ERR_STATE);
  const int h = Running(0);
  ASSERT_GE(h, 0);
  struct Case {
    const char* what;
    std::function<int(char*, unsigned)> send;
    std::string text;
  };
  const Case cases[] = {
      {"by address", [](char* d, unsigned n) { return Net_ClientCommandToServer("127.0.0.1", d, n); },
       "status of every channel"},
      {"by handle", [h](char* d, unsigned n) { return Net_ClientCommandToServer_Handle(h, d, n); },
       std::string("raw\0bytes\xff", 10)},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    std::string copy = c.text;
    ASSERT_EQ(c.send(&copy[0], static_cast<unsigned>(copy.size())), 0) << c.what;
    ++expected;
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> l(g_serverLock);
      return g_serverMessages.size() >= expected;
    })) << c.what;
    std::lock_guard<std::mutex> l(g_serverLock);
    ASSERT_EQ(g_serverMessages.size(), expected) << c.what;
    EXPECT_EQ(g_serverMessages.back().first, c.text) << c.what;
    EXPECT_EQ(g_serverMessages.back().second, "127.0.0.1") << c.what;
  }
  EXPECT_EQ(Net_ClientStop(h), 0);
  Net_ServerSetMessage(nullptr);
}

// The library's slot of this directory's monitor block, or PELMOR_SLOTS.
uint32_t ClientSlot(DllItem* item) {
  for (uint32_t s = 0; s < PELMOR_SLOTS; ++s) {
    if (pelmor_GetMonitorInfo(s, item, sizeof *item) != 0 || !item->dwInitiated) continue;
    if (std::string(item->cItemName, strnlen(item->cItemName, PELMOR_NAME_LEN)) == "queltan.so") return s;
  }
  return PELMOR_SLOTS;
}

bool Ask(uint32_t slot, uint8_t command, uint8_t index, DebugInfo& info) {
  memset(&info, 0, sizeof info);
  info.dwInLen = 4;
  info.dwOutLen = PELMOR_BUF;
  info.pcInBuf[2] = static_cast<char>(index);
  info.pcInBuf[3] = static_cast<char>(command);
  return pelmor_DebugIOCtl(slot, &info) == 0;
}

uint32_t Word(const DebugInfo& info, int i) {
  uint32_t v;
  memcpy(&v, info.pcOutBuf + 4 * i, 4);
  return v;
}

// A directory of its own whose monitor key no block has yet: a block left behind by a killed
// process elsewhere may share the key of the suite's directory and have no free slot.
class FreshMonitorDir {
 public:
  FreshMonitorDir() {
    for (int attempt = 0; attempt < 32 && path_.empty(); ++attempt) {
      char name[] = "monitor.XXXXXX";
      if (!mkdtemp(name)) return;
      const key_t key = ftok(name, PELMOR_FTOK_PROJ);
      if (key != -1 && shmget(key, 0, 0) < 0 && errno == ENOENT)
        path_ = name;
      else
        taken_.push_back(name);
    }
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
  }
  ~FreshMonitorDir() {
    if (!path_.empty() && chdir("..") == 0) Remove(path_);
    for (const std::string& t : taken_) Remove(t);
  }
  bool ok() const { return !path_.empty(); }

 private:
  // The directory and the files the player's log left in it.
  static void Remove(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_type == DT_REG) unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::string path_;
  std::vector<std::string> taken_;
};

TEST_F(Exports, TheMonitorSeesNamesMarksAndDebugRequests) {
  // The library registers with the block of the directory it starts in.
  FreshMonitorDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(Net_ClientCleanup(), 0);
  ASSERT_EQ(Net_ClientStartup(352, 288, HookedMessage), 0);
  auto item = std::make_unique<DllItem>();
  const uint32_t slot = ClientSlot(item.get());
  ASSERT_LT(slot, PELMOR_SLOTS);
  EXPECT_EQ(item->dwFuncNumber, 31u);
  struct Name {
    uint32_t index;
    const char* name;
  };
  const Name names[] = {{0, "Net_ClientStart"},          {1, "Net_ClientStop"},
                        {11, "Net_ClientShut"},          {16, "Net_ClientSetDelayBufferSize"},
                        {23, "Net_ClientCleanBuffer"},   {24, "Net_ClientSetTTL"},
                        {25, "WriteToReceiveBuf"},       {26, "pthread_join"},
                        {27, "MemoryAllocate"},          {28, "CreateThread"},
                        {29, "Net_ClientConnectServer"}, {30, "Net_ClientDisconnectServer"}};
  for (const Name& n : names) EXPECT_STREQ(item->fCallTable[n.index].cFuncName, n.name) << n.index;

  const uint8_t startOk = item->fCallTable[0].uCallTimes[FUNC_STATE_OK];
  const uint8_t stopEntry = item->fCallTable[1].uCallTimes[FUNC_STATE_ENTRY];
  const uint8_t badArg = item->fCallTable[12].uCallTimes[FUNC_STATE_BADARG];
  const uint8_t joins = item->fCallTable[26].uCallTimes[1];  // a preview joined by its removal
  const Clip clip(6);
  ASSERT_TRUE(clip.ok);
  const int h = Running(2);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(Delivered(2, clip));
  EXPECT_EQ(Net_ClientSetBufferSize(h, 99), -1);

  // Fluency of the handle: bytes dropped, bytes accepted; receiver passes of slot 0.
  DebugInfo info;
  const uint32_t bytes = static_cast<uint32_t>(clip.Bytes(0, clip.Count()).size());
  ASSERT_TRUE(Ask(slot, netwire::DBG_GET_FLUENCY, static_cast<uint8_t>(h), info));
  ASSERT_EQ(info.dwRetNum, 8u);
  EXPECT_EQ(Word(info, 0), 0u);
  EXPECT_EQ(Word(info, 1), bytes);
  ASSERT_TRUE(Ask(slot, netwire::DBG_GET_FLUENCY_ALL, static_cast<uint8_t>(h), info));
  EXPECT_EQ(info.dwRetNum, 8u * static_cast<uint32_t>(h + 1));
  EXPECT_EQ(Word(info, 2 * h + 1), bytes);
  ASSERT_TRUE(Ask(slot, netwire::DBG_GET_THREADINDEX, 0, info));
  ASSERT_EQ(info.dwRetNum, 4u);
  EXPECT_GT(Word(info, 0), 0u);
  ASSERT_TRUE(Ask(slot, netwire::DBG_GET_THREADINDEX_ALL, 3, info));
  EXPECT_EQ(info.dwRetNum, 16u);
  EXPECT_GT(Word(info, 0), 0u);
  // Resets: of the handle, then of all.
  queltan::g_DataFluency[h + 1][1] = 5;
  ASSERT_TRUE(Ask(slot, netwire::DBG_RESET_FLUENCY, static_cast<uint8_t>(h), info));
  EXPECT_EQ(info.dwRetNum, 0u);
  ASSERT_TRUE(Ask(slot, netwire::DBG_GET_FLUENCY_ALL, static_cast<uint8_t>(h + 1), info));
  EXPECT_EQ(Word(info, 2 * h + 1), 0u);
  EXPECT_EQ(Word(info, 2 * h + 3), 5u);
  ASSERT_TRUE(Ask(slot, netwire::DBG_RESET_FLUENCY_ALL, 0, info));
  ASSERT_TRUE(Ask(slot, netwire::DBG_GET_FLUENCY_ALL, static_cast<uint8_t>(h + 1), info));
  EXPECT_EQ(Word(info, 2 * h + 3), 0u);

  EXPECT_EQ(Net_ClientStop(h), 0);
  ASSERT_EQ(pelmor_GetMonitorInfo(slot, item.get(), sizeof *item), 0u);
  EXPECT_EQ(static_cast<uint8_t>(item->fCallTable[0].uCallTimes[FUNC_STATE_OK] - startOk), 1);
  EXPECT_EQ(static_cast<uint8_t>(item->fCallTable[1].uCallTimes[FUNC_STATE_ENTRY] - stopEntry), 1);
  EXPECT_EQ(static_cast<uint8_t>(item->fCallTable[12].uCallTimes[FUNC_STATE_BADARG] - badArg), 1);
  // Marked before and after the join.
  EXPECT_EQ(static_cast<uint8_t>(item->fCallTable[26].uCallTimes[1] - joins), 2);
  // Its block goes with the library's clean-up, before the directory does.
  EXPECT_EQ(Net_ClientCleanup(), 0);
}

}  // namespace
