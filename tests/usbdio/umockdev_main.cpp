// Entry point of the umockdev suite: runs the suite under umockdev's preload library, re-executing
// itself through umockdev-wrapper when started without it.
#include "umockdev_bed.h"

#include "usbdio/hid.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

const char* g_self = nullptr;

namespace {

// "--probe-open SERIAL": a second process trying to open a module the suite holds. The exit
// status is the open's error (2 for busy), 0 when it opened.
int probeOpen(const char* serial) {
  std::wstring wide;
  for (const char* c = serial; *c; ++c) wide.push_back(static_cast<wchar_t>(*c));
  int err = 0;
  hid_device* dev = hid_open(0x04D8, 0xF713, wide.c_str(), &err);
  if (dev) hid_close(dev);
  return -err;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (!UmockdevBed::available()) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("umockdev-wrapper", args.data());
    perror("umockdev-wrapper");
    return 1;
  }
  if (argc == 3 && strcmp(argv[1], "--probe-open") == 0) return probeOpen(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
