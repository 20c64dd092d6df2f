// Every tool answers --help with its usage on standard output and status 0, and an option it does
// not know with its usage on standard error and status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Tool {
  const char* name;
  const char* path;
};

const Tool kTools[] = {VX_TOOLS};

struct ToolRun {
  int status = -1;
  std::string out;
};

// The tool's status and one of its streams (`streams` routes the other one away).
ToolRun Start(const Tool& tool, const std::string& args, const char* streams) {
  const std::string command = std::string("exec '") + tool.path + "' " + args + " " + streams;
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// "usage: NAME" or "Usage: NAME" at the start of a line.
bool ShowsUsage(const std::string& text, const char* name) {
  for (const char* head : {"usage: ", "Usage: "}) {
    const std::string line = std::string(head) + name;
    const size_t at = text.find(line);
    if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) return true;
  }
  return false;
}

TEST(ToolUsage, HelpAndUnknownOptions) {
  ASSERT_EQ(sizeof kTools / sizeof kTools[0], size_t{VX_TOOL_COUNT}) << "every tool built is asked";
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    for (const char* help : {"--help", "-h"}) {
      const ToolRun run = Start(tool, help, "2>/dev/null");
      EXPECT_EQ(run.status, 0) << help;
      EXPECT_TRUE(ShowsUsage(run.out, tool.name)) << help << "\n" << run.out;
    }
    for (const char* unknown : {"--no-such-option", "--no-such-option x y", "-Z"}) {
      const ToolRun run = Start(tool, unknown, "2>&1 >/dev/null");
      EXPECT_EQ(run.status, 2) << unknown << "\n" << run.out;
      EXPECT_TRUE(ShowsUsage(run.out, tool.name)) << unknown << "\n" << run.out;
    }
  }
}

}  // namespace
