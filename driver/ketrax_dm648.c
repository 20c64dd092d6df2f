/* TI DM648: an 8 MiB DSP memory window in BAR 0, a 4 MiB register window in BAR 1, the chip
 * registers in BAR 2 and the 8 MiB audio-out window in BAR 3; the windows' positions are the
 * BAR translation registers of the PCI block. */
#include "ketrax_chip.h"
#include "ketrax_dm648.h"

/* Programs the DM648 by two routes: the PCI block, power controller and boot registers sit
   directly in BAR 2, while DSP memory and DSP registers are reached through windows that must
   first be moved to the right page. The two register helpers take the page lock themselves, so
   their callers must not hold it; Dm648_Window and Dm648_SetPage leave locking to the caller.
   Reset powers the modules, sets up DDR2, releases the DSP and clears the mailbox; Dm648_StartRun
   then hands over the start address. */
#define PAGE_TRIES 3

static u8* Pci(ketra_device* device, u32 reg) { return device->base[2] + DM648_PCI_BASE + reg; }

static u8* Psc(ketra_device* device, u32 reg) { return device->base[2] + DM648_PSC_BASE + reg; }

/* Page lock held by the caller. */
int Dm648_SetPage(ketra_device* device, u32 bar, u32 dsp_address) {
  u32 value, i;

  if (bar > 3) return -1;
  /* The translation value is the address rounded down to the window size: 0x02049054 through BAR 1
     gives page 0x02000000, leaving offset 0x49054 for the access. */
  value = dsp_address & (bar == 0 || bar == 3 ? 0xFF800000u : 0xFFC00000u);
  for (i = 0; i < PAGE_TRIES; i++) {
    my_iowrite32(value, Pci(device, DM648_PCI_BARTRL(bar)));
    /* Reading the register back also pushes the posted write out, so the page is in force before
       the window is touched. */
    if (my_ioread32(Pci(device, DM648_PCI_BARTRL(bar))) == value) return 0;
  }
  return -1;
}

u8* Dm648_Window(ketra_device* device, u32 dsp_address, u32* room) {
  u32 offset = dsp_address & (DM648_WINDOW0_SIZE - 1);

  /* On failure *room stays unset, so test the pointer first. For 0xE0900010 the page is
     0xE0800000, the offset 0x100010 and the room 0x6FFFF0. */
  if (Dm648_SetPage(device, 0, dsp_address)) return NULL;
  *room = DM648_WINDOW0_SIZE - offset;
  return device->base[0] + offset;
}

/* DSP registers through the BAR 1 window: one locked sequence each. */
static int DM648_ReadULong(ketra_device* device, u32 address, u32* value) {
  int r;

  KetraxLock(device);
  r = Dm648_SetPage(device, 1, address);
  /* The mask keeps the offset inside the 4 MiB window and on a 32-bit boundary. *value is
     untouched when the page fails. */
  if (!r) *value = my_ioread32(device->base[1] + (address & 0x3FFFFCu));
  KetraxUnlock(device);
  return r;
}

static int DM648_WriteULong(ketra_device* device, u32 address, u32 value) {
  int r;

  KetraxLock(device);
  r = Dm648_SetPage(device, 1, address);
  if (!r) my_iowrite32(value, device->base[1] + (address & 0x3FFFFCu));
  KetraxUnlock(device);
  return r;
}

int Dm648_ClearIntFlag(ketra_device* device) {
  if (!(my_ioread32(Pci(device, DM648_PCI_STATSET)) & DM648_INT_FROM_DSP)) return 0;
  my_iowrite32(DM648_INT_FROM_DSP, Pci(device, DM648_PCI_STATCLR));
  return 1;
}

void Dm648_DeviceIntEnable(ketra_device* device, int on) {
  /* The bit disables when set, so enabling passes its complement to be ANDed and the other bits
     survive. */
  WRITE_REGISTER_L_ULONG(Pci(device, DM648_PCI_CSRMIR), on ? '&' : '|',
                         on ? ~DM648_CSR_INT_MASK : DM648_CSR_INT_MASK);
}

void Dm648_SendInt(ketra_device* device) { my_iowrite32(DM648_INT_TO_DSP, Pci(device, DM648_PCI_STATSET)); }

u32 Dm648_GPIO_Write(ketra_device* device, u32 pin, u32 value) {
  u32 dir;

  if (pin >= 32 || DM648_ReadULong(device, DM648_GPIO_DIR, &dir)) return 0;
  /* A clear direction bit makes the pin an output. The level then goes to separate set and clear
     registers, where a single bit leaves the other pins alone. */
  DM648_WriteULong(device, DM648_GPIO_DIR, dir & ~(1u << pin));
  DM648_WriteULong(device, value ? DM648_GPIO_SET : DM648_GPIO_CLR, 1u << pin);
  return 1;
}

u32 Dm648_GPIO_Read(ketra_device* device, u32 pin) {
  u32 dir, in = 0;

  if (DM648_ReadULong(device, DM648_GPIO_DIR, &dir)) return 0;
  if (pin < 32) {
    DM648_WriteULong(device, DM648_GPIO_DIR, dir | (1u << pin));
    DM648_ReadULong(device, DM648_GPIO_IN, &in);
    return (in >> pin) & 1;
  }
  /* The whole-word read turns all 32 pins to inputs and then restores the directions, so outputs
     such as the LED drive again; a single-pin read leaves its pin as input. */
  DM648_WriteULong(device, DM648_GPIO_DIR, 0xFFFFFFFFu);
  DM648_ReadULong(device, DM648_GPIO_IN, &in);
  DM648_WriteULong(device, DM648_GPIO_DIR, dir);
  return in;
}

