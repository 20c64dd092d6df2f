// Every tool answers --help with its usage on standard output and status 0, and an option it does
// not know with its usage on standard error and status 2.
#include <gtest/gtest.h>

#include <string>

#include "tool_run.h"

namespace {

using tools::kTools;
using tools::RunTool;
using tools::Tool;
using tools::ToolRun;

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
      const ToolRun run = RunTool(tool.path, help);
      EXPECT_EQ(run.status, 0) << help;
      EXPECT_TRUE(ShowsUsage(run.out, tool.name)) << help << "\n" << run.out;
    }
    for (const char* unknown : {"--no-such-option", "--no-such-option x y", "-Z"}) {
      const ToolRun run = RunTool(tool.path, unknown);
      EXPECT_EQ(run.status, 2) << unknown << "\n" << run.err;
      EXPECT_TRUE(ShowsUsage(run.err, tool.name)) << unknown << "\n" << run.err;
    }
  }
}

}  // namespace
