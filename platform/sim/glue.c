/* The glue calls of the simulated bus: register accessors over the BAR reservations, ports,
 * delays, spinlocks, user copies that report a bad pointer, kernel memory, the log, PCI
 * configuration and DMA memory. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "sim.h"

/* ---- register accessors ---- */

/* Resolves an I/O address the driver got from `base`[i]; an address outside every BAR is a
 * driver fault, as it would be on the hardware. */
static struct ketrasim_dsp* Resolve(const void* io, uint32_t n, int* bar, uint32_t* offset) {
  struct sim_function* fn = sim_bus_mem_lookup(io, bar, offset);

  /* The sum is taken in 64 bits, so a large offset plus n cannot wrap and pass. An access may end
     exactly at the BAR's size: with size 0x1000, offset 0xFFC and n = 4 pass, while offset 0xFFD
     aborts. */
  if (!fn || !fn->dsp || (uint64_t)*offset + n > fn->bar[*bar].size) {
    fprintf(stderr, "ketrasim: device access outside a BAR at %p (%u bytes)\n", io, n);
    abort();
  }
  return fn->dsp;
}

static void Access(void* io, void* buffer, uint32_t n, int write) {
  uint32_t offset;
  int bar;
  struct ketrasim_dsp* dsp = Resolve(io, n, &bar, &offset);

  pthread_mutex_lock(&dsp->lock);
  if (write)
    dsp->ops->bar_write(dsp, bar, offset, buffer, n);
  else
    dsp->ops->bar_read(dsp, bar, offset, buffer, n);
  pthread_mutex_unlock(&dsp->lock);
  /* Delivery takes the DSP's lock again, so it has to wait until the lock is released above.
     Firmware callbacks and the interrupt raise therefore run on the writing thread, before the
     accessor returns. A read delivers nothing; an event pending then waits for the next delivery. */
  if (write) sim_dsp_deliver(dsp);
}

u32 my_ioread32(void* addr) {
  uint8_t b[4];

  Access(addr, b, 4, 0);
  /* Register bytes are taken as little-endian whatever the host's byte order: 78 56 34 12 gives
     0x12345678. */
  return sim_le32(b);
}

void my_iowrite32(u32 value, void* addr) {
  uint8_t b[4];

  sim_put_le32(b, value);
  Access(addr, b, 4, 1);
}

void readb_r(void* io, void* buffer, u32 n) {
  /* All n bytes move in one access under one hold of the lock. With n = 0 the address is not even
     resolved, so it cannot abort. */
  if (n) Access(io, buffer, n, 0);
}

void writeb_r(void* io, const void* buffer, u32 n) {
  if (n) Access(io, (void*)buffer, n, 1);
}

/* Word transfers: one 32-bit access per word, as a bus master would issue them. */
void readl_r(void* io, void* buffer, u32 n) {
  u32 i;

  /* n counts words, not bytes: n = 3 reads io + 0, io + 4 and io + 8. The lock is dropped between
     words, so another thread's access can fall in between. The memcpy allows a buffer of any
     alignment. */
  for (i = 0; i < n; i++) {
    u32 v = my_ioread32((uint8_t*)io + 4 * i);
    memcpy((uint8_t*)buffer + 4 * i, &v, 4);
  }
}

void writel_r(void* io, const void* buffer, u32 n) {
  u32 i, v;

  for (i = 0; i < n; i++) {
    memcpy(&v, (const uint8_t*)buffer + 4 * i, 4);
    /* Events of this word are delivered before the next word is written. */
    my_iowrite32(v, (uint8_t*)io + 4 * i);
  }
}

u32 my_inl(unsigned long port) { return sim_port_in(port); }

void my_outl(u32 value, unsigned long port) { sim_port_out(port, value); }

/* ---- delays ---- */

