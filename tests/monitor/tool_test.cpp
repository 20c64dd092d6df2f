// Round trips of the outside monitoring tool: vx-pelmon runs in its own process against modules
// registered by this one, lists them and sends requests through their slots.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

struct ToolRun {
  int status;
  std::string output;
};

// Runs the tool in the current directory with args, collecting stdout and stderr.
ToolRun pelmon(const std::string& args) {
  std::string command = "exec '" VX_PELMON "' " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ToolRun run{-1, ""};
  if (p == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) run.output.append(buffer, n);
  int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::atomic<int> g_answer_len{0};
std::atomic<int> g_delay_ms{0};

// Echoes the request bytes after the command word, or answers g_answer_len bytes of 'z'.
void callback(DebugInfo* info) {
  if (g_delay_ms > 0) Sleep(g_delay_ms);
  if (g_answer_len > 0) {
    memset(info->pcOutBuf, 'z', static_cast<size_t>(g_answer_len));
    info->dwRetNum = static_cast<uint32_t>(g_answer_len);
  } else if (info->pcInBuf[3] == 1) {
    memcpy(info->pcOutBuf, info->pcInBuf + 4, info->dwInLen - 4);
    info->dwRetNum = info->dwInLen - 4;
  }
}

class Tool : public MonitorCase {
 protected:
  void SetUp() override {
    g_answer_len = 0;
    g_delay_ms = 0;
    handle_ = pelmor_Init("tooled.so");
    ASSERT_LT(handle_, PELMOR_SLOTS);
  }
  void TearDown() override {
    if (handle_ != PELMOR_FAIL) {
      EXPECT_EQ(pelmor_DeInit(handle_), 0u);
    }
    MonitorCase::TearDown();
  }
  // Leaves the case's slot, then removes the block that slots left behind keep, as an
  // administrator does.
  void LeaveAndRemoveBlock() {
    EXPECT_EQ(pelmor_DeInit(handle_), 0u);
    handle_ = PELMOR_FAIL;
    remove_as_administrator(dir_.key());
  }
  uint32_t handle_ = PELMOR_FAIL;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(Tool, ListsModulesWithCountersRecentCallsAndTexts) {
  pelmor_SetShowSwitch(handle_, 1);
  pelmor_SetFuncName(handle_, 0, "Tooled_Open");
  pelmor_SetFuncName(handle_, 1, "Tooled_Read");
  for (int i = 0; i < 3; ++i) pelmor_SetFuncTime(handle_, 1, FUNC_STATE_ENTRY);
  pelmor_SetFuncTime(handle_, 1, FUNC_STATE_FAIL);
  pelmor_SetFuncTime(handle_, 0, FUNC_STATE_ENTRY);
  pelmor_OutputDebugString(handle_, "older text");
  pelmor_OutputDebugString(handle_, "newest text\x01");
  pelmor_RegisterDebugCB(handle_, callback);

  ToolRun run = pelmon("");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "slot 0: tooled.so")) << run.output;
  EXPECT_TRUE(contains(run.output, "callback registered")) << run.output;
  EXPECT_TRUE(
      contains(run.output, "        1 Tooled_Read                          3     0      0     1  yes"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "recent calls, newest first:\n    Tooled_Open\n    Tooled_Read\n"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "debug texts, newest first:\n    newest text\\x01\n    older text\n"))
      << run.output;
  EXPECT_FALSE(contains(run.output, "vx-pelmon")) << "the tool lists its own slot";

  run = pelmon("-n 0 -m 5");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "no modules registered")) << run.output;
}

TEST_F(Tool, ARequestIsAnsweredInHexAndText) {
  pelmor_RegisterDebugCB(handle_, callback);
  ToolRun run = pelmon("-n 0 -r tooled.so -c 0x01000000 -i 68656c6c6f00ff");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "request to slot 0 (tooled.so): command 0x01000000, 7 input bytes"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "answer: 7 bytes\n  0000  68 65 6c 6c 6f 00 ff")) << run.output;
  EXPECT_TRUE(contains(run.output, "hello..\n")) << run.output;
  EXPECT_EQ(snapshot(handle_)->dwBsn, 1u);
}

