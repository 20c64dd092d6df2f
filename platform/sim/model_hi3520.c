/* Simulated Hi3520 board (shared SoC model).
 *   - BAR 2 + 0 reads the bridge identification 0x352019E5, except between the soft reset
 *     (0 written to 0x20050004) and the restore of the PCI command register.
 *   - PLL lock: 0x2005008C bit 0 (never set when the board is configured without lock); the
 *     system mode bits 3-6 of 0x20050000 read 4 once its low three bits are written as 7.
 *   - DDR read timing: when 1 is written to 0x2011003C, the latency (0x20110048 & 0xF) and gate
 *     (0x20110044 / 0x55) pair is checked against the board's passing pairs; until a passing
 *     pair is programmed, reads of the DDR (0xC0000000 on) come back with every byte XOR 0x5A.
 *   - Strap byte: 0x201503FC. Doorbell 0x10000; bit 0 of 0x20050050 starts the program; the
 *     unlock word at 0x20050044 marks a reset. */
#include "model_soc.h"

#define SYSCTL 0x20050000u
#define DDRC 0x20110000u

struct hi3520 {
  int bridge_down;
  int ddr_bad;
};

static struct hi3520* Extra(struct ketrasim_dsp* dsp) { return ((struct soc_state*)dsp->state)->extra; }

static void Init(struct ketrasim_dsp* dsp) { soc_set_reg(dsp, 0x201503FCu, dsp->board.strap & 0xFF); }

static int RegRead(struct ketrasim_dsp* dsp, uint32_t address, uint32_t* value) {
  uint32_t v;

  switch (address) {
    case SYSCTL + 0x8C:
      *value = dsp->board.pll_lock ? 1 : 0;
      return 1;
    case SYSCTL:
      v = soc_reg(dsp, SYSCTL) & ~0x78u;
      *value = (v & 7) == 7 ? v | (4u << 3) : v;
      return 1;
  }
  return 0;
}

static void RegWritten(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value) {
  struct hi3520* h = Extra(dsp);

  switch (address) {
    case SYSCTL + 0x44:
      if (value == 0x1ACCE551u) sim_dsp_event(dsp, SIM_EV_RESET);
      break;
    case SYSCTL + 0x04:
      if (value == 0) {
        h->bridge_down = 1;
        sim_dsp_event(dsp, SIM_EV_RESET);
      }
      break;
    case SYSCTL + 0x50:
      if ((value & 1) && !dsp->started) sim_dsp_event(dsp, SIM_EV_START);
      break;
    case DDRC + 0x3C:
      if (value == 1) {
        uint32_t latency = soc_reg(dsp, DDRC + 0x48) & 0xF;
        uint32_t gate_word = soc_reg(dsp, DDRC + 0x44);
        uint32_t gate = gate_word / 0x55;

        h->ddr_bad = !(latency <= 5 && gate <= 3 && gate * 0x55 == gate_word &&
                       (dsp->board.ddr_pass >> (latency * 4 + gate)) & 1);
      }
      break;
  }
}

static void MemRead(struct ketrasim_dsp* dsp, uint32_t address, uint8_t* buf, uint32_t n) {
  uint32_t i;

  if (!Extra(dsp)->ddr_bad || address < 0xC0000000u) return;
  for (i = 0; i < n; i++) buf[i] ^= 0x5A;
}

static const struct soc_family g_hi3520 = {
    .doorbell = 0x10000,
    .init = Init,
    .reg_read = RegRead,
    .reg_written = RegWritten,
    .mem_read = MemRead,
    .bar2_id = 0x352019E5u,
};

static void ModelInit(struct ketrasim_dsp* dsp) { soc_init(dsp, &g_hi3520, sizeof(struct hi3520)); }

static void Bar2Read(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint8_t* buf, uint32_t n) {
  soc_bar_read(dsp, bar, offset, buf, n);
  if (bar == 2 && offset == 0 && n == 4 && Extra(dsp)->bridge_down) sim_put_le32(buf, 0xFFFFFFFFu);
}

static void ConfigWritten(struct ketrasim_dsp* dsp, int offset) {
  if (offset == 0x04) Extra(dsp)->bridge_down = 0; /* PCI state restored */
}

const struct sim_model_ops sim_model_hi3520 = {
    .dsp_type = KETRA_DSP_HI3520,
    .mailbox_base = 0xC0000000u,
    .init = ModelInit,
    .bar_read = Bar2Read,
    .bar_write = soc_bar_write,
    .raise_irq = soc_raise_irq,
    .config_written = ConfigWritten,
};