static void Sleep(long ns) {
  /* tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. */
  struct timespec ts = {ns / 1000000000L, ns % 1000000000L};

  /* When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
     round sleeps only for the rest. */
  while (nanosleep(&ts, &ts) != 0)
    ;
}

/* The cast comes before the multiplication, because 5000 ms is already 5000000000 ns, too much for
   32 bits. */
void my_mdelay(u32 ms) { Sleep((long)ms * 1000000L); }

void my_udelay(u32 us) { Sleep((long)us * 1000L); }

/* ---- spinlocks: a test-and-set word in the record's room ---- */

void my_spin_lock_bh(KETRA_SPINLOCK* lock) {
  while (__atomic_exchange_n(&lock->room[0], 1, __ATOMIC_ACQUIRE)) sched_yield();
}

/* The release store pairs with the acquire exchange in my_spin_lock_bh: the next holder sees all
   that was written under the lock. */
void my_spin_unlock_bh(KETRA_SPINLOCK* lock) { __atomic_store_n(&lock->room[0], 0, __ATOMIC_RELEASE); }

/* ---- user copies: the kernel checks each user pointer and reports a fault ---- */

unsigned long my_get_fs(void) { return MY_USER_DS; }

/* Nothing is stored, so my_get_fs answers MY_USER_DS whatever was set here. */
void my_set_fs(unsigned long limit) { (void)limit; }

/* Copies within this process through the process_vm calls, with the user's side as the remote
   range. A bad user pointer then comes back as an error from the kernel instead of a segmentation
   fault. */
static unsigned long Copy(void* to, const void* from, unsigned long n, int from_user) {
  struct iovec local = {from_user ? to : (void*)from, n};
  struct iovec remote = {from_user ? (void*)from : to, n};
  ssize_t done;

  if (n == 0) return 0;
  done = from_user ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                   : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
  /* The result is the number of bytes not copied, as drivers expect: 0 on success, n on an error,
     and 40 if only 60 of 100 bytes were moved. */
  return done == (ssize_t)n ? 0 : (done < 0 ? n : n - (unsigned long)done);
}

unsigned long my_copy_from_user(void* to, const void* from, unsigned long n) { return Copy(to, from, n, 1); }

unsigned long my_copy_to_user(void* to, const void* from, unsigned long n) { return Copy(to, from, n, 0); }

/* ---- kernel memory and log ---- */

void* my_vkmalloc(unsigned long size) { return malloc(size ? size : 1); }

void my_vkmfree(void* buffer, unsigned long size) {
  (void)size;
  free(buffer);
}

/* Guards g_log and g_log_len, and keeps the lines of different threads from mixing. */
static pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_log[8192];
static size_t g_log_len;

void my_printk(const char* fmt, ...) {
  va_list ap;

  pthread_mutex_lock(&g_log_lock);
  va_start(ap, fmt);
  if (g_log_len < sizeof(g_log) - 1) {
    int n = vsnprintf(g_log + g_log_len, sizeof(g_log) - g_log_len, fmt, ap);

    /* vsnprintf returns the full length of the line even when it was cut, so only what fitted is
       counted. With 8000 bytes held and a line of 500, the length grows by 191 to 8191; later
       lines are then left out until ketrasim_kernel_log empties the buffer. */
    if (n > 0) g_log_len += (size_t)n < sizeof(g_log) - g_log_len ? (size_t)n : sizeof(g_log) - 1 - g_log_len;
  }
  va_end(ap);
  if (getenv("KETRASIM_PRINTK")) {
    /* The first vsnprintf may have used up ap, so the list is started afresh. */
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
  }
  pthread_mutex_unlock(&g_log_lock);
}

size_t ketrasim_kernel_log(char* out, size_t size) {
  size_t n;

  pthread_mutex_lock(&g_log_lock);
  /* One byte is kept for the terminator: with 50 bytes held and size 10, n is 9. */
  n = size == 0 ? 0 : g_log_len < size - 1 ? g_log_len : size - 1;
  if (out && size > 0) {
    memcpy(out, g_log, n);
    out[n] = '\0';
  }
  /* The whole log is dropped, including what did not fit in out, and also when out is null. */
  g_log_len = 0;
  pthread_mutex_unlock(&g_log_lock);
  return n;
}

