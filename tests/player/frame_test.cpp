// The export frame: initialised test, parameter checks, the call-order table (export x port
// state -> result, last error, new state), the monitor flags that change it, and the small
// exports.
#include "player_fixture.h"

#include "apimon.h"
#include "segvguard.h"
#include "vxzorplay.h"

#include <csignal>
#include <thread>

#include <cstring>
#include <functional>

namespace vxtest {
namespace {

// A value planted before a call tells a call that leaves the last error alone from one that writes
// to it. Reading 99 afterwards means nothing was written, which a check against 0 could not show
// if the call itself stored 0.
constexpr int kUnchanged = 99;  // last error planted before each call

enum class PortSetup { kIdle, kOpened, kPlaying, kStopped };

// Gives each test its own record file and clears the monitor records afterwards. Those records are
// global and the tests write flags into them, so without the reset in TearDown the flags and
// counters of one test would change how exports behave in the next.
class FrameTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    path_ = WriteRecord("frame.rec", vxrec::Options{});
  }
  void TearDown() override {
    ResetFunctionRecords();
    PlayerTest::TearDown();
  }
  // Walks a port up to the wanted state through the real exports, returning as soon as it is
  // reached: kStopped is open, play, then stop. The port must be idle on entry. A failed ASSERT
  // leaves only this helper, so the calling test still runs on with the port short of its state.
  void Bring(int port, PortSetup s) {
    if (s == PortSetup::kIdle) return;
    OpenIndexed(port, path_);
    if (s == PortSetup::kOpened) return;
    ASSERT_EQ(Strell_Play(port, kRect), 0);
    if (s == PortSetup::kStopped) {
      ASSERT_EQ(Strell_Stop(port), 0);
    }
  }
  std::string path_;
};

// One row of the call-order table. The call takes the port as an argument because the loop, not
// the row, decides which port it runs on. The expected state is the one read after the call, so a
// refused call repeats its setup state there.
struct OrderCase {
  const char* name;
  PortSetup setup;
  std::function<int(int port)> call;
  int result;
  int error;  // kUnchanged: the call leaves the last error alone
  int state;
};

