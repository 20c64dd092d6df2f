/* The simulated PCI bus with its capture boards, as seen from outside the driver: bring-up and
 * tear-down, the file operations of "/dev/ketra%d", and the interface a firmware model uses to
 * play a DSP. Included by the LD_PRELOAD library (platform/sim/preload), the firmware model
 * (platform/sim/firmware) and the driver suites.
 *
 * Which boards exist comes from the environment variable KETRASIM_BOARDS (format in
 * board_config.c) or from a configuration the caller hands to ketrasim_start_config. With
 * KETRASIM_PRINTK set, the driver's kernel-log lines also go to standard error. */
#ifndef KETRASIM_H
#define KETRASIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ketra_device;

/* ---- Board configuration ---------------------------------------------------------------- */

#define KETRASIM_MAX_BOARDS 8
#define KETRASIM_MAX_DSPS 32   /* on the whole bus: the SDK opens nodes 0 to 31 */
#define KETRASIM_MAX_INPUTS 64 /* per board: DSPs x channels */

/* PCI ids of the five chip families, and the vendor:device word of configuration dword 0. */
#define KETRASIM_ID(vendor, device) (((uint32_t)(device) << 16) | (uint32_t)(vendor))
#define KETRASIM_ID_DM642 KETRASIM_ID(0x104C, 0x9065)
#define KETRASIM_ID_DM648 KETRASIM_ID(0x104C, 0xB003)
#define KETRASIM_ID_VS2801 KETRASIM_ID(0x1044, 0x9065)
#define KETRASIM_ID_HI3511 KETRASIM_ID(0x19E5, 0x3511)
#define KETRASIM_ID_HI3520 KETRASIM_ID(0x19E5, 0x3520)

/* Where a vs2801 board shows its bridge identification block. */
enum { KETRASIM_BRIDGE_BAR0 = 0, KETRASIM_BRIDGE_BAR1 = 1, KETRASIM_BRIDGE_NONE = -1 };

struct ketrasim_board_config {
  uint32_t pci_id;   /* KETRASIM_ID_*, or any other id (then no driver binds the functions) */
  uint32_t strap;    /* strap pins: DM642 GPIO input word (bit 7 = GPIO 7), DM648 GPIO input
                        word, vs2801 and Hi3520 strap byte; unused on the Hi3511 */
  uint32_t dsps;     /* DSPs (PCI functions) on the board, 1 to 8 */
  uint32_t channels; /* channels per DSP, 1 to 8 */
  uint8_t signal[KETRASIM_MAX_INPUTS]; /* per input (DSP-major): 1 video present, 0 none */
  uint32_t board_type;                 /* board type in the top byte of the DSPs' hardware-version word */
  /* Hardware behaviour a test can change (defaults: a healthy board). */
  int bridge_bar;    /* vs2801: KETRASIM_BRIDGE_* */
  uint32_t ddr_pass; /* Hi3520 DDR training: bit (latency * 4 + gate) set = that pair reads
                        the pattern back; latency 0-5, gate 0-3 */
  int pll_lock;      /* Hi3520: the PLLs lock */
  int page_stuck;    /* the page register never takes a new value */
};

struct ketrasim_config {
  int board_count;
  struct ketrasim_board_config board[KETRASIM_MAX_BOARDS];
};

/* Parses a KETRASIM_BOARDS text; 0, or -1 with a message in err (at least 128 bytes). */
int ketrasim_config_parse(const char* text, struct ketrasim_config* config, char* err, size_t err_size);
/* The default: two boards of different chip families. */
void ketrasim_config_default(struct ketrasim_config* config);
/* One healthy board of the given id with its defaults filled. */
void ketrasim_board_defaults(struct ketrasim_board_config* board, uint32_t pci_id);

/* ---- Bus life ------------------------------------------------------------------------------ */

/* Builds the bus from KETRASIM_BOARDS (or the default), starts the driver and probes every board
 * function. Returns the number of device nodes, or -1 when the driver would not load. */
int ketrasim_start(void);
int ketrasim_start_config(const struct ketrasim_config* config);
/* Removes every device, stops the driver and frees the bus. */
void ketrasim_stop(void);

/* Device nodes, numbered from 0 in probe order. */
int ketrasim_node_count(void);
struct ketra_device* ketrasim_node_device(int minor);

/* Type 0xA8 (diagnostic) requests need administrator rights, as in the kernel; on by default. */
void ketrasim_set_admin(int admin);

/* ---- File operations of "/dev/ketra%d" ------------------------------------------------------ */

/* 0, or a negative errno. */
int ketrasim_open(int minor);
int ketrasim_release(int minor);
/* The driver's result for the request (0, or a negative errno: -EFAULT, -EINVAL, -EPERM ...). */
long ketrasim_ioctl(int minor, unsigned int code, void* user_irp);
/* Maps the buffer of mmap offset = type x 4096 (bounds checked against the buffer's length);
 * the address, or NULL with errno set. Undo with munmap. */
void* ketrasim_mmap(int minor, unsigned long offset, size_t length, int prot);

