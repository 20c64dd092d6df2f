// SPDX-License-Identifier: GPL-2.0
/* The kernel glue of the capture-board driver for current Linux kernels: module start and stop,
 * the PCI driver for the five chip ids, the device nodes "/dev/ketra%d", the shared interrupt and
 * its tasklet, the mailbox timer, mmap of the DMA buffers (offset = buffer type x 4096), the
 * compat ioctl of 32-bit processes, and the glue calls the driver objects make. */
#include <linux/capability.h>
#include <linux/cdev.h>
#include <linux/compat.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/mman.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/uaccess.h>

#include "ketra_device.h"
#include "ketra_ioctl.h"
#include "ketra_setup.h"
#include "ketrax.h"

#define KETRA_NODES 32 /* the SDK opens "/dev/ketra0" to "/dev/ketra31" */

// Laid over the room of a KETRA_TIMER. The kernel hands a timer callback only its timer_list, so
// the driver's function and argument are stored beside it.
struct ketra_glue_timer {
  struct timer_list timer;
  my_timer_fn function;
  unsigned long data;
};

// The driver objects see these kernel types only as reserved room. Their sizes depend on the
// kernel configuration, lock debugging for one, so a room that is too small stops the build
// instead of overwriting the neighbouring fields.
static_assert(sizeof(spinlock_t) <= sizeof(KETRA_SPINLOCK), "spinlock room");
static_assert(sizeof(struct ketra_glue_timer) <= sizeof(KETRA_TIMER), "timer room");
static_assert(sizeof(struct tasklet_struct) <= sizeof(KETRA_TASK), "task room");

static dev_t g_devt;
static struct class* g_class;
static struct cdev g_cdev;
// Guards the slots of g_nodes, and the usage count in open and release. It is a mutex, so it may
// be taken only where sleeping is allowed, not in the interrupt handler or tasklet.
static DEFINE_MUTEX(g_nodes_lock);
// Indexed by minor number; NULL marks a free one.
static ketra_device* g_nodes[KETRA_NODES];

/* ---- glue calls ---- */

u32 my_ioread32(void* addr) { return ioread32((void __iomem*)addr); }
void my_iowrite32(u32 value, void* addr) { iowrite32(value, (void __iomem*)addr); }
void readb_r(void* io, void* buffer, u32 n) { memcpy_fromio(buffer, (void __iomem*)io, n); }
void writeb_r(void* io, const void* buffer, u32 n) { memcpy_toio((void __iomem*)io, buffer, n); }

// Here n counts 32-bit words, while readb_r counts bytes: n = 3 reads 12 bytes. The device sees
// whole 32-bit accesses, and memcpy lets the buffer have any alignment.
void readl_r(void* io, void* buffer, u32 n) {
  u32 i, v;

  for (i = 0; i < n; i++) {
    v = ioread32((u8 __iomem*)io + 4 * i);
    memcpy((u8*)buffer + 4 * i, &v, 4);
  }
}

// The counterpart of readl_r: n is again in words, and the source may be unaligned.
void writel_r(void* io, const void* buffer, u32 n) {
  u32 i, v;

  for (i = 0; i < n; i++) {
    memcpy(&v, (const u8*)buffer + 4 * i, 4);
    iowrite32(v, (u8 __iomem*)io + 4 * i);
  }
}

u32 my_inl(unsigned long port) { return inl(port); }
void my_outl(u32 value, unsigned long port) { outl(value, port); }
// Busy-waits rather than sleeps, so it can be called with a spinlock held, at the price of the
// processor's time.
void my_mdelay(u32 ms) { mdelay(ms); }
void my_udelay(u32 us) { udelay(us); }
// The _bh form keeps softirqs off this processor while the lock is held. Tasklets and timer
// callbacks run there, and one that interrupted the holder and wanted the same lock would spin
// forever.
void my_spin_lock_bh(KETRA_SPINLOCK* lock) { spin_lock_bh((spinlock_t*)lock->room); }
void my_spin_unlock_bh(KETRA_SPINLOCK* lock) { spin_unlock_bh((spinlock_t*)lock->room); }

static struct ketra_glue_timer* GlueTimer(KETRA_TIMER* timer) {
  return (struct ketra_glue_timer*)timer->room;
}

