/* Device set-up: the two DMA buffers all boards share (module start and stop), and per probed
 * DSP the chip family, reset, board variant, the board's own DMA buffers (shrinking and retrying
 * when contiguous memory is short), its PCI location, the host's display adapter and the latency
 * of the PCI bridge in front of the board. */
#include "ketra_setup.h"
#include "ketrax.h"

DRIVER_GINFO g_DriverInfo;
DRIVER_GVIRT g_DriverVirt;

#define D1_BUFFER_LEN 6221440u /* ten 720 x 576 4:2:0 frames */
#define CP_BUFFER_LEN 1622016u
#define D1_MIN_LEN 811008u
#define D1_STEP 608256u
#define EV_MIN_LEN 1622016u
#define EV_STEP 202752u
#define OV_MIN_LEN 811008u
#define OV_STEP 608256u

/* Chip family from configuration dword 0 (device id << 16 | vendor id). */
static const struct {
  u32 id;
  u32 dsp_type;
} g_ChipIds[] = {
    {0x351119E5u, KETRA_DSP_HI3511}, {0x352019E5u, KETRA_DSP_HI3520}, {0x90651044u, KETRA_DSP_VS2801},
    {0x9065104Cu, KETRA_DSP_DM642},  {0xB003104Cu, KETRA_DSP_DM648},
};

/* Board variants: buffer sizes in bytes (Ev encoded-stream ring, CIF per-channel preview slots,
 * Ov image-stream and trace area). */
typedef struct BOARD_VARIANT {
  u8 BoardType;
  u32 Ev, CIF, Ov;
  u8 MainDefinition, ChannelPDSP;
} BOARD_VARIANT;

enum {
  V_DM642_GPIO7_HIGH,
  V_DM642_GPIO7_LOW,
  V_HI3511,
  V_VS2801_PLAIN,
  V_VS2801_OTHER,
  V_DM648,
  V_VS2801_T5,
  V_HI3520_SINGLE,
  V_HI3520_MULTI8,
  V_HI3520_MULTI4,
};

static const BOARD_VARIANT g_Variants[] = {
    [V_DM642_GPIO7_HIGH] = {0, 1622016, 811008, 3244032, 5, 4},
    [V_DM642_GPIO7_LOW] = {1, 1622016, 1622016, 1622016, 2, 8},
    [V_HI3511] = {2, 1622016, 1622016, 1622016, 2, 8},
    [V_VS2801_PLAIN] = {3, 1622016, 1622016, 811008, 2, 8}, /* strap & 0x70 = 0 */
    [V_VS2801_OTHER] = {3, 1622016, 811008, 3244032, 5, 4}, /* not 0, 0x20, 0x30 */
    [V_DM648] = {4, 1622016, 811008, 3244032, 7, 4},
    [V_VS2801_T5] = {5, 1622016, 811008, 811008, 7, 2},       /* strap & 0x70 = 0x20, 0x30 */
    [V_HI3520_SINGLE] = {6, 3244032, 778624, 778624, 10, 1},  /* strap & 0x30 = 0 */
    [V_HI3520_MULTI8] = {7, 3244032, 1622016, 6488064, 7, 8}, /* 0x10, 0x20, 0x30 with 0x40 */
    [V_HI3520_MULTI4] = {7, 3244032, 811008, 3244032, 7, 4},  /* 0x30 without 0x40 */
};

