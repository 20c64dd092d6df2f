/* Simulated TI DM648 board.
 *   BAR 0  8 MiB window on DSP memory at its translation register (mailbox and memory)
 *   BAR 1  4 MiB window on DSP registers at its translation register (DDR2 controller, GPIO with
 *          the strap pins as input word, reset control)
 *   BAR 2  chip registers: power and sleep controller, PCI block, boot registers
 *   BAR 3  8 MiB audio-out window at its translation register
 * The register offsets inside the power and sleep controller, the PCI block and the DDR2
 * controller are the simulation's own map, shared with the driver (ketrax_dm648.h); the power
 * controller reports each transition busy for one poll. */
#include <stdlib.h>
#include <string.h>

#include "ketrax_dm648.h"
#include "sim.h"

struct dm648 {
  uint8_t regs[DM648_BAR2_SIZE];
  uint32_t trl[4];
  int psc_busy;
};

static uint32_t Reg(struct dm648* s, uint32_t offset) { return sim_le32(s->regs + offset); }

static void SetReg(struct dm648* s, uint32_t offset, uint32_t value) {
  sim_put_le32(s->regs + offset, value);
}

static void Init(struct ketrasim_dsp* dsp) {
  struct dm648* s = calloc(1, sizeof(*s));

  if (!s) abort();
  SetReg(s, DM648_PCI_BASE + DM648_PCI_CSRMIR, DM648_CSR_INT_MASK);
  dsp->state = s;
  sim_mem_write32(dsp, DM648_GPIO_IN, dsp->board.strap);
}

static uint32_t WindowAddress(struct ketrasim_dsp* dsp, int bar, uint32_t offset) {
  struct dm648* s = dsp->state;

  sim_window_used(dsp, bar);
  return s->trl[bar] + offset;
}

static void BarRead(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint8_t* buf, uint32_t n) {
  struct dm648* s = dsp->state;

  if (bar != 2) {
    sim_mem_read(dsp, WindowAddress(dsp, bar, offset), buf, n);
    return;
  }
  memcpy(buf, s->regs + offset, n);
  if (offset == DM648_PSC_BASE + DM648_PSC_PTSTAT && n == 4) {
    sim_put_le32(buf, s->psc_busy ? 1 : 0);
    if (s->psc_busy) s->psc_busy--;
  }
}

static void BarWrite(struct ketrasim_dsp* dsp, int bar, uint32_t offset, const uint8_t* buf, uint32_t n) {
  struct dm648* s = dsp->state;
  uint32_t v, pci = offset - DM648_PCI_BASE;

  if (bar != 2) {
    sim_mem_write(dsp, WindowAddress(dsp, bar, offset), buf, n);
    return;
  }
  if (n != 4) {
    memcpy(s->regs + offset, buf, n);
    return;
  }
  v = sim_le32(buf);
  if (offset == DM648_PSC_BASE + DM648_PSC_PTCMD) {
    s->psc_busy = 1;
  } else if (offset == DM648_PSC_BASE + DM648_PSC_MDCTL(33) && !(v & 0x100)) {
    sim_dsp_event(dsp, SIM_EV_RESET); /* DSP local reset */
  } else if (pci == DM648_PCI_STATSET) {
    if (v & DM648_INT_TO_DSP) sim_dsp_event(dsp, SIM_EV_DOORBELL);
    return;
  } else if (pci == DM648_PCI_STATCLR) {
    SetReg(s, DM648_PCI_BASE + DM648_PCI_STATSET, Reg(s, DM648_PCI_BASE + DM648_PCI_STATSET) & ~v);
    return;
  } else if (pci == DM648_PCI_CSRMIR) {
    if (!(v & DM648_CSR_INT_MASK) && (Reg(s, DM648_PCI_BASE + DM648_PCI_STATSET) & DM648_INT_FROM_DSP))
      sim_dsp_event(dsp, SIM_EV_IRQ);
  } else if (pci >= DM648_PCI_BARTRL(0) && pci <= DM648_PCI_BARTRL(3)) {
    int b = (int)((pci - DM648_PCI_BARTRL(0)) / 4);

    if (!dsp->board.page_stuck) s->trl[b] = v;
    SetReg(s, offset, s->trl[b]);
    sim_window_paged(dsp, b);
    return;
  } else if (offset == DM648_BOOT_START && (v & 1) && !dsp->started) {
    dsp->start_address = Reg(s, DM648_BOOT_ADDR);
    sim_dsp_event(dsp, SIM_EV_START);
  }
  SetReg(s, offset, v);
}

static void RaiseIrq(struct ketrasim_dsp* dsp) {
  struct dm648* s = dsp->state;
  uint32_t set = DM648_PCI_BASE + DM648_PCI_STATSET;

  SetReg(s, set, Reg(s, set) | 0x02000000u);
  if (!(Reg(s, DM648_PCI_BASE + DM648_PCI_CSRMIR) & DM648_CSR_INT_MASK)) sim_dsp_event(dsp, SIM_EV_IRQ);
}

const struct sim_model_ops sim_model_dm648 = {
    .dsp_type = KETRA_DSP_DM648,
    .mailbox_base = 0xE0000000u,
    .init = Init,
    .bar_read = BarRead,
    .bar_write = BarWrite,
    .raise_irq = RaiseIrq,
};