/* ---- Firmware models ----------------------------------------------------------------------- */

/* One simulated DSP: a PCI function of a board with its register model and memory. */
struct ketrasim_dsp;

/* Callbacks of a firmware model; any may be null. They run on the driver's threads with the
 * board's hardware lock held: they may use the ketrasim_dsp_* and ketrasim_dma_* calls below but
 * must not call into the driver; longer work belongs on the model's own thread. */
struct ketrasim_fw_ops {
  void* (*attach)(struct ketrasim_dsp* dsp);       /* at bus creation; returns the model's state */
  void (*detach)(void* fw);                        /* at bus tear-down */
  void (*reset)(void* fw);                         /* the driver reset the chip */
  void (*start)(void* fw, uint32_t start_address); /* the driver started the downloaded code */
  void (*doorbell)(void* fw);                      /* the host rang the DSP (mailbox 0 written) */
};
/* Installs the firmware model for the DSPs of the next ketrasim_start (null: none). */
void ketrasim_set_firmware(const struct ketrasim_fw_ops* ops);

const struct ketrasim_board_config* ketrasim_dsp_board(const struct ketrasim_dsp* dsp);
int ketrasim_dsp_board_index(const struct ketrasim_dsp* dsp);
int ketrasim_dsp_index(const struct ketrasim_dsp* dsp);       /* position on its board, from 0 */
uint32_t ketrasim_dsp_family(const struct ketrasim_dsp* dsp); /* KETRA_DSP_* DspType value */
uint8_t ketrasim_dsp_bus(const struct ketrasim_dsp* dsp);     /* PCI bus number */
/* DSP address of the mailbox window (CSL_Mailbox) of this family. */
uint32_t ketrasim_dsp_mailbox_base(const struct ketrasim_dsp* dsp);
/* DSP memory, as the DSP itself sees it (no page register involved). */
void ketrasim_dsp_read(struct ketrasim_dsp* dsp, uint32_t address, void* buffer, uint32_t n);
void ketrasim_dsp_write(struct ketrasim_dsp* dsp, uint32_t address, const void* buffer, uint32_t n);
/* Sets this DSP's interrupt-status bits and raises the bus's shared interrupt line. */
void ketrasim_dsp_raise_irq(struct ketrasim_dsp* dsp);
/* Host memory by 32-bit bus address, as a bus master: 0, or -1 when the range is not inside one
 * DMA buffer (nothing is moved then). */
int ketrasim_dma_read(uint32_t bus_address, void* buffer, uint32_t n);
int ketrasim_dma_write(uint32_t bus_address, const void* buffer, uint32_t n);

/* ---- Test controls ------------------------------------------------------------------------ */

/* Opens of node `minor` not yet released (-1: no such node). Exported from libketrasim.so, so
 * that a program linking it can see when the last copy of a node descriptor let the node go. */
__attribute__((visibility("default"))) int ketrasim_node_opens(int minor);

/* The largest DMA buffer the bus hands out from now on (until ketrasim_stop). */
void ketrasim_dma_set_limit(uint32_t max_contiguous);
/* The bytes the bus hands out in all from now on (until ketrasim_stop); 0xFFFFFFFF: no limit. */
void ketrasim_dma_set_budget(uint32_t total);
/* Reserved pages of the DMA buffer that starts at virt; DMA buffers allocated now. */
uint32_t ketrasim_dma_reserved_pages(const void* virt);
int ketrasim_dma_buffers(void);
/* What the driver wrote to the kernel log since the last call (then cleared). */
size_t ketrasim_kernel_log(char* out, size_t size);
/* A function on the bus (device dev of bus, function 0) and its configuration space. */
void* ketrasim_function(uint32_t bus, uint32_t dev);
uint32_t ketrasim_config_dword(uint32_t bus, uint32_t dev, int offset);
/* The glue's part of a probe: fills a zeroed record for the function (BAR mappings, PCI
 * location, DeviceID = serial, bottom-half task), without calling the driver. */
void ketrasim_fill_record(struct ketra_device* device, void* function, int serial);
/* Probe and removal of one function as the glue does them: a record on success, or null with
 * the driver's result (the failed record is released). */
struct ketra_device* ketrasim_probe(void* function, int serial, int* result);
void ketrasim_remove(struct ketra_device* device);
/* Like synchronize_irq: returns once the glue's handlers ran for every raise of the shared line
 * so far (the line is raised also when a handler attaches, for what came before it). */
void ketrasim_irq_sync(void);
struct ketrasim_dsp* ketrasim_device_dsp(struct ketra_device* device);
/* Window accesses made under a page that another thread set (must stay 0), and all accesses. */
unsigned long ketrasim_dsp_window_violations(struct ketrasim_dsp* dsp);
unsigned long ketrasim_dsp_window_accesses(struct ketrasim_dsp* dsp);
/* From now on the byte at address always reads value (a stuck memory cell). */
void ketrasim_dsp_set_stuck(struct ketrasim_dsp* dsp, uint32_t address, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