TEST_F(FrameTest, CallOrderTable) {
  // Output targets for the rows that capture by reference. They are declared before the table so
  // that they outlive its lambdas. Their contents are not checked here, only the results of the
  // calls.
  FRAME_POS pos{};
  int b, c, s, h;
  // Two kinds of refusal are kept apart. Strell_Stop on an idle port finds no port and sets
  // STRELL_ERR_NO_PORT, while on an opened port it also returns -1 but leaves the last error at
  // 99. Strell_Play and Strell_SetDisplayFrames differ from the other idle rows, since they
  // succeed without an opened file.
  const OrderCase cases[] = {
      {"OpenFile idle", PortSetup::kIdle, [&](int p) { return Strell_OpenFile(p, path_.data()); }, 0,
       kUnchanged, PORT_FILE_OPENED},
      {"OpenFile opened", PortSetup::kOpened, [&](int p) { return Strell_OpenFile(p, path_.data()); }, -1,
       STRELL_ERR_OPEN_FILE, PORT_FILE_OPENED},
      {"OpenFile missing file", PortSetup::kIdle,
       [](int p) { return Strell_OpenFile(p, const_cast<char*>("/nonexistent/x.rec")); }, -1,
       STRELL_ERR_OPEN_FILE, PORT_IDLE},
      {"Play idle creates the port", PortSetup::kIdle, [](int p) { return Strell_Play(p, kRect); }, 0,
       kUnchanged, PORT_FILE_PLAYING},
      {"Play opened", PortSetup::kOpened, [](int p) { return Strell_Play(p, kRect); }, 0, kUnchanged,
       PORT_FILE_PLAYING},
      {"Play stopped", PortSetup::kStopped, [](int p) { return Strell_Play(p, kRect); }, 0, kUnchanged,
       PORT_FILE_PLAYING},
      {"Play playing", PortSetup::kPlaying, [](int p) { return Strell_Play(p, kRect); }, 0, kUnchanged,
       PORT_FILE_PLAYING},
      {"Play zero rectangle", PortSetup::kOpened,
       [](int p) {
         // An empty rectangle is refused here and the port stays opened. InitAndDeInit passes the
         // same rectangle after an Init whose last argument is 0, and there it is accepted.
         return Strell_Play(p, tagRect{0, 0, 0, 0});
       },
       -1, kUnchanged, PORT_FILE_OPENED},
      {"Stop idle", PortSetup::kIdle, [](int p) { return Strell_Stop(p); }, -1, STRELL_ERR_NO_PORT,
       PORT_IDLE},
      {"Stop opened", PortSetup::kOpened, [](int p) { return Strell_Stop(p); }, -1, kUnchanged,
       PORT_FILE_OPENED},
      {"Stop playing", PortSetup::kPlaying, [](int p) { return Strell_Stop(p); }, 0, kUnchanged,
       PORT_FILE_STOPPED},
      {"Stop stopped", PortSetup::kStopped, [](int p) { return Strell_Stop(p); }, -1, kUnchanged,
       PORT_FILE_STOPPED},
      {"Pause idle", PortSetup::kIdle, [](int p) { return Strell_Pause(p, 1); }, -1, STRELL_ERR_NO_PORT,
       PORT_IDLE},
      {"Pause opened", PortSetup::kOpened, [](int p) { return Strell_Pause(p, 1); }, -1, kUnchanged,
       PORT_FILE_OPENED},
      {"Pause playing", PortSetup::kPlaying, [](int p) { return Strell_Pause(p, 1); }, 0, kUnchanged,
       PORT_FILE_PLAYING},
      {"Fast opened", PortSetup::kOpened, [](int p) { return Strell_Fast(p); }, -1, kUnchanged,
       PORT_FILE_OPENED},
      {"Fast playing", PortSetup::kPlaying, [](int p) { return Strell_Fast(p); }, 0, kUnchanged,
       PORT_FILE_PLAYING},
      {"CloseFile idle", PortSetup::kIdle, [](int p) { return Strell_CloseFile(p); }, -1, STRELL_ERR_NO_PORT,
       PORT_IDLE},
      {"CloseFile opened", PortSetup::kOpened, [](int p) { return Strell_CloseFile(p); }, 0, kUnchanged,
       PORT_IDLE},
      {"CloseFile playing stops first", PortSetup::kPlaying, [](int p) { return Strell_CloseFile(p); }, 0,
       kUnchanged, PORT_IDLE},
      {"CloseFile stopped", PortSetup::kStopped, [](int p) { return Strell_CloseFile(p); }, 0, kUnchanged,
       PORT_IDLE},
      {"GetFileFrames idle", PortSetup::kIdle, [](int p) { return Strell_GetFileFrames(p); }, -1,
       STRELL_ERR_NO_PORT, PORT_IDLE},
      {"GetFileFrames opened", PortSetup::kOpened, [](int p) { return Strell_GetFileFrames(p); }, 50,
       kUnchanged, PORT_FILE_OPENED},
      {"GetFileFrames stopped", PortSetup::kStopped, [](int p) { return Strell_GetFileFrames(p); }, 50,
       kUnchanged, PORT_FILE_STOPPED},
      {"GetKeyFramePos opened", PortSetup::kOpened,
       [&](int p) { return Strell_GetKeyFramePos(p, 15, KEYFRAME_BY_FRAME, &pos); }, 0, kUnchanged,
       PORT_FILE_OPENED},
      {"GetKeyFramePos bad type", PortSetup::kOpened,
       [&](int p) { return Strell_GetKeyFramePos(p, 15, 3, &pos); }, -1, STRELL_ERR_PARA, PORT_FILE_OPENED},
      {"GetKeyFramePos null out", PortSetup::kOpened,
       [](int p) { return Strell_GetKeyFramePos(p, 15, KEYFRAME_BY_FRAME, nullptr); }, -1, STRELL_ERR_PARA,
       PORT_FILE_OPENED},
      {"GetKeyFramePos not found", PortSetup::kOpened,
       [&](int p) { return Strell_GetKeyFramePos(p, 50, KEYFRAME_BY_FRAME, &pos); }, -1, kUnchanged,
       PORT_FILE_OPENED},
      {"SetCurrentFrameNum opened", PortSetup::kOpened, [](int p) { return Strell_SetCurrentFrameNum(p, 5); },
       -1, kUnchanged, PORT_FILE_OPENED},
      {"SetCurrentFrameNum playing", PortSetup::kPlaying,
       [](int p) { return Strell_SetCurrentFrameNum(p, 5); }, 0, kUnchanged, PORT_FILE_PLAYING},
      {"SetCurrentFrameNum past the end", PortSetup::kPlaying,
       [](int p) { return Strell_SetCurrentFrameNum(p, 50); }, -1, kUnchanged, PORT_FILE_PLAYING},
      {"OneByOneBack without a frame", PortSetup::kOpened, [](int p) { return Strell_OneByOneBack(p); }, -1,
       kUnchanged, PORT_FILE_OPENED},
      {"GetColor idle", PortSetup::kIdle, [&](int p) { return Strell_GetColor(p, &b, &c, &s, &h); }, -1,
       STRELL_ERR_NO_PORT, PORT_IDLE},
      {"SetColor opened without decoder", PortSetup::kOpened,
       [](int p) { return Strell_SetColor(p, 64, 64, 64, 64); }, -1, kUnchanged, PORT_FILE_OPENED},
      {"SetColor out of range", PortSetup::kPlaying,
       [](int p) { return Strell_SetColor(p, 64, 129, 64, 64); }, -1, STRELL_ERR_PARA, PORT_FILE_PLAYING},
      {"SetDisplayFrames 3", PortSetup::kIdle, [](int p) { return Strell_SetDisplayFrames(p, 3); }, -1,
       STRELL_ERR_PARA, PORT_IDLE},
      {"SetDisplayFrames 51", PortSetup::kIdle, [](int p) { return Strell_SetDisplayFrames(p, 51); }, -1,
       STRELL_ERR_PARA, PORT_IDLE},
      {"SetDisplayFrames 50", PortSetup::kIdle, [](int p) { return Strell_SetDisplayFrames(p, 50); }, 0,
       kUnchanged, PORT_IDLE},
      {"GetStreamMode of a file", PortSetup::kOpened, [](int p) { return Strell_GetStreamMode(p); }, -1,
       kUnchanged, PORT_FILE_OPENED},
      {"SetPlayPos out of range", PortSetup::kPlaying, [](int p) { return Strell_SetPlayPos(p, -0.1f); }, -1,
       STRELL_ERR_PARA, PORT_FILE_PLAYING},
  };
  // Every row gets a fresh port, so settings left by one row cannot reach the next. The 40 rows
  // use ports 0 to 39, well under 127, the highest port number these tests use successfully.
  int port = 0;
  for (const OrderCase& k : cases) {
    SCOPED_TRACE(k.name);
    Bring(port, k.setup);
    // Planted after Bring, because the setup calls may touch the last error themselves.
    SetLastError(kUnchanged);
    EXPECT_EQ(k.call(port), k.result);
    EXPECT_EQ(Strell_GetLastErrorCode(), k.error);
    EXPECT_EQ(g_dwFunDep[port], k.state);
    // Clean-up for whatever state the row ended in. The results are ignored because both calls
    // fail on a port that is already idle, and the row's error and state have been read by now.
    Strell_Stop(port);
    Strell_CloseFile(port);
    ++port;
  }
}

