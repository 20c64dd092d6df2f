/* Hi3520: reset with PCI state backup, clocks, PLL lock, DDR set-up and DDR read-timing training;
 * start, strap pins, capture-block operations. */
#include "ketrax_chip.h"

/* Resets, trains and starts the Hi3520 through the shared SoC window functions. A reset first
   saves the PCI state, because the soft reset that may follow loses it, then brings up clocks and
   PLLs, the DDR controller and its read timing, each stage depending on the one before. The saved
   state lives in the device structure and is reused by later resets. Start, strap-pin and capture
   operations are short register sequences that rely on the state the reset leaves behind. */
#define HI3520_ID 0x352019E5u
#define HI3520_SYSCTL 0x20050000u
#define HI3520_DDRC 0x20110000u
#define HI3520_DDR 0xC0000000u
#define HI3520_PCI_REGS 0xB0000000u
#define HI3520_PCI_WORDS 39u
/* Configuration dwords fill slots 0 to 35 of the backup array, so the counters in slots 38 and 39
   are never overwritten by them, and the array needs at least 40 entries. */
#define HI3520_CONF_DWORDS 36u
#define HI3520_CONF_COUNT 38u    /* backups taken, in bak_pci_conf_register */
#define HI3520_RESTORE_COUNT 39u /* restores made */
#define HI3520_STRAP_DATA 0x201503FCu
#define HI3520_STRAP_DIR 0x20150400u
#define HI3520_CPT 0x201C0000u
#define POLLS 100

static int Hi3520_PFReadULONG(ketra_device* device, u32 address, u32* value) {
  return Soc_ReadReg(device, address, value);
}

static int Hi3520_PFWriteULONG(ketra_device* device, u32 address, u32 value) {
  return Soc_WriteReg(device, address, value);
}

void Hi3520_SetLED(ketra_device* device, int on) {
  const KETRAX_STEP led[] = {
      {KSTEP_OR, 0x20160400u, 0x20, 0},
      {KSTEP_WRITE, 0x20160080u, (u32)(on ? 1 : 0) << 5, 0},
  };

  /* The result is dropped on purpose of the callers' flow: an LED failure does not fail a start or
     a reset, unlike on the Hi3511. */
  Soc_RunSteps(device, led, KETRA_ARRAY_SIZE(led));
}

/* The identification is read only up to DSP_ST_STARTED; in later states the short circuit saves
   that bus read on each interrupt. */
int Hi3520_ClearIntFlag(ketra_device* device) {
  /* during a reset the bridge may not answer: only its identification makes the status valid */
  if (KetraDspState(device) <= DSP_ST_STARTED && my_ioread32(device->base[2]) != HI3520_ID) return 0;
  return Soc_ClearIntFlag(device);
}

void Hi3520_SendInt(ketra_device* device) { Soc_Doorbell(device, 0x10000); }

int Hi3520_StartRun(ketra_device* device) {
  static const KETRAX_STEP start[] = {
      {KSTEP_WRITE, HI3520_PCI_REGS, 0x35200100u, 0},
      {KSTEP_OR, HI3520_SYSCTL + 0x50, 1, 0},
  };
  int r;

  Hi3520_SetLED(device, 1);
  /* The result is kept while the LED is switched off, so the LED goes dark after a failed start
     too. The last step sets bit 0 of the register that the reset left at 0. */
  r = Soc_RunSteps(device, start, KETRA_ARRAY_SIZE(start));
  Hi3520_SetLED(device, 0);
  return r;
}

u32 Hi3520_GPIO_Read(ketra_device* device, u32 pin) {
  static const KETRAX_STEP mux[] = {
      {KSTEP_WRITE, 0x200F0104u, 1, 0},
      {KSTEP_WRITE, 0x200F0108u, 1, 0},
      {KSTEP_WRITE, 0x200F010Cu, 0, 0},
      {KSTEP_WRITE, 0x200F0110u, 0, 0},
  };
  u32 dir = 0, value = 0;

  /* The multiplexer steps run for any pin, but only pins of 64 and more go on to the read; a lower
     pin gives 0. */
  if (Soc_RunSteps(device, mux, KETRA_ARRAY_SIZE(mux)) || pin < 64) return 0;
  if (Hi3520_PFReadULONG(device, HI3520_STRAP_DIR, &dir)) return 0;
  /* Direction 0 makes all the pins inputs; the levels get 2 ms to settle before sampling, and the
     old directions are put back afterwards. */
  Hi3520_PFWriteULONG(device, HI3520_STRAP_DIR, 0);
  my_mdelay(2);
  Hi3520_PFReadULONG(device, HI3520_STRAP_DATA, &value);
  Hi3520_PFWriteULONG(device, HI3520_STRAP_DIR, dir);
  return value;
}

