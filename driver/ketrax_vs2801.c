/* vs2801: reset with bridge identification and SDRAM set-up, start, GPIO. */
#include "ketrax_chip.h"

/* Brings up a vs2801 chip and drives its GPIO pins, with nearly all chip registers reached through
   the shared BAR 1 window. Reset finds the bridge block, cycles the bridge for up to three rounds,
   loads the SDRAM and DMA tables and enables interrupts. StartRun then hands over the start
   address and waits until it reads back. The LED, driven through the GPIO code, is lit at the end
   of a successful reset and goes out once the start address is taken. */
#define VS2801_GPIO_DIR 0x45000000u /* 1 = output */
#define VS2801_GPIO_IN 0x45000008u
#define VS2801_GPIO_SET 0x45000010u
#define VS2801_GPIO_CLR 0x45000014u
#define VS2801_LED_PIN 1u
#define VS2801_BOOT 0xC0000100u
#define VS2801_START_ADDR 0xC0100000u

static int vs2801_NPReadULONG(ketra_device* device, u32 address, u32* value) {
  return Soc_ReadReg(device, address, value);
}

static int vs2801_NPWriteULONG(ketra_device* device, u32 address, u32 value) {
  return Soc_WriteReg(device, address, value);
}

/* The doorbell sits in BAR 2, so ringing it needs neither the page lock nor a byte swap. */
void vs2801_SendInt(ketra_device* device) { Soc_Doorbell(device, 0x20000); }

u32 vs2801_GPIO_Write(ketra_device* device, u32 pin, u32 value) {
  u32 v;

  if (pin >= 32 || vs2801_NPReadULONG(device, VS2801_GPIO_DIR, &v)) return 0;
  /* The direction bit is merged into the word just read, so other pins keep theirs; pin 1 gives
     mask 0x2. */
  vs2801_NPWriteULONG(device, VS2801_GPIO_DIR, v | (1u << pin));
  if (!vs2801_NPReadULONG(device, value ? VS2801_GPIO_SET : VS2801_GPIO_CLR, &v))
    vs2801_NPWriteULONG(device, value ? VS2801_GPIO_SET : VS2801_GPIO_CLR, v | (1u << pin));
  return 1;
}

/* A pin below 32 is left as an input afterwards; a larger number asks for the 24-bit strap word
   instead. A failed direction read also gives 0, the same as a low pin. */
u32 vs2801_GPIO_Read(ketra_device* device, u32 pin) {
  u32 dir, in = 0;

  if (vs2801_NPReadULONG(device, VS2801_GPIO_DIR, &dir)) return 0;
  if (pin < 32) {
    vs2801_NPWriteULONG(device, VS2801_GPIO_DIR, dir & ~(1u << pin));
    vs2801_NPReadULONG(device, VS2801_GPIO_IN, &in);
    return (in >> pin) & 1;
  }
  /* the strap word: every pin but the top byte's as input */
  vs2801_NPWriteULONG(device, VS2801_GPIO_DIR, dir & 0xFF000000u);
  vs2801_NPReadULONG(device, VS2801_GPIO_IN, &in);
  /* Puts the saved directions back, so that pins such as the LED's are outputs again. */
  vs2801_NPWriteULONG(device, VS2801_GPIO_DIR, dir);
  return in & 0xFFFFFFu;
}

static void vs2801_SetLED(ketra_device* device, int on) {
  vs2801_GPIO_Write(device, VS2801_LED_PIN, on ? 1 : 0);
}

int vs2801_StartRun(ketra_device* device) {
  u32 v = 0;
  int i;

  vs2801_NPWriteULONG(device, VS2801_BOOT, VS2801_START_ADDR);
  /* At most 201 polls 10 ms apart, about 2 s; i reaches 201 only if no poll matched. */
  for (i = 0; i < 201; i++) {
    if (!vs2801_NPReadULONG(device, VS2801_BOOT, &v) && v == VS2801_START_ADDR) break;
    my_mdelay(10);
  }
  if (i == 201) {
    KetraxFail(device, "vs2801 start address not taken", v);
    return -1;
  }
  Soc_Doorbell(device, 0x10000);
  Soc_Doorbell(device, 0x10000);
  vs2801_SetLED(device, 0);
  return 0;
}

