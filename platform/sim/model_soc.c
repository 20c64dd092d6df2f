/* Register model shared by the vs2801, Hi3511 and Hi3520 boards.
 *   BAR 0  bridge registers, 4 KiB: page register at +116 ((address & 0xFFFF0000) | 1)
 *   BAR 1  64 KiB window on SoC address space at the page
 *   BAR 2  interrupt registers, 4 KiB: +128 enable (0x100000), +132 status (bits 0xF00000,
 *          write 1 to acknowledge), +136 doorbell
 * SoC registers and memory share the sparse DSP memory; the families answer their own
 * registers through the hooks of struct soc_family. */
#include <stdlib.h>
#include <string.h>

#include "model_soc.h"

#define PAGE_REG 116u
#define INT_ENABLE 128u
#define INT_STATUS 132u
#define DOORBELL 136u
#define INT_BITS 0xF00000u

static struct soc_state* State(struct ketrasim_dsp* dsp) { return dsp->state; }

/* Reads the stored word directly, past the page and the family's reg_read hook, so a hook can call
   it for its own address without recursing. */
uint32_t soc_reg(struct ketrasim_dsp* dsp, uint32_t address) {
  uint32_t v = sim_mem_read32(dsp, address);

  return State(dsp)->family->big_endian ? __builtin_bswap32(v) : v;
}

void soc_set_reg(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value) {
  sim_mem_write32(dsp, address, State(dsp)->family->big_endian ? __builtin_bswap32(value) : value);
}

/* One zeroed block holds the shared state and the family's extra bytes, so page and family flags
   start at 0. The family's init comes last because soc_set_reg needs dsp->state to find the byte
   order. */
void soc_init(struct ketrasim_dsp* dsp, const struct soc_family* family, size_t extra_size) {
  struct soc_state* s = calloc(1, sizeof(*s) + extra_size);

  if (!s) abort();
  s->family = family;
  s->extra = extra_size ? (uint8_t*)s + sizeof(*s) : NULL;
  sim_put_le32(s->bar2, family->bar2_id);
  dsp->state = s;
  if (family->init) family->init(dsp);
}

void soc_bar_read(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint8_t* buf, uint32_t n) {
  struct soc_state* s = State(dsp);
  const struct soc_family* f = s->family;
  uint32_t v;

  /* The hook's value goes out unswapped, unlike the one from reg_read below, and an access it
     answers does not count as use of the window. */
  if (n == 4 && bar != 2 && f->bar_read && f->bar_read(dsp, bar, offset, &v)) {
    sim_put_le32(buf, v);
    return;
  }
  if (bar == 0) {
    memcpy(buf, s->bar0 + offset, n);
  } else if (bar == 2) {
    memcpy(buf, s->bar2 + offset, n);
  } else {
    /* The low half of the page holds the driver's bit 0 and is masked off: page 0x20050001 with
       offset 0x8C gives 0x2005008C. */
    uint32_t address = (s->page & 0xFFFF0000u) + offset;

    sim_window_used(dsp, 0);
    if (n == 4 && f->reg_read && f->reg_read(dsp, address, &v)) {
      sim_put_le32(buf, f->big_endian ? __builtin_bswap32(v) : v);
      return;
    }
    sim_mem_read(dsp, address, buf, n);
    if (f->mem_read) f->mem_read(dsp, address, buf, n);
  }
}

void soc_bar_write(struct ketrasim_dsp* dsp, int bar, uint32_t offset, const uint8_t* buf, uint32_t n) {
  struct soc_state* s = State(dsp);
  const struct soc_family* f = s->family;
  uint32_t v = n == 4 ? sim_le32(buf) : 0;

  if (n == 4 && bar != 2 && f->bar_write && f->bar_write(dsp, bar, offset, v)) return;
  if (bar == 0) {
    memcpy(s->bar0 + offset, buf, n);
    if (offset == PAGE_REG && n == 4) {
      /* A stuck page keeps its old value, and the register is then rewritten from it, so a
         read-back shows that the write did not take. On a big-endian family, page 0x45000001
         arrives here as 0x01000045. */
      if (!dsp->board.page_stuck) s->page = f->big_endian ? __builtin_bswap32(v) : v;
      sim_put_le32(s->bar0 + PAGE_REG, f->big_endian ? __builtin_bswap32(s->page) : s->page);
      sim_window_paged(dsp, 0);
    }
  } else if (bar == 2) {
    if (n != 4) {
      memcpy(s->bar2 + offset, buf, n);
    } else if (offset == INT_STATUS) {
      sim_put_le32(s->bar2 + INT_STATUS, sim_le32(s->bar2 + INT_STATUS) & ~v);
    } else if (offset == DOORBELL) {
      /* A start_bell of 0 rules out this branch, which lets the Hi3511 use 0x10000 as its plain
         doorbell. */
      if (f->start_bell && v == f->start_bell && !dsp->started) {
        dsp->start_address = soc_reg(dsp, 0xC0000100u);
        sim_dsp_event(dsp, SIM_EV_START);
      } else if (v == f->doorbell) {
        sim_dsp_event(dsp, SIM_EV_DOORBELL);
      }
    } else {
      sim_put_le32(s->bar2 + offset, v);
      /* An interrupt raised while disabled stays in the status word and is delivered here on
         enabling. */
      if (offset == INT_ENABLE && (v & 0x100000u) && (sim_le32(s->bar2 + INT_STATUS) & INT_BITS))
        sim_dsp_event(dsp, SIM_EV_IRQ);
    }
  } else {
    uint32_t address = (s->page & 0xFFFF0000u) + offset;

    sim_window_used(dsp, 0);
    sim_mem_write(dsp, address, buf, n);
    /* Called after the store, so the hook can read this register and its neighbours through
       soc_reg, as the Hi3520 timing check does. */
    if (n == 4 && f->reg_written) f->reg_written(dsp, address, f->big_endian ? __builtin_bswap32(v) : v);
  }
}

/* The status bit is latched even when delivery is disabled. */
void soc_raise_irq(struct ketrasim_dsp* dsp) {
  struct soc_state* s = State(dsp);

  sim_put_le32(s->bar2 + INT_STATUS, sim_le32(s->bar2 + INT_STATUS) | 0x100000u);
  if (sim_le32(s->bar2 + INT_ENABLE) & 0x100000u) sim_dsp_event(dsp, SIM_EV_IRQ);
}
