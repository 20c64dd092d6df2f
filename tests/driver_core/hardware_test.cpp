// The hardware layer per chip family against the register models: reset, download and
// any-address transfers with their page rules, start, interrupt acknowledge, the memory test,
// the Hi3520 DDR training and the reset steps that fail.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sim_fixture.h"

extern "C" {
#include "ketrax_dm648.h"
}

namespace {

// A firmware model that only records what the driver did to its DSP.
struct Recorder {
  // The callbacks in kRecording write these counters and the tests read them. Atomics let a
  // callback run on another thread than the test.
  std::atomic<int> resets{0}, starts{0}, doorbells{0};
  std::atomic<uint32_t> start_address{0};
};
// The firmware's create callback hands out this one object, so all DSPs that run kRecording count
// into it. Only one Board at a time can have meaningful counts.
Recorder g_recorder;

// The entries are positional. The first returns the pointer that the later callbacks get back as
// fw and cast to Recorder, so the two must agree on the type.
const ketrasim_fw_ops kRecording = {
    [](ketrasim_dsp*) -> void* { return &g_recorder; },
    nullptr,
    [](void* fw) { static_cast<Recorder*>(fw)->resets++; },
    [](void* fw, uint32_t address) {
      // The address is stored before the count goes up, so whoever sees the new count also sees
      // the address that belongs to it.
      static_cast<Recorder*>(fw)->start_address = address;
      static_cast<Recorder*>(fw)->starts++;
    },
    [](void* fw) { static_cast<Recorder*>(fw)->doorbells++; },
};

// One board with the recording firmware.
class Board {
 public:
  // The order matters: the counters are zeroed before the bus is built, so resets made by the
  // probe stay counted. Tests that look at resets or doorbells therefore take a baseline first and
  // compare with it.
  explicit Board(const ketrasim_config& config) {
    g_recorder.resets = g_recorder.starts = g_recorder.doorbells = 0;
    ketrasim_set_firmware(&kRecording);
    bus_ = std::make_unique<SimBus>(config);
    // The recorder is withdrawn once the bus exists, so that a SimBus built directly by a later
    // test does not inherit it.
    ketrasim_set_firmware(nullptr);
  }
  explicit Board(uint32_t pci_id, uint32_t strap = 0) : Board(OneBoard(pci_id, strap)) {}
  int nodes() const { return bus_->nodes(); }
  ketra_device* d() const { return bus_->device(); }
  ketrasim_dsp* dsp() const { return ketrasim_device_dsp(d()); }
  // Reads through the simulator and not through the driver, so an expectation does not depend on
  // the window paging it is meant to check.
  uint32_t Mem32(uint32_t address) const {
    uint32_t v;
    ketrasim_dsp_read(dsp(), address, &v, 4);
    return v;
  }

