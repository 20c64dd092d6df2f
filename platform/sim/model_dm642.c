/* Simulated TI DM642 board.
 *   BAR 0  4 MiB window on DSP memory at (page << 22)
 *   BAR 1  4 MiB DSP register window, DSP addresses 0x01800000 on (EMIFA at +0, GPIO input word
 *          at +0x300008 holding the strap pins)
 *   BAR 2  16 I/O ports: +0 status (bit 0 interrupt pending, write 1 to acknowledge; bit 2
 *          interrupt disabled), +4 control (1 warm reset, 2 doorbell, the first after a reset
 *          starts the program), +8 page
 * The port layout is the driver's; positions inside the register window are the board's. */
#include <stdlib.h>

#include "sim.h"

#define REG_WINDOW_BASE 0x01800000u

struct dm642 {
  uint32_t page;
  int pending;
  int masked;
};

static void Init(struct ketrasim_dsp* dsp) {
  struct dm642* s = calloc(1, sizeof(*s));

  if (!s) abort();
  s->masked = 1;
  dsp->state = s;
  sim_mem_write32(dsp, REG_WINDOW_BASE + 0x300008u, dsp->board.strap);
}

static uint32_t Address(struct ketrasim_dsp* dsp, int bar, uint32_t offset) {
  struct dm642* s = dsp->state;

  if (bar == 0) {
    sim_window_used(dsp, 0);
    return (s->page << 22) + offset;
  }
  return REG_WINDOW_BASE + offset;
}

static void BarRead(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint8_t* buf, uint32_t n) {
  sim_mem_read(dsp, Address(dsp, bar, offset), buf, n);
}

static void BarWrite(struct ketrasim_dsp* dsp, int bar, uint32_t offset, const uint8_t* buf, uint32_t n) {
  sim_mem_write(dsp, Address(dsp, bar, offset), buf, n);
}

static uint32_t PortIn(struct ketrasim_dsp* dsp, uint32_t offset) {
  struct dm642* s = dsp->state;

  switch (offset) {
    case 0:
      return (uint32_t)s->pending | (uint32_t)s->masked << 2;
    case 8:
      return s->page;
  }
  return 0;
}

static void PortOut(struct ketrasim_dsp* dsp, uint32_t offset, uint32_t value) {
  struct dm642* s = dsp->state;

  switch (offset) {
    case 0:
      if (value & 1) s->pending = 0;
      s->masked = (value >> 2) & 1;
      if (!s->masked && s->pending) sim_dsp_event(dsp, SIM_EV_IRQ);
      break;
    case 4:
      if (value == 1)
        sim_dsp_event(dsp, SIM_EV_RESET);
      else if (value == 2)
        sim_dsp_event(dsp, dsp->started ? SIM_EV_DOORBELL : SIM_EV_START);
      break;
    case 8:
      if (!dsp->board.page_stuck) s->page = value & 0x3FF;
      sim_window_paged(dsp, 0);
      break;
  }
}

static void RaiseIrq(struct ketrasim_dsp* dsp) {
  struct dm642* s = dsp->state;

  s->pending = 1;
  if (!s->masked) sim_dsp_event(dsp, SIM_EV_IRQ);
}

const struct sim_model_ops sim_model_dm642 = {
    .dsp_type = KETRA_DSP_DM642,
    .mailbox_base = 0x80000000u,
    .init = Init,
    .bar_read = BarRead,
    .bar_write = BarWrite,
    .port_in = PortIn,
    .port_out = PortOut,
    .raise_irq = RaiseIrq,
};
