// A program that links libketrasim.so instead of preloading it: the same device nodes, and the
// firmware's download query sees every section a download through the node delivered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ketra_ioctl.h"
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

}  // namespace