 private:
  // Held by pointer because the bus must be built in the constructor body, between the two
  // ketrasim_set_firmware calls.
  std::unique_ptr<SimBus> bus_;
};

// The address map the shared tests are computed from. The mailbox sits at the DDR base except on
// hi3511, where it lies 128 KiB below the end: 0xE0000000 + 128 MiB - 0x20000 = 0xE7FE0000.
struct Family {
  const char* name;
  uint32_t pci_id;
  uint32_t mailbox;  // DSP address of the mailbox window
  uint32_t ddr_base;
  uint32_t ddr_mib;
  uint32_t section;  // a download address inside one window page
  // Must be a power of two, since the download test masks addresses with window - 1.
  uint32_t window;   // window size
};

const Family kFamilies[] = {
    {"dm642", KETRASIM_ID_DM642, 0x80000000u, 0x80000000u, 32, 0x80010000u, 0x400000u},
    {"dm648", KETRASIM_ID_DM648, 0xE0000000u, 0xE0000000u, 128, 0xE0010000u, 0x800000u},
    {"vs2801", KETRASIM_ID_VS2801, 0xC0000000u, 0xC0000000u, 64, 0xC0010000u, 0x10000u},
    {"hi3511", KETRASIM_ID_HI3511, 0xE7FE0000u, 0xE0000000u, 128, 0xE0010000u, 0x10000u},
    {"hi3520", KETRASIM_ID_HI3520, 0xC0000000u, 0xC0000000u, 256, 0xC0010000u, 0x10000u},
};

class PerFamily : public ::testing::TestWithParam<Family> {};

// The names become part of the test names, so they may hold only letters, digits and underscores
// and must be unique.
std::string FamilyName(const ::testing::TestParamInfo<Family>& info) { return info.param.name; }

// A mailbox has its length word at +0 and its data at +32; mailbox 1 starts at +40960, with the
// DSP state word at +40964. The second argument selects the direction: 1 writes to the DSP, 0
// reads from it.
TEST_P(PerFamily, MailboxLengthsAndDataGoThroughTheMailboxWindow) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  ASSERT_EQ(b.nodes(), 1);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(KETRAX_ReadWriteMailData(b.d(), 1, 0, const_cast<uint8_t*>(data), 5), 5u);
  // Writing a length returns the 4 bytes written, not the length. The read form further down
  // returns the length itself.
  EXPECT_EQ(KETRAX_ReadWriteMailLen(b.d(), 1, 0, 5), 4u);
  uint8_t seen[5];
  ketrasim_dsp_read(b.dsp(), f.mailbox + 32, seen, 5);
  EXPECT_EQ(memcmp(seen, data, 5), 0);
  EXPECT_EQ(b.Mem32(f.mailbox), 5u);
  // the DSP's batch in mailbox 1: length word cut to 16 bits
  const uint32_t len = 0xABCD0007u;
  ketrasim_dsp_write(b.dsp(), f.mailbox + 40960, &len, 4);
  ketrasim_dsp_write(b.dsp(), f.mailbox + 40992, "message", 7);
  EXPECT_EQ(KETRAX_ReadWriteMailLen(b.d(), 0, 1, 0), 7u);
  char text[8] = {};
  EXPECT_EQ(KETRAX_ReadWriteMailData(b.d(), 0, 1, text, 7), 7u);
  EXPECT_STREQ(text, "message");
  // more than a mailbox holds is cut to its size
  std::vector<uint8_t> big(70000);
  // The data of mailbox 1 starts at 40960 + 32 = 40992 and ends with the 64 KiB window, which
  // leaves 65536 - 40992 = 24544 bytes. The buffer holds the full 70000 so that the request itself
  // is valid.
  EXPECT_EQ(KETRAX_ReadWriteMailData(b.d(), 0, 1, big.data(), 70000), 24544u);
  const uint32_t state = 0x1234;
  ketrasim_dsp_write(b.dsp(), f.mailbox + 40964, &state, 4);
  // The hi3511 reports state 0 whatever the state word holds; the other families return the word
  // at mailbox + 40964.
  EXPECT_EQ(KETRAX_ReadDspState(b.d()), f.pci_id == KETRASIM_ID_HI3511 ? 0u : 0x1234u);
}

// The length 1003 is not a multiple of four, so the three bytes after the last whole word are
// checked as well.
TEST_P(PerFamily, DownloadWritesTheSectionInOnePage) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  std::vector<uint8_t> code(1003);
  for (std::size_t i = 0; i < code.size(); i++) code[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(KETRAX_DownLoadCode(b.d(), f.section, code.data(), 1003), 0);
  std::vector<uint8_t> seen(1003);
  ketrasim_dsp_read(b.dsp(), f.section, seen.data(), 1003);
  EXPECT_EQ(seen, code);
  // a section that would run past its window page is refused, nothing written
  const uint32_t near_end = (f.section & ~(f.window - 1)) + f.window - 16;
  EXPECT_EQ(KETRAX_DownLoadCode(b.d(), near_end, code.data(), 32), -1);
  // The first four code bytes are 1, 8, 15 and 22, so even a partial write before the refusal
  // would make this word nonzero.
  EXPECT_EQ(b.Mem32(near_end), 0u);
  EXPECT_NE(Ring(b.d()).find("download section passes the window end"), std::string::npos);
}

TEST_P(PerFamily, AnyAddressTransfersCrossWindowPagesIntact) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  std::vector<uint8_t> data(65536);
  // Mixing in the high byte makes the 256-byte rows differ. Bytes 0x8000 apart differ in bit 7, so
  // a second half read from the wrong page cannot pass for the right one.
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const uint32_t at = f.ddr_base + f.window - 0x8000;  // half in one page, half in the next
  ketrasim_dsp_write(b.dsp(), at, data.data(), 65536);
  std::vector<uint8_t> back(70000);
  // One transfer is capped at 65536 bytes and the return value tells how much was done. The buffer
  // is larger than the cap, then trimmed for the comparison.
  EXPECT_EQ(KETRAX_ReadDspAnyAddr(b.d(), at, back.data(), 70000), 65536u);
  back.resize(65536);
  EXPECT_EQ(back, data);
  std::vector<uint8_t> other(65536, 0x5C);
  EXPECT_EQ(KETRAX_WriteDspAnyAddr(b.d(), at, other.data(), 65536), 65536u);
  ketrasim_dsp_read(b.dsp(), at, back.data(), 65536);
  EXPECT_EQ(back, other);
  EXPECT_EQ(ketrasim_dsp_window_violations(b.dsp()), 0u);
}