TEST_F(FrameTest, MonitorFlagsRefuseCorrectAndSkip) {
  // Refused for call order: -1, last error unchanged, state unchanged, counted as an order error.
  Bring(1, PortSetup::kOpened);
  // Record 6 belongs to Strell_Stop and record 4 to Strell_CloseFile. One refused call raises two
  // counters, the order errors and the failures, because both counting flags are set.
  g_FunDebugCtrl[6].dwFlags = APIMON_REFUSE_ORDER | APIMON_COUNT_ORDER | APIMON_COUNT_RESULT;
  SetLastError(kUnchanged);
  EXPECT_EQ(Strell_Stop(1), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), kUnchanged);
  EXPECT_EQ(g_dwFunDep[1], PORT_FILE_OPENED);
  EXPECT_EQ(g_FunDebugCtrl[6].dwOrderErrors, 1u);
  EXPECT_EQ(g_FunDebugCtrl[6].dwFailCount, 1u);

  // Corrected: closing a playing port stops it first.
  Bring(2, PortSetup::kPlaying);
  // The call-order table expects the same result and state for closing a playing port without this
  // assignment, so the flag must not alter the visible outcome.
  g_FunDebugCtrl[4].dwFlags = APIMON_AUTO_CLOSE;
  EXPECT_EQ(Strell_CloseFile(2), 0);
  EXPECT_EQ(g_dwFunDep[2], PORT_IDLE);

  // Skipped: nothing happens and success is reported.
  Bring(3, PortSetup::kPlaying);
  // Clears the counters of the refused call above, so that the count checked below comes from the
  // skipped call alone.
  g_FunDebugCtrl[6] = FUN_DEBUG_CTRL{};
  g_FunDebugCtrl[6].dwFlags = APIMON_SKIP_CALL | APIMON_COUNT_RESULT;
  EXPECT_EQ(Strell_Stop(3), 0);
  // The port still playing is what proves the skip, since the result 0 looks just like a real
  // stop.
  EXPECT_EQ(g_dwFunDep[3], PORT_FILE_PLAYING);
  EXPECT_EQ(g_FunDebugCtrl[6].dwOkCount, 1u);

  // Flags cleared: a bad parameter refuses the call without touching the last error.
  g_FunDebugCtrl[6].dwFlags = 0;
  // The same bad port sets STRELL_ERR_PARA once APIMON_LOG_PARAM is on, as
  // ParameterErrorsAreLogged shows.
  SetLastError(kUnchanged);
  EXPECT_EQ(Strell_Stop(128), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), kUnchanged);
}

