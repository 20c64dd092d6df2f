// The tools the build made (VX_TOOLS: name and path of each), run as a person at a shell runs
// them: the status and what each stream got.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace tools {

struct Tool {
  const char* name;
  const char* path;
};
inline constexpr Tool kTools[] = {VX_TOOLS};

// The path of a tool, or null when it was not built here.
inline const char* PathOf(const std::string& name) {
  for (const Tool& tool : kTools)
    if (name == tool.name) return tool.path;
  return nullptr;
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with `args` (shell words) in the directory `cwd`.
inline ToolRun RunTool(const char* path, const std::string& args, const std::string& cwd = "/") {
  ToolRun run;
  char errPath[] = "/tmp/vx-tool-stderr-XXXXXX";
  const int errFd = mkstemp(errPath);
  if (errFd < 0) return run;
  close(errFd);
  const std::string command =
      "cd '" + cwd + "' && exec '" + path + "' " + args + " 2>'" + errPath + "' </dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream file(errPath);
    run.err.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  unlink(errPath);
  return run;
}

}  // namespace tools
