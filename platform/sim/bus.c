/* The simulated PCI bus: a host bridge and a VGA display adapter on bus 0, and per board a
 * PCI-to-PCI bridge 12D8:8152 on bus 0 (device 8 + board) leading to bus board + 1, where the
 * board's DSPs are devices 0 on. Memory BARs are PROT_NONE reservations, so that a direct
 * dereference by the driver faults; only the glue's accessors reach the register models. Ports
 * 0xCF8 and 0xCFC give configuration mechanism 1. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "sim.h"

/* Builds a table of PCI functions from the board configuration, then resolves each access to one
   entry: configuration cycles by bus, device and function, memory addresses through the reserved
   BAR ranges, and ports through the I/O BARs or the 0xCF8/0xCFC pair. Everything shares the
   sim_bus global, so sim_bus_create must run before any port access and sim_bus_destroy ends its
   life. Accesses that reach a DSP model go through its ops table with that DSP's lock held. */
struct sim_bus* sim_bus;

#define MEM_BASE 0xE0000000u
#define IO_BASE 0xE000u

/* Sizes must be powers of two because AddBars aligns with a mask; a zero size means the function
   lacks that BAR. */
static const struct {
  uint32_t pci_id;
  uint32_t size[SIM_BARS];
  int io_bar; /* -1: none */
} g_bar_layout[] = {
    {KETRASIM_ID_DM642, {0x400000, 0x400000, 16}, 2},
    {KETRASIM_ID_DM648, {0x800000, 0x400000, 0x80000, 0x800000}, -1},
    {KETRASIM_ID_VS2801, {0x1000, 0x10000, 0x1000}, -1},
    {KETRASIM_ID_HI3511, {0x1000, 0x10000, 0x1000}, -1},
    {KETRASIM_ID_HI3520, {0x1000, 0x10000, 0x1000}, -1},
};

static void Put32(struct sim_function* fn, int offset, uint32_t v) { sim_put_le32(fn->config + offset, v); }

static struct sim_function* AddFunction(uint8_t bus, uint8_t dev, uint32_t id, uint32_t class_rev,
                                        uint8_t header_type) {
  struct sim_function* fn;

  /* A full table yields NULL. Entries come from calloc, so registers and BARs not set here read as
     zero. */
  if (sim_bus->count == SIM_MAX_FUNCTIONS) return NULL;
  fn = &sim_bus->fn[sim_bus->count++];
  fn->bus = bus;
  fn->dev = dev;
  fn->fn = 0;
  Put32(fn, 0x00, id);
  Put32(fn, 0x08, class_rev);
  /* The header type is byte 2 of this dword: type 1 is stored as 0x00010000 and marks a bridge. */
  Put32(fn, 0x0C, (uint32_t)header_type << 16);
  return fn;
}

static int AddBars(struct sim_function* fn, uint32_t pci_id, uint32_t* mem_next, uint32_t* io_next) {
  size_t i;
  int b;

  for (i = 0; i < sizeof(g_bar_layout) / sizeof(g_bar_layout[0]); i++)
    if (g_bar_layout[i].pci_id == pci_id) break;
  /* An ID without a layout gets no BARs, which counts as success. */
  if (i == sizeof(g_bar_layout) / sizeof(g_bar_layout[0])) return 0;
  for (b = 0; b < SIM_BARS; b++) {
    uint32_t size = g_bar_layout[i].size[b];
    struct sim_bar* bar = &fn->bar[b];

    if (!size) continue;
    bar->size = size;
    if (b == g_bar_layout[i].io_bar) {
      bar->kind = SIM_BAR_IO;
      bar->bus_address = *io_next;
      *io_next += 0x100;
      /* Bit 0 marks an I/O BAR. The first DM642 DSP decodes ports from 0xE000 and its register
         holds 0xE001; the next DSP starts at 0xE100. */
      Put32(fn, 0x10 + 4 * b, bar->bus_address | 1);
      continue;
    }
    /* Each memory BAR is aligned to its own size. With the next free address at 0xE1001000, a BAR
       of 0x10000 bytes lands at 0xE1010000 and the following one starts searching at 0xE1020000. */
    bar->kind = SIM_BAR_MEM;
    *mem_next = (*mem_next + size - 1) & ~(size - 1);
    bar->bus_address = *mem_next;
    *mem_next += size;
    bar->reserve = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bar->reserve == MAP_FAILED) {
      /* MAP_FAILED is not null, so it is replaced here; otherwise sim_bus_destroy would try to
         unmap it. */
      bar->reserve = NULL;
      return -1;
    }
    Put32(fn, 0x10 + 4 * b, bar->bus_address);
  }
  return 0;
}