TEST_F(FrameTest, ParameterErrorsAreLogged) {
  g_FunDebugCtrl[6].dwFlags = APIMON_LOG_PARAM | APIMON_KEEP_PARAMS;
  // The two values lie just outside the port range, one above 127 and one below 0. Their order
  // matters for the kept parameters checked below.
  for (int port : {128, -1}) {
    // Reset on each pass, otherwise the error left by port 128 would let the check for port -1
    // succeed by itself.
    SetLastError(0);
    EXPECT_EQ(Strell_Stop(port), -1);
    EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
  }
  EXPECT_EQ(g_FunDebugCtrl[6].dwParamErrors, 2u);
  // The kept parameters are raw bytes, so the port is copied out rather than read through a cast
  // pointer. It is the first argument and sits at the start. The second call overwrote the first,
  // which leaves -1 and not 128.
  int kept;
  std::memcpy(&kept, g_FunDebugCtrl[6].byParams, sizeof kept);
  EXPECT_EQ(kept, -1);
  Strell_DeInit();  // closes the log
  FILE* f = std::fopen("StrellkitError.LOG", "rb");
  ASSERT_NE(f, nullptr);
  char buf[4096] = {};
  // The string below is built from the count read, so a zero byte in the log would not cut the
  // search short.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_NE(std::string(buf, n).find(": Function 6 Parameter 1 error value "), std::string::npos);
  // Leaves the library initialised again after the DeInit that was needed to read the log.
  ASSERT_EQ(Strell_Init(352, 288, 1), 0);
}

TEST_F(FrameTest, SmallExportsAndTheirChecks) {
  EXPECT_EQ(Strell_GetSdkVersion(), 34670888);
  EXPECT_EQ(Strell_GetFileHeadLength(), 128);
  EXPECT_EQ(Strell_GetAbsFrameNum(), 1);
  EXPECT_EQ(Strell_ThrowBFrameNum(), 0);

  // Port 128 is refused and port 127 accepted, which fixes the upper bound. The quality is stored
  // and read back although this test never opens a file on 127.
  EXPECT_EQ(Strell_SetPicQuality(128, 5), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_PARA);
  int q = 0;
  EXPECT_EQ(Strell_SetPicQuality(127, 5), 0);
  EXPECT_EQ(Strell_GetPicQuality(127, &q), 0);
  EXPECT_EQ(q, 5);
  EXPECT_EQ(Strell_GetPicQuality(127, nullptr), -1);

  int v = 5;
  // This export reports failure as 0 and success as 1, unlike the 0 and -1 of the others. The
  // first call fails because port 4 does not exist yet, and the same command gives 1 once Bring
  // has opened it.
  EXPECT_EQ(Strell_DoCustomCmd(4, CUSTOM_CMD_SET_CHANNEL, &v, 4), 0);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NO_PORT);
  Bring(4, PortSetup::kOpened);
  EXPECT_EQ(Strell_DoCustomCmd(4, 5, &v, 4), 1);
  v = 200;
  EXPECT_EQ(Strell_DoCustomCmd(4, CUSTOM_CMD_SET_CHANNEL, &v, 4), 1);
  EXPECT_EQ(Strell_DoCustomCmd(128, CUSTOM_CMD_SET_CHANNEL, &v, 4), 0);

  // Colours: integer arithmetic, a new engine reads 64 x 4.
  Bring(5, PortSetup::kPlaying);
  int b, c, s, h;
  ASSERT_EQ(Strell_GetColor(5, &b, &c, &s, &h), 0);
  EXPECT_EQ(std::vector<int>({b, c, s, h}), std::vector<int>({64, 64, 64, 64}));
  // The fourth value is chosen to show the loss in the integer conversion: 1 reads back as 0,
  // while 10, 20 and 30 come back intact.
  ASSERT_EQ(Strell_SetColor(5, 10, 20, 30, 1), 0);
  ASSERT_EQ(Strell_GetColor(5, &b, &c, &s, &h), 0);
  EXPECT_EQ(std::vector<int>({b, c, s, h}), std::vector<int>({10, 20, 30, 0}));
}

