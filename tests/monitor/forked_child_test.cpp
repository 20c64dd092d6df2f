// A forked child that ends normally runs the exit handlers and library destructors it inherited,
// which give back the slots of the process: only a process's own slots, never its parent's. For
// each library that registers with the monitor a program (fork_end) forks such a child before and
// after the library's bring-up and lists, through the monitor API, the modules still registered
// once the child has ended; the board SDK's runs on the simulated boards, with their fault FIFO
// open (a reader thread the children inherit the state of, but not the thread).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

class ForkedChildren : public MonitorCase {};

struct ProgramRun {
  int status;
  std::string output;
};

ProgramRun run_program(const std::string& program, const std::string& fault_fifo) {
  const std::string command =
      (fault_fifo.empty() ? "" : "LD_PRELOAD='" VX_KETRASIM "' KETRASIM_FAULTS_FIFO='" + fault_fifo + "' ") + "'" +
      program + "' 2>&1";
  ProgramRun run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  // Passed on as it comes, so that a run the suite's time-out ends still shows how far it got.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.output.append(buffer, n);
    fwrite(buffer, 1, n, stderr);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST_F(ForkedChildren, AChildThatEndsNormallyLeavesItsParentsSlots) {
  const struct {
    const char* module;
    const char* before;  // registered before bring-up
    const char* after;
  } modules[] = {
      {"marvane", "marvane.so", "marvane.so"},  // the SDK registers when it is loaded
      {"strell", "", "strell.so"},
      {"hoxen", "", "hoxen.so"},
      {"queltan", "", "strell.so queltan.so"},  // the client starts the player
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.module);
    const bool sdk = std::string(m.module) == "marvane";
    const std::string program = sdk ? std::string(VX_FORK_END_MARVANE)
                                    : std::string(VX_FORK_END_DIR) + "/monitor_fork_end_" + m.module;
    const std::string fifo = dir_.path() + "/faults";
    if (sdk) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    const ProgramRun run = run_program(program, sdk ? fifo : "");
    if (sdk) unlink(fifo.c_str());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("before bring-up: ") + m.before + "\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(std::string("after bring-up: ") + m.after + "\n"), std::string::npos)
        << run.output;
    EXPECT_EQ(ipc_objects(dir_.key()), 0) << "segment or lock left";
    unlink("StrellkitError.LOG");  // the player's error log
  }
}

}  // namespace