int sim_bus_create(const struct ketrasim_config* config) {
  uint32_t mem_next = MEM_BASE, io_next = IO_BASE;
  int b;

  /* Later failures return -1 with the partly built bus still in sim_bus, and sim_bus_destroy is
     what releases it. */
  sim_bus = calloc(1, sizeof(*sim_bus));
  if (!sim_bus) return -1;
  pthread_mutex_init(&sim_bus->port_lock, NULL);
  AddFunction(0, 0, KETRASIM_ID(0x8086, 0x1237), 0x06000002u, 0); /* host bridge */
  AddFunction(0, 2, KETRASIM_ID(0x1234, 0x1111), 0x03000002u, 0); /* VGA display adapter */
  for (b = 0; b < config->board_count; b++) {
    const struct ketrasim_board_config* board = &config->board[b];
    uint8_t secondary = (uint8_t)(b + 1);
    struct sim_function* bridge =
        AddFunction(0, (uint8_t)(8 + b), KETRASIM_ID(0x12D8, 0x8152), 0x06040000u, 1);
    uint32_t d;

    if (!bridge) return -1;
    /* Bytes 0 to 2 are the primary, secondary and subordinate bus numbers. Board 0 gives
       0x00010100: upstream bus 0, and only bus 1 behind the bridge. */
    Put32(bridge, 0x18, (uint32_t)secondary << 8 | (uint32_t)secondary << 16);
    for (d = 0; d < board->dsps; d++) {
      struct sim_function* fn = AddFunction(secondary, (uint8_t)d, board->pci_id, 0x04800001u, 0);

      /* BARs are placed first, so sim_dsp_create receives a function whose addresses are already
         assigned. */
      if (!fn || AddBars(fn, board->pci_id, &mem_next, &io_next)) return -1;
      fn->dsp = sim_dsp_create(fn, board, b, (int)d);
    }
  }
  return 0;
}

void sim_bus_destroy(void) {
  int i, b;

  if (!sim_bus) return;
  for (i = 0; i < sim_bus->count; i++) {
    struct sim_function* fn = &sim_bus->fn[i];

    sim_dsp_destroy(fn->dsp);
    for (b = 0; b < SIM_BARS; b++)
      if (fn->bar[b].reserve) munmap(fn->bar[b].reserve, fn->bar[b].size);
  }
  pthread_mutex_destroy(&sim_bus->port_lock);
  free(sim_bus);
  /* Clearing the pointer makes a second destroy return at once and the lookups find nothing. */
  sim_bus = NULL;
}

struct sim_function* sim_bus_find(uint32_t bus, uint32_t dev, uint32_t fn) {
  int i;

  for (i = 0; sim_bus && i < sim_bus->count; i++)
    if (sim_bus->fn[i].bus == bus && sim_bus->fn[i].dev == dev && sim_bus->fn[i].fn == fn)
      return &sim_bus->fn[i];
  return NULL;
}

struct sim_function* sim_bus_mem_lookup(const void* address, int* bar, uint32_t* offset) {
  const uint8_t* a = address;
  int i, b;

  for (i = 0; sim_bus && i < sim_bus->count; i++)
    for (b = 0; b < SIM_BARS; b++) {
      const struct sim_bar* r = &sim_bus->fn[i].bar[b];

      /* I/O BARs have no reservation and are skipped here. The end is exclusive, so the address
         just past a BAR does not match it. */
      if (r->reserve && a >= r->reserve && a < r->reserve + r->size) {
        *bar = b;
        *offset = (uint32_t)(a - r->reserve);
        return &sim_bus->fn[i];
      }
    }
  return NULL;
}