TEST_F(Tool, ATimedOutRequestLeavesTheSlotPending) {
  ToolRun run = pelmon("-n 0 -r 0 -c 0x01000000");  // no callback: nobody answers
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(contains(run.output, "no answer within about a second; the request stays pending"))
      << run.output;
  EXPECT_EQ(snapshot(handle_)->dwFsn, FSN_PENDING);
  run = pelmon("-n 0 -r 0 -c 0x01000000");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.output, "busy")) << run.output;
  // The status query still works, and shows the pending request.
  run = pelmon("-n 0 -r 0");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "answer: 64 bytes\n  0000  5a 5a a5 a5")) << run.output;
}

TEST_F(Tool, AnOversizedAnswerIsCappedToTheRoomAsked) {
  pelmor_RegisterDebugCB(handle_, callback);
  g_answer_len = 300;
  ToolRun run = pelmon("-n 0 -r tooled.so -c 33554432 -o 0100");  // decimal 0x02000000, 100
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "answer: 100 bytes")) << run.output;
  EXPECT_TRUE(contains(run.output, "  0060  7a 7a 7a 7a")) << run.output;
  EXPECT_FALSE(contains(run.output, "  0070 ")) << run.output;
}

TEST_F(Tool, ACallbackThatAnswersNothingGivesAnEmptyAnswer) {
  pelmor_RegisterDebugCB(handle_, callback);
  ASSERT_EQ(pelmon("-n 0 -r 0 -c 0x01000000 -i 616263").status, 0);
  ToolRun run = pelmon("-n 0 -r 0 -c 0x07000000");  // a command the callback leaves unanswered
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "answer: 0 bytes\n")) << run.output;
}

// While the tool's request owns the slot, a second requester is refused at once, and the tool
// still gets its own answer, not a mixture.
std::atomic<bool> g_hold{false};
std::atomic<bool> g_inside{false};

void holding_callback(DebugInfo* info) {
  g_inside = true;
  for (int i = 0; i < 80 && g_hold; ++i) Sleep(10);  // well inside the requester's second
  memcpy(info->pcOutBuf, info->pcInBuf + 4, info->dwInLen - 4);
  info->dwRetNum = info->dwInLen - 4;
  g_inside = false;
}

TEST_F(Tool, TwoRequestersNeverShareTheSlot) {
  g_hold = true;
  g_inside = false;
  pelmor_RegisterDebugCB(handle_, holding_callback);
  ToolRun tool;
  std::thread a([&] { tool = pelmon("-n 0 -r 0 -c 0x01000000 -i 6161"); });
  for (int i = 0; i < 1000 && !g_inside; ++i) Sleep(5);
  EXPECT_TRUE(g_inside) << "the tool's request never reached the module";
  DebugInfo other = {};
  other.pcInBuf[3] = 1;
  memcpy(other.pcInBuf + 4, "bb", 2);
  other.dwInLen = 6;
  other.dwOutLen = 1024;
  EXPECT_EQ(pelmor_DebugIOCtl(handle_, &other), PELMOR_FAIL);
  g_hold = false;
  a.join();
  EXPECT_EQ(tool.status, 0) << tool.output;
  EXPECT_TRUE(contains(tool.output, "answer: 2 bytes\n  0000  61 61 ")) << tool.output;
}