TEST_P(PerFamily, StartRunsTheProgramAndLaterDoorbellsRingIt) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  b.d()->myDSP.DSPStartAddr = f.section;
  EXPECT_EQ(KETRAX_StartRun(b.d()), 0);
  EXPECT_EQ(g_recorder.starts.load(), 1);
  // Only dm648 starts at the configured DSPStartAddr. The vs2801 begins at a fixed 0xC0100000
  // although its section is 0xC0010000, and the other families report 0.
  const uint32_t expected = f.pci_id == KETRASIM_ID_DM648    ? f.section
                            : f.pci_id == KETRASIM_ID_VS2801 ? 0xC0100000u
                                                             : 0u;
  EXPECT_EQ(g_recorder.start_address.load(), expected);
  // The baseline is taken after the start, so a doorbell rung by the start itself does not count
  // against the single one expected from KETRAX_SendInt.
  const int bells = g_recorder.doorbells;
  KETRAX_SendInt(b.d());
  EXPECT_EQ(g_recorder.doorbells.load(), bells + 1);
  EXPECT_EQ(g_recorder.starts.load(), 1);
  // a reset stops the program: the next start runs it again
  const int resets = g_recorder.resets;
  // One KETRAX_Reset may reset the DSP model more than once, so the test asks only for an
  // increase.
  EXPECT_EQ(KETRAX_Reset(b.d()), 0);
  EXPECT_GT(g_recorder.resets.load(), resets);
  EXPECT_EQ(KETRAX_StartRun(b.d()), 0);
  EXPECT_EQ(g_recorder.starts.load(), 2);
}

TEST_P(PerFamily, InterruptIsAcknowledgedOnceAndCountedByTheGlue) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  // With the device interrupt off the glue's handler stays out, and the test can take the pending
  // interrupt itself. KETRAX_ClearIntFlag returns 1 when it acknowledged something and 0 when
  // nothing was pending.
  KETRAX_DeviceIntDisable(b.d());
  // The line rose when the glue attached its handler; that pass must be over, or it would take
  // the raise below for its own.
  ketrasim_irq_sync();
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 0);  // nothing pending
  ketrasim_dsp_raise_irq(b.dsp());
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 1);
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 0);
  EXPECT_EQ(b.d()->Count[C_INT], 0u);  // disabled: the line never rose
  KETRAX_DeviceIntEnable(b.d());
  ketrasim_dsp_raise_irq(b.dsp());
  // The handler counts asynchronously, hence the atomic load and a poll of up to 1000 x 5 ms = 5
  // s. The exact count is checked after the loop.
  for (int i = 0; i < 1000 && __atomic_load_n(&b.d()->Count[C_INT], __ATOMIC_ACQUIRE) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(__atomic_load_n(&b.d()->Count[C_INT], __ATOMIC_ACQUIRE), 1u);
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 0);  // the glue acknowledged it
}

TEST_P(PerFamily, MemoryTestCoversEveryMegabyteBoundary) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  // Both outputs start with values that a pass must change, so an output left unwritten is
  // noticed.
  u32 address = 1, value = 0;
  // Offset 0 with size 0 selects the boundary mode, in which a pass returns the number of
  // megabytes tested. With a nonzero size the value is the number of chunks.
  EXPECT_EQ(KETRAX_MEMTest(b.d(), 0, 0, &address, &value), KETRAX_MEMTEST_PASS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(value, f.ddr_mib);
}

struct RangeCase {
  uint32_t offset, size, chunks;
};

// A range is tested in chunks of up to 1 KiB: 8192 bytes give 8 chunks and 700 bytes give 1. At
// ddr - 2048 only 2048 bytes remain, so 8192 shrinks to 2 chunks.
TEST_P(PerFamily, MemoryTestRangeIsClippedToTheDdr) {
  const Family& f = GetParam();
  Board b(f.pci_id);
  const uint32_t ddr = f.ddr_mib << 20;
  const RangeCase cases[] = {
      {0x2000, 8192, 8},      // 1 KiB chunks
      {0x2000, 700, 1},       // one short chunk
      {ddr - 2048, 8192, 2},  // cut at the DDR end
      {ddr + 16, 4096, 4},    // an offset past the DDR starts at 0
  };
  for (const RangeCase& c : cases) {
    u32 address = 1, value = 0;
    EXPECT_EQ(KETRAX_MEMTest(b.d(), c.offset, c.size, &address, &value), KETRAX_MEMTEST_PASS);
    EXPECT_EQ(value, c.chunks) << c.offset << " " << c.size;
    EXPECT_EQ(address, 0u);
  }
}

struct StuckCase {
  uint32_t offset_in_ddr;  // the stuck byte
  uint8_t value;
  uint32_t result;
  uint32_t word_offset;             // failing word, from the DDR base
  uint32_t word;                    // the word as read back
  uint32_t test_offset, test_size;  // 0, 0: boundary mode
};

