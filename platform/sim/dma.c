/* DMA-coherent memory of the simulated bus: each buffer is a memory file mapped shared (so that
 * a user mapping through mmap shows the same pages), with a 32-bit bus address from the bus's
 * DMA range and a reserved flag per page. Tests can limit the largest contiguous buffer the bus
 * hands out. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sim.h"

/* Hands out page-rounded buffers from a fixed table and finds them again from either side: Find
   takes a process address, BusRange a bus address. A table entry is in use exactly while its virt
   is non-null, and g_lock guards the table and both limits. The static helpers that search the
   table take no lock themselves, so their callers must hold it. */
#define DMA_BASE 0x10000000u
/* Exclusive end of the range, below the memory BARs that the bus places from 0xE0000000 up. */
#define DMA_END 0xD0000000u
#define MAX_BUFFERS 256

struct dma_buffer {
  uint8_t* virt;
  uint32_t bus;
  uint32_t length; /* rounded up to pages */
  int fd;
  uint8_t* reserved; /* one flag per page */
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct dma_buffer g_buffers[MAX_BUFFERS];
static uint32_t g_max_contiguous = 0xFFFFFFFFu;
/* 0xFFFFFFFF means unlimited and is never counted down. Freeing a buffer does not give its bytes
   back to a finite budget. */
static uint32_t g_budget = 0xFFFFFFFFu; /* bytes still to be handed out */

void ketrasim_dma_set_limit(uint32_t max_contiguous) {
  pthread_mutex_lock(&g_lock);
  g_max_contiguous = max_contiguous;
  pthread_mutex_unlock(&g_lock);
}

void ketrasim_dma_set_budget(uint32_t total) {
  pthread_mutex_lock(&g_lock);
  g_budget = total;
  pthread_mutex_unlock(&g_lock);
}

/* The mask needs a power-of-two page size. With 4096-byte pages, 5000 becomes 8192. */
static uint32_t PageRound(uint32_t n) { return (n + MY_PAGE_SIZE - 1) & ~(MY_PAGE_SIZE - 1); }

/* First fit in the bus's DMA range. */
static uint32_t FindBusRange(uint32_t length) {
  uint32_t at = DMA_BASE;
  int moved = 1, i;

  /* Buffers are not sorted by address, so each move forces another full scan. With 0x2000 bytes
     used at 0x10000000 and 0x1000 at 0x10003000, a request for 0x2000 moves to 0x10002000, then to
     0x10004000, while one for 0x1000 fits the gap. */
  while (moved) {
    moved = 0;
    for (i = 0; i < MAX_BUFFERS; i++) {
      const struct dma_buffer* b = &g_buffers[i];

      if (b->virt && at < b->bus + b->length && b->bus < at + length) {
        at = b->bus + b->length;
        moved = 1;
      }
    }
  }
  /* Zero can signal failure because the range starts above it. */
  return (uint64_t)at + length <= DMA_END ? at : 0;
}

void* sim_dma_alloc(uint32_t length, uint32_t* bus_address) {
  struct dma_buffer* slot = NULL;
  uint32_t size = PageRound(length);
  void* virt = NULL;
  int i;

  if (length == 0) return NULL;
  pthread_mutex_lock(&g_lock);
  for (i = 0; i < MAX_BUFFERS && !slot; i++)
    if (!g_buffers[i].virt) slot = &g_buffers[i];
  /* Both limits are checked against the requested length, while the bus range covers the rounded
     size. */
  if (slot && length <= g_max_contiguous && length <= g_budget && (slot->bus = FindBusRange(size)) != 0) {
    slot->fd = memfd_create("ketra-dma", MFD_CLOEXEC);
    slot->reserved = calloc(size / MY_PAGE_SIZE, 1);
    /* The file must be given its size before use, since touching mapped pages past its end raises
       SIGBUS. New pages read as zero. */
    if (slot->fd >= 0 && slot->reserved && ftruncate(slot->fd, size) == 0)
      virt = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, slot->fd, 0);
    /* virt is still null if an earlier step failed. The entry then stays free because its own virt
       was never set. */
    if (!virt || virt == MAP_FAILED) {
      virt = NULL;
      if (slot->fd >= 0) close(slot->fd);
      free(slot->reserved);
    } else {
      slot->virt = virt;
      slot->length = size;
      if (g_budget != 0xFFFFFFFFu) g_budget -= length;
      *bus_address = slot->bus;
    }
  }
  pthread_mutex_unlock(&g_lock);
  return virt;
}