static void TimerFired(struct timer_list* t) {
  // Steps back from the embedded timer_list to the structure around it, where my_add_timer left
  // the function and its argument.
  struct ketra_glue_timer* gt = from_timer(gt, t, timer);

  gt->function(gt->data);
}

int my_timer_pending(KETRA_TIMER* timer) { return timer_pending(&GlueTimer(timer)->timer); }

// The timer must have been through timer_setup, as KetraProbe does for myTimer. Function and data
// are stored before arming, since the callback may run at once on another processor. The delay is
// in milliseconds and rounds up to whole ticks: at 250 ticks a second, 10 ms become 3 ticks.
void my_add_timer(KETRA_TIMER* timer, unsigned long data, my_timer_fn function, u32 delay) {
  struct ketra_glue_timer* gt = GlueTimer(timer);

  gt->function = function;
  gt->data = data;
  mod_timer(&gt->timer, jiffies + msecs_to_jiffies(delay));
}

// Keeps the function and data of the last my_add_timer. Returns 1 when the timer was still pending
// and 0 when it was not; neither is an error.
int my_mod_timer(KETRA_TIMER* timer, u32 delay) {
  return mod_timer(&GlueTimer(timer)->timer, jiffies + msecs_to_jiffies(delay));
}

// Waits for a callback running on another processor, so it must not be called from the callback
// itself or with a lock held that the callback takes.
int my_del_timer_sync(KETRA_TIMER* timer) { return del_timer_sync(&GlueTimer(timer)->timer); }

/* Current kernels have no address limit: every user copy checks its pointer. */
unsigned long my_get_fs(void) { return MY_USER_DS; }
void my_set_fs(unsigned long limit) { (void)limit; }

// Returns the number of bytes not copied: 0 is success, and a positive result means failure. It
// may sleep on a page fault.
unsigned long my_copy_from_user(void* to, const void* from, unsigned long n) {
  return copy_from_user(to, (const void __user*)from, n);
}

unsigned long my_copy_to_user(void* to, const void* from, unsigned long n) {
  return copy_to_user((void __user*)to, from, n);
}

// May sleep. Large blocks can come from vmalloc and are then not physically contiguous, so they do
// not serve as DMA buffers.
void* my_vkmalloc(unsigned long size) { return kvmalloc(size, GFP_KERNEL); }
void my_vkmfree(void* buffer, unsigned long size) {
  (void)size;
  // Finds out by itself which allocator the block came from, so the size is not needed.
  kvfree(buffer);
}

void my_printk(const char* fmt, ...) {
  va_list ap;

  va_start(ap, fmt);
  vprintk(fmt, ap);
  va_end(ap);
}

u32 my_config_read(void* pci) {
  // All ones is what a read from an absent device gives, so a failed access looks the same to the
  // caller.
  u32 v = 0xFFFFFFFFu;

  pci_read_config_dword(pci, 0, &v);
  return v;
}

// The devfn byte packs slot and function: 0x1A is slot 3, function 2. A selector other than 0, 1
// or 2 gives -1.
int my_getbusslot(void* pci, int which) {
  struct pci_dev* pdev = pci;

  switch (which) {
    case 0:
      return pdev->bus->number;
    case 1:
      return PCI_SLOT(pdev->devfn);
    case 2:
      return PCI_FUNC(pdev->devfn);
  }
  return -1;
}

int my_pci_read_config_byte(void* pci, int offset, u8* out) { return pci_read_config_byte(pci, offset, out); }
int my_pci_read_config_dword(void* pci, int offset, u32* out) {
  return pci_read_config_dword(pci, offset, out);
}
int my_pci_write_config_dword(void* pci, int offset, u32 value) {
  return pci_write_config_dword(pci, offset, value);
}

/* Another function's configuration space goes through the PCI core's accessors (which use
 * mechanism 1 or whatever the host offers), never through raw port writes. */
int my_pci_bus_read_config_dword(u32 bus, u32 device, u32 function, int offset, u32* out) {
  struct pci_bus* b = pci_find_bus(0, (int)bus);

  *out = 0xFFFFFFFFu;
  // The accessor reports failure as a positive code, which is folded into -1 here together with a
  // bus that does not exist in PCI domain 0.
  if (!b || pci_bus_read_config_dword(b, PCI_DEVFN(device, function), offset, out)) return -1;
  return 0;
}

