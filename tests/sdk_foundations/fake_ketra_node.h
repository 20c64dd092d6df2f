// A fake of the SDK's seam to the driver: the test executable's own ioctl() answers the
// download requests on one fake DSP node the way the driver does (it caps a download at
// KETRA_MAX_DOWNLOAD bytes and echoes {section index, input size as received}) and records what
// arrived; every other descriptor goes to the kernel.
#pragma once

#include <cstdint>
#include <vector>

struct FakeSection {
  uint32_t index;
  uint32_t address;
  std::vector<uint8_t> bytes;
  uint32_t inputSize;
};

struct FakeKetraNode {
  int fd = -1;                        // the descriptor the SDK is given (opened on /dev/null)
  std::vector<FakeSection> received;  // every download request, in order
  int failAt = -1;                    // request index answered with -1
  int wrongEchoAt = -1;               // request index answered with a wrong echo
};

// Opens the fake node; it answers until CloseFakeNode.
FakeKetraNode* OpenFakeNode();
void CloseFakeNode();
