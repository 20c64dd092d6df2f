/* What the three PCI media-SoC families (vs2801, Hi3511, Hi3520) share: a bridge register block
 * in BAR 0 with the page register at +116, a 64 KiB window on SoC address space in BAR 1, and
 * the interrupt registers in BAR 2. The vs2801 bridge is big-endian: its page value and the SoC
 * registers reached through the window are byte-reversed (memory contents are not). */
#include "ketrax_chip.h"

#define SOC_PAGE_REG 116u
#define SOC_WINDOW_SIZE 0x10000u
#define SOC_INT_ENABLE 128u
#define SOC_INT_STATUS 132u
#define SOC_DOORBELL 136u
#define SOC_INT_BITS 0xF00000u
#define SOC_INT_ON 0x100000u
#define PAGE_TRIES 3

static int IsVs2801(ketra_device* device) { return device->GlobleInfo.DspType == KETRA_DSP_VS2801; }

/* Page lock held by the caller. The Hi3520 remembers its page and writes it until it reads back. */
u8* Soc_Window(ketra_device* device, u32 dsp_address, u32* room) {
  u32 page = (dsp_address & 0xFFFF0000u) | 1;
  u8* reg = device->base[0] + SOC_PAGE_REG;
  u32 offset = dsp_address & (SOC_WINDOW_SIZE - 1);

  if (IsVs2801(device)) {
    my_iowrite32(UlongByteSwap(page), reg);
  } else if (device->GlobleInfo.DspType == KETRA_DSP_HI3520) {
    int i;

    for (i = 0; i < PAGE_TRIES; i++) {
      my_iowrite32(page, reg);
      if (my_ioread32(reg) == page) break;
    }
    if (i == PAGE_TRIES) return NULL;
    device->myDSP.DSPPageAddr = page;
  } else {
    my_iowrite32(page, reg);
  }
  *room = SOC_WINDOW_SIZE - offset;
  return device->base[1] + offset;
}

int Soc_ReadReg(ketra_device* device, u32 address, u32* value) {
  u32 room;
  u8* w;

  KetraxLock(device);
  w = Soc_Window(device, address & ~3u, &room);
  if (w) *value = my_ioread32(w);
  KetraxUnlock(device);
  if (!w) return -1;
  if (IsVs2801(device)) *value = UlongByteSwap(*value);
  return 0;
}

int Soc_WriteReg(ketra_device* device, u32 address, u32 value) {
  u32 room;
  u8* w;

  if (IsVs2801(device)) value = UlongByteSwap(value);
  KetraxLock(device);
  w = Soc_Window(device, address & ~3u, &room);
  if (w) my_iowrite32(value, w);
  KetraxUnlock(device);
  return w ? 0 : -1;
}

int Soc_RunSteps(ketra_device* device, const KETRAX_STEP* steps, u32 n) {
  u32 i, value;

  for (i = 0; i < n; i++) {
    const KETRAX_STEP* s = &steps[i];

    switch (s->op) {
      case KSTEP_WRITE:
        if (Soc_WriteReg(device, s->address, s->value)) goto failed;
        break;
      case KSTEP_OR:
      case KSTEP_AND:
        if (Soc_ReadReg(device, s->address, &value)) goto failed;
        value = s->op == KSTEP_OR ? value | s->value : value & s->value;
        if (Soc_WriteReg(device, s->address, value)) goto failed;
        break;
      case KSTEP_WAIT_MS:
        my_mdelay(s->value);
        break;
    }
    if (s->wait_us) my_udelay(s->wait_us);
  }
  return 0;
failed:
  KetraxFail(device, "window page not taken at", steps[i].address);
  return -1;
}

int Soc_ClearIntFlag(ketra_device* device) {
  u8* status = device->base[2] + SOC_INT_STATUS;

  if (!(my_ioread32(status) & SOC_INT_BITS)) return 0;
  my_iowrite32(SOC_INT_BITS, status);
  return 1;
}

void Soc_DeviceIntEnable(ketra_device* device, int on) {
  my_iowrite32(on ? SOC_INT_ON : 0, device->base[2] + SOC_INT_ENABLE);
}

void Soc_Doorbell(ketra_device* device, u32 value) { my_iowrite32(value, device->base[2] + SOC_DOORBELL); }