TEST_P(PerFamily, MemoryTestFailsAtTheStuckWord) {
  const Family& f = GetParam();
  // Words are little-endian, so 0x2345 is byte 1 of the word at 0x2344: stuck at 0x00, all ones
  // read back as 0xFFFF00FF. The value 0x0F fits neither pattern, and its FAIL_ONES result shows
  // that ones are tried before zeros. 0x1FFFFC is the last word below the 2 MiB boundary.
  const StuckCase cases[] = {
      {0x2345, 0x00, KETRAX_MEMTEST_FAIL_ONES, 0x2344, 0xFFFF00FFu, 0x2000, 8192},
      {0x2345, 0xFF, KETRAX_MEMTEST_FAIL_ZEROS, 0x2344, 0x0000FF00u, 0x2000, 8192},
      {0x1FFFFE, 0x0F, KETRAX_MEMTEST_FAIL_ONES, 0x1FFFFC, 0xFF0FFFFFu, 0, 0},
  };
  for (const StuckCase& c : cases) {
    // A new board per case, so the stuck byte of the previous case is gone.
    Board b(f.pci_id);
    ketrasim_dsp_set_stuck(b.dsp(), f.ddr_base + c.offset_in_ddr, c.value);
    u32 address = 0, value = 0;
    EXPECT_EQ(KETRAX_MEMTest(b.d(), c.test_offset, c.test_size, &address, &value), c.result);
    EXPECT_EQ(address, f.ddr_base + c.word_offset);
    EXPECT_EQ(value, c.word);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PerFamily, ::testing::ValuesIn(kFamilies), FamilyName);

struct ResetRegister {
  const char* name;
  uint32_t pci_id;
  uint32_t address;  // DSP address
  // For example, 0x01000000 in the vs2801_dma row is a register value of 1 as the bridge sees it.
  uint32_t value;    // as the memory holds it (the vs2801 bridge reverses register bytes)
};

class ResetProgramming : public ::testing::TestWithParam<ResetRegister> {};

// No KETRAX_Reset is called here: the registers are read as the probe left them.
TEST_P(ResetProgramming, ProbeLeavesTheMemoryAndClockSetUp) {
  const ResetRegister& r = GetParam();
  Board b(r.pci_id, 0x70);
  ASSERT_EQ(b.nodes(), 1);
  EXPECT_EQ(b.Mem32(r.address), r.value) << std::hex << r.address;
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ResetProgramming,
    ::testing::Values(ResetRegister{"dm642_emifa_refresh", KETRASIM_ID_DM642, 0x01800020u, 0x001FAF4Du},
                      ResetRegister{"dm648_ddr2_config", KETRASIM_ID_DM648, 0x78000008u, 0x00000822u},
                      ResetRegister{"dm648_ddr2_refresh", KETRASIM_ID_DM648, 0x7800000Cu, 0x0000083Cu},
                      ResetRegister{"dm648_reset_marker", KETRASIM_ID_DM648, 0x02049054u, DM648_RESET_MARKER},
                      ResetRegister{"dm648_reset_control", KETRASIM_ID_DM648, 0x02049000u, 0x00020000u},
                      ResetRegister{"vs2801_sdram", KETRASIM_ID_VS2801, 0xC8000054u, 0xE3720000u},
                      ResetRegister{"vs2801_dma", KETRASIM_ID_VS2801, 0x60030020u, 0x01000000u},
                      ResetRegister{"hi3511_ddr_map", KETRASIM_ID_HI3511, 0x101500B4u, 0x00010304u},
                      ResetRegister{"hi3511_ddr_on", KETRASIM_ID_HI3511, 0x10150004u, 2u},
                      ResetRegister{"hi3520_pll", KETRASIM_ID_HI3520, 0x20050020u, 0x006C1065u},
                      ResetRegister{"hi3520_ddr_on", KETRASIM_ID_HI3520, 0x20110004u, 2u},
                      ResetRegister{"hi3520_ddr_odt", KETRASIM_ID_HI3520, 0x20110140u, 7u},
                      ResetRegister{"hi3520_capture", KETRASIM_ID_HI3520, 0x201C0400u, 3u}),
    [](const ::testing::TestParamInfo<ResetRegister>& info) { return std::string(info.param.name); });

TEST(Dm648, PowerControllerHasEveryModuleOn) {
  Board b(KETRASIM_ID_DM648);
  // These registers are read through the BAR 2 mapping, as the driver reaches them, and not
  // through the simulator's memory view.
  for (u32 m : {0u, 7u, 9u, 12u, 18u, 20u, 32u, 33u})
    EXPECT_EQ(my_ioread32(b.d()->base[2] + DM648_PSC_BASE + DM648_PSC_MDCTL(m)), 0x103u) << m;
  EXPECT_EQ(my_ioread32(b.d()->base[2] + DM648_BOOT_ADDR), 0x00800000u);
}

TEST(Removal, RunningDspIsIgnoredThenResetAndItsInterruptCleared) {
  Board b(KETRASIM_ID_DM642, 0xC0);
  // A second record on the same PCI function lets the test run set-up and removal by hand while b
  // keeps the simulated board alive.
  ManualRecord r(ketrasim_function(1, 0));
  ASSERT_EQ(InitDevice(r.device), 0);
  // Set by hand because no program was started; removal must reset the DSP from this state too.
  r.device->myDSP.DSPState = DSP_ST_RUNNING;
  KETRAX_DeviceIntDisable(r.device);
  ketrasim_dsp_raise_irq(b.dsp());
  // Taken after InitDevice, whose own reset must not satisfy the check below.
  const int resets = g_recorder.resets;
  DeInitDevice(r.device);
  EXPECT_GT(g_recorder.resets.load(), resets);
  EXPECT_EQ(KETRAX_ClearIntFlag(r.device), 0);  // acknowledged by the removal
  EXPECT_EQ(r.device->myDSP.DSPState, static_cast<u32>(DSP_ST_NONE));
}

TEST(Dm642, ReadAcrossThePageEndIsSplitBetweenPages) {
  Board b(KETRASIM_ID_DM642, 0xC0);
  std::vector<uint8_t> data(65536);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
  // 0x803F8000 lies 32 KiB before the 4 MiB page end at 0x80400000, so each half of the block
  // falls in its own page.
  ketrasim_dsp_write(b.dsp(), 0x803F8000u, data.data(), 65536);
  std::vector<uint8_t> back(65536);
  EXPECT_EQ(KETRAX_ReadDspAnyAddr(b.d(), 0x803F8000u, back.data(), 65536), 65536u);
  EXPECT_EQ(back, data);
  // The page register holds the address divided by 4 MiB: 0x80400000 >> 22 = 0x201, while the
  // first page is 0x200. The transfer leaves the last page selected.
  EXPECT_EQ(my_inl(reinterpret_cast<unsigned long>(b.d()->base[2]) + 8), 0x201u);  // the second page
}

TEST(Dm642, WordWriteBelowTheMemoryDropsTheTrailingBytes) {
  Board b(KETRASIM_ID_DM642, 0xC0);
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The address is rounded down to a word and the length to whole words: 0x1002 becomes 0x1000,
  // and 10 bytes become 8. The data starts at 0x1000, not at 0x1002, and bytes 9 and 10 are lost,
  // so callers must check the returned count.
  EXPECT_EQ(KETRAX_WriteDspAnyAddr(b.d(), 0x00001002u, data, 10), 8u);  // two words at 0x1000
  uint8_t seen[12];
  ketrasim_dsp_read(b.dsp(), 0x1000, seen, 12);
  const uint8_t expected[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(seen, expected, 12), 0);
  // at 0x80000000 and up writes are byte copies
  EXPECT_EQ(KETRAX_WriteDspAnyAddr(b.d(), 0x80001002u, data, 10), 10u);
  ketrasim_dsp_read(b.dsp(), 0x80001002u, seen, 10);
  EXPECT_EQ(memcmp(seen, data, 10), 0);
}

struct EmifaCase {
  uint32_t strap;
  uint32_t sdram_timing;  // EMIFA +0x18
  uint32_t global;        // EMIFA +0x00
};

TEST(Dm642, ResetProgramsTheMemoryTimingOfTheVariant) {
  // The strap bits pick the row: clearing bit 6 (0xC0 to 0x80) changes only the SDRAM timing,
  // while 0x40 also changes the global word. The word at +0x54 is the same for all three.
  const EmifaCase cases[] = {
      {0xC0, 0x57227000u, 0x000520F8u},  // BoardType 0
      {0x80, 0x57228000u, 0x000520F8u},  // BoardType 0, GPIO 6 low: MemSpeed 0x15
      {0x40, 0x57229000u, 0x00052078u},  // BoardType 1
  };
  for (const EmifaCase& c : cases) {
    Board b(KETRASIM_ID_DM642, c.strap);
    ASSERT_EQ(KETRAX_Reset(b.d()), 0);  // the variant is known now
    EXPECT_EQ(b.Mem32(0x01800018u), c.sdram_timing) << std::hex << c.strap;
    EXPECT_EQ(b.Mem32(0x01800000u), c.global);
    EXPECT_EQ(b.Mem32(0x01800054u), 0x73u);
  }
}

TEST(Dm642, ResetEmptiesBothMailboxesAndTheStateWord) {
  Board b(KETRASIM_ID_DM642, 0xC0);
  const uint32_t busy = 0x20;
  // Nonzero values are planted in the length words of mailboxes 0 and 1 and in the state word, so
  // that the zeros below can only come from the reset.
  for (uint32_t off : {0u, 40960u, 40964u}) ketrasim_dsp_write(b.dsp(), 0x80000000u + off, &busy, 4);
  ASSERT_EQ(KETRAX_Reset(b.d()), 0);
  for (uint32_t off : {0u, 40960u, 40964u}) EXPECT_EQ(b.Mem32(0x80000000u + off), 0u);
}

TEST(GpioPins, PinsAndTheWholeInputWord) {
  // 0x80C0 sets pins 6, 7 and 15. Pin 5 is low, and pin 16 is past the last one and reads 0
  // instead of failing.
  Board dm642(KETRASIM_ID_DM642, 0x80C0);
  EXPECT_EQ(KETRAX_GPIO_Read(dm642.d(), 7), 1u);
  EXPECT_EQ(KETRAX_GPIO_Read(dm642.d(), 15), 1u);
  EXPECT_EQ(KETRAX_GPIO_Read(dm642.d(), 5), 0u);
  EXPECT_EQ(KETRAX_GPIO_Read(dm642.d(), 16), 0u);
  EXPECT_EQ(KETRAX_GPIO_Write(dm642.d(), 1, 1), 0u);  // no DM642 variant
}

TEST(GpioPins, Dm648AndVs2801) {
  {
    Board b(KETRASIM_ID_DM648, 0x00A50003);
    // Pin number 255 asks for the whole input word; other numbers give a single bit.
    EXPECT_EQ(KETRAX_GPIO_Read(b.d(), 255), 0x00A50003u);
    EXPECT_EQ(KETRAX_GPIO_Read(b.d(), 1), 1u);
    EXPECT_EQ(KETRAX_GPIO_Read(b.d(), 2), 0u);
    EXPECT_EQ(KETRAX_GPIO_Write(b.d(), 32, 1), 0u);
    // Returns 1 when the pin was driven, where pin 32 above was refused with 0. Pin 4 appears in
    // the output register as 1 << 4 = 0x10.
    EXPECT_EQ(KETRAX_GPIO_Write(b.d(), 4, 1), 1u);
    EXPECT_EQ(b.Mem32(0x02048018u), 0x10u);
  }
  {
    Board b(KETRASIM_ID_VS2801, 0x20);
    EXPECT_EQ(KETRAX_GPIO_Read(b.d(), 255), 0x20u);
    EXPECT_EQ(KETRAX_GPIO_Read(b.d(), 5), 1u);
    EXPECT_EQ(KETRAX_GPIO_Write(b.d(), 40, 1), 0u);
  }
}

// Declared by hand. C linkage carries no parameter types, so a changed signature in the driver
// would still link and must be followed here.
extern "C" int Dm648_SetPage(ketra_device* device, u32 bar, u32 dsp_address);

TEST(Dm648, PageOfABarBeyondTheFourChangesNothing) {
  Board b(KETRASIM_ID_DM648);
  u32 before[4];
  for (u32 bar = 0; bar < 4; bar++)
    before[bar] = my_ioread32(b.d()->base[2] + DM648_PCI_BASE + DM648_PCI_BARTRL(bar));
  EXPECT_EQ(Dm648_SetPage(b.d(), 4, 0x12345678u), -1);
  for (u32 bar = 0; bar < 4; bar++)
    EXPECT_EQ(my_ioread32(b.d()->base[2] + DM648_PCI_BASE + DM648_PCI_BARTRL(bar)), before[bar]);
  // The address is rounded down to the page size of the BAR. 0x345678 is below both 4 MiB and 8
  // MiB, so either size gives 0x12000000.
  EXPECT_EQ(Dm648_SetPage(b.d(), 1, 0x12345678u), 0);  // 4 MiB pages on BARs 1 and 2
  EXPECT_EQ(my_ioread32(b.d()->base[2] + DM648_PCI_BASE + DM648_PCI_BARTRL(1)), 0x12000000u);
  EXPECT_EQ(Dm648_SetPage(b.d(), 3, 0x12345678u), 0);  // 8 MiB pages on BARs 0 and 3
  EXPECT_EQ(my_ioread32(b.d()->base[2] + DM648_PCI_BASE + DM648_PCI_BARTRL(3)), 0x12000000u);
}

TEST(Dm648, AudioWindowFollowsTheDspAddress) {
  Board b(KETRASIM_ID_DM648);
  // Returns the offset inside the 8 MiB window: 0xE0912345 lies in the page at 0xE0800000, which
  // leaves 0x112345. Reading the tone back through evVirt.AT proves that the page was moved as
  // well.
  EXPECT_EQ(KETRAX_SetAoAddr(b.d(), 0xE0912345u, 4096), 0x112345u);
  const uint8_t tone[4] = {9, 8, 7, 6};
  ketrasim_dsp_write(b.dsp(), 0xE0912345u, tone, 4);
  uint8_t seen[4];
  readb_r(b.d()->evVirt.AT + 0x112345u, seen, 4);
  EXPECT_EQ(memcmp(seen, tone, 4), 0);
}

TEST(Hi3520, InterruptIsIgnoredWhileTheBridgeDoesNotAnswer) {
  Board b(KETRASIM_ID_HI3520, 0x70);
  KETRAX_DeviceIntDisable(b.d());
  ketrasim_irq_sync();  // the handler's attach pass may not take the raises below
  const uint32_t zero = 0;
  KETRAX_WriteDspAnyAddr(b.d(), 0x20050004u, &zero, 4);  // soft reset: the bridge goes away
  ketrasim_dsp_raise_irq(b.dsp());
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 0);  // status set, but no identification
  b.d()->myDSP.DSPState = DSP_ST_RUNNING;
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 1);  // a running DSP is trusted
  // The state is put back so that the last acknowledge has to succeed through the bridge's
  // identification and not because the DSP counts as running.
  b.d()->myDSP.DSPState = DSP_ST_PROBED;
  u32 command;
  my_pci_read_config_dword(b.d()->pci, 4, &command);
  my_pci_write_config_dword(b.d()->pci, 4, command);  // PCI state restored
  ketrasim_dsp_raise_irq(b.dsp());
  EXPECT_EQ(KETRAX_ClearIntFlag(b.d()), 1);
}