TEST_F(FrameTest, InitAndDeInit) {
  // The library is already initialised at this point, so another Init is refused without touching
  // the last error.
  SetLastError(kUnchanged);
  EXPECT_EQ(Strell_Init(352, 288, 1), -1) << "second Init";
  EXPECT_EQ(Strell_GetLastErrorCode(), kUnchanged);

  // Opened before the DeInit and Init calls that follow, so that the later checks can show the
  // port and its file are still there.
  Bring(6, PortSetup::kOpened);
  ASSERT_EQ(Strell_DeInit(), 0);
  EXPECT_EQ(Strell_DeInit(), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NOT_INIT);
  // The failed DeInit has already left STRELL_ERR_NOT_INIT behind, so it is wiped to make sure
  // Strell_Stop sets it anew.
  SetLastError(0);
  EXPECT_EQ(Strell_Stop(0), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NOT_INIT);
  int b, c, s, h;
  EXPECT_EQ(Strell_GetColor(0, &b, &c, &s, &h), -1) << "no initialised test, no objects";
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_NO_PORT);

  // Makes the renderer fail during Init. The refusal is lifted before the next Init, whose success
  // also shows that the failed attempt did not leave the library marked as initialised.
  render_null_refuse_init(1);
  EXPECT_EQ(Strell_Init(352, 288, 1), -1);
  EXPECT_EQ(Strell_GetLastErrorCode(), STRELL_ERR_RENDER_INIT);
  render_null_refuse_init(0);
  ASSERT_EQ(Strell_Init(352, 288, 1), 0);
  EXPECT_EQ(g_dwFunDep[6], PORT_FILE_OPENED) << "ports survive DeInit and Init";
  EXPECT_EQ(Strell_GetFileFrames(6), 50);

  // Without the renderer a port plays with no window.
  ASSERT_EQ(Strell_DeInit(), 0);
  ASSERT_EQ(Strell_Init(352, 288, 0), 0);
  EXPECT_EQ(Strell_Play(6, tagRect{0, 0, 0, 0}), 0);
}

#if defined(VX_SEGV_GUARD)
// Two threads are inside guarded sections while one of them faults. RunGuarded returns true when
// its section ran to the end and false when a fault cut it off, and the section in the other
// thread has to finish undisturbed.
TEST(SegvGuard, AFaultEndsOnlyTheGuardedSectionOfItsThread) {
  std::atomic<bool> otherDone{false};
  std::atomic<int> afterFault{0};
  // A plain bool is enough, because only the faulting thread writes it and it is read after that
  // thread has been joined. The other two are atomics.
  bool faulted = false;
  std::thread other([&] {
    EXPECT_TRUE(RunGuarded([&] {
      // The sleep keeps this section open long enough for the fault in the other thread to happen
      // meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      otherDone = true;
    }));
  });
  std::thread victim([&] {
    faulted = !RunGuarded([&] {
      // The signal is raised in the calling thread, inside its guarded section. The increment
      // after it must not run, so a final count of 0 shows that the rest of the section was
      // abandoned.
      std::raise(SIGSEGV);
      ++afterFault;
    });
    // The thread goes on after its section failed, and a later section works again.
    EXPECT_TRUE(RunGuarded([] {}));
  });
  // Both threads must be joined before the checks, which read what they wrote, and before the
  // locals they captured by reference go away.
  victim.join();
  other.join();
  EXPECT_TRUE(faulted);
  EXPECT_EQ(afterFault, 0);
  EXPECT_TRUE(otherDone);
}
#endif

}  // namespace
}  // namespace vxtest