u32 Hi3520_Cpt_OP(ketra_device* device, u32 op) {
  u32 v = 0;

  /* The low bit of a setting operation is the new state and the rest selects the target. Only 64
     and 80 return something read from the chip; the others give 0 even when the page failed. */
  switch (op) {
    case 0:
    case 1:
      Hi3520_PFWriteULONG(device, HI3520_CPT + 0x04, op);
      return 0;
    case 16:
    case 17:
      /* The flag sits in bit 1, so operation 17 writes 2, and operation 80 shifts it back down to
         1. */
      Hi3520_PFWriteULONG(device, HI3520_CPT + 0x08, (op & 1) << 1);
      return 0;
    case 32:
    case 33:
    case 48:
    case 49: {
      u32 bit = op < 48 ? 1 : 2;

      if (Hi3520_PFReadULONG(device, HI3520_CPT + 0x400, &v)) return 0;
      /* Operations 32 and 33 change bit 0, 48 and 49 bit 1, and the rest of the word is kept: with
         0x1203 in the register, operation 32 writes 0x1202. */
      v = (v & ~0xFFu) | ((op & 1) ? (v & 0xFF) | bit : (v & 0xFF) & ~bit);
      Hi3520_PFWriteULONG(device, HI3520_CPT + 0x400, v);
      return 0;
    }
    case 64:
      Hi3520_PFReadULONG(device, HI3520_CPT + 0x04, &v);
      return v & 1;
    case 80:
      Hi3520_PFReadULONG(device, HI3520_CPT + 0x08, &v);
      return v >> 1;
  }
  return 0;
}

/* Dword 0 of PCI configuration space holds the device and vendor numbers, so a backup read while
   the chip did not answer does not match and is not used. */
static int BackupValid(ketra_device* device) { return device->bak_pci_conf_register[0] == HI3520_ID; }

static void Hi3520_bak_pci_value(ketra_device* device) {
  u32 i;

  /* A valid backup is kept for good; a later reset must not replace it with registers that are
     already disturbed. */
  if (BackupValid(device)) return;
  KETRAX_ReadDspAnyAddr(device, HI3520_PCI_REGS, device->bak_pci_normal_register, 4 * HI3520_PCI_WORDS);
  for (i = 0; i < HI3520_CONF_DWORDS; i++)
    my_pci_read_config_dword(device->pci, (int)(4 * i), &device->bak_pci_conf_register[i]);
  /* Counts attempts, so it also rises when the values just read turn out not to be valid. */
  device->bak_pci_conf_register[HI3520_CONF_COUNT]++;
}

static void Hi3520_restore_pci_value(ketra_device* device) {
  u32 i;

  if (!BackupValid(device)) return;
  device->bak_pci_conf_register[HI3520_RESTORE_COUNT]++;
  /* Configuration space comes first: it holds the base addresses and the memory enable, without
     which the window write below would not reach the chip. */
  for (i = 0; i < HI3520_CONF_DWORDS; i++)
    my_pci_write_config_dword(device->pci, (int)(4 * i), device->bak_pci_conf_register[i]);
  /* Takes the page lock itself, as the matching read in the backup does, so neither function may
     be called with it held. */
  KETRAX_WriteDspAnyAddr(device, HI3520_PCI_REGS, device->bak_pci_normal_register, 4 * HI3520_PCI_WORDS);
}

