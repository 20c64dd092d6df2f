// The simulated glue as the driver and the device nodes see it: board configuration, BARs that
// fault on a direct dereference, user copies, configuration mechanism 1, DMA memory seen by the
// DSP, mmap bounds, the diagnostic-request right, the timer service and the bottom half.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim_fixture.h"

extern "C" {
#include "ketra_ioctl.h"
}

namespace {

struct ParseCase {
  const char* text;
  int boards;
  uint32_t pci_id, strap, dsps, channels, board_type;  // of the first board
};

TEST(BoardConfiguration, TextsThatDescribeBoards) {
  // Fields run family:strap:dsps:channels:signals:type, and an omitted field takes a default:
  // dm642::3 keeps strap 0xC0 and 4 channels but asks for 3 DSPs. Semicolons separate boards and
  // an empty entry is skipped, so dm648;;vs2801 gives two.
  const ParseCase cases[] = {
      {"hi3520:0x30:1:4:1010", 1, KETRASIM_ID_HI3520, 0x30, 1, 4, 36},
      {"dm648;;vs2801", 2, KETRASIM_ID_DM648, 0, 1, 4, 24},
      {"dm642::3", 1, KETRASIM_ID_DM642, 0xC0, 3, 4, 17},
      {"hi3511:0:8:8", 1, KETRASIM_ID_HI3511, 0, 8, 8, 34},
      {"vs2801", 1, KETRASIM_ID_VS2801, 0, 1, 8, 29},
      {"dm642:::::2", 1, KETRASIM_ID_DM642, 0xC0, 2, 4, 2},
  };
  for (const ParseCase& c : cases) {
    ketrasim_config config;
    char err[160] = "";
    ASSERT_EQ(ketrasim_config_parse(c.text, &config, err, sizeof(err)), 0) << c.text << ": " << err;
    EXPECT_EQ(config.board_count, c.boards) << c.text;
    EXPECT_EQ(config.board[0].pci_id, c.pci_id) << c.text;
    EXPECT_EQ(config.board[0].strap, c.strap) << c.text;
    EXPECT_EQ(config.board[0].dsps, c.dsps) << c.text;
    EXPECT_EQ(config.board[0].channels, c.channels) << c.text;
    EXPECT_EQ(config.board[0].board_type, c.board_type) << c.text;
  }
  ketrasim_config config;
  char err[160];
  ASSERT_EQ(ketrasim_config_parse("hi3520:0x30:1:4:1010", &config, err, sizeof(err)), 0);
  const uint8_t signals[5] = {1, 0, 1, 0, 1};  // inputs not listed have a signal
  EXPECT_EQ(memcmp(config.board[0].signal, signals, 5), 0);
  ASSERT_EQ(ketrasim_config_parse(nullptr, &config, err, sizeof(err)), 0);  // unset: the default
  ASSERT_EQ(config.board_count, 2);
  EXPECT_EQ(config.board[0].pci_id, KETRASIM_ID_DM642);
  EXPECT_EQ(config.board[0].dsps, 2u);
  EXPECT_EQ(config.board[1].pci_id, KETRASIM_ID_HI3520);  // two families by default
  ASSERT_EQ(ketrasim_config_parse("", &config, err, sizeof(err)), 0) << err;  // set and empty: none
  EXPECT_EQ(config.board_count, 0);
}

TEST(BoardConfiguration, BadTextsAreRefusedWithTheReason) {
  // reason is matched as a part of the message, so a row may give only its beginning. Limits are
  // probed from just outside: nine boards against 8, five boards of 8 DSPs = 40 against 32, and
  // 0x100000000, one more than 32 bits hold. A lone semicolon is refused although the empty text
  // means no boards.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"pentium", "unknown chip family (dm642, dm648, vs2801, hi3511, hi3520)"},
      {"dm642:zz", "strap must be a C number from 0 to 0xFFFFFFFF (0x.. for hex), not \"zz\""},
      {"dm642:0x100000000", "strap must be a C number from 0 to 0xFFFFFFFF"},
      {"dm642:0x1:9", "dsps must be a number from 1 to 8, not \"9\""},
      {"dm642:0x1:0", "dsps must be a number from 1 to 8, not \"0\""},
      {"dm642:::0", "channels must be a number from 1 to 8, not \"0\""},
      {"dm642:::4x", "channels must be a number from 1 to 8, not \"4x\""},
      {"hi3520:0:1:8:12", "signals must be digits 0 or 1, one per input (at most 64), not \"12\""},
      {"dm642:::::256", "type must be a number from 0 to 255, not \"256\""},
      {"dm642:1:2:3:1:5:6", "more than six fields (family:strap:dsps:channels:signals:type)"},
      {"dm642;dm642;dm642;dm642;dm642;dm642;dm642;dm642;dm642", "more than 8 boards"},
      {"dm642::8;dm642::8;dm642::8;dm642::8;dm642::8", "more than 32 DSPs"},
      {";", "no board"},
  };
  for (const auto& c : cases) {
    ketrasim_config config;
    char err[160] = "";
    EXPECT_EQ(ketrasim_config_parse(c.text, &config, err, sizeof(err)), -1) << c.text;
    EXPECT_NE(strstr(err, c.reason), nullptr) << c.text << ": " << err;
  }
}