/* Reads the strap pins and gives the board's variant. */
static int ReadVariant(ketra_device* device) {
  GLOBLEINFO* gi = &device->GlobleInfo;
  u32 strap;

  switch (gi->DspType) {
    case KETRA_DSP_DM642: {
      u32 gpio7 = KETRAX_GPIO_Read(device, 7);
      u32 gpio6 = KETRAX_GPIO_Read(device, 6);

      if (!gpio7 || !gpio6) gi->MemSpeed = 0x15;
      return gpio7 ? V_DM642_GPIO7_HIGH : V_DM642_GPIO7_LOW;
    }
    case KETRA_DSP_DM648:
      return V_DM648;
    case KETRA_DSP_HI3511:
      return V_HI3511;
    case KETRA_DSP_VS2801:
      strap = KETRAX_GPIO_Read(device, 255);
      gi->resv1 = (u8)strap;
      if ((strap & 0x70) == 0) return V_VS2801_PLAIN;
      return (strap & 0x70) == 0x20 || (strap & 0x70) == 0x30 ? V_VS2801_T5 : V_VS2801_OTHER;
    case KETRA_DSP_HI3520:
      strap = KETRAX_GPIO_Read(device, 255);
      gi->resv1 = (u8)strap;
      if ((strap & 0x30) == 0) return V_HI3520_SINGLE;
      return (strap & 0x30) == 0x30 && !(strap & 0x40) ? V_HI3520_MULTI4 : V_HI3520_MULTI8;
  }
  return -1;
}

/* Tries *length, then, while the length stays at least min, shrinks it by step and tries again. */
static u8* AllocShrinking(ketra_device* device, u32* length, u32 step, u32 min, u32* physical) {
  for (;;) {
    u8* virt = WL_AllocateContiguousMemory(device, *length, physical);

    if (virt) return virt;
    if (*length < min + step) break;
    *length -= step;
  }
  *length = 0;
  return NULL;
}

int InitDriver(void) {
  DRIVER_GINFO* di = &g_DriverInfo;
  u32 physical = 0;

  ketra_memset(di, 0, sizeof(*di));
  ketra_memset(&g_DriverVirt, 0, sizeof(g_DriverVirt));
  di->D1BufferLen = D1_BUFFER_LEN;
  di->CpBufferLen = CP_BUFFER_LEN;
  g_DriverVirt.D1 = AllocShrinking(NULL, &di->D1BufferLen, D1_STEP, D1_MIN_LEN, &physical);
  if (!g_DriverVirt.D1) return -1;
  di->paD1Buffer.LowPart = physical;
  di->vaD1Buffer = KETRA_PTR_LOW(g_DriverVirt.D1);
  g_DriverVirt.Cp = WL_AllocateContiguousMemory(NULL, di->CpBufferLen, &physical);
  if (!g_DriverVirt.Cp) return -1;
  di->paCpBuffer.LowPart = physical;
  di->vaCpBuffer = KETRA_PTR_LOW(g_DriverVirt.Cp);
  return 0;
}

void DeInitDriver(void) {
  DRIVER_GINFO* di = &g_DriverInfo;

  WL_FreeContiguousMemory(NULL, di->D1BufferLen, g_DriverVirt.D1, di->paD1Buffer.LowPart);
  WL_FreeContiguousMemory(NULL, di->CpBufferLen, g_DriverVirt.Cp, di->paCpBuffer.LowPart);
  ketra_memset(di, 0, sizeof(*di));
  ketra_memset(&g_DriverVirt, 0, sizeof(g_DriverVirt));
}

static void LogLine(ketra_device* device, const char* text) {
  AddErrorTimeInfo(device, text, (u32)ketra_strlen(text));
}

/* Configuration register of function 0 of (bus, device); all ones when absent. */
static u32 ConfigAt(u32 bus, u32 dev, int reg) {
  u32 value = 0xFFFFFFFFu;

  if (my_pci_bus_read_config_dword(bus, dev, 0, reg, &value)) return 0xFFFFFFFFu;
  return value;
}

/* The host's display adapter: the first VGA display controller on buses 0 to 4. */
static void FindDisplayAdapter(ketra_device* device) {
  u32 bus, dev;

  for (bus = 0; bus <= 4; bus++)
    for (dev = 0; dev < 32; dev++)
      if ((ConfigAt(bus, dev, 0x08) >> 16) == 0x0300) {
        device->GlobleInfo.VideoCType = ConfigAt(bus, dev, 0x00);
        return;
      }
}