static struct dma_buffer* Find(const void* address) {
  const uint8_t* a = address;
  int i;

  for (i = 0; i < MAX_BUFFERS; i++)
    if (g_buffers[i].virt && a >= g_buffers[i].virt && a < g_buffers[i].virt + g_buffers[i].length)
      return &g_buffers[i];
  return NULL;
}

void sim_dma_free(void* virt, uint32_t length) {
  struct dma_buffer* b;

  (void)length;
  pthread_mutex_lock(&g_lock);
  /* An address anywhere inside the buffer frees all of it; the recorded length is used, not the
     caller's. */
  b = Find(virt);
  if (b) {
    munmap(b->virt, b->length);
    close(b->fd);
    free(b->reserved);
    /* Clearing virt releases both the table entry and its bus range. */
    memset(b, 0, sizeof(*b));
  }
  pthread_mutex_unlock(&g_lock);
}

void* sim_dma_page(void* virt) {
  struct dma_buffer* b;
  void* page = NULL;

  pthread_mutex_lock(&g_lock);
  b = Find(virt);
  /* The handle points at the page's flag byte, so it is valid only until the buffer is freed. */
  if (b) page = b->reserved + ((uint8_t*)virt - b->virt) / MY_PAGE_SIZE;
  pthread_mutex_unlock(&g_lock);
  return page;
}

void sim_dma_set_reserved(void* page, int reserved) {
  if (page) *(uint8_t*)page = (uint8_t)reserved;
}

int sim_dma_fd(const void* virt, uint32_t* length) {
  struct dma_buffer* b;
  int fd = -1;

  pthread_mutex_lock(&g_lock);
  b = Find(virt);
  /* Only the start address is accepted. The table keeps ownership of the descriptor and closes it
     in sim_dma_free. */
  if (b && b->virt == virt) {
    fd = b->fd;
    *length = b->length;
  }
  pthread_mutex_unlock(&g_lock);
  return fd;
}

uint32_t ketrasim_dma_reserved_pages(const void* virt) {
  struct dma_buffer* b;
  uint32_t n = 0, i;

  pthread_mutex_lock(&g_lock);
  b = Find(virt);
  /* Summing gives a page count as long as flags are set to 0 or 1; an unknown address gives 0. */
  for (i = 0; b && i < b->length / MY_PAGE_SIZE; i++) n += b->reserved[i];
  pthread_mutex_unlock(&g_lock);
  return n;
}

int ketrasim_dma_buffers(void) {
  int i, n = 0;

  pthread_mutex_lock(&g_lock);
  for (i = 0; i < MAX_BUFFERS; i++) n += g_buffers[i].virt != NULL;
  pthread_mutex_unlock(&g_lock);
  return n;
}

/* Bus-master access: the range must lie inside one buffer. */
static uint8_t* BusRange(uint32_t bus_address, uint32_t n) {
  int i;

  for (i = 0; i < MAX_BUFFERS; i++) {
    const struct dma_buffer* b = &g_buffers[i];

    /* The sums are 64-bit so that a large n cannot wrap past the check. A range crossing into a
       neighbouring buffer fails even if their bus addresses touch. */
    if (b->virt && bus_address >= b->bus && (uint64_t)bus_address + n <= (uint64_t)b->bus + b->length)
      return b->virt + (bus_address - b->bus);
  }
  return NULL;
}

int ketrasim_dma_read(uint32_t bus_address, void* buffer, uint32_t n) {
  uint8_t* p;

  pthread_mutex_lock(&g_lock);
  p = BusRange(bus_address, n);
  /* Copying under the lock keeps sim_dma_free from unmapping the buffer midway. */
  if (p) memcpy(buffer, p, n);
  pthread_mutex_unlock(&g_lock);
  return p ? 0 : -1;
}

int ketrasim_dma_write(uint32_t bus_address, const void* buffer, uint32_t n) {
  uint8_t* p;

  pthread_mutex_lock(&g_lock);
  p = BusRange(bus_address, n);
  if (p) memcpy(p, buffer, n);
  pthread_mutex_unlock(&g_lock);
  return p ? 0 : -1;
}

/* Restores the limits only; existing buffers stay allocated. The setters take g_lock, so the
   caller must not hold it. */
void sim_dma_reset(void) {
  ketrasim_dma_set_limit(0xFFFFFFFFu);
  ketrasim_dma_set_budget(0xFFFFFFFFu);
}
