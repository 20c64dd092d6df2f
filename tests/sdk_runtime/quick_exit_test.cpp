// A program that ends with quick_exit during a long bring-up ends at once, also when the
// monitoring tool sent it a debug request meanwhile: the SDK's quick-exit handler gives its
// monitor slot back, which waits for the slot's debug thread, and the debug request must not wait
// for the bring-up. The program (exit_during_bringup) runs on a simulated Hi3520 DSP that never
// starts, so Card_InitDSPs polls for its running state for some 40 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string Directory(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The program, with its standard input and its merged output on pipes.
class ExitingProgram {
 public:
  ExitingProgram() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      setenv("LD_PRELOAD", VX_KETRASIM, 1);
      setenv("KETRASIM_BOARDS", "hi3520:0x70:1:4", 1);
      setenv("KETRASIM_FAULTS", "0:silent", 1);
      execl(VX_EXIT_PROGRAM, VX_EXIT_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~ExitingProgram() {
    if (m_pid > 0 && !m_ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
  }
  bool Started() const { return m_pid > 0; }

  // Reads the output until it holds `what`, at most `limit`.
  bool WaitForOutput(const std::string& what, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (m_output.find(what) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void AskToExit() const {
    if (write(m_in, "\n", 1) != 1) ADD_FAILURE() << "the program's input is closed";
  }
  // Waits for the end, at most `limit`; the exit status, or -1 when it did not end.
  int WaitForEnd(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(10);
    }
    return -1;
  }
  const std::string& Output() const { return m_output; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd fd{m_out, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(m_out, buffer, sizeof buffer);
    if (n <= 0) return false;
    m_output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_ended = false;
  std::string m_output;
};

// vx-pelmon with `arguments` in the program's directory (the SDK's monitor key follows it): the
// tool's output.
std::string Tool(const std::string& arguments) {
  char command[8192];
  snprintf(command, sizeof command, "'%s' -d '%s' -n 0 %s 2>&1", VX_PELMON,
           Directory(VX_EXIT_PROGRAM).c_str(), arguments.c_str());
  std::string output;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// A display debug setting and a device view: both reach objects the bring-up creates, and both
// are answered at once while it runs: the view with an empty reply, the setting with the SDK's
// busy word, which the tool tells as a setting not applied.
TEST(QuickExit, ADebugRequestDuringTheBringUpNeitherWaitsForItNorHoldsUpTheExit) {
  struct Row {
    uint32_t word;
    const char* answer;
    const char* outcome;  // null: the tool says nothing of a setting
  };
  const Row rows[] = {
      {0x12000000u, "answer: 4 bytes", "setting not applied: the SDK is busy"},
      {0x21000000u, "answer: 0 bytes", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << row.word);
    ExitingProgram program;
    ASSERT_TRUE(program.Started());
    // The last node the bring-up looks for is missing: from then on it holds the objects lock
    // while it waits for the DSP.
    ASSERT_TRUE(program.WaitForOutput("Open device 31 error", std::chrono::seconds(20))) << program.Output();

    const auto asked = Clock::now();
    char request[64];
    snprintf(request, sizeof request, "-m marvane.so -r marvane.so -c 0x%08x", row.word);
    const std::string answer = Tool(request);
    const double askSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
    EXPECT_NE(answer.find(row.answer), std::string::npos) << answer;
    if (row.outcome != nullptr) {
      EXPECT_NE(answer.find(row.outcome), std::string::npos) << answer;
      EXPECT_NE(answer.find("BUSY"), std::string::npos) << "the reply's bytes\n" << answer;
    } else {
      EXPECT_EQ(answer.find("setting"), std::string::npos) << answer;
    }
    EXPECT_LT(askSeconds, 2.0) << answer;

    program.AskToExit();
    const auto exitFrom = Clock::now();
    const int status = program.WaitForEnd(std::chrono::seconds(60));
    const double exitSeconds = std::chrono::duration<double>(Clock::now() - exitFrom).count();
    EXPECT_EQ(status, 0) << program.Output();
    // Held up, the exit waits for the rest of the bring-up, some 40 s.
    EXPECT_LT(exitSeconds, 5.0) << program.Output();
    EXPECT_EQ(program.Output().find("brought up"), std::string::npos) << "ended before the bring-up did";
    const std::string modules = Tool("");
    EXPECT_EQ(modules.find("marvane.so"), std::string::npos) << "the SDK's slot was given back\n" << modules;
    printf("request answered in %.3f s, exit in %.3f s\n", askSeconds, exitSeconds);
  }
}

}  // namespace