/* Polls a system-controller register until (value & mask) == want, 10 us apart. */
static int Poll(ketra_device* device, u32 address, u32 mask, u32 want) {
  u32 v = 0;
  int i;

  /* Gives up after 100 polls, about 1 ms of waiting; a page failure ends it at once with the same
     -1. */
  for (i = 0; i < POLLS; i++) {
    if (Hi3520_PFReadULONG(device, address, &v)) return -1;
    if ((v & mask) == want) return 0;
    my_udelay(10);
  }
  return -1;
}

static int Hi3520_InitSysCtl(ketra_device* device) {
  /* Each PLL gets two setting words, 10 us to take them, and then bit 0x400000 ORed in, so
     0x002C1065 becomes 0x006C1065. */
  static const KETRAX_STEP clocks[] = {
      {KSTEP_WRITE, HI3520_SYSCTL + 0x10, 0x7FFF0u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x14, 0x0FFFFFB0u, 0},
      {KSTEP_OR, HI3520_SYSCTL + 0x54, 1, 0},
      {KSTEP_WRITE, 0x20120200u, 0x370000u, 0},
      {KSTEP_WRITE, 0x20120204u, 0x370000u, 0},
      {KSTEP_WRITE, 0x20120208u, 0x370000u, 0},
      {KSTEP_WRITE, 0x2012020Cu, 0x370000u, 0},
      {KSTEP_WRITE, 0x20120210u, 0x370000u, 0},
      {KSTEP_WRITE, 0x20110200u, 0x370000u, 0},
      {KSTEP_WRITE, 0x20110204u, 0x370000u, 0},
      {KSTEP_WRITE, 0x20110208u, 0x370000u, 0},
      {KSTEP_WRITE, 0x2011020Cu, 0x370000u, 0},
      {KSTEP_WRITE, 0x20110210u, 0x370000u, 10},
      /* the three PLLs */
      {KSTEP_WRITE, HI3520_SYSCTL + 0x1C, 0x89000000u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x20, 0x002C1065u, 10},
      {KSTEP_OR, HI3520_SYSCTL + 0x20, 0x400000u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x34, 0xB4000000u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x38, 0x002C1036u, 10},
      {KSTEP_OR, HI3520_SYSCTL + 0x38, 0x400000u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x3C, 0x9C000000u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x40, 0x002C1036u, 10},
      {KSTEP_OR, HI3520_SYSCTL + 0x40, 0x400000u, 0},
  };
  static const KETRAX_STEP pins[] = {
      {KSTEP_OR, 0x200F0000u, 1, 0},
      {KSTEP_OR, 0x200F0004u, 1, 0},
      {KSTEP_OR, 0x200F0120u, 1, 0},
  };
  u32 v;

  if (Soc_RunSteps(device, clocks, KETRA_ARRAY_SIZE(clocks))) return -1;
  /* The lock has to be seen before the clock mode is switched below, or the system would run from
     an unstable clock. */
  if (Poll(device, HI3520_SYSCTL + 0x8C, 1, 1)) {
    KetraxFail(device, "Hi3520 PLL not locked", 0);
    return -1;
  }
  /* Sets the three mode bits and waits until bits 3 to 6 of the same register read 4; a value of
     0x27, for example, masks to 0x20 and passes. */
  if (Hi3520_PFReadULONG(device, HI3520_SYSCTL, &v) || Hi3520_PFWriteULONG(device, HI3520_SYSCTL, v | 7) ||
      Poll(device, HI3520_SYSCTL, 0x78, 4u << 3)) {
    KetraxFail(device, "Hi3520 system clock mode not taken", 0);
    return -1;
  }
  if (Hi3520_PFReadULONG(device, HI3520_SYSCTL + 0x5C, &v) ||
      Hi3520_PFWriteULONG(device, 0x200F012Cu, v | 0x01004000u))
    return -1;
  return Soc_RunSteps(device, pins, KETRA_ARRAY_SIZE(pins));
}

/* Programs one DDR read latency and gate setting. */
static int DdrcSet(ketra_device* device, u32 r, u32 latency, u32 gate) {
  /* Register 0x3C is 0 while the values change and 1 afterwards. The multiplications copy one
     setting into four fields: latency 3 becomes 0x3333 and gate 2 becomes 0xAA. No field overflows
     with latencies up to 5 and gates up to 3. */
  const KETRAX_STEP set[] = {
      {KSTEP_WRITE, r + 0x3C, 0, 0},
      {KSTEP_WRITE, r + 0x48, latency * 0x1111u, 0},
      {KSTEP_WRITE, r + 0x44, gate * 0x55u, 10},
      {KSTEP_WRITE, r + 0x3C, 1, 0},
  };

  return Soc_RunSteps(device, set, KETRA_ARRAY_SIZE(set));
}

