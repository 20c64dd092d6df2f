// A scratch directory under /tmp, removed with what it holds when the test leaves, pass or fail.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/queltan-rec.XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;  // empty when none could be made
};