// Each mistake alone on standard error: what is wrong and what is allowed, status 2, and nothing
// listed before it. Slot numbers that name no module are refused alike, the first free one too
// (the slot the tool registers for a request).
TEST_F(Tool, BadInputIsNamedWithWhatIsAllowed) {
  ASSERT_EQ(handle_, 0u);
  const std::string too_long = "-r tooled.so -i " + std::string(2042, 'a');
  const struct {
    const char* args;
    const char* message;
  } bad[] = {
      {"-c 1", "vx-pelmon: -c, -i and -o: they shape a request and need -r MODULE\n"},
      {"-r tooled.so -i 123", "vx-pelmon: -i '123': the input is pairs of hex digits, e.g. 68656c6c6f\n"},
      {"-r tooled.so -i zz", "vx-pelmon: -i 'zz': the input is pairs of hex digits, e.g. 68656c6c6f\n"},
      {too_long.c_str(), "vx-pelmon: -i: 1021 bytes given, at most 1020 fit after the command word\n"},
      {"-r tooled.so -o 0", "vx-pelmon: -o '0': the answer length runs from 1 to 1024\n"},
      {"-r tooled.so -o 1025", "vx-pelmon: -o '1025': the answer length runs from 1 to 1024\n"},
      {"-r tooled.so -c 0x100000000",
       "vx-pelmon: -c '0x100000000': the command word is a number from 0 to 0xffffffff, decimal or 0x hex\n"},
      {"-n -1", "vx-pelmon: -n '-1': the count runs from 0 to 1024\n"},
      {"-r", "vx-pelmon: -r: the option needs a value\n"},
      {"--module", "vx-pelmon: --module: the option needs a value\n"},
      {"-Z", "vx-pelmon: unknown option '-Z': the options are listed by vx-pelmon --help\n"},
      {"--bogus", "vx-pelmon: unknown option '--bogus': the options are listed by vx-pelmon --help\n"},
      {"extra", "vx-pelmon: unexpected argument 'extra': the tool takes options only\n"},
      {"-r nosuch.so",
       "vx-pelmon: -r nosuch.so: no module of that name is registered (vx-pelmon without -r lists them)\n"},
      {"-r 16", "vx-pelmon: -r 16: slot numbers run from 0 to 15\n"},
      {"-n 0 -r 9", "vx-pelmon: -r 9: slot 9 is free: no module is registered there\n"},
      {"-n 0 -r 1", "vx-pelmon: -r 1: slot 1 is free: no module is registered there\n"},
      {"-m nosuch.so",
       "vx-pelmon: -m nosuch.so: no module of that name is registered (vx-pelmon without -m lists them)\n"},
      {"-m 99", "vx-pelmon: -m 99: slot numbers run from 0 to 15\n"},
      {"-d /nonexistent/dir", "vx-pelmon: cannot enter /nonexistent/dir: No such file or directory\n"},
  };
  for (const auto& c : bad) {
    ToolRun run = pelmon(c.args);
    EXPECT_EQ(run.status, 2) << c.args << "\n" << run.output;
    EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.args << "\n" << run.output;
    EXPECT_FALSE(contains(run.output, "monitor block of")) << c.args << "\n" << run.output;
    EXPECT_FALSE(contains(run.output, "request to slot")) << c.args << "\n" << run.output;
  }
  ToolRun help = pelmon("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.output, "Usage: vx-pelmon")) << help.output;
  for (const char* option : {"-d, --dir DIR", "-m, --module MODULE", "-n, --recent COUNT", "-r, --request MODULE",
                             "-c, --command WORD", "-i, --input HEX", "-o, --out-len LEN", "-h, --help"})
    EXPECT_TRUE(contains(help.output, std::string("\n  ") + option + " ")) << option;
}

// A module that was killed leaves its slot behind: the list shows each slot's process and marks
// the ended one, and a request by name reaches the live module of that name, not the slot left
// behind before it.
TEST_F(Tool, SlotsShowTheirProcessAndARequestByNameReachesALiveOne) {
  ASSERT_EQ(run_in_child([] {
              if (pelmor_Init("twin.so") != 1) return 1;
              raise(SIGKILL);
              return 2;
            }),
            128 + SIGKILL);
  const std::string dead_pid = std::to_string(snapshot(1)->owner.dwProcessId);
  const uint32_t live = pelmor_Init("twin.so");
  ASSERT_EQ(live, 2u);
  pelmor_RegisterDebugCB(live, callback);
  const std::string pid = std::to_string(getpid());

  ToolRun run = pelmon("-n 0");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "slot 0: tooled.so, process " + pid + "\n")) << run.output;
  EXPECT_TRUE(contains(run.output, "slot 1: twin.so, process " + dead_pid +
                                       " (ended; slot left behind)\n  requests answered 0, request channel idle, "
                                       "debug thread ended with its process"))
      << run.output;
  EXPECT_TRUE(contains(run.output, "slot 2: twin.so, process " + pid + "\n")) << run.output;

  run = pelmon("-n 0 -r twin.so -c 0x01000000 -i 6c697665");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "request to slot 2 (twin.so)")) << run.output;
  EXPECT_TRUE(contains(run.output, "live\n")) << run.output;

  run = pelmon("-n 0 -r 1 -c 0x01000000");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_EQ(run.output, "vx-pelmon: -r 1: slot 1 (twin.so) was left behind by process " + dead_pid +
                            ", which has ended: nobody answers there\n");
  EXPECT_EQ(snapshot(1)->dwFsn, FSN_IDLE) << "a request was left in the slot behind";

  EXPECT_EQ(pelmor_DeInit(live), 0u);
  run = pelmon("-n 0 -r twin.so");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_EQ(run.output,
            "vx-pelmon: -r twin.so: only slots left behind by ended processes carry that name (1): nobody answers "
            "there\n");
  LeaveAndRemoveBlock();
}

