/* Inside the simulated PCI bus: functions with configuration space and BARs, the port space,
 * DMA memory, the interrupt line, the bottom-half and timer threads, and the register models of
 * the chip families. Included only by the platform/sim sources. */
#ifndef KETRASIM_SIM_H
#define KETRASIM_SIM_H

#include <pthread.h>
#include <stdint.h>

#include "ketra_device.h"
#include "ketrasim/ketrasim.h"

#define SIM_MAX_FUNCTIONS 64
#define SIM_BARS 6

enum { SIM_BAR_NONE, SIM_BAR_MEM, SIM_BAR_IO }; /* kind of a BAR */

struct sim_bar {
  int kind;
  uint32_t size;
  uint32_t bus_address; /* memory: bus address; I/O: first port */
  uint8_t* reserve;     /* memory: the PROT_NONE reservation handed to the driver */
};

/* One PCI function: configuration space, BARs, and the DSP behind it (null for bridges, the
 * display adapter and the host bridge). */
struct sim_function {
  uint8_t bus, dev, fn;
  uint8_t config[256];
  struct sim_bar bar[SIM_BARS];
  struct ketrasim_dsp* dsp;
};

/* A register model: the behaviour of one chip family's BARs and ports. Called with the DSP's
 * model lock held. */
struct sim_model_ops {
  uint32_t dsp_type;
  uint32_t mailbox_base;
  void (*init)(struct ketrasim_dsp* dsp); /* power-on state */
  /* n bytes at offset of a memory BAR (width 1 or 4 per element) */
  void (*bar_read)(struct ketrasim_dsp* dsp, int bar, uint32_t offset, uint8_t* buf, uint32_t n);
  void (*bar_write)(struct ketrasim_dsp* dsp, int bar, uint32_t offset, const uint8_t* buf, uint32_t n);
  uint32_t (*port_in)(struct ketrasim_dsp* dsp, uint32_t offset);
  void (*port_out)(struct ketrasim_dsp* dsp, uint32_t offset, uint32_t value);
  void (*raise_irq)(struct ketrasim_dsp* dsp); /* sets the status bits */
  void (*config_written)(struct ketrasim_dsp* dsp, int offset);
};

/* Events a register write leaves for after the model lock is released. */
enum { SIM_EV_DOORBELL = 1, SIM_EV_START = 2, SIM_EV_RESET = 4, SIM_EV_IRQ = 8 };

#define SIM_PAGE_SHIFT 16
#define SIM_PAGES (1u << (32 - SIM_PAGE_SHIFT))

struct ketrasim_dsp {
  struct sim_function* fn;
  struct ketrasim_board_config board;
  int board_index, index;
  const struct sim_model_ops* ops;
  pthread_mutex_t lock; /* model state and DSP memory */
  uint8_t** mem;        /* sparse DSP memory: SIM_PAGES pages of 64 KiB, made on first write */
  /* stuck byte for the memory test: reads of stuck_address give stuck_value */
  int stuck;
  uint32_t stuck_address;
  uint8_t stuck_value;
  /* window atomicity check: the thread that last set each window's page */
  pthread_t page_owner[4];
  int page_owner_set[4];
  unsigned long window_violations;
  unsigned long window_accesses;
  unsigned events; /* SIM_EV_* pending delivery */
  uint32_t start_address;
  int started;
  void* state;                          /* the family model's registers */
  const struct ketrasim_fw_ops* fw_ops; /* the firmware model attached at creation */
  void* fw;                             /* the firmware model's state */
};

/* ---- model helpers (model.c) ---- */
void sim_mem_read(struct ketrasim_dsp* dsp, uint32_t address, void* buf, uint32_t n);
void sim_mem_write(struct ketrasim_dsp* dsp, uint32_t address, const void* buf, uint32_t n);
uint32_t sim_mem_read32(struct ketrasim_dsp* dsp, uint32_t address);
void sim_mem_write32(struct ketrasim_dsp* dsp, uint32_t address, uint32_t value);
/* The driver set the page of window w / used window w. */
void sim_window_paged(struct ketrasim_dsp* dsp, int w);
void sim_window_used(struct ketrasim_dsp* dsp, int w);
void sim_dsp_event(struct ketrasim_dsp* dsp, unsigned events);
uint32_t sim_le32(const uint8_t* p);
void sim_put_le32(uint8_t* p, uint32_t v);

extern const struct sim_model_ops sim_model_dm642;
extern const struct sim_model_ops sim_model_dm648;
extern const struct sim_model_ops sim_model_vs2801;
extern const struct sim_model_ops sim_model_hi3511;
extern const struct sim_model_ops sim_model_hi3520;

struct ketrasim_dsp* sim_dsp_create(struct sim_function* fn, const struct ketrasim_board_config* b,
                                    int board_index, int index);
void sim_dsp_destroy(struct ketrasim_dsp* dsp);
/* Delivers the events of the last register access (doorbell, start, reset, interrupt) with the
 * model lock released. */
void sim_dsp_deliver(struct ketrasim_dsp* dsp);

/* ---- the bus (bus.c) ---- */
struct sim_bus {
  int count;
  struct sim_function fn[SIM_MAX_FUNCTIONS];
  uint32_t config_address; /* configuration mechanism 1 address latch (port 0xCF8) */
  pthread_mutex_t port_lock;
};
extern struct sim_bus* sim_bus;
int sim_bus_create(const struct ketrasim_config* config);
void sim_bus_destroy(void);
struct sim_function* sim_bus_find(uint32_t bus, uint32_t dev, uint32_t fn);
/* The function and BAR whose reservation holds address, or null. */
struct sim_function* sim_bus_mem_lookup(const void* address, int* bar, uint32_t* offset);
uint32_t sim_port_in(unsigned long port);
void sim_port_out(unsigned long port, uint32_t value);
uint32_t sim_config_read32(struct sim_function* fn, int offset);
void sim_config_write32(struct sim_function* fn, int offset, uint32_t value);

/* ---- DMA memory (dma.c) ---- */
void* sim_dma_alloc(uint32_t length, uint32_t* bus_address);
void sim_dma_free(void* virt, uint32_t length);
void* sim_dma_page(void* virt); /* page descriptor of a DMA page, null outside DMA memory */
void sim_dma_set_reserved(void* page, int reserved);
/* The memory file behind a DMA buffer, for mmap. */
int sim_dma_fd(const void* virt, uint32_t* length);
void sim_dma_reset(void);

/* ---- interrupt line, bottom half and timer (irq.c, timer.c) ---- */
void sim_irq_start(void);
void sim_irq_stop(void);
void sim_irq_raise(void);
/* Shared-line handlers, one per probed device. */
void sim_irq_attach(ketra_device* device);
void sim_irq_detach(ketra_device* device);
void sim_task_init(KETRA_TASK* task, ketra_device* device);
void sim_task_schedule(KETRA_TASK* task);
void sim_task_kill(KETRA_TASK* task);
void sim_timer_start(void);
void sim_timer_stop(void);

#endif
