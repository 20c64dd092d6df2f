// Device set-up on the simulated bus: chip family and board variant from the PCI id and the
// strap pins, the buffer sizes, the shrink-and-retry allocations, the PCI location, display
// adapter and bridge latency, and probe and removal of every family without leaks.
#include <cstring>
#include <sstream>
#include <vector>

#include "sim_fixture.h"

namespace {

// Starts a simulated PCI bus for each case and checks what the driver's probe leaves in the device
// record, the config space, the log and the DMA buffer count. A parameter table covers the chip
// families and their strap values; further tests squeeze the DMA limit or budget to drive the
// shrinking allocations and the failure paths. Two levels of memory are in play: buffers that all
// boards share, taken when the driver loads, and three per board, taken in InitDevice. Limits for
// the shared ones must therefore be set before the bus starts, and limits for a board's own after
// it.
struct VariantCase {
  const char* name;
  uint32_t pci_id;
  uint32_t strap;
  uint32_t dsp_type;
  uint8_t board_type;
  uint32_t ev, cif, ov;
  uint8_t main_definition, channels;
  uint8_t mem_speed;
};

class BoardVariant : public ::testing::TestWithParam<VariantCase> {};

// Each row starts its own bus, so the record read here comes straight from the normal probe with
// no InitDevice call by hand. The full-size buffer length is the same literal for all rows because
// that buffer does not depend on the board.
TEST_P(BoardVariant, IdAndStrapChooseFamilyTypeAndBuffers) {
  const VariantCase& c = GetParam();
  SimBus bus(OneBoard(c.pci_id, c.strap));
  ASSERT_EQ(bus.nodes(), 1);
  const ketra_device* d = bus.device();
  EXPECT_EQ(d->GlobleInfo.DspType, c.dsp_type);
  EXPECT_EQ(d->GlobleInfo.BoardType, c.board_type);
  EXPECT_EQ(d->evDMA.EvBufferLength, c.ev);
  EXPECT_EQ(d->evDMA.PVCIFBufferLength, c.cif);
  EXPECT_EQ(d->evDMA.OvBufferLength, c.ov);
  EXPECT_EQ(d->evDMA.PVFullBufferLength, 6221440u);
  EXPECT_EQ(d->GlobleInfo.MainDefinition, c.main_definition);
  EXPECT_EQ(d->GlobleInfo.ChannelPDSP, c.channels);
  EXPECT_EQ(d->GlobleInfo.MemSpeed, c.mem_speed);
  EXPECT_EQ(d->myDSP.DSPState, static_cast<u32>(DSP_ST_PROBED));
  // These two families keep the whole strap byte in resv1, including bits that do not change the
  // variant: the row named vs2801_0x40 straps 0x48, gets the same board type and buffers as strap
  // 0x10, and must still read back 0x48.
  if (c.dsp_type == KETRA_DSP_VS2801 || c.dsp_type == KETRA_DSP_HI3520) {
    EXPECT_EQ(d->GlobleInfo.resv1, static_cast<uint8_t>(c.strap));
  }
  if (c.dsp_type == KETRA_DSP_VS2801) {
    EXPECT_EQ(d->myDSP.DSPStartAddr, 0xC0100000u);
  }
  // The AT buffer is not a DMA allocation but the BAR 3 window itself, so its address and pointer
  // must equal those of BAR 3. That is why a DM648 also counts five DMA buffers in the probe and
  // removal test.
  if (c.dsp_type == KETRA_DSP_DM648) {
    EXPECT_EQ(d->evDMA.ATBufferLength, 1622016u);
    EXPECT_EQ(d->evDMA.ATBufferPhyAddr, d->Phys_Addr[3].LowPart);
    EXPECT_EQ(d->evVirt.AT, d->base[3]);
  }
}

// Values follow the field order of VariantCase. The DM642 rows vary strap bits 7 and 6: 0xC0 has
// both high, 0x80 drops bit 6 and changes just MemSpeed to 0x15, 0x40 drops bit 7 and changes
// board type, buffers, definition and channels as well. The row name becomes the test name, so it
// must be unique and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardVariant,
    ::testing::Values(
        VariantCase{"dm642_gpio7_high", KETRASIM_ID_DM642, 0xC0, KETRA_DSP_DM642, 0, 1622016, 811008, 3244032,
                    5, 4, 0},
        VariantCase{"dm642_gpio6_low", KETRASIM_ID_DM642, 0x80, KETRA_DSP_DM642, 0, 1622016, 811008, 3244032,
                    5, 4, 0x15},
        VariantCase{"dm642_gpio7_low", KETRASIM_ID_DM642, 0x40, KETRA_DSP_DM642, 1, 1622016, 1622016, 1622016,
                    2, 8, 0x15},
        VariantCase{"hi3511", KETRASIM_ID_HI3511, 0, KETRA_DSP_HI3511, 2, 1622016, 1622016, 1622016, 2, 8, 0},
        VariantCase{"vs2801_plain", KETRASIM_ID_VS2801, 0x00, KETRA_DSP_VS2801, 3, 1622016, 1622016, 811008,
                    2, 8, 0},
        VariantCase{"vs2801_0x10", KETRASIM_ID_VS2801, 0x10, KETRA_DSP_VS2801, 3, 1622016, 811008, 3244032, 5,
                    4, 0},
        VariantCase{"vs2801_0x40", KETRASIM_ID_VS2801, 0x48, KETRA_DSP_VS2801, 3, 1622016, 811008, 3244032, 5,
                    4, 0},
        VariantCase{"vs2801_0x20", KETRASIM_ID_VS2801, 0x20, KETRA_DSP_VS2801, 5, 1622016, 811008, 811008, 7,
                    2, 0},
        VariantCase{"vs2801_0x30", KETRASIM_ID_VS2801, 0x30, KETRA_DSP_VS2801, 5, 1622016, 811008, 811008, 7,
                    2, 0},
        VariantCase{"vs2801_0xB0", KETRASIM_ID_VS2801, 0xB0, KETRA_DSP_VS2801, 5, 1622016, 811008, 811008, 7,
                    2, 0},
        VariantCase{"dm648", KETRASIM_ID_DM648, 0, KETRA_DSP_DM648, 4, 1622016, 811008, 3244032, 7, 4, 0},
        VariantCase{"hi3520_single", KETRASIM_ID_HI3520, 0x00, KETRA_DSP_HI3520, 6, 3244032, 778624, 778624,
                    10, 1, 0},
        VariantCase{"hi3520_0x10", KETRASIM_ID_HI3520, 0x10, KETRA_DSP_HI3520, 7, 3244032, 1622016, 6488064,
                    7, 8, 0},
        VariantCase{"hi3520_0x20", KETRASIM_ID_HI3520, 0x20, KETRA_DSP_HI3520, 7, 3244032, 1622016, 6488064,
                    7, 8, 0},
        VariantCase{"hi3520_0x70", KETRASIM_ID_HI3520, 0x70, KETRA_DSP_HI3520, 7, 3244032, 1622016, 6488064,
                    7, 8, 0},
        VariantCase{"hi3520_0x30", KETRASIM_ID_HI3520, 0x30, KETRA_DSP_HI3520, 7, 3244032, 811008, 3244032, 7,
                    4, 0}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

TEST(DeviceSetup, UnknownIdIsRefusedWithItsLogLine) {
  SimBus bus(OneBoard(KETRASIM_ID(0x1234, 0x5678), 0));
  EXPECT_EQ(bus.nodes(), 0);  // no driver binds an unknown id
  void* fn = ketrasim_function(1, 0);
  ASSERT_NE(fn, nullptr);
  // With no node bound there is no record to look at, so one is filled by hand on the function and
  // InitDevice is called directly to see its return code and log text.
  ManualRecord r(fn);
  EXPECT_EQ(InitDevice(r.device), -2);
  // The log prints the id as one 32-bit word with the second macro argument in the upper half:
  // 0x1234 and 0x5678 read 56781234.
  EXPECT_NE(Ring(r.device).find("PNP Err:Unkonwn DevID=56781234\r\n"), std::string::npos);
  EXPECT_EQ(r.device->myDSP.DSPState, static_cast<u32>(DSP_ST_NONE));
}

TEST(DeviceSetup, RecordsPciLocationDisplayAdapterAndReservesBufferPages) {
  // One board with two DSPs gives two nodes on the same bus, told apart by slot number 0 and 1.
  ketrasim_config config = OneBoard(KETRASIM_ID_DM642, 0xC0, 2);
  SimBus bus(config);
  ASSERT_EQ(bus.nodes(), 2);
  for (int i = 0; i < 2; i++) {
    const ketra_device* d = bus.device(i);
    EXPECT_EQ(d->GlobleInfo.BusNumber, 1u);
    EXPECT_EQ(d->GlobleInfo.SlotNumber, static_cast<u32>(i));
    EXPECT_EQ(d->GlobleInfo.DevFuncID, 0u);
    EXPECT_EQ(d->GlobleInfo.VideoCType, 0x11111234u);  // the bus's VGA adapter 1234:1111
    EXPECT_EQ(d->GlobleInfo.DeviceID, static_cast<u8>(i));
    // every page up to the page of start + length is reserved for user mappings
    EXPECT_EQ(ketrasim_dma_reserved_pages(d->evVirt.Ev), 1622016u / 4096);
    EXPECT_EQ(ketrasim_dma_reserved_pages(d->evVirt.Ov), 3244032u / 4096);
    EXPECT_EQ(d->evDMA.paEvBuffer.LowPart & 0xFFFu, 0u);
    EXPECT_EQ(d->evDMA.paEvBuffer.QuadPart, 0u);
  }
  // 6221440 is not a whole number of pages: the division gives 1518 and leaves 3712 bytes, so the
  // partial last page is not in the expected count. The Ev and Ov sizes above divide evenly, into
  // 396 and 792 pages.
  EXPECT_EQ(ketrasim_dma_reserved_pages(bus.device()->evVirt.D1), 6221440u / 4096);
  EXPECT_EQ(bus.device(0)->evVirt.D1, bus.device(1)->evVirt.D1);  // shared by all boards
}

TEST(DeviceSetup, BridgeInFrontOfTheBoardGetsItsLatencyTimersOthersAreLeftAlone) {
  ketrasim_config config{};
  // Two separate boards, unlike the two DSPs on one board above, so that each sits behind a bridge
  // of its own.
  config.board_count = 2;
  ketrasim_board_defaults(&config.board[0], KETRASIM_ID_HI3511);
  ketrasim_board_defaults(&config.board[1], KETRASIM_ID_HI3511);
  SimBus bus(config);
  ASSERT_EQ(bus.nodes(), 2);
  // bridge 0:8 leads to bus 1, bridge 0:9 to bus 2
  for (uint32_t dev = 8; dev <= 9; dev++) {
    // In a PCI bridge header the top byte of dword 0x18 is the secondary latency timer, and the
    // second byte of dword 0x0C is the primary one. Both must read 0x20, which makes the two fixes
    // per board counted below.
    EXPECT_EQ(ketrasim_config_dword(0, dev, 0x18) >> 24, 0x20u);
    EXPECT_EQ((ketrasim_config_dword(0, dev, 0x0C) >> 8) & 0xFF, 0x20u);
  }
  // each board fixed its own bridge only: two fixes each
  EXPECT_EQ(bus.device(0)->Count[C_DRVERR], 2u);
  EXPECT_EQ(bus.device(1)->Count[C_DRVERR], 2u);
  EXPECT_NE(Ring(bus.device(1)).find("DRV Err=12 Code=40 !"), std::string::npos);
}

// The sizes WL_AllocateContiguousMemory reported as failed, in order.
std::vector<uint32_t> FailedSizes() {
  // The buffer is overwritten by the next call, but the sizes are returned by value, so earlier
  // results stay valid. The search resumes at p + 1, or strstr would find the same hit again.
  static char log[8192];
  ketrasim_kernel_log(log, sizeof(log));
  std::vector<uint32_t> sizes;
  const char* key = "failed, size=";
  for (const char* p = strstr(log, key); p; p = strstr(p + 1, key))
    sizes.push_back(strtoul(p + strlen(key), nullptr, 10));
  return sizes;
}

TEST(DmaBuffers, SharedFullSizeBufferShrinksToWhatTheBusOffers) {
  // FailedSizes reads the whole kernel log, so older failures have to be gone before the bus
  // starts or the exact comparison below would not hold.
  ketrasim_kernel_log(nullptr, 0);
  ketrasim_dma_set_limit(2000000);
  SimBus bus(OneBoard(KETRASIM_ID_DM642, 0xC0));
  ASSERT_EQ(bus.nodes(), 1);
  // Both buffers shrink by 608256 bytes per attempt until the size is within the limit of 2000000.
  // The last failures are 2571904 and 2027520, and one more step gives the 1963648 and 1419264
  // expected below. Ev fits at its first size and so logs no failure.
  const std::vector<uint32_t> expected_d1 = {6221440, 5613184, 5004928, 4396672, 3788416, 3180160, 2571904};
  const std::vector<uint32_t> expected_ov = {3244032, 2635776, 2027520};
  std::vector<uint32_t> expected = expected_d1;
  expected.insert(expected.end(), expected_ov.begin(), expected_ov.end());
  EXPECT_EQ(FailedSizes(), expected);
  EXPECT_EQ(bus.device()->evDMA.PVFullBufferLength, 1963648u);
  EXPECT_EQ(bus.device()->evDMA.OvBufferLength, 1419264u);
  EXPECT_EQ(bus.device()->evDMA.EvBufferLength, 1622016u);
}

TEST(DmaBuffers, EncodedStreamBufferShrinksInStepsOf202752) {
  ketrasim_kernel_log(nullptr, 0);
  ketrasim_dma_set_limit(2000000);
  SimBus bus(OneBoard(KETRASIM_ID_HI3520, 0x00));
  ASSERT_EQ(bus.nodes(), 1);
  const std::vector<uint32_t> failed = FailedSizes();
  // The log is in allocation order: entries 0 to 6 are the shared full-size buffer, as in the test
  // above, and 7 to 13 are Ev. The list must hold at least 14 entries for these iterators to be
  // valid. After 2027520 one more step of 202752 gives 1824768, which fits.
  const std::vector<uint32_t> ev(failed.begin() + 7, failed.begin() + 14);
  EXPECT_EQ(ev, (std::vector<uint32_t>{3244032, 3041280, 2838528, 2635776, 2433024, 2230272, 2027520}));
  EXPECT_EQ(bus.device()->evDMA.EvBufferLength, 1824768u);
  EXPECT_EQ(bus.device()->evDMA.OvBufferLength, 778624u);
}

TEST(DmaBuffers, DriverDoesNotLoadWithoutTheSharedBuffers) {
  const ketrasim_config config = OneBoard(KETRASIM_ID_DM642, 0xC0);
  // The shrink steps run 1963648, 1355392, 747136. The last would fit under this limit, so the
  // failed start also shows that the driver gives up after 1355392.
  ketrasim_dma_set_limit(800000);  // below the smallest full-size buffer
  EXPECT_EQ(ketrasim_start_config(&config), -1);
  EXPECT_EQ(ketrasim_dma_buffers(), 0);
  ketrasim_dma_set_limit(1500000);  // full-size buffer fits at 1355392, capture buffer does not
  EXPECT_EQ(ketrasim_start_config(&config), -1);
  // The full-size buffer had already been obtained when the capture buffer failed, so a count of 0
  // shows that the failed load gave it back.
  EXPECT_EQ(ketrasim_dma_buffers(), 0);
  ketrasim_dma_set_limit(0xFFFFFFFFu);
}

// The limit bounds a single allocation and the budget bounds their sum. Each row tightens one and
// leaves the other at its maximum, so a failure has one cause.
struct ShortCase {
  uint32_t limit;   // largest buffer the bus hands out once the driver is loaded
  uint32_t budget;  // bytes it hands out in all
  int result;
  const char* line;
  u32 drverr_code;
};

class ShortMemory : public ::testing::TestWithParam<ShortCase> {};

// The bus starts without limits so that the shared buffers are in place; the squeeze then hits
// only the buffers of the hand-made record. The inner block ends that record's life before the
// final count, since its destructor is what calls DeInitDevice.
TEST_P(ShortMemory, BoardFailsItsProbeAndKeepsWhatItHasForRemoval) {
  const ShortCase& c = GetParam();
  SimBus bus(OneBoard(KETRASIM_ID_DM642, 0xC0));
  ASSERT_EQ(bus.nodes(), 1);
  const int buffers = ketrasim_dma_buffers();
  {
    ketrasim_dma_set_limit(c.limit);
    ketrasim_dma_set_budget(c.budget);
    ManualRecord r(ketrasim_function(1, 0));
    EXPECT_EQ(InitDevice(r.device), c.result);
    EXPECT_NE(Ring(r.device).find(c.line), std::string::npos) << Ring(r.device);
    // The last-error word holds the error code in its low 16 bits and the index of the counter it
    // was booked under above them.
    EXPECT_EQ(r.device->Count[C_LASTERR], c.drverr_code + (C_DRVERR << 16));
    ketrasim_dma_set_limit(0xFFFFFFFFu);
    ketrasim_dma_set_budget(0xFFFFFFFFu);
  }
  EXPECT_EQ(ketrasim_dma_buffers(), buffers);  // removal freed what the failed probe took
}

// The board wants Ev 1622016, CIF 811008 and Ov 3244032, in that order, and the message numbers do
// not follow it. A budget of exactly Ev leaves nothing for CIF, message 3. Ov may shrink by 608256
// four times to 811008, so a remainder of 811007 is one byte short of its last attempt, message 2.
INSTANTIATE_TEST_SUITE_P(
    Buffers, ShortMemory,
    ::testing::Values(ShortCase{1000000, 0xFFFFFFFFu, -1, "PNP Err: No Contiguous Memory 1 !\r\n", 33},
                      ShortCase{0xFFFFFFFFu, 1622016, -1, "PNP Err: No Contiguous Memory 3 !\r\n", 35},
                      ShortCase{0xFFFFFFFFu, 1622016 + 811008 + 811007, -1,
                                "PNP Err: No Contiguous Memory 2 !\r\n", 34}));

TEST(ProbeAndRemove, EveryFamilyComesUpAndDownWithoutLeaks) {
  const uint32_t ids[] = {KETRASIM_ID_DM642, KETRASIM_ID_DM648, KETRASIM_ID_VS2801, KETRASIM_ID_HI3511,
                          KETRASIM_ID_HI3520};
  for (uint32_t id : ids) {
    {
      SimBus bus(OneBoard(id, 0));
      ASSERT_EQ(bus.nodes(), 1) << std::hex << id;
      EXPECT_EQ(ketrasim_dma_buffers(), 5);  // D1, capture, Ev, CIF, Ov
    }
    // Counted after the inner block, because the bus is stopped by SimBus's destructor.
    EXPECT_EQ(ketrasim_dma_buffers(), 0) << std::hex << id;
  }
}

TEST(ProbeAndRemove, RemovalResetsTheChipAndForgetsTheBuffers) {
  ketrasim_config config = OneBoard(KETRASIM_ID_DM642, 0xC0);
  SimBus bus(config);
  ManualRecord r(ketrasim_function(1, 0));
  ASSERT_EQ(InitDevice(r.device), 0);
  const int buffers = ketrasim_dma_buffers();
  // ManualRecord's destructor calls DeInitDevice a second time, so it must cope with a record that
  // has already been torn down.
  DeInitDevice(r.device);
  EXPECT_EQ(r.device->myDSP.DSPState, static_cast<u32>(DSP_ST_NONE));
  EXPECT_EQ(r.device->evVirt.Ev, nullptr);
  EXPECT_EQ(r.device->evVirt.D1, nullptr);
  // The bus's own node and this record hold three buffers each beside the two shared ones: 8
  // before, 5 after. The record's D1 pointer is cleared although the buffer itself lives on.
  EXPECT_EQ(ketrasim_dma_buffers(), buffers - 3);  // the shared buffers stay
}

}  // namespace