/* The PCI-to-PCI bridge 12D8:8152 whose secondary bus is the board's gets latency timers of at
 * least 0x20. */
static void TuneBridgeLatency(ketra_device* device) {
  u32 board_bus = device->GlobleInfo.BusNumber, bus, dev, v;

  for (bus = 0; bus < board_bus; bus++)
    for (dev = 0; dev < 32; dev++) {
      if (ConfigAt(bus, dev, 0x00) != 0x815212D8u) continue;
      v = ConfigAt(bus, dev, 0x18);
      if (((v >> 8) & 0xFF) != board_bus) continue;
      if ((v >> 24) < 0x20) {
        my_pci_bus_write_config_dword(bus, dev, 0, 0x18, (v & 0x00FFFFFFu) | 0x20000000u);
        IncCount(device, C_DRVERR, 40);
      }
      v = ConfigAt(bus, dev, 0x0C);
      if (((v >> 8) & 0xFF) < 0x20) {
        my_pci_bus_write_config_dword(bus, dev, 0, 0x0C, (v & 0xFFFF00FFu) | 0x2000u);
        IncCount(device, C_DRVERR, 40);
      }
      return;
    }
}

int InitDevice(ketra_device* device) {
  GLOBLEINFO* gi = &device->GlobleInfo;
  EVDMA_INFO* ev = &device->evDMA;
  const BOARD_VARIANT* variant;
  u32 id, i, physical = 0;
  int v, bus, slot, func;
  char line[64];

  my_mdelay(10);
  id = WL_ConfigRead(device);
  gi->DspType = 0;
  for (i = 0; i < KETRA_ARRAY_SIZE(g_ChipIds); i++)
    if (g_ChipIds[i].id == id) gi->DspType = g_ChipIds[i].dsp_type;
  if (!gi->DspType) {
    KetraFormat(line, sizeof(line), "PNP Err:Unkonwn DevID=%8X\r\n", id);
    LogLine(device, line);
    return -2;
  }

  /* the board must come out of reset before anything else is read from it */
  if (KETRAX_Reset(device)) {
    LogLine(device, "PNP Err: Reset failed !\r\n");
    return -3;
  }
  my_mdelay(1);
  ketra_memset(ev, 0, sizeof(*ev));
  ketra_memset(&device->evVirt, 0, sizeof(device->evVirt));

  gi->BoardType = 0xFF;
  gi->MemSpeed = 0;
  v = ReadVariant(device);
  if (v < 0) {
    KetraFormat(line, sizeof(line), "PNP Err:Unkonwn Boardtype=%d\r\n", (int)gi->BoardType);
    LogLine(device, line);
    return -2;
  }
  variant = &g_Variants[v];
  gi->BoardType = variant->BoardType;
  gi->MainDefinition = variant->MainDefinition;
  gi->ChannelPDSP = variant->ChannelPDSP;
  if (gi->DspType == KETRA_DSP_VS2801) device->myDSP.DSPStartAddr = 0xC0100000u;
  if (gi->DspType == KETRA_DSP_DM648) {
    /* the audio-out buffer is the BAR 3 window */
    ev->ATBufferPhyAddr = device->Phys_Addr[3].LowPart;
    ev->ATBufferVisualAddr = KETRA_PTR_LOW(device->base[3]);
    device->evVirt.AT = device->base[3];
    ev->ATBufferLength = 1622016;
  }

  ev->EvBufferLength = variant->Ev;
  device->evVirt.Ev = AllocShrinking(device, &ev->EvBufferLength, EV_STEP, EV_MIN_LEN, &physical);
  if (!device->evVirt.Ev) {
    LogLine(device, "PNP Err: No Contiguous Memory 1 !\r\n");
    IncCount(device, C_DRVERR, 33);
    return -1;
  }
  ev->paEvBuffer.LowPart = physical;
  ev->vaEvBuffer = KETRA_PTR_LOW(device->evVirt.Ev);

  device->evVirt.CIF = WL_AllocateContiguousMemory(device, variant->CIF, &physical);
  if (!device->evVirt.CIF) {
    LogLine(device, "PNP Err: No Contiguous Memory 3 !\r\n");
    IncCount(device, C_DRVERR, 35);
    return -1;
  }
  ev->PVCIFBufferLength = variant->CIF;
  ev->phyAddrCIFBuffer.LowPart = physical;
  ev->VisualAddrCIFBuffer = KETRA_PTR_LOW(device->evVirt.CIF);

  if (!g_DriverVirt.D1) {
    LogLine(device, "PNP Err: No Contiguous Memory 4 !\r\n");
    IncCount(device, C_DRVERR, 36);
    return -1;
  }
  ev->PVFullBufferLength = g_DriverInfo.D1BufferLen;
  ev->phyAddrD1Buffer = g_DriverInfo.paD1Buffer;
  ev->VisualAddrD1Buffer = g_DriverInfo.vaD1Buffer;
  device->evVirt.D1 = g_DriverVirt.D1;

  ev->OvBufferLength = variant->Ov;
  device->evVirt.Ov = AllocShrinking(device, &ev->OvBufferLength, OV_STEP, OV_MIN_LEN, &physical);
  if (!device->evVirt.Ov) {
    LogLine(device, "PNP Err: No Contiguous Memory 2 !\r\n");
    IncCount(device, C_DRVERR, 34);
    return -1;
  }
  ev->paOvBuffer.LowPart = physical;
  ev->vaOvBuffer = KETRA_PTR_LOW(device->evVirt.Ov);

  bus = WL_GetBusSlotFunc(device, 0);
  slot = WL_GetBusSlotFunc(device, 1);
  func = WL_GetBusSlotFunc(device, 2);
  gi->BusNumber = (u32)bus;
  if (bus < 0 || bus > 255) IncCount(device, C_DRVERR, 37);
  gi->SlotNumber = (u32)slot;
  if (slot < 0 || slot > 255) IncCount(device, C_DRVERR, 38);
  gi->DevFuncID = (u32)func;
  if (func == -1) IncCount(device, C_DRVERR, 39);

  ketra_memset(device->bak_pci_normal_register, 0, sizeof(device->bak_pci_normal_register));
  ketra_memset(device->bak_pci_conf_register, 0, sizeof(device->bak_pci_conf_register));

  FindDisplayAdapter(device);
  TuneBridgeLatency(device);

  KetraSetDspState(device, DSP_ST_PROBED);
  return 0;
}