TEST(BoardConfiguration, EnvironmentChoosesTheBoards) {
  setenv("KETRASIM_BOARDS", "hi3511:0:3", 1);
  // The start returns the number of DSPs, not of boards: this text is one board with 3. A refused
  // text returns -1 and needs no stop.
  EXPECT_EQ(ketrasim_start(), 3);
  ketrasim_stop();
  setenv("KETRASIM_BOARDS", "nonsense", 1);
  EXPECT_EQ(ketrasim_start(), -1);
  unsetenv("KETRASIM_BOARDS");
  EXPECT_EQ(ketrasim_start(), 3);  // default: two DM642 DSPs and one Hi3520
  ketrasim_stop();
}

TEST(BarsDeathTest, DirectDereferenceOfAMappingFaults) {
  // This style runs the program afresh for each death instead of only forking a process that has a
  // timer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SimBus bus(OneBoard(KETRASIM_ID_HI3511, 0));
  ketra_device* d = bus.device();
  // The empty pattern accepts any output, since a faulting load prints no message of its own;
  // volatile keeps the unused load from being optimised away.
  EXPECT_DEATH(
      {
        volatile uint8_t v = *d->base[1];
        (void)v;
      },
      "");
  EXPECT_DEATH(my_ioread32(d->base[1] + d->base_size[1] - 2), "outside a BAR");  // runs past the end
  uint32_t not_a_bar = 0;
  EXPECT_DEATH(my_ioread32(&not_a_bar), "outside a BAR");
}

TEST(UserCopies, BadPointersFaultGoodOnesCopy) {
  char src[8] = "ketra", dst[8] = {};
  EXPECT_EQ(my_copy_from_user(dst, src, 6), 0u);
  EXPECT_STREQ(dst, "ketra");
  // Address 16 lies in the unmapped first page, so the copy must report a non-zero result instead
  // of crashing. The good copies return 0, and their lengths, 6 and 5, include the terminating
  // zero.
  EXPECT_NE(my_copy_from_user(dst, reinterpret_cast<void*>(16), 4), 0u);
  EXPECT_NE(my_copy_to_user(reinterpret_cast<void*>(16), src, 4), 0u);
  EXPECT_EQ(my_copy_to_user(dst, "glue", 5), 0u);
  EXPECT_STREQ(dst, "glue");
  // a request whose block is not the caller's memory fails with -EFAULT
  SimBus bus(OneBoard(KETRASIM_ID_HI3511, 0));
  EXPECT_EQ(ketrasim_ioctl(0, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), reinterpret_cast<void*>(16)), -EFAULT);
}