TEST(Hi3520, SecondResetBacksUpAndRestoresThePciState) {
  Board b(KETRASIM_ID_HI3520, 0x70);
  EXPECT_EQ(b.d()->bak_pci_conf_register[0], 0u);  // set-up zeroes the backup after its reset
  ASSERT_EQ(KETRAX_Reset(b.d()), 0);
  // Entry 0 is PCI configuration dword 0, the device ID above the vendor ID. Entries 38 and 39
  // count backups and restores.
  EXPECT_EQ(b.d()->bak_pci_conf_register[0], 0x352019E5u);
  EXPECT_EQ(b.d()->bak_pci_conf_register[38], 1u);  // one backup
  EXPECT_EQ(b.d()->bak_pci_conf_register[39], 1u);  // restored after the soft reset
  ASSERT_EQ(KETRAX_Reset(b.d()), 0);
  EXPECT_EQ(b.d()->bak_pci_conf_register[38], 1u);  // the valid backup is kept
  EXPECT_EQ(b.d()->bak_pci_conf_register[39], 2u);
}

// Each passing pair is a latency and a gate; the two fields after the list are the pair the driver
// should choose.
struct TrainingCase {
  const char* name;
  std::vector<std::pair<int, int>> passing;
  int latency, gate;
};

class DdrTraining : public ::testing::TestWithParam<TrainingCase> {};