/* DDR read-timing training: tries every latency and gate, keeps the first three that read the
 * pattern back and programs the third of five or more passes, the second of three or four, else
 * the first. No pass at all is a failed reset. */
static int Hi3520_DdrcTrain(ketra_device* device, u32 m, u32 r) {
  static const u32 pattern[8] = {0xEE11DD22u, 0xCC33BB44u, 0x44BB33CCu, 0x22DD11EEu,
                                 0x33CC44BBu, 0x11EE22DDu, 0xDD22EE11u, 0xBB44CC33u};
  u32 passes = 0, chosen, l, g, seen[3][2] = {{0, 0}, {0, 0}, {0, 0}};
  u32 back[8];

  /* The pattern is written once, before the timing is varied, so a mismatch below speaks for the
     read setting under test. */
  if (KETRAX_WriteDspAnyAddr(device, m, pattern, sizeof(pattern)) != sizeof(pattern)) return -1;
  for (l = 0; l <= 5; l++)
    for (g = 0; g <= 3; g++) {
      if (DdrcSet(device, r, l, g)) return -1;
      /* Cleared each round so that data from an earlier good read cannot pass for this one when
         the read moves nothing. */
      ketra_memset(back, 0, sizeof(back));
      KETRAX_ReadDspAnyAddr(device, m, back, sizeof(back));
      /* The result is used as the number of matching bytes, not as the sign that C's memcmp gives:
         fewer than 32 is a mismatch. */
      if (my_memcmp(back, pattern, sizeof(pattern)) < sizeof(pattern)) continue;
      if (passes < 3) {
        seen[passes][0] = l;
        seen[passes][1] = g;
      }
      /* Counting goes on past the three stored settings, because the total decides which of them
         is taken. */
      passes++;
    }
  if (passes == 0) {
    KetraxFail(device, "Hi3520 DDR training: no setting passed", 0);
    return -1;
  }
  /* Aims away from the edge of the working range. If latency 2 passes with gates 1 to 3 and
     latency 3 with gates 0 and 1, that is five passes and index 2 picks latency 2, gate 3. The
     index stays below the pass count, so the entry was filled. */
  chosen = passes >= 5 ? 2 : passes >= 3 ? 1 : 0;
  /* The search ends with latency 5 and gate 3 programmed, so the choice has to be written again. */
  return DdrcSet(device, r, seen[chosen][0], seen[chosen][1]);
}

