/* Hi3511: reset with clock and DDR set-up, start. */
#include "ketrax_chip.h"

/* Brings the Hi3511 up and starts it by writing fixed register values through the shared SoC
   window functions. Hi3511_Reset runs clocks, system registers and DDR in that order and leaves
   the register at 0x101E001C zero; Hi3511_StartRun, to be called once the code is loaded, writes
   that register last. The steps are chained so that the first failure stops the sequence and gives
   -1, LED writes included. */
static int Hi3511_PFWriteULONG(ketra_device* device, u32 address, u32 value) {
  return Soc_WriteReg(device, address, value);
}

static int Hi3511_SetLED(ketra_device* device, int on) {
  if (Hi3511_PFWriteULONG(device, 0x101E6400u, 4)) return -1;
  return Hi3511_PFWriteULONG(device, 0x101E6010u, (u32)(on ? 1 : 0) << 2);
}

void Hi3511_SendInt(ketra_device* device) { Soc_Doorbell(device, 0x10000); }

int Hi3511_StartRun(ketra_device* device) {
  if (Hi3511_SetLED(device, 1) || Hi3511_PFWriteULONG(device, 0xB0000000u, 0x35110100u) ||
      Hi3511_PFWriteULONG(device, 0x101E001Cu, 0x00101000u)) {
    KetraxFail(device, "Hi3511 start", 0);
    return -1;
  }
  return 0;
}

int Hi3511_Reset(ketra_device* device) {
  static const KETRAX_STEP clocks[] = {
      {KSTEP_WRITE, 0xB0000098u, 0xFF000000u, 0},
      {KSTEP_WRITE, 0x101E0020u, 0x01268830u, 0},
  };
  static const KETRAX_STEP system[] = {
      {KSTEP_WRITE, 0x101E0018u, 0x00000C09u, 100},
      {KSTEP_WRITE, 0x101E0014u, 0x0FF96880u, 0},
      {KSTEP_WRITE, 0x101E0000u, 0x00000214u, 0},
      {KSTEP_WRITE, 0x101E001Cu, 0, 0},
  };
  /* The control register at 0x10150004 gets 0 first and 2 last, so the timing values between them
     must stay inside that pair. */
  static const KETRAX_STEP ddr[] = {
      {KSTEP_WRITE, 0x10150004u, 0, 0},           {KSTEP_WRITE, 0x10150008u, 0x04460542u, 0},
      {KSTEP_WRITE, 0x10150010u, 0x80007022u, 0}, {KSTEP_WRITE, 0x10150020u, 0x22330806u, 0},
      {KSTEP_WRITE, 0x10150024u, 0xC8023412u, 0}, {KSTEP_WRITE, 0x10150028u, 0x3230703Au, 0},
      {KSTEP_WRITE, 0x1015002Cu, 0x00000802u, 0}, {KSTEP_WRITE, 0x10150044u, 0xF200FFF6u, 0},
      {KSTEP_WRITE, 0x10150098u, 0x00010080u, 0}, {KSTEP_WRITE, 0x1015009Cu, 0x00010101u, 0},
      {KSTEP_WRITE, 0x101500A0u, 0x00010302u, 0}, {KSTEP_WRITE, 0x101500A4u, 0x00010303u, 0},
      {KSTEP_WRITE, 0x101500A8u, 0x00010305u, 0}, {KSTEP_WRITE, 0x101500ACu, 0x00010306u, 0},
      {KSTEP_WRITE, 0x101500B0u, 0x00010307u, 0}, {KSTEP_WRITE, 0x101500B4u, 0x00010304u, 0},
      {KSTEP_WRITE, 0x10150004u, 2, 0},
  };

  /* The order of the operands is the order of the hardware steps, and the LED is lit while the
     system registers are written and dark during the DDR set-up. */
  if (Soc_RunSteps(device, clocks, KETRA_ARRAY_SIZE(clocks)) || Hi3511_SetLED(device, 1) ||
      Soc_RunSteps(device, system, KETRA_ARRAY_SIZE(system)) || Hi3511_SetLED(device, 0) ||
      Soc_RunSteps(device, ddr, KETRA_ARRAY_SIZE(ddr)))
    return -1;
  Soc_DeviceIntEnable(device, 1);
  my_iowrite32(0x10000, device->base[0] + 0x40);
  /* The final LED write supplies the result, so a page failure here still fails the reset. */
  return Hi3511_SetLED(device, 1);
}
