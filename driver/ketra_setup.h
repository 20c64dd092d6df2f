/* Device set-up and the DMA buffers: the module-wide buffers of `g_DriverInfo`, the per-board
 * set-up (InitDevice, DeInitDevice; the entry points are declared in ketra_glue.h) and the WL_
 * wrappers over the glue's DMA, PCI and timer services. Included by the set-up code, the request
 * handlers that report the buffers, the diagnostics and both glue layers (mmap). */
#ifndef KETRA_SETUP_H
#define KETRA_SETUP_H

#include "ketra_device.h"

/* g_DriverInfo: the two DMA buffers shared by all boards. The pointer words are informational;
 * the driver's pointers are in g_DriverVirt. */
typedef struct KETRA_PACKED DRIVER_GINFO {
  PHYSICAL_ADDRESS paD1Buffer;
  PHYSICAL_ADDRESS paHdBuffer; /* reserved */
  PHYSICAL_ADDRESS paCpBuffer;
  KETRA_PTR32 vaD1Buffer;
  KETRA_PTR32 vaHdBuffer; /* reserved */
  KETRA_PTR32 vaCpBuffer;
  KETRA_PTR32 DirectAddrCpBuffer; /* reserved */
  u32 D1BufferLen;
  u32 CpBufferLen;
  u32 resv3;
  u32 resv4;
} DRIVER_GINFO;
KETRA_OFFSET(DRIVER_GINFO, paD1Buffer, 0);
KETRA_OFFSET(DRIVER_GINFO, paHdBuffer, 8);
KETRA_OFFSET(DRIVER_GINFO, paCpBuffer, 16);
KETRA_OFFSET(DRIVER_GINFO, vaD1Buffer, 24);
KETRA_OFFSET(DRIVER_GINFO, vaHdBuffer, 28);
KETRA_OFFSET(DRIVER_GINFO, vaCpBuffer, 32);
KETRA_OFFSET(DRIVER_GINFO, DirectAddrCpBuffer, 36);
KETRA_OFFSET(DRIVER_GINFO, D1BufferLen, 40);
KETRA_OFFSET(DRIVER_GINFO, CpBufferLen, 44);
KETRA_OFFSET(DRIVER_GINFO, resv3, 48);
KETRA_OFFSET(DRIVER_GINFO, resv4, 52);
KETRA_SIZE(DRIVER_GINFO, 56);

typedef struct DRIVER_GVIRT {
  u8* D1;
  u8* Cp;
} DRIVER_GVIRT;

extern DRIVER_GINFO g_DriverInfo;
extern DRIVER_GVIRT g_DriverVirt;

/* Mappable buffers, by `AddrType` (mmap offset = type x 4096). */
enum { ADDRTYPE_EV = 1, ADDRTYPE_OV = 2, ADDRTYPE_CIF = 3, ADDRTYPE_D1 = 4, ADDRTYPE_CP = 5 };

/* Sizes that the request handlers use too. */
#define KETRA_CIF_SLOT_SIZE 202752u    /* per-channel preview slot */
#define KETRA_CIF_SLOT_SIZE_T6 778624u /* on BoardType 6 */

/* The buffer a mapping of AddrType `type` shows: 0 with its kernel address, physical address
 * and the length the map table reports; -1 for another type or a buffer not allocated. */
int WL_GetMapBuffer(ketra_device* device, u32 type, u8** virt, u32* physical, u32* length);

void* WL_AllocateContiguousMemory(ketra_device* device, u32 length, u32* physical);
void WL_FreeContiguousMemory(ketra_device* device, u32 length, void* virt, u32 physical);
u32 WL_ConfigRead(ketra_device* device);
int WL_GetBusSlotFunc(ketra_device* device, int which);
void WL_WriteLogFile(ketra_device* device);

#endif
