/* The part of a simulated DSP that every chip family shares: its memory as the DSP sees it
 * (sparse, 64 KiB pages made on first write), the window atomicity check, the events a register
 * access leaves for the firmware model and the interrupt line, and the calls a firmware model
 * uses. */
#include <stdlib.h>
#include <string.h>

#include "sim.h"

/* Only the pointer is kept, and each DSP copies it when created. The table must therefore outlive
   those DSPs, and a later change does not reach them. */
static const struct ketrasim_fw_ops* g_firmware;

void ketrasim_set_firmware(const struct ketrasim_fw_ops* ops) { g_firmware = ops; }

uint32_t sim_le32(const uint8_t* p) {
  /* Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
     overflow at << 24. */
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void sim_put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* Takes no lock, so the caller must hold dsp->lock, as ketrasim_dsp_read does. A page never
   written reads as zeros and is not created by the read. */
void sim_mem_read(struct ketrasim_dsp* dsp, uint32_t address, void* buf, uint32_t n) {
  uint8_t* out = buf;

  while (n > 0) {
    uint32_t off = address & ((1u << SIM_PAGE_SHIFT) - 1);
    /* Each round stops at the page end. Reading 0x20 bytes at 0x1FFF0 takes 0x10 from page 1, then
       0x10 from page 2. */
    uint32_t chunk = (1u << SIM_PAGE_SHIFT) - off;
    const uint8_t* page = dsp->mem[address >> SIM_PAGE_SHIFT];

    if (chunk > n) chunk = n;
    if (page)
      memcpy(out, page + off, chunk);
    else
      memset(out, 0, chunk);
    /* One unsigned comparison tests both ends of the chunk. For address 0x1000 and a chunk of
       0x10, a stuck cell at 0x1004 gives 4 and is replaced; one at 0x0FFF wraps to a huge value
       and is not. Since only reads are changed, the page keeps what was written. */
    if (dsp->stuck && dsp->stuck_address - address < chunk)
      out[dsp->stuck_address - address] = dsp->stuck_value;
    out += chunk;
    address += chunk;
    n -= chunk;
  }
}

void sim_mem_write(struct ketrasim_dsp* dsp, uint32_t address, const void* buf, uint32_t n) {
  const uint8_t* in = buf;

  while (n > 0) {
    uint32_t off = address & ((1u << SIM_PAGE_SHIFT) - 1);
    uint32_t chunk = (1u << SIM_PAGE_SHIFT) - off;
    /* This points at the table slot itself, so that a page created below stays in the table. */
    uint8_t** page = &dsp->mem[address >> SIM_PAGE_SHIFT];

    if (chunk > n) chunk = n;
    /* The new page is zeroed, so the bytes around the written range still read as zero. */
    if (!*page) {
      *page = calloc(1, 1u << SIM_PAGE_SHIFT);
      if (!*page) abort();
    }
    memcpy(*page + off, in, chunk);
    in += chunk;
    address += chunk;
    n -= chunk;
  }
}

uint32_t sim_mem_read32(struct ketrasim_dsp* dsp, uint32_t address) {
  uint8_t b[4];

  sim_mem_read(dsp, address, b, 4);
  return sim_le32(b);
}

void sim_mem_write32(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value) {
  uint8_t b[4];

  sim_put_le32(b, value);
  sim_mem_write(dsp, address, b, 4);
}

/* The latest thread to set the page of window w becomes its owner; there is no release. */
void sim_window_paged(struct ketrasim_dsp* dsp, int w) {
  dsp->page_owner[w] = pthread_self();
  dsp->page_owner_set[w] = 1;
}

/* A window access must come from the thread that set the window's page: anything else means
 * another sequence's page is in force. */
void sim_window_used(struct ketrasim_dsp* dsp, int w) {
  dsp->window_accesses++;
  /* An access before any page was set counts as a violation too. */
  if (!dsp->page_owner_set[w] || !pthread_equal(dsp->page_owner[w], pthread_self())) dsp->window_violations++;
}

void sim_dsp_event(struct ketrasim_dsp* dsp, unsigned events) {
  /* Bits add up until sim_dsp_deliver takes them, so two doorbells before a delivery reach the
     firmware as one call. As delivery clears the bits under dsp->lock, callers must hold that lock
     here. */
  dsp->events |= events;
  if (events & SIM_EV_START) dsp->started = 1;
  if (events & SIM_EV_RESET) dsp->started = 0;
}

struct ketrasim_dsp* sim_dsp_create(struct sim_function* fn, const struct ketrasim_board_config* b,
                                    int board_index, int index) {
  /* models and ids are matched by index: a new chip family needs its entry at the same place in
     both. */
  static const struct sim_model_ops* const models[] = {
      &sim_model_dm642, &sim_model_dm648, &sim_model_vs2801, &sim_model_hi3511, &sim_model_hi3520,
  };
  static const uint32_t ids[] = {KETRASIM_ID_DM642, KETRASIM_ID_DM648, KETRASIM_ID_VS2801, KETRASIM_ID_HI3511,
                                 KETRASIM_ID_HI3520};
  struct ketrasim_dsp* dsp;
  size_t i;

  for (i = 0; i < sizeof(ids) / sizeof(ids[0]); i++)
    if (ids[i] == b->pci_id) break;
  if (i == sizeof(ids) / sizeof(ids[0])) return NULL; /* a function no model answers for */
  /* Zeroed memory is the starting state: no events pending, no window owner, no stuck cell and no
     firmware state. */
  dsp = calloc(1, sizeof(*dsp));
  if (!dsp) abort();
  dsp->mem = calloc(SIM_PAGES, sizeof(*dsp->mem));
  if (!dsp->mem) abort();
  dsp->fn = fn;
  dsp->board = *b;
  dsp->board_index = board_index;
  dsp->index = index;
  dsp->ops = models[i];
  pthread_mutex_init(&dsp->lock, NULL);
  /* The lock, memory and register model are set up before attach, because attach receives the DSP
     and may already use it. */
  dsp->ops->init(dsp);
  dsp->fw_ops = g_firmware;
  if (g_firmware && g_firmware->attach) dsp->fw = g_firmware->attach(dsp);
  return dsp;
}

void sim_dsp_destroy(struct ketrasim_dsp* dsp) {
  uint32_t i;

  if (!dsp) return;
  /* The firmware model goes first, while the memory and lock it may still be using exist. It is
     skipped when attach gave no state. */
  if (dsp->fw_ops && dsp->fw_ops->detach && dsp->fw) dsp->fw_ops->detach(dsp->fw);
  for (i = 0; i < SIM_PAGES; i++) free(dsp->mem[i]);
  free(dsp->mem);
  /* The state is released with plain free, so it must be null or a single heap block. */
  free(dsp->state);
  pthread_mutex_destroy(&dsp->lock);
  free(dsp);
}

void sim_dsp_deliver(struct ketrasim_dsp* dsp) {
  unsigned events;
  uint32_t start;

  pthread_mutex_lock(&dsp->lock);
  /* Events are taken and cleared in one step, so two threads delivering at once cannot both act on
     the same event. The start address is read under the same hold of the lock to match them. */
  events = dsp->events;
  dsp->events = 0;
  start = dsp->start_address;
  pthread_mutex_unlock(&dsp->lock);
  if (!events) return;
  /* Callbacks run with the lock released, so they can call ketrasim_dsp_read and the like, which
     take it. Without state from attach, none is called. */
  if (dsp->fw_ops && dsp->fw) {
    const struct ketrasim_fw_ops* ops = dsp->fw_ops;

    /* The order is fixed, whatever order the events came in: a start pending together with a reset
       acts on a model already reset. */
    if ((events & SIM_EV_RESET) && ops->reset) ops->reset(dsp->fw);
    if ((events & SIM_EV_START) && ops->start) ops->start(dsp->fw, start);
    if ((events & SIM_EV_DOORBELL) && ops->doorbell) ops->doorbell(dsp->fw);
  }
  /* The line is raised after the callbacks, and also when no firmware is installed. */
  if (events & SIM_EV_IRQ) sim_irq_raise();
}

/* ---- what a firmware model uses ---- */

const struct ketrasim_board_config* ketrasim_dsp_board(const struct ketrasim_dsp* dsp) { return &dsp->board; }

int ketrasim_dsp_board_index(const struct ketrasim_dsp* dsp) { return dsp->board_index; }

int ketrasim_dsp_index(const struct ketrasim_dsp* dsp) { return dsp->index; }

uint32_t ketrasim_dsp_family(const struct ketrasim_dsp* dsp) { return dsp->ops->dsp_type; }

uint8_t ketrasim_dsp_bus(const struct ketrasim_dsp* dsp) { return dsp->fn->bus; }

uint32_t ketrasim_dsp_mailbox_base(const struct ketrasim_dsp* dsp) { return dsp->ops->mailbox_base; }

void ketrasim_dsp_read(struct ketrasim_dsp* dsp, uint32_t address, void* buffer, uint32_t n) {
  pthread_mutex_lock(&dsp->lock);
  sim_mem_read(dsp, address, buffer, n);
  pthread_mutex_unlock(&dsp->lock);
}

void ketrasim_dsp_write(struct ketrasim_dsp* dsp, uint32_t address, const void* buffer, uint32_t n) {
  pthread_mutex_lock(&dsp->lock);
  sim_mem_write(dsp, address, buffer, n);
  pthread_mutex_unlock(&dsp->lock);
}

void ketrasim_dsp_raise_irq(struct ketrasim_dsp* dsp) {
  pthread_mutex_lock(&dsp->lock);
  dsp->ops->raise_irq(dsp);
  pthread_mutex_unlock(&dsp->lock);
  /* A callback may get here from within a delivery: the outer call has already cleared its events,
     so this one does not repeat them. */
  sim_dsp_deliver(dsp);
}

unsigned long ketrasim_dsp_window_violations(struct ketrasim_dsp* dsp) {
  unsigned long n;

  pthread_mutex_lock(&dsp->lock);
  n = dsp->window_violations;
  pthread_mutex_unlock(&dsp->lock);
  return n;
}

unsigned long ketrasim_dsp_window_accesses(struct ketrasim_dsp* dsp) {
  unsigned long n;

  pthread_mutex_lock(&dsp->lock);
  n = dsp->window_accesses;
  pthread_mutex_unlock(&dsp->lock);
  return n;
}

void ketrasim_dsp_set_stuck(struct ketrasim_dsp* dsp, uint32_t address, uint8_t value) {
  pthread_mutex_lock(&dsp->lock);
  /* There is one stuck cell per DSP: a second call moves it. All three fields change under the
     lock, so a locked read never pairs the new address with the old value. */
  dsp->stuck = 1;
  dsp->stuck_address = address;
  dsp->stuck_value = value;
  pthread_mutex_unlock(&dsp->lock);
}
