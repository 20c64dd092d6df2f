/* The PCI driver side of the simulated glue: module start and stop, probe and removal of every
 * function with one of the five ids, the device nodes "/dev/ketra%d" and their file operations
 * (open, ioctl, mmap with offset = buffer type x 4096), as the kernel glue does them. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "ketra_setup.h"
#include "ketrax.h"
#include "sim.h"

/* Bits 8 to 15 of a request code are its type: 0xC008A801 gives 0xA8. */
#define IOC_TYPE(code) (((code) >> 8) & 0xFF)
#define DIAG_TYPE 0xA8

/* Compared with the first configuration dword, which in PCI holds the vendor id in its low half
   and the device id in its high half. */
static const uint32_t g_ids[] = {KETRASIM_ID_HI3511, KETRASIM_ID_HI3520, KETRASIM_ID_VS2801,
                                 KETRASIM_ID_DM642, KETRASIM_ID_DM648};

/* Held through the whole of a start or stop; the node lookups and file operations do not take it. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static ketra_device* g_nodes[KETRASIM_MAX_DSPS];
static int g_node_count;
static int g_started;
static int g_admin = 1;

void ketrasim_set_admin(int admin) { __atomic_store_n(&g_admin, admin, __ATOMIC_RELAXED); }

static int Supported(const struct sim_function* fn) {
  uint32_t id = sim_le32(fn->config);
  size_t i;

  for (i = 0; i < sizeof(g_ids) / sizeof(g_ids[0]); i++)
    if (g_ids[i] == id) return 1;
  return 0;
}

void ketrasim_fill_record(ketra_device* device, void* function, int serial) {
  struct sim_function* fn = function;
  int b;

  device->pci = fn;
  for (b = 0; b < SIM_BARS; b++) {
    const struct sim_bar* bar = &fn->bar[b];

    /* A memory BAR gets a host address that can be dereferenced, a port BAR just its port number
       in pointer form. For any other kind base is left as it was, NULL in a record fresh from the
       probe. */
    if (bar->kind == SIM_BAR_MEM)
      device->base[b] = bar->reserve;
    else if (bar->kind == SIM_BAR_IO)
      device->base[b] = (u8*)(unsigned long)bar->bus_address; /* first port */
    device->phys_base[b] = (u8*)(unsigned long)bar->bus_address;
    device->base_size[b] = bar->size;
    device->Phys_Addr[b].LowPart = bar->bus_address;
  }
  device->GlobleInfo.DeviceID = (u8)serial;
  device->serial = serial;
  snprintf(device->name, sizeof(device->name), "ketra%d", serial);
  sim_task_init(&device->task, device);
}

/* Returns a device that the caller gives back through ketrasim_remove, or NULL with the reason in
   *result. The record is filled first because InitDevice works from it. */
ketra_device* ketrasim_probe(void* function, int serial, int* result) {
  ketra_device* device = calloc(1, sizeof(*device));

  if (!device) {
    *result = -ENOMEM;
    return NULL;
  }
  ketrasim_fill_record(device, function, serial);
  *result = InitDevice(device);
  if (*result != 0) {
    /* release whatever buffers the failed set-up had already taken */
    DeInitDevice(device);
    free(device);
    return NULL;
  }
  /* The handler is attached before the board may interrupt, so the first interrupt finds it. */
  sim_irq_attach(device);
  KETRAX_DeviceIntEnable(device);
  return device;
}

/* The interrupt goes first, so that it cannot queue the task again after the kill; the record is
   freed once nothing uses it. */
void ketrasim_remove(ketra_device* device) {
  sim_irq_detach(device);
  sim_task_kill(&device->task);
  DeInitDevice(device);
  free(device);
}

/* Returns the number of nodes, which can be 0 since a failed probe is reported and skipped, or -1
   when already started or when the bus or driver set-up fails. */
int ketrasim_start_config(const struct ketrasim_config* config) {
  int i, serial = 0, result;

  pthread_mutex_lock(&g_lock);
  if (g_started) {
    pthread_mutex_unlock(&g_lock);
    return -1;
  }
  if (sim_bus_create(config)) {
    sim_bus_destroy();
    pthread_mutex_unlock(&g_lock);
    return -1;
  }
  sim_timer_start();
  sim_irq_start();
  /* The bus, timers and interrupts are up before the driver, and a failure takes them down in
     reverse. */
  if (InitDriver() != 0) {
    DeInitDriver();
    sim_irq_stop();
    sim_timer_stop();
    sim_bus_destroy();
    pthread_mutex_unlock(&g_lock);
    return -1;
  }
  g_started = 1;
  g_node_count = 0;
  for (i = 0; i < sim_bus->count && g_node_count < KETRASIM_MAX_DSPS; i++) {
    ketra_device* device;

    if (!Supported(&sim_bus->fn[i])) continue;
    /* A failed probe uses up its serial but no node slot: if the second of three fails, nodes 0
       and 1 hold serials 0 and 2. */
    device = ketrasim_probe(&sim_bus->fn[i], serial++, &result);
    if (device)
      g_nodes[g_node_count++] = device;
    else
      fprintf(stderr, "ketrasim: probe of %02x:%02x.0 failed (%d)\n", sim_bus->fn[i].bus, sim_bus->fn[i].dev,
              result);
  }
  result = g_node_count;
  pthread_mutex_unlock(&g_lock);
  return result;
}