TEST(ConfigurationMechanism1, PortsReachEveryFunction) {
  SimBus bus(OneBoard(KETRASIM_ID_HI3520, 0x70));
  // The address word holds the enable bit 31, the bus from bit 16, the device from bit 11 and the
  // register in the low byte; device 2 gives 0x80001000. It selects what the next read of 0xCFC
  // returns, so each write must come before its read.
  my_outl(0x80000000u | (2u << 11), 0xCF8);  // bus 0, device 2: the display adapter
  EXPECT_EQ(my_inl(0xCF8), 0x80000000u | (2u << 11));
  EXPECT_EQ(my_inl(0xCFC), 0x11111234u);
  my_outl(0x80000000u | (1u << 16) | 8, 0xCF8);  // bus 1, device 0, class register
  EXPECT_EQ(my_inl(0xCFC) >> 16, 0x0480u);
  my_outl(0x80000000u | (3u << 11), 0xCF8);  // nothing there
  EXPECT_EQ(my_inl(0xCFC), 0xFFFFFFFFu);
  u32 v = 0;
  EXPECT_EQ(my_pci_bus_read_config_dword(0, 8, 0, 0, &v), 0);
  EXPECT_EQ(v, 0x815212D8u);
  // A missing function returns -1 and still fills v with all ones, matching the port read above.
  EXPECT_EQ(my_pci_bus_read_config_dword(0, 30, 0, 0, &v), -1);
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(DmaMemory, DspReachesBuffersByTheir32BitBusAddress) {
  SimBus bus(OneBoard(KETRASIM_ID_DM642, 0xC0));
  ketra_device* d = bus.device();
  // An offset added to the bus address must land at the same offset from the driver's pointer, as
  // both name the same memory.
  const uint32_t bus_address = d->evDMA.paEvBuffer.LowPart + 100;
  EXPECT_EQ(ketrasim_dma_write(bus_address, "frame", 5), 0);
  EXPECT_EQ(memcmp(d->evVirt.Ev + 100, "frame", 5), 0);
  char back[5];
  EXPECT_EQ(ketrasim_dma_read(d->evDMA.paOvBuffer.LowPart, back, 5), 0);
  // a range that leaves the buffer is refused
  EXPECT_EQ(ketrasim_dma_write(d->evDMA.paEvBuffer.LowPart + d->evDMA.EvBufferLength - 2, "xyz", 3), -1);
  EXPECT_EQ(ketrasim_dma_write(0x100, "xyz", 3), -1);
}

TEST(DeviceNodes, MmapServesEachBufferWithinItsLength) {
  SimBus bus(OneBoard(KETRASIM_ID_DM642, 0xC0));
  ketra_device* d = bus.device();
  // type doubles as the page number of the mmap offset, so type * 4096 selects the buffer. virt is
  // the driver's own pointer to it, and length is how much the test maps.
  const struct {
    u32 type;
    u8* virt;
    u32 length;
  } buffers[] = {
      {ADDRTYPE_EV, d->evVirt.Ev, d->evDMA.EvBufferLength / 2},  // half without SDKCAPS_EV_FULL
      {ADDRTYPE_OV, d->evVirt.Ov, d->evDMA.OvBufferLength},
      {ADDRTYPE_CIF, d->evVirt.CIF, d->evDMA.PVCIFBufferLength},
      {ADDRTYPE_D1, d->evVirt.D1, d->evDMA.PVFullBufferLength},
      {ADDRTYPE_CP, g_DriverVirt.Cp, g_DriverInfo.CpBufferLen},
  };
  for (const auto& b : buffers) {
    void* map = ketrasim_mmap(0, b.type * 4096ul, b.length, PROT_READ | PROT_WRITE);
    ASSERT_NE(map, nullptr) << b.type;
    static_cast<uint8_t*>(map)[b.length - 1] = 0xA5;  // the same pages as the driver's
    EXPECT_EQ(b.virt[b.length - 1], 0xA5);
    munmap(map, b.length);
    // Cleared first because a success does not reset errno, and an old EINVAL would pass the
    // check.
    errno = 0;
    // Mappings are made of whole pages, so the length is rounded up before one page is added: 5000
    // would become 8192 + 4096 = 12288. One extra byte could still fall in the last page.
    EXPECT_EQ(ketrasim_mmap(0, b.type * 4096ul, ((b.length + 4095) & ~4095u) + 4096, PROT_READ), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  d->GlobleInfo.SDKCaps = SDKCAPS_EV_FULL;
  void* full = ketrasim_mmap(0, 4096, d->evDMA.EvBufferLength, PROT_READ);
  EXPECT_NE(full, nullptr);
  munmap(full, d->evDMA.EvBufferLength);
  // Pages 0 and 6 name no buffer, and 4097 is not a multiple of the page size.
  for (unsigned long offset : {0ul, 6ul * 4096, 4097ul}) {
    errno = 0;
    EXPECT_EQ(ketrasim_mmap(0, offset, 4096, PROT_READ), nullptr) << offset;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(ketrasim_mmap(1, 4096, 4096, PROT_READ), nullptr);
  EXPECT_EQ(errno, ENODEV);
}

TEST(DeviceNodes, OpenCountsUsersAndDiagnosticsNeedAdministratorRights) {
  SimBus bus(OneBoard(KETRASIM_ID_HI3511, 0));
  EXPECT_EQ(ketrasim_open(0), 0);
  EXPECT_EQ(bus.device()->usage_count, 1);
  EXPECT_EQ(ketrasim_release(0), 0);
  EXPECT_EQ(ketrasim_open(1), -ENODEV);
  EXPECT_EQ(ketrasim_ioctl(1, KETRA_SDK_CODE(IOCTL_NULL), nullptr), -ENODEV);
  u32 select = 1;
  u8 reply[80];
  S_IRP irp{};
  irp.inBuffer = &select;
  irp.inSize = 4;
  irp.outBuffer = reply;
  irp.outSize = sizeof(reply);
  ketrasim_set_admin(0);
  EXPECT_EQ(ketrasim_ioctl(0, KETRA_DIAG_CODE(0x30), &irp), -EPERM);
  ketrasim_set_admin(1);
  EXPECT_EQ(ketrasim_ioctl(0, KETRA_DIAG_CODE(0x30), &irp), 0);
  EXPECT_EQ(irp.retSize, 80u);
}

// The timer service: callbacks on the timer thread, re-arming, cancel-and-wait.
struct TimerProbe {
  // Raised on entry, while runs is raised after the sleep, so a test can catch the callback
  // midway. Atomic because the timer thread writes what the test thread reads.
  std::atomic<int> started{0};
  std::atomic<int> runs{0};
  std::atomic<bool> on_timer_thread{false};
  std::thread::id caller;
  int sleep_ms = 0;
  bool rearm = false;
  KETRA_TIMER timer{};
};

void ProbeFired(unsigned long data) {
  TimerProbe* p = reinterpret_cast<TimerProbe*>(data);
  p->started++;
  // Stored before runs is raised, so a test that has waited for runs reads the final value.
  p->on_timer_thread = std::this_thread::get_id() != p->caller;
  if (p->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms));
  p->runs++;
  if (p->rearm) my_mod_timer(&p->timer, 1);
}

// Polls every 5 ms for about 10 seconds at most and returns silently on a timeout, so callers must
// check the counter themselves.
void WaitFor(const std::atomic<int>& n, int at_least) {
  for (int i = 0; i < 2000 && n < at_least; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(TimerService, DelayZeroRunsAtOnceOnTheTimerThread) {
  SimBus bus(OneBoard(KETRASIM_ID_HI3511, 0));
  TimerProbe p;
  p.caller = std::this_thread::get_id();
  my_add_timer(&p.timer, reinterpret_cast<unsigned long>(&p), ProbeFired, 0);
  WaitFor(p.runs, 1);
  EXPECT_EQ(p.runs, 1);
  EXPECT_TRUE(p.on_timer_thread);
  EXPECT_FALSE(my_timer_pending(&p.timer));
  // 0 means that nothing was pending. The call also waits for a callback still running, which
  // matters because p lives on this stack.
  EXPECT_EQ(my_del_timer_sync(&p.timer), 0);
}

TEST(TimerService, ReArmingMovesTheExpiry) {
  SimBus bus(OneBoard(KETRASIM_ID_HI3511, 0));
  TimerProbe p;
  my_add_timer(&p.timer, reinterpret_cast<unsigned long>(&p), ProbeFired, 10000);
  EXPECT_TRUE(my_timer_pending(&p.timer));
  // 1 tells that the timer was still pending when its expiry was moved.
  EXPECT_EQ(my_mod_timer(&p.timer, 5), 1);
  WaitFor(p.runs, 1);
  EXPECT_EQ(p.runs, 1);
  my_add_timer(&p.timer, reinterpret_cast<unsigned long>(&p), ProbeFired, 10000);
  EXPECT_EQ(my_del_timer_sync(&p.timer), 1);  // cancelled before it ran
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p.runs, 1);
}

TEST(TimerService, CancelWaitsForARunningCallbackThatReArmsItself) {
  SimBus bus(OneBoard(KETRASIM_ID_HI3511, 0));
  TimerProbe p;
  p.sleep_ms = 30;
  p.rearm = true;
  my_add_timer(&p.timer, reinterpret_cast<unsigned long>(&p), ProbeFired, 0);
  // Waiting for started rather than runs aims the cancel at the 30 ms sleep, before the callback
  // re-arms itself. The cancel must outlast the sleep and undo that re-arming too.
  WaitFor(p.started, 1);  // the callback is running
  my_del_timer_sync(&p.timer);
  const int runs = p.runs;
  EXPECT_GE(runs, 1);
  EXPECT_FALSE(my_timer_pending(&p.timer));
  // Longer than one 30 ms callback and its short re-arm delay, so a surviving timer would raise
  // runs again.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(p.runs, runs);  // nothing runs after the cancel returned
}

TEST(BottomHalf, BoardInterruptRunsTheMailboxReader) {
  SimBus bus(OneBoard(KETRASIM_ID_HI3520, 0x70));
  ketra_device* d = bus.device();
  ketrasim_dsp* dsp = ketrasim_device_dsp(d);
  // a batch with one heartbeat message in mailbox 1, then the DSP's interrupt
  const uint8_t batch[8] = {DSPM_HEARTBEAT, MSG_LINK_LAST, 0, 0, 0, 0, 0, 0};
  const uint32_t len = sizeof(batch);
  // Data goes in before its length and the interrupt comes last, so the reader finds a complete
  // batch once it sees a non-zero length.
  ketrasim_dsp_write(dsp, 0xC0000000u + MBX_RX_DATA, batch, sizeof(batch));
  ketrasim_dsp_write(dsp, 0xC0000000u + MBX_RX_LEN, &len, 4);
  ketrasim_dsp_raise_irq(dsp);
  // Starts non-zero so that the loop is entered. The length returning to 0 is the sign that the
  // batch was taken; the loop polls for it for up to 1000 * 5 ms = 5 seconds.
  uint32_t rx_len = len;
  for (int i = 0; i < 1000 && rx_len != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ketrasim_dsp_read(dsp, 0xC0000000u + MBX_RX_LEN, &rx_len, 4);
  }
  EXPECT_EQ(rx_len & 0xFFFF, 0u);  // the batch was taken
  // The counter is raised outside this thread, hence the atomic load; exactly 1 shows that the
  // single interrupt was counted once.
  EXPECT_EQ(__atomic_load_n(&d->Count[C_INT], __ATOMIC_ACQUIRE), 1u);
}

}  // namespace