static void Dm648_SetLED(ketra_device* device, int on) {
  Dm648_GPIO_Write(device, DM648_LED_PIN, on ? 1 : 0);
}

u32 Dm648_SetAoAddr(ketra_device* device, u32 dsp_address, u32 size) {
  (void)size;
  KetraxLock(device);
  Dm648_SetPage(device, 3, dsp_address);
  KetraxUnlock(device);
  return dsp_address & (DM648_WINDOW0_SIZE - 1);
}

int Dm648_StartRun(ketra_device* device) {
  /* The address must be in place before bit 0 of the start register is set. */
  my_iowrite32(device->myDSP.DSPStartAddr, device->base[2] + DM648_BOOT_ADDR);
  WRITE_REGISTER_L_ULONG(device->base[2] + DM648_BOOT_START, '|', 1);
  Dm648_SetLED(device, 0);
  return 0;
}

/* Waits until the power and sleep controller has finished its transition: at most 5 polls,
 * 1 ms apart. */
static int PscWait(ketra_device* device) {
  int i;

  for (i = 0; i < 5; i++) {
    if (!(my_ioread32(Psc(device, DM648_PSC_PTSTAT)) & 1)) return 0;
    my_mdelay(1);
  }
  return -1;
}

static int PscModule(ketra_device* device, u32 module, u32 state) {
  /* The wait comes before the command, not after it, so a return of 0 means only that the
     transition was requested; the next call waits for it. */
  if (PscWait(device)) return -1;
  my_iowrite32(state, Psc(device, DM648_PSC_MDCTL(module)));
  my_iowrite32(1, Psc(device, DM648_PSC_PTCMD));
  return 0;
}

int Dm648_Reset(ketra_device* device) {
  static const u8 modules[] = {0, 7, 9, 10, 11, 12, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const struct {
    u32 reg;
    char op;
    u32 value;
  } ddr2[] = {
      {DM648_DDR2_DMCCTL, '=', 0x50006405}, {DM648_DDR2_SDCFG, '=', 0x00008822},
      {DM648_DDR2_SDTIM1, '=', 0x42DB5399}, {DM648_DDR2_SDTIM2, '=', 0x0024C722},
      {DM648_DDR2_SDCFG, '&', 0x00000FFF},  {DM648_DDR2_SDRFC, '=', 0x0000083C},
  };
  u32 i, value, room;
  u8* w;

  WRITE_REGISTER_L_ULONG(Pci(device, DM648_PCI_CSRMIR), '|', 6);
  /* power and sleep controller: DSP local reset, then every module on */
  if (PscWait(device)) goto psc_failed;
  /* Clearing bit 0x100 of module 33 holds the DSP in reset until the 0x103 written further down,
     after DDR2 and the boot address are set. */
  WRITE_REGISTER_L_ULONG(Psc(device, DM648_PSC_MDCTL(33)), '&', ~0x100u);
  my_iowrite32(1, Psc(device, DM648_PSC_PTCMD));
  for (i = 0; i < sizeof(modules); i++)
    if (PscModule(device, modules[i], 0x100) || PscModule(device, modules[i], 0x103)) goto psc_failed;
  /* DDR2 controller through the BAR 1 window */
  for (i = 0; i < KETRA_ARRAY_SIZE(ddr2); i++) {
    u32 address = DM648_DDR2_BASE + ddr2[i].reg;

    value = ddr2[i].value;
    if (ddr2[i].op == '&') {
      if (DM648_ReadULong(device, address, &value)) goto page_failed;
      /* The second SDCFG entry keeps only the low 12 bits of what is there, turning 0x8822 into
         0x0822 once both timing registers are written. */
      value &= ddr2[i].value;
    }
    if (DM648_WriteULong(device, address, value)) goto page_failed;
  }
  my_iowrite32(0x00800000, device->base[2] + DM648_BOOT_ADDR);
  if (PscModule(device, 33, 0x103)) goto psc_failed;
  /* Covers the last module's transition, which PscModule does not wait for. */
  my_mdelay(5);
  /* mailbox page: both length words empty, interrupts acknowledged and enabled */
  KetraxLock(device);
  w = Dm648_Window(device, 0xE0000000u, &room);
  if (w) {
    my_iowrite32(0, w + MBX_TX_LEN);
    my_iowrite32(0, w + MBX_RX_LEN);
  }
  KetraxUnlock(device);
  if (!w) goto page_failed;
  /* Acknowledged before unmasking, or an interrupt left pending from before the reset would fire
     at once. */
  my_iowrite32(DM648_INT_FROM_DSP, Pci(device, DM648_PCI_STATCLR));
  WRITE_REGISTER_L_ULONG(Pci(device, DM648_PCI_CSRMIR), '&', ~DM648_CSR_INT_MASK);
  if (DM648_WriteULong(device, DM648_RESET_MARKER_REG, DM648_RESET_MARKER) ||
      DM648_ReadULong(device, DM648_RESET_CTRL, &value) ||
      DM648_WriteULong(device, DM648_RESET_CTRL, (value & ~0x10000u) | 0x20000u))
    goto page_failed;
  Dm648_SetLED(device, 1);
  return 0;

psc_failed:
  KetraxFail(device, "DM648 power controller does not settle", my_ioread32(Psc(device, DM648_PSC_PTSTAT)));
  return -1;
page_failed:
  KetraxFail(device, "DM648 window page not taken", 0);
  return -1;
}