/* ---- PCI configuration ---- */

u32 my_config_read(void* pci) { return sim_config_read32(pci, 0); }

int my_getbusslot(void* pci, int which) {
  const struct sim_function* fn = pci;

  switch (which) {
    case 0:
      return fn->bus;
    case 1:
      return fn->dev;
    case 2:
      return fn->fn;
  }
  return -1;
}

/* The offset wraps within the 256 bytes of configuration space: 0x104 reads byte 0x04. */
int my_pci_read_config_byte(void* pci, int offset, u8* out) {
  *out = ((struct sim_function*)pci)->config[offset & 0xFF];
  return 0;
}

int my_pci_read_config_dword(void* pci, int offset, u32* out) {
  *out = sim_config_read32(pci, offset);
  return 0;
}

int my_pci_write_config_dword(void* pci, int offset, u32 value) {
  sim_config_write32(pci, offset, value);
  return 0;
}

/* Any function's configuration, through mechanism 1 on ports 0xCF8 and 0xCFC. */
static u32 Mechanism1(u32 bus, u32 device, u32 function, int offset) {
  /* Bit 31 enables the cycle, and the two low offset bits are cleared to address a whole dword.
     Bus 2, device 3, function 0, offset 0x3E gives 0x8002183C. Device and function are not masked,
     so they must stay below 32 and 8. */
  return 0x80000000u | bus << 16 | device << 11 | function << 8 | ((u32)offset & 0xFC);
}

int my_pci_bus_read_config_dword(u32 bus, u32 device, u32 function, int offset, u32* out) {
  /* The address and data ports work as a pair: without the lock, another thread could select a
     different register between the two port accesses. */
  pthread_mutex_lock(&sim_bus->port_lock);
  sim_port_out(0xCF8, Mechanism1(bus, device, function, offset));
  *out = sim_port_in(0xCFC);
  pthread_mutex_unlock(&sim_bus->port_lock);
  /* The port cycle has run by now even for an absent function, so out is set in both cases and
     only the result tells them apart. */
  return sim_bus_find(bus, device, function) ? 0 : -1;
}

int my_pci_bus_write_config_dword(u32 bus, u32 device, u32 function, int offset, u32 value) {
  pthread_mutex_lock(&sim_bus->port_lock);
  sim_port_out(0xCF8, Mechanism1(bus, device, function, offset));
  sim_port_out(0xCFC, value);
  pthread_mutex_unlock(&sim_bus->port_lock);
  return sim_bus_find(bus, device, function) ? 0 : -1;
}

/* ---- DMA memory and pages ---- */

void* my_pci_alloc_consistent(void* pci, u32 length, u32* physical) {
  (void)pci;
  return sim_dma_alloc(length, physical);
}

void my_pci_free_consistent(void* pci, u32 length, void* virt, u32 physical) {
  (void)pci;
  (void)physical;
  sim_dma_free(virt, length);
}

void* my_virt_to_page(void* kernel_address) { return sim_dma_page(kernel_address); }

void my_SetPageReserved(void* page) { sim_dma_set_reserved(page, 1); }

void my_ClearPageReserved(void* page) { sim_dma_set_reserved(page, 0); }

/* Unlike memcmp, this returns the index of the first difference, or n when the ranges are equal:
   "abcd" against "abxd" gives 2. */
u32 my_memcmp(const void* a, const void* b, u32 n) {
  const uint8_t *x = a, *y = b;
  u32 i;

  for (i = 0; i < n; i++)
    if (x[i] != y[i]) return i;
  return n;
}

/* A fence for the compiler only: it keeps memory accesses from being reordered across the call but
   issues no processor barrier. */
void do_null(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
