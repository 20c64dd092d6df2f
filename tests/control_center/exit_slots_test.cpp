// Control centers that end without unloading the SDK leave the program folder's monitor block
// usable: the exit when they find nothing to work with gives the slot back, a kill leaves it
// behind until the folder is cleared as an administrator clears it. Afterwards a new control
// center gets a slot of its own, and the monitoring tool lists it and reaches it.
#include <libgen.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelmor_block.h"
#include "program_run.h"

namespace {

constexpr const char* kMainTitle = "^Vexlo Control Center$";
constexpr const char* kOneBoard = "dm642:0xC0:1:4";
constexpr int kEnds = 20;  // more than the block has slots

// Where the SDK works, and so where its monitor block and event queue are keyed.
std::string ProgramFolder() {
  std::string path = ProgramPath();
  return dirname(&path[0]);
}

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun Pelmon(const std::string& args, const std::string& folder = ProgramFolder()) {
  ToolRun run;
  FILE* pipe = popen(("exec '" VX_PELMON "' -d '" + folder + "' " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct SdkSlot {
  unsigned slot;
  pid_t process;
  bool ended;
};

// The SDK's slots as the tool lists them.
std::vector<SdkSlot> SdkSlots(const std::string& listing) {
  static const std::regex line(R"(^slot (\d+): marvane\.so, process (\d+)( \(ended; slot left behind\))?$)");
  std::vector<SdkSlot> slots;
  std::istringstream in(listing);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line))
      slots.push_back({static_cast<unsigned>(std::stoul(m[1])), static_cast<pid_t>(std::stol(m[2])), m[3].matched});
  }
  return slots;
}

// The tool lists one SDK slot in the folder: the process's, marked left behind when ended; slot
// tells which.
void ExpectOneSdkSlot(pid_t process, bool ended, unsigned* slot) {
  const ToolRun list = Pelmon("-n 0");
  ASSERT_EQ(list.status, 0) << list.output;
  const std::vector<SdkSlot> slots = SdkSlots(list.output);
  ASSERT_EQ(slots.size(), 1u) << list.output;
  EXPECT_EQ(slots[0].process, process) << list.output;
  EXPECT_EQ(slots[0].ended, ended) << list.output;
  *slot = slots[0].slot;
}

// A control center started normally is the one SDK slot of the folder, and the tool's request by
// name is answered by it (the SDK's table of call flags: 90 words).
void ExpectOneLiveSlotThatAnswers() {
  ProgramRun run({true, kOneBoard, "", "", false, {}, {}});
  unsigned long window = 0;
  ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run.ActionLog() << run.Stderr();
  unsigned live = 16;
  ASSERT_NO_FATAL_FAILURE(ExpectOneSdkSlot(run.pid, false, &live));

  const ToolRun request = Pelmon("-n 0 -r marvane.so -c 0x04000000");
  EXPECT_EQ(request.status, 0) << request.output;
  EXPECT_NE(request.output.find("request to slot " + std::to_string(live) + " (marvane.so)"), std::string::npos)
      << request.output;
  EXPECT_NE(request.output.find("answer: 360 bytes"), std::string::npos) << request.output;
}

// The runs stay until the case ends: ending a run clears whatever its program left in the folder.
using Runs = std::vector<std::unique_ptr<ProgramRun>>;

TEST(ProgramExitSlots, ExitsThatFindNothingLeaveNeitherSlotNorQueue) {
  Runs runs;
  for (int i = 0; i < kEnds; ++i) {
    SCOPED_TRACE("exit " + std::to_string(i + 1));
    runs.push_back(std::make_unique<ProgramRun>(RunOptions{false, "", "", "", false, {}, {}}));
    ProgramRun& run = *runs.back();
    unsigned long box = 0;
    ASSERT_TRUE(WaitForWindow("^No Board Detected$", &box)) << run.Stderr();
    KeysTo(box, "Return");
    ASSERT_EQ(run.Wait(60), 237) << run.Stderr();
  }
  const std::string folder = ProgramFolder();
  EXPECT_LT(shmget(ftok(folder.c_str(), 255), 0, 0), 0) << "a monitor block is left";
  EXPECT_EQ(msgget(ftok(folder.c_str(), 'a'), 0), -1) << "an event queue is left";
  ExpectOneLiveSlotThatAnswers();
}

// A killed control center keeps its slot, as every module killed does: the tool shows it left
// behind. Each run is cleared after its kill (the end of a run removes what its program left in
// the folder, as an administrator would), so twenty kills never fill the block.
TEST(ProgramExitSlots, AKilledControlCenterKeepsItsSlotUntilTheFolderIsCleared) {
  for (int i = 0; i < kEnds; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    ProgramRun run({true, kOneBoard, "", "", false, {}, {}});
    unsigned long window = 0;
    ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run.ActionLog() << run.Stderr();
    run.Signal(SIGKILL);
    ASSERT_EQ(run.Wait(60), 128 + SIGKILL);
    unsigned left = 16;
    ASSERT_NO_FATAL_FAILURE(ExpectOneSdkSlot(run.pid, true, &left));
  }
  ExpectOneLiveSlotThatAnswers();
}

// A termination signal at any moment of the start-up, the toolkit's own start included, ends the
// program without leaving its SDK slot, monitor block or event queue behind: SIGINT and SIGTERM
// each at 20 delays from 0 to 600 ms after the start. The runs go a few at a time, each from a
// program folder of its own, so that their SDK objects stay apart.
TEST(ProgramExitSlots, ASignalSoonAfterTheStartLeavesNeitherSlotNorBlockNorQueue) {
  constexpr int kDelays = 20, kLastDelayMs = 600, kSideBySide = 4;
  struct Case {
    int signal, delayMs;
  };
  std::vector<Case> cases;
  for (int signal : {SIGINT, SIGTERM})
    for (int i = 0; i < kDelays; ++i) cases.push_back({signal, i * kLastDelayMs / (kDelays - 1)});
  for (size_t first = 0; first < cases.size(); first += kSideBySide) {
    struct Started {
      Case c;
      std::unique_ptr<ProgramCopy> copy;
      std::unique_ptr<ProgramRun> run;
    };
    std::vector<Started> batch;
    for (size_t i = first; i < cases.size() && i < first + kSideBySide; ++i) {
      Started s{cases[i], std::make_unique<ProgramCopy>(), nullptr};
      ASSERT_FALSE(s.copy->folder.empty());
      batch.push_back(std::move(s));
    }
    // Started together; each gets its signal at its own delay after its program began to run.
    for (Started& s : batch)
      s.run =
          std::make_unique<ProgramRun>(RunOptions{true, kOneBoard, "", "", false, {}, {}}, s.copy->program);
    std::vector<std::chrono::steady_clock::time_point> started;
    for (Started& s : batch) {
      ASSERT_TRUE(s.run->WaitUntilTheProgramRuns()) << s.run->Stderr();
      started.push_back(std::chrono::steady_clock::now());
    }
    std::vector<size_t> order(batch.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return started[a] + std::chrono::milliseconds(batch[a].c.delayMs) <
             started[b] + std::chrono::milliseconds(batch[b].c.delayMs);
    });
    for (size_t i : order) {
      std::this_thread::sleep_until(started[i] + std::chrono::milliseconds(batch[i].c.delayMs));
      batch[i].run->Signal(batch[i].c.signal);
    }
    for (Started& s : batch) {
      SCOPED_TRACE(std::string(s.c.signal == SIGINT ? "SIGINT" : "SIGTERM") + " " +
                   std::to_string(s.c.delayMs) + " ms after the start");
      // Ended by the signal (128 + its number), or, once the window is up, as by its close button.
      const int status = s.run->Wait(60);
      EXPECT_TRUE(status == 128 + s.c.signal || status == 0) << "status " << status << "\n"
                                                             << s.run->ActionLog() << s.run->Stderr();
      const ToolRun list = Pelmon("-n 0", s.copy->folder);
      EXPECT_EQ(list.status, 0) << list.output;
      EXPECT_TRUE(SdkSlots(list.output).empty()) << list.output;
      EXPECT_EQ(IpcLeftIn(s.copy->folder), "") << list.output;
    }
  }
}