int ketrasim_start(void) {
  struct ketrasim_config config;
  const char* text = getenv("KETRASIM_BOARDS");
  char err[160];

  if (ketrasim_config_parse(text, &config, err, sizeof(err))) {
    fprintf(stderr, "ketrasim: KETRASIM_BOARDS: %s\n", err);
    return -1;
  }
  return ketrasim_start_config(&config);
}

/* Does nothing unless started. Devices go before the driver, and both before the interrupts,
   timers and bus beneath them; clearing g_started at the end permits another start. */
void ketrasim_stop(void) {
  int i;

  pthread_mutex_lock(&g_lock);
  if (!g_started) {
    pthread_mutex_unlock(&g_lock);
    return;
  }
  for (i = g_node_count - 1; i >= 0; i--) {
    ketrasim_remove(g_nodes[i]);
    g_nodes[i] = NULL;
  }
  g_node_count = 0;
  DeInitDriver();
  sim_irq_stop();
  sim_timer_stop();
  sim_bus_destroy();
  sim_dma_reset();
  g_started = 0;
  pthread_mutex_unlock(&g_lock);
}

int ketrasim_node_count(void) { return g_node_count; }

/* The range check behind the file operations: a minor outside the table gives NULL, which open,
   release and ioctl turn into -ENODEV. */
ketra_device* ketrasim_node_device(int minor) {
  return minor >= 0 && minor < g_node_count ? g_nodes[minor] : NULL;
}

int ketrasim_open(int minor) {
  ketra_device* device = ketrasim_node_device(minor);

  if (!device) return -ENODEV;
  __atomic_add_fetch(&device->usage_count, 1, __ATOMIC_RELAXED);
  return 0;
}

int ketrasim_release(int minor) {
  ketra_device* device = ketrasim_node_device(minor);

  if (!device) return -ENODEV;
  __atomic_sub_fetch(&device->usage_count, 1, __ATOMIC_RELAXED);
  return 0;
}

int ketrasim_node_opens(int minor) {
  ketra_device* device = ketrasim_node_device(minor);

  return device ? __atomic_load_n(&device->usage_count, __ATOMIC_RELAXED) : -1;
}

/* Failures found here come back as negative errno values, not through errno as in ketrasim_mmap. */
long ketrasim_ioctl(int minor, unsigned int code, void* user_irp) {
  ketra_device* device = ketrasim_node_device(minor);

  if (!device) return -ENODEV;
  if (IOC_TYPE(code) == DIAG_TYPE && !__atomic_load_n(&g_admin, __ATOMIC_RELAXED))
    return -EPERM; /* diagnostic requests can write device memory */
  return ProcessIOCTL(device, code, user_irp);
}

/* The offset selects a buffer, not a position in it: 8192 asks for type 2, mapped from its start.
   Returns NULL with errno set on failure. */
void* ketrasim_mmap(int minor, unsigned long offset, size_t length, int prot) {
  ketra_device* device = ketrasim_node_device(minor);
  u32 physical, buffer_length, file_length;
  u8* virt;
  void* map;
  int fd;

  if (!device) {
    errno = ENODEV;
    return NULL;
  }
  if (offset % MY_PAGE_SIZE ||
      WL_GetMapBuffer(device, (u32)(offset / MY_PAGE_SIZE), &virt, &physical, &buffer_length)) {
    errno = EINVAL;
    return NULL;
  }
  fd = sim_dma_fd(virt, &file_length);
  /* The length may reach the end of the buffer's last page: a buffer of 5000 bytes allows up to
     8192. */
  if (fd < 0 || length == 0 || length > ((buffer_length + MY_PAGE_SIZE - 1) & ~(MY_PAGE_SIZE - 1))) {
    errno = EINVAL;
    return NULL;
  }
  /* MAP_SHARED makes the caller's writes reach the memory behind the descriptor instead of a
     private copy. */
  map = mmap(NULL, length, prot, MAP_SHARED, fd, 0);
  return map == MAP_FAILED ? NULL : map;
}

void* ketrasim_function(uint32_t bus, uint32_t dev) { return sim_bus_find(bus, dev, 0); }

/* A missing function reads as all ones, as on a real PCI bus. */
uint32_t ketrasim_config_dword(uint32_t bus, uint32_t dev, int offset) {
  struct sim_function* fn = sim_bus_find(bus, dev, 0);

  return fn ? sim_config_read32(fn, offset) : 0xFFFFFFFFu;
}

struct ketrasim_dsp* ketrasim_device_dsp(ketra_device* device) {
  return ((struct sim_function*)device->pci)->dsp;
}
