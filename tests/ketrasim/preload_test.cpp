// libketrasim.so as a program sees it (this suite runs with the library preloaded): real
// descriptors for "/dev/ketra%d", every other path untouched, negative results as errno, and the
// driver's buffers mapped shared with the firmware's writes in them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ketra_ioctl.h"
#include "ketra_msg.h"

namespace {

int Request(int fd, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
            uint32_t* retSize = nullptr) {
  S_IRP irp{};
  irp.inBuffer = const_cast<void*>(in);
  irp.inSize = inSize;
  irp.outBuffer = out;
  irp.outSize = outSize;
  // A marker the call must overwrite: a caller that reads back 0 or 80 knows the value was stored
  // during the request. It is copied out after a failed call too, since refused requests are
  // expected to report 0.
  irp.retSize = 0xDEADBEEF;
  const int result = ioctl(fd, code, &irp);
  if (retSize) *retSize = irp.retSize;
  return result;
}

class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = open("/dev/ketra0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    // TearDown also runs when the open in SetUp failed, and after a test that closed the
    // descriptor itself and set fd_ to -1.
    if (fd_ >= 0) close(fd_);
  }

  // The SDK's bring-up on node 0 (the default bus: a DM642 board first).
  void BringUp() {
    const uint32_t version[4] = {0x02010000, 0, 3, 0};
    uint32_t reply[32] = {};
    ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_GET_WDM_VER), version, 16, reply, 128), 0);
    ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_RESET_DSP), nullptr, 0, nullptr, 0), 0);
    // A section is an 8-byte head (index 0 and the load address) followed by its data, here 512
    // bytes of filler, which gives the 520 passed below.
    std::vector<uint8_t> section(8 + 512, 0x11);
    const uint32_t head[2] = {0, 0x80100000};
    std::memcpy(section.data(), head, 8);
    uint32_t echo[2];
    ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_DOWNLOAD_DSP), section.data(), 520, echo, 8), 0);
    ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_INT_TO_DSP), nullptr, 0, nullptr, 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    uint32_t state = 0;
    while (state != DSP_ST_RUNNING && std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), nullptr, 0, &state, 4), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state, uint32_t{DSP_ST_RUNNING});
    ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_SET_DMA_VADDR), nullptr, 0, nullptr, 0), 0);
  }

  // Types count from 1, so type 2 is table[1]; the same number times 4096 is the mmap offset of
  // that buffer. The request is answered before BringUp as well.
  uint32_t BufferLength(uint32_t type) {
    _DIRECTADDR table[8] = {};
    uint32_t got = 0;
    EXPECT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_GET_MAP_ADDR), nullptr, 0, table, sizeof table, &got), 0);
    EXPECT_EQ(got, 80u);
    return table[type - 1].BufferLength;
  }

  int fd_ = -1;
};

