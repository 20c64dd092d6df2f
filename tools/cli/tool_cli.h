// What every tool answers the person at its command line: its usage on --help (standard output,
// status 0), and a refusal of a bad command line or input, which says what is wrong and then the
// synopsis, on standard error with status 2.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>

namespace vxtool {

inline int Help(const char* synopsis, const char* usage) {
  std::fputs(synopsis, stdout);
  std::fputs(usage, stdout);
  return 0;
}

inline int Refuse(const char* tool, const char* synopsis, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more.\n", tool, what.c_str(), synopsis, tool);
  return 2;
}

// The option getopt_long has just refused, as it was written: a short one by its letter (several
// can share one word), a long one as given.
inline std::string Refused(char** argv) {
  return optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
}

}  // namespace vxtool
