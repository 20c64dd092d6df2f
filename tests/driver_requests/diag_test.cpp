// Diagnostic requests (type 0xA8): record dumps without kernel addresses, the short command
// form, the memory test's state gate, the request trace, and the pass-through range checks.
#include <cerrno>

#include "request_fixture.h"
extern "C" {
#include "ketra_setup.h"
}

namespace ketratest {
namespace {

// Sends diagnostic requests to a simulated DM642, and in a second suite to a DM648, and compares
// the replies with the driver's live device record. The Write and Read helpers pack words into a
// request and pass it to Diag, which returns the result, the returned size and the bytes. Each
// suite shares one bus between its tests, so DSP state, trace masks and the debug address carry
// over. Tests that depend on a running DSP therefore call BringUp first, and those that switch a
// mode switch it back.
constexpr int kDm642 = 0;

class Diagnostics : public SimBus {
 protected:
  static void SetUpTestSuite() { StartBus({Board(KETRASIM_ID_DM642, 0xC0, 4)}); }
  static void TearDownTestSuite() { StopBus(); }

  // The first word is the command and the rest are its arguments. Despite the request's name many
  // commands also answer, so outSize has to be given whenever a reply is expected.
  static Reply Write(std::initializer_list<uint32_t> words, uint32_t outSize = 0) {
    return Diag(kDm642, IOCTL_DBG_WRITE, Words(words), outSize);
  }
  static Reply Read(uint32_t selector, uint32_t outSize) {
    return Diag(kDm642, IOCTL_DBG_READ, Words({selector}), outSize);
  }
};

TEST_F(Diagnostics, RecordDumpsAreCutToTheRoomAndHideKernelAddresses) {
  BringUp(kDm642);
  const DeviceRecord dev = Dev(kDm642);
  // Too little room is not an error: the result stays 0 and the returned size tells what was
  // delivered. Selector 0 gives nothing for 15 bytes and 16 bytes for 64; selector 7 fills its 100
  // bytes exactly; selector 14 gives 192 bytes for 256 and needs 257 to give 256. An unknown
  // selector such as 99 also succeeds, with size 0.
  struct {
    uint32_t selector, outSize, retSize;
  } const cases[] = {
      {0, 15, 0},     {0, 64, 16},     {1, 4096, 80},  {2, 4096, 2552}, {3, 4096, 768},  {4, 4096, 192},
      {5, 4096, 104}, {6, 4096, 384},  {7, 100, 100},  {9, 4096, 72},   {12, 4096, 256}, {14, 256, 192},
      {14, 257, 256}, {17, 4096, 160}, {31, 4096, 56}, {99, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " room " << c.outSize);
    const Reply r = Read(c.selector, c.outSize);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.retSize, c.retSize);
  }
  // Word takes an index of 32-bit words, hence the offsets divided by 4. The two virtual addresses
  // must read 0, while the bus address and the length come through as they are in the record.
  const Reply ev = Read(5, 104);
  EXPECT_EQ(ev.Word(offsetof(EVDMA_INFO, vaEvBuffer) / 4), 0u);
  EXPECT_EQ(ev.Word(offsetof(EVDMA_INFO, vaOvBuffer) / 4), 0u);
  EXPECT_EQ(ev.Word(offsetof(EVDMA_INFO, paEvBuffer) / 4), dev->evDMA.paEvBuffer.LowPart);
  EXPECT_EQ(ev.Word(offsetof(EVDMA_INFO, EvBufferLength) / 4), dev->evDMA.EvBufferLength);
  const Reply info = Read(31, 56);
  EXPECT_EQ(info.Word(offsetof(DRIVER_GINFO, vaD1Buffer) / 4), 0u);
  EXPECT_EQ(info.Word(offsetof(DRIVER_GINFO, D1BufferLen) / 4), g_DriverInfo.D1BufferLen);

  // Selector 30: the ring's positions and counts, then its first 48 bytes.
  const Reply ring = Read(30, 64);
  ASSERT_EQ(ring.retSize, 64u);
  EXPECT_EQ(ring.Word(0), dev->ErrorRec.ErrWrPos);
  EXPECT_EQ(ring.Word(3), dev->ErrorRec.ErrTolNuM);
  // Four header words take 16 bytes, which leaves 48 of the 64 for the log text.
  EXPECT_EQ(std::memcmp(&ring.out[16], dev->ErrorRec.ErrLog, 48), 0);