int my_pci_bus_write_config_dword(u32 bus, u32 device, u32 function, int offset, u32 value) {
  struct pci_bus* b = pci_find_bus(0, (int)bus);

  if (!b || pci_bus_write_config_dword(b, PCI_DEVFN(device, function), offset, value)) return -1;
  return 0;
}

/* Board buffers are coherent DMA memory of the board's function (32-bit mask). The buffers
 * shared by all boards exist before any board is probed: they are whole pages of the 32-bit zone
 * (one physically contiguous block, so the full-size buffer shrinks to what the page allocator's
 * largest block holds, as the driver's shrink-and-retry expects). */
void* my_pci_alloc_consistent(void* pci, u32 length, u32* physical) {
  dma_addr_t handle;
  void* virt;

  if (pci) {
    // A failed attempt is expected while the caller shrinks its request, hence no kernel warning.
    // On failure NULL is returned and *physical stays as it was.
    virt = dma_alloc_coherent(&((struct pci_dev*)pci)->dev, length, &handle, GFP_KERNEL | __GFP_NOWARN);
    if (virt) *physical = (u32)handle;
    return virt;
  }
  // Zeroed explicitly to match dma_alloc_coherent, which returns cleared memory. The 32-bit zone
  // ensures that the address fits the u32 below.
  virt = alloc_pages_exact(length, GFP_KERNEL | GFP_DMA32 | __GFP_NOWARN | __GFP_ZERO);
  if (virt) *physical = (u32)virt_to_phys(virt);
  return virt;
}

// Needs the same pci (NULL or not) and the same length as the allocation, because they choose the
// allocator and the number of pages given back.
void my_pci_free_consistent(void* pci, u32 length, void* virt, u32 physical) {
  if (pci)
    dma_free_coherent(&((struct pci_dev*)pci)->dev, length, virt, physical);
  else
    free_pages_exact(virt, length);
}

void* my_virt_to_page(void* kernel_address) { return virt_to_page(kernel_address); }
void my_SetPageReserved(void* page) { SetPageReserved((struct page*)page); }
void my_ClearPageReserved(void* page) { ClearPageReserved((struct page*)page); }

// Unlike memcmp, returns the index of the first difference, or n when the blocks are equal: "ABCD"
// against "ABXD" gives 2, and 0 means that the first bytes already differ (or that n is 0).
u32 my_memcmp(const void* a, const void* b, u32 n) {
  const u8 *x = a, *y = b;
  u32 i;

  for (i = 0; i < n; i++)
    if (x[i] != y[i]) return i;
  return n;
}

void do_null(void) { barrier(); }

/* ---- file operations ---- */

static int KetraOpen(struct inode* inode, struct file* file) {
  ketra_device* device;
  unsigned int minor = iminor(inode);

  if (minor >= KETRA_NODES) return -ENODEV;
  mutex_lock(&g_nodes_lock);
  // Minors without a board have an empty slot and are answered with -ENODEV, although the
  // character device covers the whole range.
  device = g_nodes[minor];
  if (device) device->usage_count++;
  mutex_unlock(&g_nodes_lock);
  if (!device) return -ENODEV;
  file->private_data = device;
  return 0;
}

static int KetraRelease(struct inode* inode, struct file* file) {
  ketra_device* device = file->private_data;

  (void)inode;
  mutex_lock(&g_nodes_lock);
  device->usage_count--;
  mutex_unlock(&g_nodes_lock);
  return 0;
}

static long KetraIoctl(struct file* file, unsigned int code, unsigned long arg) {
  /* diagnostic requests can write device memory and registers */
  if (_IOC_TYPE(code) == KETRA_IOC_DIAG && !capable(CAP_SYS_ADMIN)) return -EPERM;
  // The argument stays a user-space address here, which is why the compat path below has to build
  // its block in user memory too.
  return ProcessIOCTL(file->private_data, code, (void*)arg);
}

#ifdef CONFIG_COMPAT
/* The request block of a 32-bit process: 24 bytes with 32-bit pointers. */
struct ketra_compat_irp {
  compat_uptr_t inBuffer;
  u32 inSize;
  compat_uptr_t outBuffer;
  u32 outSize;
  u32 retSize;
  u32 iocCode;
};