uint32_t sim_config_read32(struct sim_function* fn, int offset) {
  /* The offset is rounded down to its dword and kept within 256 bytes: 0x3E reads the dword at
     0x3C. */
  return sim_le32(fn->config + (offset & 0xFC));
}

void sim_config_write32(struct sim_function* fn, int offset, uint32_t value) {
  offset &= 0xFC;
  if (offset == 0x00 || offset == 0x08) return; /* identification and class are read-only */
  /* The value is stored before the hook runs, so the model can read the new register contents from
     config. */
  sim_put_le32(fn->config + offset, value);
  if (fn->dsp && fn->dsp->ops->config_written) {
    pthread_mutex_lock(&fn->dsp->lock);
    fn->dsp->ops->config_written(fn->dsp, offset);
    pthread_mutex_unlock(&fn->dsp->lock);
  }
}

/* Configuration mechanism 1: address latch at 0xCF8, data at 0xCFC. */
static struct sim_function* ConfigTarget(int* reg) {
  uint32_t a = sim_bus->config_address;

  /* Without the enable bit no function is selected. For example, 0x80010810 selects bus 1, device
     1, function 0, register 0x10. */
  if (!(a & 0x80000000u)) return NULL;
  *reg = (int)(a & 0xFC);
  return sim_bus_find((a >> 16) & 0xFF, (a >> 11) & 0x1F, (a >> 8) & 7);
}

static struct sim_function* IoLookup(unsigned long port, uint32_t* offset) {
  int i, b;

  for (i = 0; sim_bus && i < sim_bus->count; i++)
    for (b = 0; b < SIM_BARS; b++) {
      const struct sim_bar* r = &sim_bus->fn[i].bar[b];

      /* With a 16-byte BAR at 0xE100, port 0xE10C gives offset 0x0C, while 0xE110 matches nothing. */
      if (r->kind == SIM_BAR_IO && port >= r->bus_address && port < r->bus_address + r->size) {
        *offset = (uint32_t)(port - r->bus_address);
        return &sim_bus->fn[i];
      }
    }
  return NULL;
}

uint32_t sim_port_in(unsigned long port) {
  struct sim_function* fn;
  /* All ones is the answer for a port nobody decodes, or for a DSP model without a port_in hook. */
  uint32_t offset, v = 0xFFFFFFFFu;
  int reg;

  if (port == 0xCF8) return sim_bus->config_address;
  if (port == 0xCFC) {
    fn = ConfigTarget(&reg);
    return fn ? sim_config_read32(fn, reg) : 0xFFFFFFFFu;
  }
  fn = IoLookup(port, &offset);
  if (fn && fn->dsp && fn->dsp->ops->port_in) {
    pthread_mutex_lock(&fn->dsp->lock);
    v = fn->dsp->ops->port_in(fn->dsp, offset);
    pthread_mutex_unlock(&fn->dsp->lock);
  }
  return v;
}

void sim_port_out(unsigned long port, uint32_t value) {
  struct sim_function* fn;
  uint32_t offset;
  int reg;

  if (port == 0xCF8) {
    sim_bus->config_address = value;
    return;
  }
  if (port == 0xCFC) {
    fn = ConfigTarget(&reg);
    /* A write to an absent function is dropped silently. */
    if (fn) sim_config_write32(fn, reg, value);
    return;
  }
  fn = IoLookup(port, &offset);
  if (fn && fn->dsp && fn->dsp->ops->port_out) {
    pthread_mutex_lock(&fn->dsp->lock);
    fn->dsp->ops->port_out(fn->dsp, offset, value);
    pthread_mutex_unlock(&fn->dsp->lock);
    /* Delivery runs after the DSP's lock has been released, and only for port writes that reached
       a model. */
    sim_dsp_deliver(fn->dsp);
  }
}