int Hi3520_Reset(ketra_device* device) {
  static const KETRAX_STEP unlock[] = {
      {KSTEP_WRITE, HI3520_SYSCTL + 0x44, 0x1ACCE551u, 0},
  };
  static const KETRAX_STEP soft_reset[] = {
      {KSTEP_WRITE, HI3520_SYSCTL + 0x04, 0, 100},
  };
  /* The unlock write is repeated because a soft reset may have come in between. Registers 0x50 and
     0x58 are then raised, held for 10 us and dropped to 0. */
  static const KETRAX_STEP clear[] = {
      {KSTEP_WRITE, HI3520_SYSCTL + 0x44, 0x1ACCE551u, 0}, {KSTEP_WRITE, HI3520_SYSCTL + 0x50, 0x3DFF0u, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x58, 0x7Fu, 10},      {KSTEP_WRITE, HI3520_SYSCTL + 0x50, 0, 0},
      {KSTEP_WRITE, HI3520_SYSCTL + 0x58, 0, 0},           {KSTEP_AND, HI3520_SYSCTL, ~0x100u, 0},
  };
  /* As on the Hi3511, register 0x04 gets 0 before the settings and 2 at the very end. */
  static const KETRAX_STEP ddrc[] = {
      {KSTEP_WRITE, HI3520_DDRC + 0x244, 0, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x244, 1, 200},
      {KSTEP_WRITE, HI3520_DDRC + 0x04, 0, 200},          {KSTEP_WRITE, HI3520_DDRC + 0x08, 0x00460B63u, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x268, 0xC0, 10},       {KSTEP_WRITE, HI3520_DDRC + 0x10, 0x800070A2u, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x20, 0x54661812u, 10}, {KSTEP_WRITE, HI3520_DDRC + 0x24, 0xC8315633u, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x28, 0x33612061u, 10}, {KSTEP_WRITE, HI3520_DDRC + 0x2C, 0x83, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x3C, 1, 10},           {KSTEP_WRITE, HI3520_DDRC + 0x40, 0xFF, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x104, 0x9876, 10},     {KSTEP_WRITE, HI3520_DDRC + 0x108, 0, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x10C, 1, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x110, 2, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x114, 3, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x118, 5, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x11C, 6, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x120, 7, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x124, 4, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x128, 7, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x12C, 7, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x130, 7, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x134, 7, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x138, 7, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x13C, 7, 10},          {KSTEP_WRITE, HI3520_DDRC + 0x140, 7, 10},
      {KSTEP_WRITE, HI3520_DDRC + 0x04, 2, 10},
  };
  /* video receiver reset (pin 4 of the block at 0x20170000), or pins 0 to 2 low */
  static const KETRAX_STEP receiver_reset[] = {
      {KSTEP_OR, 0x20170400u, 0x10, 0},
      {KSTEP_WRITE, 0x20170040u, 0, 0},
      {KSTEP_WAIT_MS, 0, 2, 0},
      {KSTEP_WRITE, 0x20170040u, 0x10, 0},
  };
  static const KETRAX_STEP receiver_pins_low[] = {
      {KSTEP_OR, 0x20170400u, 0x07, 0},
      {KSTEP_WRITE, 0x2017001Cu, 0, 0},
  };
  static const KETRAX_STEP finish[] = {
      {KSTEP_OR, HI3520_STRAP_DIR, 0x40, 0},
      {KSTEP_WRITE, 0x20150100u, 0, 0},
      {KSTEP_WRITE, HI3520_CPT + 0x400, 3, 0},
  };

  if (Soc_RunSteps(device, unlock, KETRA_ARRAY_SIZE(unlock))) return -1;
  /* Must precede the soft reset, after which the original PCI registers can no longer be read. */
  Hi3520_bak_pci_value(device);
  /* Without a valid backup the soft reset is skipped, since nothing could then restore the PCI
     registers; the rest of the reset runs either way. */
  if (BackupValid(device) && KetraDspState(device) >= DSP_ST_PROBED) {
    if (Soc_RunSteps(device, soft_reset, KETRA_ARRAY_SIZE(soft_reset))) return -1;
    Hi3520_restore_pci_value(device);
  }
  if (Soc_RunSteps(device, clear, KETRA_ARRAY_SIZE(clear))) return -1;
  my_iowrite32(0xF00000u, device->base[2] + 132);
  /* Training reads and writes real DDR, so it needs the clocks running and the controller
     programmed first. */
  if (Hi3520_InitSysCtl(device) || Soc_RunSteps(device, ddrc, KETRA_ARRAY_SIZE(ddrc)) ||
      Hi3520_DdrcTrain(device, HI3520_DDR, HI3520_DDRC))
    return -1;
  Soc_DeviceIntEnable(device, 1);
  my_iowrite32(0x10000, device->base[0] + 0x40);
  /* Only when bits 4 and 5 are both 0 is the receiver pulsed; 0x10, 0x20 or 0x30 take the pins-low
     branch. */
  if ((device->GlobleInfo.resv1 & 0x30) == 0) {
    if (Soc_RunSteps(device, receiver_reset, KETRA_ARRAY_SIZE(receiver_reset))) return -1;
  } else if (Soc_RunSteps(device, receiver_pins_low, KETRA_ARRAY_SIZE(receiver_pins_low))) {
    return -1;
  }
  /* The last step writes 3, which sets both bits that capture operations 32 and 48 clear. */
  if (Soc_RunSteps(device, finish, KETRA_ARRAY_SIZE(finish))) return -1;
  Hi3520_SetLED(device, 1);
  return 0;
}