// Stages of the start-up as a case sees them from outside, in their order; each stays shown once
// reached.
struct Stage {
  const char* name;
  std::function<bool(const ProgramRun& run, const std::string& folder)> shown;
};

bool BlockIsMade(const std::string& folder) { return shmget(ftok(folder.c_str(), 255), 0, 0) != -1; }

// True once a slot of the folder's monitor block is in use.
bool ASlotIsTaken(const std::string& folder) {
  const int id = shmget(ftok(folder.c_str(), 255), 0, 0);
  if (id == -1) return false;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return false;
  bool taken = false;
  for (const DllItem& item : static_cast<const ShareData*>(at)->dllItem) taken = taken || item.dwInitiated == 1;
  shmdt(at);
  return taken;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

const std::vector<Stage>& StartUpStages() {
  static const std::vector<Stage> stages = {
      // Before the program's handlers are in place, or as they go in.
      {"the program runs", [](const ProgramRun&, const std::string&) { return true; }},
      // The SDK's load, before the program's first step.
      {"the monitor block is made", [](const ProgramRun&, const std::string& f) { return BlockIsMade(f); }},
      {"the SDK's slot is taken", [](const ProgramRun&, const std::string& f) { return ASlotIsTaken(f); }},
      // The window's construction: signals go to the GUI thread, or end the board bring-up at once.
      {"the search for boards",
       [](const ProgramRun& r, const std::string&) { return Contains(r.ActionLog(), "Searching for Vexlo boards..."); }},
      {"the board bring-up",
       [](const ProgramRun& r, const std::string&) { return Contains(r.SdkLog(), "Video Card ID"); }},
      {"the interface's preparation",
       [](const ProgramRun& r, const std::string&) { return Contains(r.ActionLog(), "Preparing User Interface..."); }},
      // The main loop.
      {"the previews' start", [](const ProgramRun& r, const std::string&) {
         return Contains(r.ActionLog(), "Starting all video preview streams...");
       }},
  };
  return stages;
}

// A termination signal at each stage of the start-up ends the program without leaving its SDK
// slot, monitor block or event queue behind: SIGINT and SIGTERM each sent once the stage shows,
// from the program's logs and its folder's block, rather than at a time that a loaded machine
// places at another stage. The runs go a few at a time, each from a program folder of its own.
TEST(ProgramExitSlots, ASignalAtEachStageOfTheStartLeavesNeitherSlotNorBlockNorQueue) {
  constexpr size_t kSideBySide = 4;
  struct Case {
    int signal;
    const Stage* stage;
  };
  std::vector<Case> cases;
  for (int signal : {SIGINT, SIGTERM})
    for (const Stage& stage : StartUpStages()) cases.push_back({signal, &stage});
  for (size_t first = 0; first < cases.size(); first += kSideBySide) {
    struct Started {
      Case c;
      std::unique_ptr<ProgramCopy> copy;
      std::unique_ptr<ProgramRun> run;
      bool signalled = false;
    };
    std::vector<Started> batch;
    for (size_t i = first; i < cases.size() && i < first + kSideBySide; ++i) {
      Started s{cases[i], std::make_unique<ProgramCopy>(), nullptr};
      ASSERT_FALSE(s.copy->folder.empty());
      batch.push_back(std::move(s));
    }
    for (Started& s : batch)
      s.run =
          std::make_unique<ProgramRun>(RunOptions{true, kOneBoard, "", "", false, {}, {}}, s.copy->program);
    for (Started& s : batch) ASSERT_TRUE(s.run->WaitUntilTheProgramRuns()) << s.run->Stderr();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (size_t left = batch.size(); left > 0 && std::chrono::steady_clock::now() < deadline;) {
      for (Started& s : batch) {
        if (s.signalled || !s.c.stage->shown(*s.run, s.copy->folder)) continue;
        s.run->Signal(s.c.signal);
        s.signalled = true;
        --left;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (Started& s : batch) {
      SCOPED_TRACE(std::string(s.c.signal == SIGINT ? "SIGINT" : "SIGTERM") + " at " + s.c.stage->name);
      EXPECT_TRUE(s.signalled) << "the stage never showed\n" << s.run->ActionLog() << s.run->Stderr();
      // Ended by the signal (128 + its number), or, once the window is up, as by its close button.
      const int status = s.run->Wait(60);
      EXPECT_TRUE(status == 128 + s.c.signal || status == 0) << "status " << status << "\n"
                                                             << s.run->ActionLog() << s.run->Stderr();
      const ToolRun list = Pelmon("-n 0", s.copy->folder);
      EXPECT_EQ(list.status, 0) << list.output;
      EXPECT_TRUE(SdkSlots(list.output).empty()) << list.output;
      EXPECT_EQ(IpcLeftIn(s.copy->folder), "") << list.output;
    }
  }
}

// A key holds only the low 16 bits of a folder's inode, and a folder removed after its module was
// killed gives its inode, and so the key of the block that outlived it, to the next folder made
// beside it. A copy of the program is never made in such a folder: its program would join that
// block, give back its own slot at its end and rightly leave the block to the killed module's
// slot, and the folder would read as one the SDK left its block in.
TEST(ProgramExitSlots, ACopyIsNeverKeyedLikeABlockThatOutlivedItsFolder) {
  std::string other = ProgramFolder() + ".XXXXXX";
  ASSERT_NE(mkdtemp(&other[0]), nullptr);
  const key_t held = ftok(other.c_str(), 255);
  const pid_t module = fork();
  if (module == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(VX_PELMON_DEMO, VX_PELMON_DEMO, "-d", other.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string left = "demo.so, process " + std::to_string(module) + " (ended; slot left behind)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Pelmon("-n 0", other).output.find("demo.so") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(module, SIGKILL);
  ASSERT_EQ(waitpid(module, nullptr, 0), module);
  ASSERT_NE(Pelmon("-n 0", other).output.find(left), std::string::npos) << Pelmon("-n 0", other).output;
  ASSERT_EQ(rmdir(other.c_str()), 0);

  {
    ProgramCopy copy;
    ASSERT_FALSE(copy.folder.empty());
    EXPECT_EQ(IpcLeftIn(copy.folder), "") << "before its program ran\n" << Pelmon("-n 0", copy.folder).output;
    ProgramRun run({true, kOneBoard, "", "", false, {}, {}}, copy.program);
    unsigned long window = 0;
    ASSERT_TRUE(WaitForWindow(kMainTitle, &window)) << run.ActionLog() << run.Stderr();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(60), 0) << run.ActionLog() << run.Stderr();
    const ToolRun list = Pelmon("-n 0", copy.folder);
    EXPECT_TRUE(SdkSlots(list.output).empty()) << list.output;
    EXPECT_EQ(IpcLeftIn(copy.folder), "") << list.output;
  }

  // The killed module's block stands as it was left; then it is cleared as an administrator would.
  const int block = shmget(held, 0, 0);
  EXPECT_NE(block, -1);
  if (block != -1) shmctl(block, IPC_RMID, nullptr);
  const int lock = semget(held, 0, 0);
  if (lock != -1) semctl(lock, 0, IPC_RMID);
}

}  // namespace