TEST_P(DdrTraining, ProgramsThePairChosenByTheNumberOfPasses) {
  const TrainingCase& c = GetParam();
  ketrasim_config config = OneBoard(KETRASIM_ID_HI3520, 0x70);
  config.board[0].ddr_pass = 0;
  // The model keeps one bit per pair at latency * 4 + gate, so {1, 2} sets bit 6. The default mask
  // is cleared first, or its pairs would pass too.
  for (const auto& p : c.passing) config.board[0].ddr_pass |= 1u << (p.first * 4 + p.second);
  Board b(config);
  ASSERT_EQ(b.nodes(), 1);
  // The latency is repeated in four nibbles (2 gives 0x2222) and the gate in four two-bit fields
  // (3 gives 0xFF).
  EXPECT_EQ(b.Mem32(0x20110048u), static_cast<uint32_t>(c.latency) * 0x1111u);
  EXPECT_EQ(b.Mem32(0x20110044u), static_cast<uint32_t>(c.gate) * 0x55u);
  EXPECT_EQ(b.Mem32(0x2011003Cu), 1u);
  // the DDR reads back with the chosen timing
  u32 address, value;
  EXPECT_EQ(KETRAX_MEMTest(b.d(), 0x1000, 2048, &address, &value), KETRAX_MEMTEST_PASS);
}