/* Rebuilds the block in native form in a scratch page of the caller's address space, runs the
 * request on it and hands the returned size back in the caller's block. */
static long KetraCompatIoctl(struct file* file, unsigned int code, unsigned long arg) {
  struct ketra_compat_irp __user* user = compat_ptr(arg);
  struct ketra_compat_irp c;
  unsigned long scratch;
  S_IRP native;
  long result;
  u32 ret;

  if (_IOC_TYPE(code) == KETRA_IOC_DIAG && !capable(CAP_SYS_ADMIN)) return -EPERM;
  if (copy_from_user(&c, user, sizeof(c))) return -EFAULT;
  // Clears padding and the fields not set below, since the whole structure is copied out to user
  // memory.
  memset(&native, 0, sizeof(native));
  native.inBuffer = compat_ptr(c.inBuffer);
  native.inSize = c.inSize;
  native.outBuffer = compat_ptr(c.outBuffer);
  native.outSize = c.outSize;
  // ProcessIOCTL takes a user address, and the user copy routines would refuse a block on the
  // kernel stack. The private mapping gives one that holds the native layout without touching the
  // caller's own data.
  scratch = vm_mmap(NULL, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
  // vm_mmap returns its error code in the address itself, so a test for 0 would miss it.
  if (IS_ERR_VALUE(scratch)) return -ENOMEM;
  if (copy_to_user((void __user*)scratch, &native, sizeof(native))) {
    vm_munmap(scratch, PAGE_SIZE);
    return -EFAULT;
  }
  result = ProcessIOCTL(file->private_data, code, (void*)scratch);
  // The size is handed back even when the request failed. A fault here replaces the result, but
  // control still reaches the unmapping below.
  if (get_user(ret, (u32 __user*)(scratch + offsetof(S_IRP, retSize))) || put_user(ret, &user->retSize))
    result = -EFAULT;
  vm_munmap(scratch, PAGE_SIZE);
  return result;
}
#endif

/* offset = buffer type x 4096; the mapping may not exceed the buffer's reported length. */
static int KetraMmap(struct file* file, struct vm_area_struct* vma) {
  ketra_device* device = file->private_data;
  unsigned long size = vma->vm_end - vma->vm_start;
  u32 physical, length;
  u8* virt;

  // vm_pgoff is the offset in pages, so with 4096-byte pages an offset of 0x3000 asks for buffer
  // type 3.
  if (WL_GetMapBuffer(device, (u32)vma->vm_pgoff, &virt, &physical, &length)) return -EINVAL;
  // Mappings are whole pages, so the length is rounded up before comparing: a 5000-byte buffer
  // allows 8192 bytes.
  if (size > PAGE_ALIGN(length)) return -EINVAL;
  return remap_pfn_range(vma, vma->vm_start, virt_to_phys(virt) >> PAGE_SHIFT, size, vma->vm_page_prot);
}

static const struct file_operations g_fops = {
    .owner = THIS_MODULE,
    .open = KetraOpen,
    .release = KetraRelease,
    .unlocked_ioctl = KetraIoctl,
#ifdef CONFIG_COMPAT
    .compat_ioctl = KetraCompatIoctl,
#endif
    .mmap = KetraMmap,
};

/* ---- interrupt and bottom half ---- */

static irqreturn_t KetraInterrupt(int irq, void* data) {
  ketra_device* device = data;

  (void)irq;
  // The call both tests and acknowledges the board's interrupt. IRQ_NONE lets the kernel tell a
  // line that nobody serves from one that is merely shared.
  if (KETRAX_ClearIntFlag(device) != 1) return IRQ_NONE; /* a shared line: another board's interrupt */
  device->Count[C_INT]++;
  // Scheduling a tasklet that is already waiting does nothing, so one run may stand for several
  // interrupts.
  tasklet_schedule((struct tasklet_struct*)device->task.room);
  return IRQ_HANDLED;
}

static void KetraTasklet(struct tasklet_struct* t) {
  // Goes from the tasklet back to its board; this relies on room lying at the very start of the
  // task field.
  GetCmdFromMailBox((ketra_device*)((u8*)t - offsetof(ketra_device, task)));
}

/* ---- PCI driver ---- */

static const struct pci_device_id g_ids[] = {
    {PCI_DEVICE(0x19E5, 0x3511)}, {PCI_DEVICE(0x19E5, 0x3520)}, {PCI_DEVICE(0x1044, 0x9065)},
    {PCI_DEVICE(0x104C, 0x9065)}, {PCI_DEVICE(0x104C, 0xB003)}, {0},
};
// Publishes the ids in the module's metadata, so that user space can load the driver when a
// matching board appears.
MODULE_DEVICE_TABLE(pci, g_ids);

// Also serves after a MapBars that stopped half-way: the structure was allocated zeroed, so BARs
// not reached have a NULL base. Port ranges hold a port number, not a mapping, and are left alone.
static void UnmapBars(struct pci_dev* pdev, ketra_device* device) {
  int b;

  for (b = 0; b < PCI_STD_NUM_BARS; b++)
    if (device->base[b] && (pci_resource_flags(pdev, b) & IORESOURCE_MEM))
      pci_iounmap(pdev, (void __iomem*)device->base[b]);
}

static int MapBars(struct pci_dev* pdev, ketra_device* device) {
  int b;

  for (b = 0; b < PCI_STD_NUM_BARS; b++) {
    resource_size_t start = pci_resource_start(pdev, b), len = pci_resource_len(pdev, b);

    // Unused BARs, and the upper half of a 64-bit one, have length 0. They keep their index, with
    // a zero base.
    if (!len) continue;
    if (pci_resource_flags(pdev, b) & IORESOURCE_IO) {
      device->base[b] = (u8*)(unsigned long)start; /* the DM642's port range: its first port */
    } else {
      // A maximum length of 0 maps the whole BAR. On failure the earlier mappings stay for the
      // caller to undo with UnmapBars.
      device->base[b] = (u8*)pci_iomap(pdev, b, 0);
      if (!device->base[b]) return -ENOMEM;
    }
    device->phys_base[b] = (u8*)(unsigned long)start;
    device->base_size[b] = (u32)len;
    device->Phys_Addr[b].LowPart = lower_32_bits(start);
    device->Phys_Addr[b].QuadPart = upper_32_bits(start);
  }
  return 0;
}

static int KetraProbe(struct pci_dev* pdev, const struct pci_device_id* id) {
  ketra_device* device;
  int minor, r;

  (void)id;
  r = pci_enable_device(pdev);
  if (r) return r;
  pci_set_master(pdev);
  // The driver keeps physical addresses in u32, so DMA memory has to lie below 4 GB.
  r = dma_set_mask_and_coherent(&pdev->dev, DMA_BIT_MASK(32));
  if (!r) r = pci_request_regions(pdev, "ketra");
  if (r) goto disable;
  device = kzalloc(sizeof(*device), GFP_KERNEL);
  r = -ENOMEM;
  if (!device) goto release;

  mutex_lock(&g_nodes_lock);
  // Picks the lowest free number: with boards 0 and 2 present, the new one becomes 1. Running
  // through to KETRA_NODES means that all are taken.
  for (minor = 0; minor < KETRA_NODES && g_nodes[minor]; minor++)
    ;
  mutex_unlock(&g_nodes_lock);
  r = -ENOSPC;
  if (minor == KETRA_NODES) goto free;

  device->pci = pdev;
  r = MapBars(pdev, device);
  if (r) goto unmap;
  device->GlobleInfo.DeviceID = (u8)minor;
  device->serial = minor;
  snprintf(device->name, sizeof(device->name), "ketra%d", minor);
  // Locks, timer and tasklet are made ready before InitDevice and the interrupt handler can use
  // them; arming a timer or scheduling a tasklet that was never set up is an error.
  spin_lock_init((spinlock_t*)device->IntDpcSpinlock.room);
  spin_lock_init((spinlock_t*)device->TmrDpcSpinlock.room);
  spin_lock_init((spinlock_t*)device->HardwareSpinlock.room);
  timer_setup(&GlueTimer(&device->myTimer)->timer, TimerFired, 0);
  tasklet_setup((struct tasklet_struct*)device->task.room, KetraTasklet);

  r = InitDevice(device);
  if (r) {
    dev_err(&pdev->dev, "ketra : set-up failed (%d)\n", r);
    DeInitDevice(device); /* releases the buffers already taken */
    r = r == -1 ? -ENOMEM : -ENODEV;
    goto unmap;
  }
  // On a shared line the handler can be called at once for another board's interrupt, so the
  // device must be fully set up by now. The device pointer also identifies this handler to
  // free_irq.
  r = request_irq(pdev->irq, KetraInterrupt, IRQF_SHARED, device->name, device);
  if (r) goto deinit;
  // Only after the handler is installed: an interrupt that nobody claims can make the kernel shut
  // off the whole line.
  KETRAX_DeviceIntEnable(device);

  mutex_lock(&g_nodes_lock);
  // The slot is filled before the node is created, because user space may open the node as soon as
  // it appears.
  g_nodes[minor] = device;
  mutex_unlock(&g_nodes_lock);
  device->item = device_create(g_class, &pdev->dev, MKDEV(MAJOR(g_devt), minor), NULL, "ketra%d", minor);
  pci_set_drvdata(pdev, device);
  return 0;

// The labels undo the steps in reverse order, each falling through to the next, so a new step
// needs its label at the matching place.
deinit:
  DeInitDevice(device);
unmap:
  UnmapBars(pdev, device);
free:
  kfree(device);
release:
  pci_release_regions(pdev);
disable:
  pci_disable_device(pdev);
  return r;
}

static void KetraRemove(struct pci_dev* pdev) {
  ketra_device* device = pci_get_drvdata(pdev);

  device_destroy(g_class, MKDEV(MAJOR(g_devt), device->serial));
  mutex_lock(&g_nodes_lock);
  g_nodes[device->serial] = NULL;
  mutex_unlock(&g_nodes_lock);
  // First the board stops raising interrupts, then free_irq waits for a running handler, and only
  // then is the tasklet killed, as nothing can schedule it any more. DeInitDevice follows while
  // the registers are still mapped.
  KETRAX_DeviceIntDisable(device);
  free_irq(pdev->irq, device);
  tasklet_kill((struct tasklet_struct*)device->task.room);
  DeInitDevice(device);
  UnmapBars(pdev, device);
  kfree(device);
  pci_release_regions(pdev);
  pci_disable_device(pdev);
}

static struct pci_driver g_pci_driver = {
    .name = "ketra",
    .id_table = g_ids,
    .probe = KetraProbe,
    .remove = KetraRemove,
};

static int __init KetraModuleInit(void) {
  int r;

  // DeInitDriver is called after a failed InitDriver too, as KetraProbe does with DeInitDevice, to
  // release what was already taken.
  if (InitDriver()) {
    DeInitDriver();
    return -ENOMEM;
  }
  r = alloc_chrdev_region(&g_devt, 0, KETRA_NODES, "ketra");
  if (r) goto driver;
  cdev_init(&g_cdev, &g_fops);
  r = cdev_add(&g_cdev, g_devt, KETRA_NODES);
  if (r) goto region;
  g_class = class_create(THIS_MODULE, "ketra");
  if (IS_ERR(g_class)) {
    r = PTR_ERR(g_class);
    goto cdev;
  }
  // Comes last because it can probe the boards already present before it returns, and KetraProbe
  // needs the class, the device numbers and the shared buffers.
  r = pci_register_driver(&g_pci_driver);
  if (r) goto class;
  return 0;

  class : class_destroy(g_class);
cdev:
  cdev_del(&g_cdev);
region:
  unregister_chrdev_region(g_devt, KETRA_NODES);
driver:
  DeInitDriver();
  return r;
}

static void __exit KetraModuleExit(void) {
  // Runs KetraRemove for the boards still bound, which uses g_class and g_devt, so those are
  // released only afterwards.
  pci_unregister_driver(&g_pci_driver);
  class_destroy(g_class);
  cdev_del(&g_cdev);
  unregister_chrdev_region(g_devt, KETRA_NODES);
  DeInitDriver();
}

module_init(KetraModuleInit);
module_exit(KetraModuleExit);
// Without a GPL-compatible licence the kernel would not let the module link to symbols exported
// for GPL modules only, the device class functions among them.
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Capture and encoder board driver (ketra)");
