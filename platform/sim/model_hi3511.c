/* Simulated Hi3511 board (shared SoC model). Doorbell 0x10000; the driver's write of 0xFF000000
 * to 0xB0000098 marks a reset, and of 0x00101000 to 0x101E001C the start of the program. */
#include "model_soc.h"

static void RegWritten(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value) {
  if (address == 0xB0000098u && value == 0xFF000000u)
    sim_dsp_event(dsp, SIM_EV_RESET);
  else if (address == 0x101E001Cu && value == 0x00101000u && !dsp->started)
    sim_dsp_event(dsp, SIM_EV_START);
}

static const struct soc_family g_hi3511 = {
    .doorbell = 0x10000,
    .reg_written = RegWritten,
    .bar2_id = 0x351119E5u,
};

static void ModelInit(struct ketrasim_dsp* dsp) { soc_init(dsp, &g_hi3511, 0); }

const struct sim_model_ops sim_model_hi3511 = {
    .dsp_type = KETRA_DSP_HI3511,
    .mailbox_base = 0xE7FE0000u,
    .init = ModelInit,
    .bar_read = soc_bar_read,
    .bar_write = soc_bar_write,
    .raise_irq = soc_raise_irq,
};