// Pairs are ranked by latency, then by gate. One or two passes take the first pair, three or four
// the second, five or more the third. So {3, 3} wins over {5, 0}, and with five passes from {0, 0}
// on the choice is {0, 2}.
INSTANTIATE_TEST_SUITE_P(
    Passes, DdrTraining,
    ::testing::Values(TrainingCase{"four_take_the_second", {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, 0, 3},
                      TrainingCase{"one_takes_it", {{2, 1}}, 2, 1},
                      TrainingCase{"two_take_the_first", {{3, 3}, {5, 0}}, 3, 3},
                      TrainingCase{"three_take_the_second", {{0, 0}, {1, 1}, {2, 2}}, 1, 1},
                      TrainingCase{"five_take_the_third", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}, 0, 2},
                      TrainingCase{
                          "all_take_the_third",
                          {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 0}, {5, 3}},
                          0,
                          2}),
    [](const ::testing::TestParamInfo<TrainingCase>& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  uint32_t pci_id;
  void (*change)(ketrasim_board_config*);
  const char* line;
};

class FailedReset : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailedReset, IsReportedAndFailsTheProbe) {
  const FailCase& c = GetParam();
  ketrasim_config config = OneBoard(c.pci_id, 0);
  // The fault must be in the configuration before the bus is built, because the probe runs during
  // SimBus construction.
  c.change(&config.board[0]);
  SimBus bus(config);
  EXPECT_EQ(bus.nodes(), 0);
  // The failed probe leaves no node to query, so a record of the test's own repeats the set-up and
  // gives access to its return code and log ring.
  ManualRecord r(ketrasim_function(1, 0));
  EXPECT_EQ(InitDevice(r.device), -3);
  const std::string ring = Ring(r.device);
  EXPECT_NE(ring.find(c.line), std::string::npos) << ring;
  EXPECT_NE(ring.find("PNP Err: Reset failed !\r\n"), std::string::npos) << ring;
  EXPECT_EQ(r.device->evVirt.Ev, nullptr);  // nothing allocated for a board that is not there
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedReset,
    ::testing::Values(FailCase{"vs2801_no_bridge", KETRASIM_ID_VS2801,
                               [](ketrasim_board_config* b) { b->bridge_bar = KETRASIM_BRIDGE_NONE; },
                               "vs2801 bridge block in neither BAR"},
                      FailCase{"hi3520_no_pll_lock", KETRASIM_ID_HI3520,
                               [](ketrasim_board_config* b) { b->pll_lock = 0; }, "Hi3520 PLL not locked"},
                      FailCase{"hi3520_no_ddr_timing", KETRASIM_ID_HI3520,
                               [](ketrasim_board_config* b) { b->ddr_pass = 0; },
                               "Hi3520 DDR training: no setting passed"},
                      FailCase{"hi3520_page_stuck", KETRASIM_ID_HI3520,
                               [](ketrasim_board_config* b) { b->page_stuck = 1; }, "window page not taken"},
                      FailCase{"dm648_page_stuck", KETRASIM_ID_DM648,
                               [](ketrasim_board_config* b) { b->page_stuck = 1; },
                               "DM648 window page not taken"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(Vs2801, BridgeFoundInBar1IsRemappedAndTheBoardResetNormally) {
  ketrasim_config config = OneBoard(KETRASIM_ID_VS2801, 0x20);
  config.board[0].bridge_bar = KETRASIM_BRIDGE_BAR1;
  Board b(config);
  ASSERT_EQ(b.nodes(), 1);
  EXPECT_EQ(b.d()->GlobleInfo.BoardType, 5);
  // After a successful set-up resv1 equals the input strap, whereas the failed resets in the next
  // test count in it.
  EXPECT_EQ(b.d()->GlobleInfo.resv1, 0x20);
  EXPECT_EQ(b.Mem32(0xC8000054u), 0xE3720000u);  // SDRAM set-up reached, byte-reversed bridge
}

TEST(Vs2801, BridgeInNeitherBarLeavesTheChipAloneAndCountsInResv1) {
  ketrasim_config config = OneBoard(KETRASIM_ID_VS2801, 0);
  config.board[0].bridge_bar = KETRASIM_BRIDGE_NONE;
  SimBus bus(config);
  ManualRecord r(ketrasim_function(1, 0));
  // InitDevice is not run on this record, so the chip family is filled in by hand before
  // KETRAX_Reset is called directly.
  r.device->GlobleInfo.DspType = KETRA_DSP_VS2801;
  EXPECT_EQ(KETRAX_Reset(r.device), -1);
  EXPECT_EQ(r.device->GlobleInfo.resv1, 1);
  EXPECT_EQ(KETRAX_Reset(r.device), -1);
  EXPECT_EQ(r.device->GlobleInfo.resv1, 2);
  uint32_t sdram;
  ketrasim_dsp_read(ketrasim_device_dsp(r.device), 0xC8000054u, &sdram, 4);
  // This register holds 0xE3720000 after a good reset; zero shows that the failed one stopped
  // before the SDRAM set-up.
  EXPECT_EQ(sdram, 0u);
}

}  // namespace
