/* The operating-system glue layer: the only way the driver reaches the operating system and the
 * board. Implemented twice, by platform/linux (kernel module) and platform/sim (simulated PCI
 * bus in user space). Included by every driver source that touches hardware or OS services and
 * by both glue layers; the glue layers also call the driver entry points declared at the end. */
#ifndef KETRA_GLUE_H
#define KETRA_GLUE_H

#include "ketra_types.h"

struct ketra_device;

/* Room the glue fills with its own spinlock, timer and bottom-half objects inside the device
 * record; each glue checks at build time that its objects fit. */
typedef union KETRA_SPINLOCK {
  u64 align;
  u8 room[16];
} KETRA_SPINLOCK;
typedef union KETRA_TIMER {
  u64 align;
  u8 room[128];
} KETRA_TIMER;
typedef union KETRA_TASK {
  u64 align;
  u8 room[128];
} KETRA_TASK;

/* Memory-mapped device access. An I/O address is one the glue produced in `base`[i] (plus an
 * offset inside that BAR); the driver never dereferences it itself. */
u32 my_ioread32(void* addr);
void my_iowrite32(u32 value, void* addr);
void readb_r(void* io, void* buffer, u32 n);        /* n bytes from the device */
void writeb_r(void* io, const void* buffer, u32 n); /* n bytes to the device */
void readl_r(void* io, void* buffer, u32 n);        /* n 32-bit words from the device */
void writel_r(void* io, const void* buffer, u32 n); /* n 32-bit words to the device */

/* Port I/O (the DM642's BAR 2 is an I/O port range: `base`[2] holds its first port). */
u32 my_inl(unsigned long port);
void my_outl(u32 value, unsigned long port);

/* Busy waits. */
void my_mdelay(u32 ms);
void my_udelay(u32 us);

/* The record's spinlocks, taken with bottom halves off. */
void my_spin_lock_bh(KETRA_SPINLOCK* lock);
void my_spin_unlock_bh(KETRA_SPINLOCK* lock);

/* The mailbox timer. One tick is one millisecond; delay 0 runs the function at once (from the
 * timer context, never from the caller's). */
typedef void (*my_timer_fn)(unsigned long data);
int my_timer_pending(KETRA_TIMER* timer);
void my_add_timer(KETRA_TIMER* timer, unsigned long data, my_timer_fn function, u32 delay);
int my_mod_timer(KETRA_TIMER* timer, u32 delay);
int my_del_timer_sync(KETRA_TIMER* timer);

/* User-address limit around a request (kept for the request path's save and restore; current
 * kernels check every user copy themselves). */
#define MY_USER_DS 0UL
unsigned long my_get_fs(void);
void my_set_fs(unsigned long limit);

/* User copies: 0, or non-zero when the user pointer faults. */
unsigned long my_copy_from_user(void* to, const void* from, unsigned long n);
unsigned long my_copy_to_user(void* to, const void* from, unsigned long n);

/* Kernel memory. */
void* my_vkmalloc(unsigned long size);
void my_vkmfree(void* buffer, unsigned long size);

/* Kernel log. */
void my_printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* PCI configuration of the board's own function. */
u32 my_config_read(void* pci);           /* configuration dword 0 */
int my_getbusslot(void* pci, int which); /* 0 bus, 1 slot, 2 function; -1 on failure */
int my_pci_read_config_byte(void* pci, int offset, u8* out);
int my_pci_read_config_dword(void* pci, int offset, u32* out);
int my_pci_write_config_dword(void* pci, int offset, u32 value);

/* PCI configuration of any function on the host's buses (bus, device 0-31, function 0-7):
 * 0, or -1 when there is no such function (a read then gives all ones). */
int my_pci_bus_read_config_dword(u32 bus, u32 device, u32 function, int offset, u32* out);
int my_pci_bus_write_config_dword(u32 bus, u32 device, u32 function, int offset, u32 value);

/* DMA-coherent memory with a 32-bit bus address; pci may be null (no device). */
void* my_pci_alloc_consistent(void* pci, u32 length, u32* physical);
void my_pci_free_consistent(void* pci, u32 length, void* virt, u32 physical);

/* Pages of kernel memory, reserved so that user space can map them. */
#define MY_PAGE_SIZE 4096u
void* my_virt_to_page(void* kernel_address);
void my_SetPageReserved(void* page);
void my_ClearPageReserved(void* page);

/* (a, b, n) -> first differing index, n or more when equal. */
u32 my_memcmp(const void* a, const void* b, u32 n);

/* A call that does nothing: a compiler barrier between a mailbox write and its doorbell. */
void do_null(void);

/* Driver entry points called by the glue. */
int InitDriver(void);
void DeInitDriver(void);
int InitDevice(struct ketra_device* device);
void DeInitDevice(struct ketra_device* device);
int ProcessIOCTL(struct ketra_device* device, u32 code, void* user_irp);
void GetCmdFromMailBox(struct ketra_device* device);

#endif
