/* The register model the three PCI media-SoC families share (model_soc.c), with the hooks each
 * family fills in. Included by model_soc.c, model_vs2801.c, model_hi3511.c, model_hi3520.c. */
#ifndef KETRASIM_MODEL_SOC_H
#define KETRASIM_MODEL_SOC_H

#include "sim.h"

#define SOC_BAR0_SIZE 0x1000u
#define SOC_BAR1_SIZE 0x10000u
#define SOC_BAR2_SIZE 0x1000u

struct soc_family {
  int big_endian;      /* the bridge byte-reverses the page and SoC register values */
  uint32_t doorbell;   /* BAR 2 + 136 value that rings the DSP */
  uint32_t start_bell; /* BAR 2 + 136 value that starts the program (0: none) */
  void (*init)(struct ketrasim_dsp* dsp);
  /* a 32-bit SoC register read through the window: 1 with *value when the family answers it */
  int (*reg_read)(struct ketrasim_dsp* dsp, uint32_t address, uint32_t* value);
  /* after a 32-bit SoC register write through the window (value as the SoC sees it) */
  void (*reg_written)(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value);
  /* memory reads through the window, after they are read (the Hi3520 DDR timing) */
  void (*mem_read)(struct ketrasim_dsp* dsp, uint32_t address, uint8_t* buf, uint32_t n);
  /* BAR 0 and BAR 1 special registers: 1 when the family answers the read or takes the write */
  int (*bar_read)(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint32_t* value);
  int (*bar_write)(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint32_t value);
  uint32_t bar2_id; /* BAR 2 + 0 */
};

struct soc_state {
  const struct soc_family* family;
  uint8_t bar0[SOC_BAR0_SIZE];
  uint8_t bar2[SOC_BAR2_SIZE];
  uint32_t page;
  void* extra; /* the family's own state */
};

void soc_init(struct ketrasim_dsp* dsp, const struct soc_family* family, size_t extra_size);
void soc_bar_read(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint8_t* buf, uint32_t n);
void soc_bar_write(struct ketrasim_dsp* dsp, int bar, uint32_t offset, const uint8_t* buf, uint32_t n);
void soc_raise_irq(struct ketrasim_dsp* dsp);
/* A SoC register as the SoC sees it (memory holds the big-endian bridge's bytes reversed). */
uint32_t soc_reg(struct ketrasim_dsp* dsp, uint32_t address);
void soc_set_reg(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value);

#endif