// With every other slot left behind, the list shows all 16; a request, which needs a slot of the
// tool's own, says none is free and sends nothing; and the slots left behind stay as they were.
TEST_F(Tool, ARequestWithNoFreeSlotSaysSoAndTakesNone) {
  pelmor_RegisterDebugCB(handle_, callback);
  for (int i = 1; i < 16; ++i) register_and_die("dead" + std::to_string(i) + ".so");
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE(look);
    ToolRun run = pelmon("-n 1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "slot 0: tooled.so")) << run.output;
    for (int h = 1; h < 16; ++h) {
      const std::string name = "dead" + std::to_string(h) + ".so";
      EXPECT_TRUE(contains(run.output, "slot " + std::to_string(h) + ": " + name + ", process ")) << run.output;
      EXPECT_TRUE(contains(run.output, "    last words of " + name + "\n")) << run.output;
    }
    run = pelmon("-n 0 -r tooled.so -c 0x01000000 -i 6c697665");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output,
              "vx-pelmon: -r tooled.so: a request needs a slot of the tool's own and all 16 slots are in use; slots "
              "left behind by ended processes stay until an administrator removes the block\n");
  }
  EXPECT_EQ(snapshot(handle_)->dwBsn, 0u) << "the request was sent";
  LeaveAndRemoveBlock();
}

// Looking at the block takes no slot: a module killed with nobody else registered leaves its
// slot and last words for every look, and the block stays for the administrator to remove.
TEST(ToolAlone, AKilledModulesLastWordsOutliveEveryLook) {
  ScratchDir dir;
  register_and_die("crashed.so");
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE(look);
    ToolRun run = pelmon("-n 1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "slot 0: crashed.so, process ")) << run.output;
    EXPECT_TRUE(contains(run.output, "debug texts, newest first:\n    last words of crashed.so\n")) << run.output;
  }
  EXPECT_EQ(ipc_objects(dir.key()), 2) << "the block and its registration lock";
  remove_as_administrator(dir.key());
  EXPECT_EQ(ipc_objects(dir.key()), 0);
}

TEST(ToolAlone, LeavesNoBlockBehindWhenNothingIsRegistered) {
  ScratchDir dir;
  ToolRun run = pelmon("");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "no modules registered")) << run.output;
  EXPECT_EQ(ipc_objects(dir.key()), 0);
}

}  // namespace
