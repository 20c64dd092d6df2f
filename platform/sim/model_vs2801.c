/* Simulated vs2801 board (shared SoC model, big-endian bridge). The bridge identification block
 * (0x01000090, 0x44106590, 0x44332211 at +0x70, +0x84, +0x88) shows in BAR 0, or in BAR 1 until
 * the driver writes the remap value 0x01000090 to BAR 1 + 0x70, or nowhere, as the board
 * configuration chooses. The strap byte is the GPIO input word at 0x45000008. Doorbell 0x20000,
 * start 0x10000 (the program's address is the word at 0xC0000100). */
#include "model_soc.h"

static const uint32_t g_id_offsets[3] = {0x70, 0x84, 0x88};
static const uint32_t g_id_values[3] = {0x01000090u, 0x44106590u, 0x44332211u};

struct vs2801 {
  int remapped;
};

static void Init(struct ketrasim_dsp* dsp) { soc_set_reg(dsp, 0x45000008u, dsp->board.strap); }

static int IdWord(uint32_t offset, uint32_t* value) {
  int i;

  for (i = 0; i < 3; i++)
    if (offset == g_id_offsets[i]) {
      *value = g_id_values[i];
      return 1;
    }
  return 0;
}

static int BarRead(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint32_t* value) {
  struct vs2801* v = ((struct soc_state*)dsp->state)->extra;
  int where = dsp->board.bridge_bar;

  if (where == KETRASIM_BRIDGE_BAR1 && v->remapped) where = KETRASIM_BRIDGE_BAR0;
  if (where == bar) return IdWord(offset, value);
  if (bar == 0 && where == KETRASIM_BRIDGE_NONE && offset == 0x70) {
    *value = 0xFFFFFFFFu; /* nothing answers */
    return 1;
  }
  return 0;
}

static int BarWrite(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint32_t value) {
  struct vs2801* v = ((struct soc_state*)dsp->state)->extra;

  /* the remap register shadows BAR 1 + 0x70: not a window access */
  if (bar == 1 && offset == 0x70 && value == 0x01000090u) {
    v->remapped = 1;
    return 1;
  }
  return 0;
}

static void RegWritten(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value) {
  if (address == 0xC0000100u && value == 4) sim_dsp_event(dsp, SIM_EV_RESET);
}

static const struct soc_family g_vs2801 = {
    .big_endian = 1,
    .doorbell = 0x20000,
    .start_bell = 0x10000,
    .init = Init,
    .reg_written = RegWritten,
    .bar_read = BarRead,
    .bar_write = BarWrite,
};

static void ModelInit(struct ketrasim_dsp* dsp) { soc_init(dsp, &g_vs2801, sizeof(struct vs2801)); }

const struct sim_model_ops sim_model_vs2801 = {
    .dsp_type = KETRA_DSP_VS2801,
    .mailbox_base = 0xC0000000u,
    .init = ModelInit,
    .bar_read = soc_bar_read,
    .bar_write = soc_bar_write,
    .raise_irq = soc_raise_irq,
};