  // The device record read shows the driver members and zeroes for locks, timer and glue.
  const Reply head = Write({19, 0}, 512);
  ASSERT_EQ(head.retSize, 512u);
  // The loop reads head.out directly, so GlobleInfo must start within the 512 bytes fetched.
  // ASSERT stops at the first byte that is not zero and prints its offset.
  for (uint32_t off = offsetof(ketra_device, IntDpcSpinlock); off < offsetof(ketra_device, GlobleInfo); ++off)
    ASSERT_EQ(head.out[off], 0) << off;
  const Reply glue = Write({19, KETRA_DEVICE_DRIVER_BYTES}, 64);
  EXPECT_EQ(glue.out, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(Write({19, 0xFFFFFF}, 64).retSize, 4u);  // beyond the record: its last word
}

TEST_F(Diagnostics, ShortFormRunsACommandWithTheBuiltAddress) {
  BringUp(kDm642);
  const DeviceRecord dev = Dev(kDm642);
  // The debug address is built in halves: this word's low 16 bits, 0x8000, become the upper half
  // and the next command supplies the lower half, 0x0000.
  ASSERT_EQ(Diag(kDm642, IOCTL_DBG_WRITE, Words({0x25008000, 0, 0, 0})).result, 0);
  ASSERT_EQ(Diag(kDm642, IOCTL_DBG_WRITE, Words({0x24000000, 0, 0, 0})).result, 0);
  ASSERT_EQ(dev->GlobleInfo.DebugAddr, 0x80000000u);
  // 0x21 CC=07 LL=10 NN=00: read 16 bytes of DSP memory at DebugAddr.
  const Reply r = Diag(kDm642, IOCTL_DBG_WRITE, Words({0x21071000, 0, 0, 0}), 16);
  EXPECT_EQ(r.retSize, 16u);
  EXPECT_EQ(dev->GlobleInfo.DebugAddr, 0x80000000u);
  // NN=04 moves the debug address on by 4, where NN=00 above left it unchanged.
  ASSERT_EQ(Diag(kDm642, IOCTL_DBG_WRITE, Words({0x21071004, 0, 0, 0}), 16).retSize, 16u);
  EXPECT_EQ(dev->GlobleInfo.DebugAddr, 0x80000004u);
  // Command 1 reports the debug state with the address in word 0, and command 0 clears it, so
  // later tests start from address 0.
  const Reply state = Write({1}, 16);
  EXPECT_EQ(state.Word(0), 0x80000004u);
  EXPECT_EQ(Write({0}).result, 0);
  EXPECT_EQ(dev->GlobleInfo.DebugAddr, 0u);
}

TEST_F(Diagnostics, MemoryTestOnlyOnAStoppedDsp) {
  BringUp(kDm642);
  // On a running DSP the memory test is refused by an empty reply. After the reset the same
  // command runs; 4096 bytes make the four chunks counted below.
  EXPECT_EQ(Write({0x107, 0, 4096}, 12).retSize, 0u);
  ASSERT_EQ(Sdk(kDm642, IOCTL_RESET_DSP).result, 0);
  const Reply r = Write({0x107, 0x100000, 4096}, 12);
  ASSERT_EQ(r.retSize, 12u);
  EXPECT_EQ(r.Word(0), 0u);  // pass
  EXPECT_EQ(r.Word(2), 4u);  // four 1 KiB chunks
}

TEST_F(Diagnostics, TraceMaskWritesRequestsIntoTheOvBuffer) {
  BringUp(kDm642);
  const DeviceRecord dev = Dev(kDm642);
  ASSERT_EQ(Write({0x104}).result, 0);   // trace positions: SDK requests from 200000
  // The low byte is the request code, 0x27, and the 4 above it is the mask value that selects
  // tracing. Command 0x80FF further down clears all masks, which matters because the bus is
  // shared.
  ASSERT_EQ(Write({0x8427}).result, 0);  // trace IOCTL_SET_CH_VTYPE
  ASSERT_EQ(Sdk(kDm642, IOCTL_SET_CH_VTYPE, Words({1, 2})).result, 0);
  // A trace entry is an 8-byte head followed by the request's input. Byte 0 is the code, bytes 2
  // and 3 are the marker A5 5A, byte 4 is the input length, and the channel word starts at byte 8.
  // Two input words make 8 + 8 = 16 bytes, so the position moves to 200016.
  const uint8_t* at = dev->evVirt.Ov + 200000;
  EXPECT_EQ(at[0], IOCTL_SET_CH_VTYPE);
  EXPECT_EQ(at[1], 0x09);
  EXPECT_EQ(at[2], 0xA5);
  EXPECT_EQ(at[3], 0x5A);
  EXPECT_EQ(at[4], 8);
  EXPECT_EQ(at[8], 1);
  EXPECT_EQ(dev->myDSP.SDKPos, 200000u + 16u);
  ASSERT_EQ(Write({0x80FF}).result, 0);

  // Status queries off: the getters answer without asking the DSP.
  ASSERT_EQ(Write({0x101}).result, 0);
  // The counter counts commands queued for the DSP; if it is unchanged after the getter, the
  // answer came from the record.
  const uint8_t asked = dev->IdControl.CmdCnt[DSPC_QUERY_VTYPE];
  EXPECT_EQ(Sdk(kDm642, IOCTL_GET_CH_VTYPE, Words({0}), 8).result, 0);
  EXPECT_EQ(dev->IdControl.CmdCnt[DSPC_QUERY_VTYPE], asked);
  ASSERT_EQ(Write({0x100}).result, 0);
  EXPECT_EQ(dev->myDSP.DBGMode & 0x10, 0u);
}

TEST_F(Diagnostics, PassThroughStaysInsideTheWindows) {
  const DeviceRecord dev = Dev(kDm642);
  // Taken from the live record so that the boundary case follows the real window size.
  const uint32_t bar0 = dev->base_size[0];
  // Input words are window, offset and count. An offset of bar0 - 8 with 16 bytes ends 8 past the
  // window. 0xFFFFFFF8 + 16 wraps to 8, and 0x40000001 words wrap to 4 bytes, so a plain 32-bit
  // sum or product would let both through. The write8 row asks for 8 bytes but carries 4. A window
  // the request does not serve gives -ENOENT, a bad range -ESRCH, and both return size 0.
  struct {
    const char* what;
    uint32_t nr;
    std::vector<uint8_t> in;
    uint32_t outSize;
    long result;
    uint32_t retSize;
  } const cases[] = {
      {"read8 bar 0", IOCTL_DBG_BAR_READ8, Words({0, 0, 16}), 16, 0, 16},
      {"read8 bar 2", IOCTL_DBG_BAR_READ8, Words({2, 0, 4}), 16, -ENOENT, 0},
      {"read8 more than the room", IOCTL_DBG_BAR_READ8, Words({0, 0, 17}), 16, -ESRCH, 0},
      {"read8 past the window", IOCTL_DBG_BAR_READ8, Words({0, bar0 - 8, 16}), 16, -ESRCH, 0},
      {"read8 wrapping offset", IOCTL_DBG_BAR_READ8, Words({0, 0xFFFFFFF8u, 16}), 16, -ESRCH, 0},
      {"write8 more than given", IOCTL_DBG_BAR_WRITE8, Words({1, 0, 8, 0}), 0, -ESRCH, 0},
      {"read32 port", IOCTL_DBG_BAR_READ32, Words({2, 0, 1}), 4, 0, 4},
      {"read32 words", IOCTL_DBG_BAR_READ32, Words({1, 0, 4}), 16, 0, 16},
      {"read32 bar 3", IOCTL_DBG_BAR_READ32, Words({3, 0, 1}), 4, -ENOENT, 0},
      {"read32 word count overflow", IOCTL_DBG_BAR_READ32, Words({0, 0, 0x40000001}), 16, -ESRCH, 0},
      {"config read", IOCTL_DBG_CONFIG_READ, Words({0, 4}), 4, 0, 4},
      {"config read past 256", IOCTL_DBG_CONFIG_READ, Words({250, 8}), 8, -ESRCH, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Diag(kDm642, c.nr, c.in, c.outSize);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.retSize, c.retSize);
  }
  const Reply id = Diag(kDm642, IOCTL_DBG_CONFIG_READ, Words({0, 4}), 4);
  EXPECT_EQ(id.Word(0), KETRASIM_ID_DM642);
}

// Commands 13 and 14 reach the DM648 audio-out buffer, which lies in the BAR 3 device mapping:
// the transfer must go through the glue's accessors (a plain copy faults on the mapping).
class AudioOutDiagnostics : public SimBus {
 protected:
  static void SetUpTestSuite() { StartBus({Board(KETRASIM_ID_DM648, 0, 4)}); }
  static void TearDownTestSuite() { StopBus(); }
};

TEST_F(AudioOutDiagnostics, FillAndDumpGoThroughTheDeviceWindow) {
  constexpr int kDm648 = 0;
  // The address word carries the buffer number, 5, in its top byte and the offset in the lower 24
  // bits: 0x05000040 here.
  constexpr uint32_t kSelector = 5u << 24, kOffset = 0x40;
  ASSERT_GT(Dev(kDm648)->evDMA.ATBufferLength, kOffset + 16);
  std::vector<uint8_t> fill = Words({14, kSelector | kOffset, 16});
  // The pattern is added byte by byte after the three command words, so it begins at index 12. The
  // fill repeats it over 16 bytes: byte 5 of the dump must equal fill[13], 0xB2.
  for (uint8_t b : {0xA1, 0xB2, 0xC3, 0xD4}) fill.push_back(b);
  ASSERT_EQ(Diag(kDm648, IOCTL_DBG_WRITE, fill).result, 0);

  const Reply dump = Diag(kDm648, IOCTL_DBG_WRITE, Words({13, kSelector | kOffset}), 16);
  ASSERT_EQ(dump.result, 0);
  ASSERT_EQ(dump.retSize, 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(dump.out[i], fill[12 + i % 4]) << "byte " << i;

  const uint32_t end = Dev(kDm648)->evDMA.ATBufferLength;
  // Starting 8 bytes before the end with room for 16 would run over by 8; the reply is empty, not
  // cut to the 8 bytes that exist.
  EXPECT_EQ(Diag(kDm648, IOCTL_DBG_WRITE, Words({13, kSelector | (end - 8)}), 16).retSize, 0u);
}

}  // namespace
}  // namespace ketratest
