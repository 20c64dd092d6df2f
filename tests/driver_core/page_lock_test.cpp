// Requests, the bottom half and the timer use one board at once: no window access may happen
// under a page another sequence set. The register models record, per window, which thread set
// its page; the suite also runs under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim_fixture.h"

extern "C" {
#include "ketra_ioctl.h"
}

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  ketra_device* device;
  uint32_t ddr;     // DDR base of the family
  uint32_t stride;  // window page size: each request thread works in its own page
};

// A request path: transfers in its own page, a code section, and state queries (request path 0
// through the dispatcher, the other one straight to the hardware layer). Counts its rounds.
void Requests(const Load& l, int id, const std::atomic<bool>* stop, std::atomic<int>* mismatches,
              std::atomic<int>* rounds) {
  const uint32_t at = l.ddr + l.stride * static_cast<uint32_t>(2 + id);
  std::vector<uint8_t> out(4096), in(4096);
  for (unsigned round = 0; !*stop; round++, (*rounds)++) {
    for (std::size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(round + i + id);
    KETRAX_WriteDspAnyAddr(l.device, at, out.data(), 4096);
    KETRAX_ReadDspAnyAddr(l.device, at, in.data(), 4096);
    if (in != out) (*mismatches)++;
    KETRAX_DownLoadCode(l.device, at + 8192, out.data(), 1024);
    if (id != 0) {
      KETRAX_ReadDspState(l.device);
      continue;
    }
    u32 reply[2] = {};
    S_IRP irp{};
    irp.outBuffer = reply;
    irp.outSize = sizeof(reply);
    ProcessIOCTL(l.device, KETRA_SDK_CODE(IOCTL_GET_DSP_STATE), &irp);
  }
}

// The timer context: reads mailbox 0 every millisecond, as the send path polls it.
struct MailboxPoller {
  KETRA_TIMER timer{};
  ketra_device* device = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
};

void Poll(unsigned long data) {
  MailboxPoller* p = reinterpret_cast<MailboxPoller*>(data);
  uint8_t head[8];
  KETRAX_ReadWriteMailLen(p->device, 0, 0, 0);
  KETRAX_ReadWriteMailData(p->device, 0, 0, head, sizeof(head));
  p->runs++;
  if (!p->stop) my_mod_timer(&p->timer, 1);
}

TEST(PageLock, RequestsBottomHalfAndTimerNeverShareAPage) {
  ketrasim_config config{};
  config.board_count = 2;
  ketrasim_board_defaults(&config.board[0], KETRASIM_ID_DM642);  // page by port
  config.board[0].dsps = 1;
  ketrasim_board_defaults(&config.board[1], KETRASIM_ID_HI3520);  // page register read back
  SimBus bus(config);
  ASSERT_EQ(bus.nodes(), 2);
  const Load loads[2] = {{bus.device(0), 0x80000000u, 0x400000u}, {bus.device(1), 0xC0000000u, 0x10000u}};
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> rounds[2][2] = {};
  MailboxPoller pollers[2];
  std::vector<std::thread> threads;
  for (int b = 0; b < 2; b++) {
    for (int id = 0; id < 2; id++)
      threads.emplace_back(Requests, std::cref(loads[b]), id, &stop, &mismatches, &rounds[b][id]);
    // the DSP side: interrupts that make the bottom half read mailbox 1
    threads.emplace_back([&, b] {
      ketrasim_dsp* dsp = ketrasim_device_dsp(loads[b].device);
      while (!stop) {
        ketrasim_dsp_raise_irq(dsp);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    pollers[b].device = loads[b].device;
    my_add_timer(&pollers[b].timer, reinterpret_cast<unsigned long>(&pollers[b]), Poll, 0);
  }
  // Until every path has had its turns on both boards: 20 timer runs, 20 rounds of each request
  // path and more than 100 window accesses (bounded generously, for loaded machines).
  const auto turnsTaken = [&] {
    for (int b = 0; b < 2; b++) {
      if (pollers[b].runs < 20 || rounds[b][0] < 20 || rounds[b][1] < 20 ||
          ketrasim_dsp_window_accesses(ketrasim_device_dsp(loads[b].device)) <= 100u)
        return false;
    }
    return true;
  };
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(60) && !turnsTaken())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& p : pollers) {
    p.stop = true;
    my_del_timer_sync(&p.timer);
  }
  EXPECT_EQ(mismatches, 0);
  for (int b = 0; b < 2; b++) {
    ketrasim_dsp* dsp = ketrasim_device_dsp(loads[b].device);
    EXPECT_EQ(ketrasim_dsp_window_violations(dsp), 0u) << b;
    EXPECT_GT(ketrasim_dsp_window_accesses(dsp), 100u) << b;
    EXPECT_GE(pollers[b].runs, 20);
    EXPECT_GE(rounds[b][0], 20);
    EXPECT_GE(rounds[b][1], 20);
  }
}

// The check itself: a sequence that uses the window after another thread moved the page is seen.
TEST(PageLock, InterleavedSequenceIsDetected) {
  SimBus bus(OneBoard(KETRASIM_ID_DM642, 0xC0));
  ketra_device* d = bus.device();
  ketrasim_dsp* dsp = ketrasim_device_dsp(d);
  const unsigned long page_port = reinterpret_cast<unsigned long>(d->base[2]) + 8;
  const unsigned long before = ketrasim_dsp_window_violations(dsp);
  my_outl(0x200, page_port);                              // this thread sets its page
  std::thread other([&] { my_outl(0x201, page_port); });  // another sequence moves it
  other.join();
  my_ioread32(d->base[0]);  // and the first one goes on
  EXPECT_EQ(ketrasim_dsp_window_violations(dsp), before + 1);
}

}  // namespace