void DeInitDevice(ketra_device* device) {
  EVDMA_INFO* ev = &device->evDMA;

  my_spin_lock_bh(&device->IntDpcSpinlock);
  if (KetraDspState(device) > DSP_ST_PROBED)
    KetraSetDspState(device, DSP_ST_RESETTING); /* the bottom half now ignores the DSP */
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  my_del_timer_sync(&device->myTimer);
  do_null();
  my_mdelay(20);
  if (KetraDspState(device) >= DSP_ST_PROBED) {
    KETRAX_Reset(device);
    my_mdelay(1);
    KETRAX_ClearIntFlag(device);
  }
  WL_FreeContiguousMemory(device, ev->OvBufferLength, device->evVirt.Ov, ev->paOvBuffer.LowPart);
  WL_FreeContiguousMemory(device, ev->PVCIFBufferLength, device->evVirt.CIF, ev->phyAddrCIFBuffer.LowPart);
  WL_FreeContiguousMemory(device, ev->EvBufferLength, device->evVirt.Ev, ev->paEvBuffer.LowPart);
  device->evVirt.Ov = device->evVirt.CIF = device->evVirt.Ev = NULL;
  device->evVirt.D1 = NULL; /* the shared buffer is the driver's, freed by DeInitDriver */
  my_spin_lock_bh(&device->IntDpcSpinlock);
  KetraSetDspState(device, DSP_ST_NONE);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
}
