/* The WL_ wrappers: the driver's thin layer over the glue's DMA, PCI configuration and page
 * services, and the table of mappable buffers that the glue's mmap serves. */
#include "ketra_setup.h"

void* WL_AllocateContiguousMemory(ketra_device* device, u32 length, u32* physical) {
  u8* virt = my_pci_alloc_consistent(device ? device->pci : NULL, length, physical);
  u8 *p, *end;

  if (!virt) {
    my_printk("ketra : ");
    my_printk("ERROR! -- WL_AllocateContiguousMemory failed, size=%d.\n", (int)length);
    return NULL;
  }
  /* The end is rounded down, so only whole pages get the mark: 1622016 bytes from a page-aligned
     start give 396 pages of 4096 bytes. */
  end = (u8*)((unsigned long)(virt + length) & ~(unsigned long)(MY_PAGE_SIZE - 1));
  for (p = virt; p < end; p += MY_PAGE_SIZE) my_SetPageReserved(my_virt_to_page(p));
  return virt;
}

void WL_FreeContiguousMemory(ketra_device* device, u32 length, void* virt, u32 physical) {
  u8 *p, *end;

  /* Tear-down after a set-up that stopped early passes NULL for buffers it never reached, so NULL
     has to stay harmless here. */
  if (!virt) return;
  /* Rounds as the allocation does, so the same pages lose their mark. The length must be the
     allocated one, and the marks go before the memory is given back. */
  end = (u8*)((unsigned long)((u8*)virt + length) & ~(unsigned long)(MY_PAGE_SIZE - 1));
  for (p = virt; p < end; p += MY_PAGE_SIZE) my_ClearPageReserved(my_virt_to_page(p));
  my_pci_free_consistent(device ? device->pci : NULL, length, virt, physical);
}

u32 WL_ConfigRead(ketra_device* device) { return my_config_read(device->pci); }

int WL_GetBusSlotFunc(ketra_device* device, int which) { return my_getbusslot(device->pci, which); }

void WL_WriteLogFile(ketra_device* device) { (void)device; }

int WL_GetMapBuffer(ketra_device* device, u32 type, u8** virt, u32* physical, u32* length) {
  const EVDMA_INFO* ev = &device->evDMA;

  switch (type) {
    /* Without SDKCAPS_EV_FULL half the ring is reported, for example 1622016 of 3244032 bytes,
       from the same start. */
    case ADDRTYPE_EV:
      *virt = device->evVirt.Ev;
      *physical = ev->paEvBuffer.LowPart;
      *length = device->GlobleInfo.SDKCaps & SDKCAPS_EV_FULL ? ev->EvBufferLength : ev->EvBufferLength / 2;
      break;
    case ADDRTYPE_OV:
      *virt = device->evVirt.Ov;
      *physical = ev->paOvBuffer.LowPart;
      *length = ev->OvBufferLength;
      break;
    case ADDRTYPE_CIF:
      *virt = device->evVirt.CIF;
      *physical = ev->phyAddrCIFBuffer.LowPart;
      *length = ev->PVCIFBufferLength;
      break;
    case ADDRTYPE_D1:
      *virt = device->evVirt.D1;
      *physical = ev->phyAddrD1Buffer.LowPart;
      *length = ev->PVFullBufferLength;
      break;
    case ADDRTYPE_CP:
      *virt = g_DriverVirt.Cp;
      *physical = g_DriverInfo.paCpBuffer.LowPart;
      *length = g_DriverInfo.CpBufferLen;
      break;
    default:
      return -1;
  }
  /* A buffer that is not allocated still fills in the outputs, so callers must check the result
     first. */
  return *virt ? 0 : -1;
}