/* The bridge identification block at offsets 0x70, 0x84 and 0x88 of a BAR. */
static int BridgeAt(u8* bar) {
  /* Compared as read, without a swap: 0x01000090 is 0x90000001 byte-reversed, the value Reset
     writes to offset 0x70. */
  return my_ioread32(bar + 0x70) == 0x01000090u && my_ioread32(bar + 0x84) == 0x44106590u &&
         my_ioread32(bar + 0x88) == 0x44332211u;
}

int vs2801_Reset(ketra_device* device) {
  /* The first step overwrites VS2801_BOOT, so a start address left by an earlier run cannot
     satisfy StartRun's poll. */
  static const KETRAX_STEP prepare[] = {
      {KSTEP_WRITE, 0xC0000100u, 4, 0},
      {KSTEP_WRITE, 0x70000008u, 0xFFFFFFFFu, 0},
      {KSTEP_WRITE, 0x7000000Cu, 0x20, 0},
  };
  static const KETRAX_STEP sdram[] = {
      {KSTEP_WRITE, 0xC8000004u, 0x01000000u, 0},
      {KSTEP_WRITE, 0xC8000024u, 0x04040A02u, 0},
      {KSTEP_WRITE, 0xC800002Cu, 0x00030407u, 0},
      {KSTEP_WRITE, 0xC8000030u, 0x0F0A0200u, 0},
      {KSTEP_WRITE, 0xC8000034u, 0x0A04040Fu, 0},
      {KSTEP_WRITE, 0xC8000038u, 0x51781600u, 0},
      {KSTEP_WRITE, 0xC800003Cu, 0x03073D6Au, 0},
      {KSTEP_WRITE, 0xC8000048u, 0x000001C8u, 0},
      {KSTEP_WRITE, 0xC800004Cu, 0x000C246Cu, 0},
      {KSTEP_WRITE, 0xC8000054u, 0x000072E3u, 0},
      /* DMA block */
      {KSTEP_WRITE, 0x60030000u, 0, 0},
      {KSTEP_WRITE, 0x60030004u, 0xC8000004u, 0},
      {KSTEP_WRITE, 0x60030008u, 0xE8000004u, 0},
      {KSTEP_WRITE, 0x6003000Cu, 4, 0},
      {KSTEP_WRITE, 0x60030020u, 1, 0},
  };
  u8 *bar0 = device->base[0], *bar1 = device->base[1];
  int round;

  if (!BridgeAt(bar0)) {
    if (!BridgeAt(bar1)) {
      device->GlobleInfo.resv1++;
      KetraxFail(device, "vs2801 bridge block in neither BAR", my_ioread32(bar0 + 0x70));
      return -1;
    }
    my_iowrite32(UlongByteSwap(0x90000001u), bar1 + 0x70);
  }
  vs2801_SetLED(device, 0);
  if (Soc_RunSteps(device, prepare, KETRA_ARRAY_SIZE(prepare))) return -1;
  for (round = 0; round < 3; round++) {
    if (vs2801_NPWriteULONG(device, 0x70000038u, 0xFF5FFFFFu) || vs2801_NPWriteULONG(device, 0x7000003Cu, 1))
      return -1;
    /* the bridge's own registers, not through the window: one page sequence */
    KetraxLock(device);
    /* Page value 1 is SoC address 0 with the low bit set; the lock keeps others from moving the
       window before the BAR 1 accesses below. */
    my_iowrite32(UlongByteSwap(1), bar0 + 116);
    my_iowrite32(UlongByteSwap(1), bar0 + 0x70);
    /* The result is unused; a PCI read pushes the posted writes before it out to the device. */
    my_ioread32(bar0);
    my_iowrite32(UlongByteSwap(0), bar0);
    my_ioread32(bar1);
    my_iowrite32(UlongByteSwap(0), bar1);
    KetraxUnlock(device);
    my_mdelay(150);
    KetraxLock(device);
    my_iowrite32(UlongByteSwap(0x90000001u), bar1 + 0x70);
    KetraxUnlock(device);
    if (vs2801_NPWriteULONG(device, 0x7000003Cu, 0)) return -1;
    /* Bit 16 clear ends the rounds early; while it is set, the doorbell is rung before the next
       one. */
    if (!(UlongByteSwap(my_ioread32(bar0 + 0x44)) & 0x10000u)) break;
    Soc_Doorbell(device, 0x10000);
  }
  if (Soc_RunSteps(device, sdram, KETRA_ARRAY_SIZE(sdram))) return -1;
  Soc_DeviceIntEnable(device, 1);
  vs2801_SetLED(device, 1);
  return 0;
}