TEST_F(Preload, NodesGetRealDescriptors) {
  EXPECT_NE(fcntl(fd_, F_GETFD), -1);
  EXPECT_TRUE(fcntl(fd_, F_GETFD) & FD_CLOEXEC);
  const int again = open("/dev/ketra2", O_RDWR);
  ASSERT_GE(again, 0);
  EXPECT_NE(again, fd_);
  EXPECT_EQ(close(again), 0);
  // Nodes beyond the bus do not exist.
  errno = 0;
  EXPECT_EQ(open("/dev/ketra7", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Preload, OtherPathsAndDescriptorsGoToTheCLibrary) {
  char path[] = "/tmp/ketrasim-preload-XXXXXX";
  const int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  ASSERT_EQ(write(tmp, "abc", 3), 3);
  close(tmp);
  const int file = open(path, O_RDONLY);
  ASSERT_GE(file, 0);
  char text[4] = {};
  EXPECT_EQ(read(file, text, 3), 3);
  EXPECT_STREQ(text, "abc");
  int pending = -1;
  // All three bytes have been read, so the C library reports 0 bytes pending; the -1 set
  // beforehand shows that the call stored the answer.
  EXPECT_EQ(ioctl(file, FIONREAD, &pending), 0);  // a plain file's ioctl
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(close(file), 0);
  const int at = openat(AT_FDCWD, path, O_RDONLY);
  EXPECT_GE(at, 0);
  close(at);
  unlink(path);
  // Paths that only look like nodes are the C library's.
  for (const char* other : {"/dev/ketra99", "/dev/ketra01", "/dev/ketra0x", "/dev/ketra"}) {
    errno = 0;
    EXPECT_EQ(open(other, O_RDWR), -1) << other;
    EXPECT_EQ(errno, ENOENT) << other;
  }
}

TEST_F(Preload, NegativeResultsBecomeErrno) {
  uint32_t out[32] = {};
  const uint32_t read8[3] = {5, 0, 4};               // bar 5: -2
  // The three words are bar, offset and length. The end, 0xFFFFFFF0 + 64, becomes 0x30 in 32 bits
  // and would look like a place inside the window, so this case covers the wrap as well.
  const uint32_t outside[3] = {0, 0xFFFFFFF0u, 64};  // past the window: -3
  // Each negative driver result becomes -1 with its absolute value in errno: 1 is EPERM, 2 ENOENT,
  // 3 ESRCH and 22 EINVAL. The 79 is one byte short of the 80 the map request returns.
  struct {
    const char* what;
    uint32_t code;
    const void* in;
    uint32_t inSize, outSize;
    int error;
  } const cases[] = {
      {"refused (-1)", KETRA_SDK_CODE(IOCTL_GET_MAP_ADDR), nullptr, 0, 79, EPERM},
      {"no handler (-22)", KETRA_SDK_CODE(0x24), nullptr, 0, 16, EINVAL},
      {"bad bar (-2)", KETRA_DIAG_CODE(IOCTL_DBG_BAR_READ8), read8, 12, 4, ENOENT},
      {"outside the bar (-3)", KETRA_DIAG_CODE(IOCTL_DBG_BAR_READ8), outside, 12, 64, ESRCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t got = 0;
    errno = 0;
    EXPECT_EQ(Request(fd_, c.code, c.in, c.inSize, out, c.outSize, &got), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(got, 0u);
  }
  errno = 0;
  // Address 64 lies in the unmapped first page, so the request block itself cannot be read.
  EXPECT_EQ(ioctl(fd_, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), reinterpret_cast<void*>(64)), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(Preload, MappedRingShowsWhatTheFirmwareWrites) {
  BringUp();
  const uint32_t length = BufferLength(1);
  auto* a = static_cast<uint8_t*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 4096));
  auto* b = static_cast<uint8_t*>(mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 4096));
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  ASSERT_NE(a, b);
  // The ring must be zero before the capture starts, because the wait below takes a length above
  // 16 at offset 0 as the first new record.
  std::memset(a, 0, length);
  a[100] = 0x77;
  EXPECT_EQ(b[100], 0x77);  // one set of pages behind both mappings
  a[100] = 0;

  const uint32_t on[2] = {1, 1}, off[2] = {1, 0};
  ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_SET_CH_CAPTURE), on, 8, nullptr, 0), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  uint32_t recordLength = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::memcpy(&recordLength, b, 4);
    if (recordLength > 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The wait ends on the length word alone; the pause gives the rest of the record time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Request(fd_, KETRA_SDK_CODE(IOCTL_SET_CH_CAPTURE), off, 8, nullptr, 0), 0);
  ASSERT_GT(recordLength, 16u);
  // Keeps the later memcmp of the two views inside their mappings.
  ASSERT_LT(recordLength, length);
  // The first record of channel 1 is a key frame with its start-code head, SPS first.
  EXPECT_EQ(b[4] & 0xF, 1);
  // The check byte is the sum of the four length bytes and the flags, modulo 256: length 0x1234
  // with flags 1 gives 0x34 + 0x12 + 1 = 0x47.
  EXPECT_EQ(b[5], static_cast<uint8_t>(b[0] + b[1] + b[2] + b[3] + b[4]));
  const uint8_t keyHead[4] = {0, 0, 1, 0xFD};
  EXPECT_EQ(std::memcmp(b + 8, keyHead, 4), 0);
  // The access unit after the 16-byte head opens with its SPS (NAL type 7).
  const uint8_t* unit = b + 8 + 16;
  // An H.264 start code is 00 00 01 or 00 00 00 01. A 1 in the third byte means the short form, so
  // the NAL header is at 3, otherwise at 4; the check of nal[-1] confirms the long form.
  const uint8_t* nal = unit[2] == 1 ? unit + 3 : unit + 4;
  EXPECT_EQ(nal[-1], 1);
  EXPECT_EQ(nal[0] & 0x1F, 7);
  EXPECT_EQ(std::memcmp(a, b, recordLength), 0);
  EXPECT_EQ(munmap(a, length), 0);
  EXPECT_EQ(munmap(b, length), 0);
}

TEST_F(Preload, BadMappingsAreRefused) {
  const uint32_t ov = BufferLength(2);
  // Offset 2 x 4096 is valid for type 2, so the last two cases each break one rule only: 512 extra
  // bytes of offset, or one page too much of length.
  struct {
    const char* what;
    off_t offset;
    size_t length;
  } const cases[] = {
      {"offset 0", 0, 4096},
      {"offset 6 x 4096", 6 * 4096, 4096},
      {"offset not a multiple of the page", 2 * 4096 + 512, 4096},
      {"length beyond the buffer", 2 * 4096, size_t{ov} + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(mmap(nullptr, c.length, PROT_READ, MAP_SHARED, fd_, c.offset), MAP_FAILED);
    EXPECT_NE(errno, 0);
  }
}

TEST_F(Preload, MappingOutlivesItsDescriptor) {
  const uint32_t length = BufferLength(5);
  auto* map = static_cast<uint8_t*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 5 * 4096));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(close(fd_), 0);
  // The number may be given to another file, which TearDown would then close.
  fd_ = -1;
  map[0] = 1;
  // Writing the first and the last byte shows that the whole length is still mapped after the
  // close.
  map[length - 1] = 2;
  EXPECT_EQ(map[0] + map[length - 1], 3);
  EXPECT_EQ(munmap(map, length), 0);
}

}  // namespace
