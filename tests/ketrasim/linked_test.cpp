// A program that links libketrasim.so instead of preloading it: the same device nodes, the
// firmware's download query sees every section a download through the node delivered, and copies
// of a node descriptor share the node's one open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "ketra_ioctl.h"
#include "ketrasim/ketrasim.h"
#include "ketrasim_firmware.h"

namespace {

int Request(int fd, uint32_t nr, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
  S_IRP irp{};
  irp.inBuffer = const_cast<void*>(in);
  irp.inSize = inSize;
  irp.outBuffer = out;
  irp.outSize = outSize;
  return ioctl(fd, KETRA_SDK_CODE(nr), &irp);
}

TEST(KetrasimLinked, DownloadQueryListsTheSectionsThatReachedTheDsp) {
  const int fd = open("/dev/ketra0", O_RDWR);  // the default bus: a DM642 board first
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Request(fd, IOCTL_RESET_DSP, nullptr, 0, nullptr, 0), 0);
  const struct {
    uint32_t address;
    uint32_t bytes;
  } sections[] = {{0x80100000, 600}, {0x80110000, 1000}, {0x80200000, 4}};
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t s = 0; s < 3; ++s) {
    std::vector<uint8_t> in(8 + sections[s].bytes);
    const uint32_t head[2] = {s, sections[s].address};
    std::memcpy(in.data(), head, sizeof head);
    for (size_t i = 8; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + s);
    uint32_t echo[2] = {};
    ASSERT_EQ(Request(fd, IOCTL_DOWNLOAD_DSP, in.data(), static_cast<uint32_t>(in.size()), echo, 8), 0);
    sent.emplace_back(in.begin() + 8, in.end());
  }
  ketrasim::DspFirmware* fw = ketrasim::FirmwareOfNode(0);
  ASSERT_NE(fw, nullptr);
  const auto got = fw->Downloads();
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t s = 0; s < 3; ++s) {
    EXPECT_EQ(got[s].address, sections[s].address);
    EXPECT_EQ(got[s].bytes, sent[s]);
  }
  // A refused section is not listed; a reset forgets them all.
  const uint32_t shortHead[1] = {3};
  EXPECT_EQ(Request(fd, IOCTL_DOWNLOAD_DSP, shortHead, 4, nullptr, 8), -1);
  EXPECT_EQ(fw->Downloads().size(), 3u);
  ASSERT_EQ(Request(fd, IOCTL_RESET_DSP, nullptr, 0, nullptr, 0), 0);
  EXPECT_TRUE(fw->Downloads().empty());
  EXPECT_EQ(close(fd), 0);
}

// A request only a node answers: 0 on a node, -1 with the C library's errno elsewhere.
int StateRequest(int fd) {
  uint32_t state = 0;
  return Request(fd, IOCTL_GET_DSP_STATE, nullptr, 0, &state, 4);
}

// A descriptor of /dev/null for a copy to take the number of.
int SpareNumber() { return open("/dev/null", O_RDONLY); }

TEST(KetrasimLinked, CopiesOfANodeDescriptorAreTheSameNode) {
  struct {
    const char* how;
    std::function<int(int)> copy;
    bool closeOnExec;
  } const cases[] = {
      {"dup", [](int fd) { return dup(fd); }, false},
      {"dup2", [](int fd) { return dup2(fd, SpareNumber()); }, false},
      {"dup3 O_CLOEXEC", [](int fd) { return dup3(fd, SpareNumber(), O_CLOEXEC); }, true},
      {"fcntl F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 40); }, false},
      {"fcntl F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 40); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const int fd = open("/dev/ketra0", O_RDWR);
    ASSERT_GE(fd, 0);
    const int opens = ketrasim_node_opens(0);
    const int copy = c.copy(fd);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    EXPECT_EQ(ketrasim_node_opens(0), opens);  // a copy is no second open
    EXPECT_EQ((fcntl(copy, F_GETFD) & FD_CLOEXEC) != 0, c.closeOnExec);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(StateRequest(copy), 0) << std::strerror(errno);
    EXPECT_EQ(ketrasim_node_opens(0), opens);  // the copy still holds it
    EXPECT_EQ(close(copy), 0);
    EXPECT_EQ(ketrasim_node_opens(0), opens - 1);  // the last copy let it go
  }
}

TEST(KetrasimLinked, ANumberReusedForAnotherFileIsNoLongerANode) {
  struct {
    const char* how;
    std::function<int(int, int)> copy;
  } const cases[] = {
      {"dup2", [](int from, int to) { return dup2(from, to); }},
      {"dup3", [](int from, int to) { return dup3(from, to, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const int opens0 = ketrasim_node_opens(0), opens2 = ketrasim_node_opens(2);
    const int fd = open("/dev/ketra0", O_RDWR);
    const int copy = dup(fd);
    const int zero = open("/dev/zero", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(copy, 0);
    ASSERT_GE(zero, 0);
    // The copy's number now names /dev/zero, which has no requests.
    ASSERT_EQ(c.copy(zero, copy), copy);
    errno = 0;
    EXPECT_EQ(StateRequest(copy), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(StateRequest(fd), 0);
    EXPECT_EQ(ketrasim_node_opens(0), opens0 + 1);
    // A node copied over another node's last descriptor: that node is let go, the number is
    // the first node from then on.
    const int other = open("/dev/ketra2", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(ketrasim_node_opens(2), opens2 + 1);
    ASSERT_EQ(c.copy(fd, other), other);
    EXPECT_EQ(ketrasim_node_opens(2), opens2);
    EXPECT_EQ(ketrasim_node_opens(0), opens0 + 1);
    EXPECT_EQ(StateRequest(other), 0);
    // Reusing the last numbers of node 0 for /dev/zero lets it go too.
    ASSERT_EQ(c.copy(zero, fd), fd);
    EXPECT_EQ(ketrasim_node_opens(0), opens0 + 1);
    ASSERT_EQ(c.copy(zero, other), other);
    EXPECT_EQ(ketrasim_node_opens(0), opens0);
    for (int d : {fd, copy, zero, other}) EXPECT_EQ(close(d), 0);
  }
}

}  // namespace
