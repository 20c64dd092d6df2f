/* TI DM642: a 4 MiB DSP memory window in BAR 0 whose page is the I/O port at BAR 2 + 8, the DSP
 * register window in BAR 1, and the status, control and page ports in BAR 2. */
#include "ketrax_chip.h"

#define DM642_PORT_STATUS 0u  /* interrupt status (bit 0), enable */
#define DM642_PORT_CONTROL 4u /* 1 warm reset, 2 doorbell and start */
#define DM642_PORT_PAGE 8u    /* DSP address >> 22 */
#define DM642_WINDOW_SIZE 0x400000u
#define DM642_GPIO_INPUT 0x300008u /* in the register window */
#define DM642_MAILBOX_PAGE 0x80000000u

static unsigned long Port(ketra_device* device, u32 offset) {
  return (unsigned long)device->base[2] + offset;
}

u8* Dm642_Window(ketra_device* device, u32 dsp_address, u32* room) {
  u32 offset = dsp_address & (DM642_WINDOW_SIZE - 1);

  my_outl(dsp_address >> 22, Port(device, DM642_PORT_PAGE));
  *room = DM642_WINDOW_SIZE - offset;
  return device->base[0] + offset;
}

int Dm642_ClearIntFlag(ketra_device* device) {
  u32 status = my_inl(Port(device, DM642_PORT_STATUS));

  if (!(status & 1)) return 0;
  my_outl(status, Port(device, DM642_PORT_STATUS));
  return 1;
}

void Dm642_DeviceIntEnable(ketra_device* device, int on) {
  my_outl(on ? 0 : 4, Port(device, DM642_PORT_STATUS));
}

void Dm642_SendInt(ketra_device* device) { my_outl(2, Port(device, DM642_PORT_CONTROL)); }

int Dm642_StartRun(ketra_device* device) {
  Dm642_SendInt(device);
  return 0;
}

u32 Dm642_GPIO_Read(ketra_device* device, u32 pin) {
  if (pin > 15) return 0;
  return (my_ioread32(device->base[1] + DM642_GPIO_INPUT) >> pin) & 1;
}

int Dm642_Reset(ketra_device* device) {
  /* EMIFA memory controller in the register window: offset and value; the BoardType 1 and
   * MemSpeed variants are chosen below. */
  static const struct {
    u32 offset, value;
  } emifa[] = {
      {0x00, 0x000520F8}, {0x04, 0x73A28E01}, {0x08, 0xFFFFFFD3}, {0x10, 0x22A28A22},
      {0x14, 0x22A28A42}, {0x18, 0x57227000}, {0x1C, 0x0000081B}, {0x20, 0x001FAF4D},
      {0x44, 0x00000002}, {0x48, 0x00000002}, {0x50, 0x00000002}, {0x54, 0x00000073},
  };
  static const u32 zero_words[] = {MBX_TX_LEN, MBX_RX_LEN, MBX_DSP_STATE};
  const GLOBLEINFO* gi = &device->GlobleInfo;
  u32 i, room;
  u8* w;

  my_outl(1, Port(device, DM642_PORT_CONTROL)); /* warm reset */
  my_mdelay(10);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  for (i = 0; i < KETRA_ARRAY_SIZE(emifa); i++) {
    u32 value = emifa[i].value;

    if (emifa[i].offset == 0x00 && gi->BoardType == 1) value = 0x00052078;
    if (emifa[i].offset == 0x18)
      value = gi->BoardType == 1 ? 0x57229000 : gi->MemSpeed == 0x15 ? 0x57228000 : 0x57227000;
    my_iowrite32(value, device->base[1] + emifa[i].offset);
  }
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  KetraxLock(device);
  w = Dm642_Window(device, DM642_MAILBOX_PAGE, &room);
  for (i = 0; i < KETRA_ARRAY_SIZE(zero_words); i++) my_iowrite32(0, w + zero_words[i]);
  KetraxUnlock(device);
  my_outl(1, Port(device, DM642_PORT_STATUS));
  return 0;
}
