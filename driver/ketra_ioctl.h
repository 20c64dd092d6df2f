/* The request interface on "/dev/ketra%d": the request block S_IRP, the request codes and the
 * reply layouts. Shared by the driver and by user space (the SDK, the check program, the
 * simulation's device nodes), so it depends only on fixed-width types and the kernel's ioctl
 * number macros. */
#ifndef KETRA_IOCTL_H
#define KETRA_IOCTL_H

#include <linux/ioctl.h>

#include "ketra_types.h"

/* The request block in the caller's memory. inBuffer and outBuffer are native pointers: on i386
 * this is the 24-byte block of codes 0xC018ttnn, on 64-bit builds the size field of the request
 * code follows sizeof(S_IRP). */
typedef struct S_IRP {
  void* inBuffer; /* input bytes */
  u32 inSize;
  void* outBuffer; /* where the reply goes */
  u32 outSize;
  u32 retSize; /* written back by the driver: reply bytes */
  u32 iocCode; /* not read from the caller; the driver's copy holds the request code */
} S_IRP;
#define KETRA_PTR_BYTES sizeof(void*)
KETRA_OFFSET(S_IRP, inBuffer, 0);
KETRA_OFFSET(S_IRP, inSize, KETRA_PTR_BYTES);
KETRA_OFFSET(S_IRP, outBuffer, 2 * KETRA_PTR_BYTES);
KETRA_OFFSET(S_IRP, outSize, 3 * KETRA_PTR_BYTES);
KETRA_OFFSET(S_IRP, retSize, 3 * KETRA_PTR_BYTES + 4);
KETRA_OFFSET(S_IRP, iocCode, 3 * KETRA_PTR_BYTES + 8);
KETRA_SIZE(S_IRP, KETRA_PTR_BYTES == 4 ? 24 : 40);

#define KETRA_IOC_SDK 0xA9u  /* SDK requests */
#define KETRA_IOC_DIAG 0xA8u /* diagnostic requests */
#define KETRA_SDK_CODE(nr) ((u32)_IOWR(KETRA_IOC_SDK, (nr), S_IRP))
#define KETRA_DIAG_CODE(nr) ((u32)_IOWR(KETRA_IOC_DIAG, (nr), S_IRP))

/* SDK request numbers (type 0xA9). The numbers marked DSP command are forwarded to the DSP with
 * the nr as the command code. */
enum {
  IOCTL_NULL = 0x00,
  IOCTL_GET_WDM_VER = 0x01,
  IOCTL_GET_WDM_DEBUGINFO = 0x02,
  IOCTL_GET_MAP_ADDR = 0x03,
  IOCTL_UNMAP_ADDR = 0x04,
  IOCTL_GET_DSP_STATE = 0x06,
  IOCTL_RESET_DSP = 0x07,
  IOCTL_DOWNLOAD_DSP = 0x08,
  IOCTL_INT_TO_DSP = 0x09,
  IOCTL_GET_DSP_VER = 0x0F,
  IOCTL_GET_DSP_VER_EX = 0x10,
  IOCTL_GET_DSP_INFO = 0x11,
  IOCTL_GET_DSP_DEBUG = 0x12,
  IOCTL_SET_DMA_CLOSE = 0x15,
  IOCTL_SET_DATETIME = 0x17,      /* DSP command */
  IOCTL_SET_DSP_PARAM = 0x19,     /* DSP command */
  IOCTL_SET_AUDIO_PREVIEW = 0x1A, /* DSP command */
  IOCTL_GET_CH_VTYPE = 0x1B,
  IOCTL_GET_CH_STATICS = 0x1C,
  IOCTL_GET_FAST_STATE = 0x1D,
  IOCTL_GET_SIGL_STATE = 0x1E,
  IOCTL_SET_CH_CAPTURE = 0x20, /* DSP commands 0x20 to 0x23, 0x25 to 0x32 */
  IOCTL_SET_CH_STREAMTYPE = 0x21,
  IOCTL_SET_CH_ENCODER = 0x22,
  IOCTL_SET_CH_IFRAME = 0x23,
  IOCTL_SET_CH_BLIND = 0x25,
  IOCTL_SET_CH_INPUTPOS = 0x26,
  IOCTL_SET_CH_VTYPE = 0x27,
  IOCTL_SET_CH_VPARA = 0x28,
  IOCTL_SET_NOSIGNAL_PIC = 0x29,
  IOCTL_SET_CH_OSD = 0x2A,
  IOCTL_SET_CH_OSDDATA = 0x2B,
  IOCTL_SET_CH_LOGO = 0x2C,
  IOCTL_SET_CH_LOGODATA = 0x2D,
  IOCTL_SET_CH_MASK = 0x2E,
  IOCTL_SET_CH_MASKDATA = 0x2F,
  IOCTL_SET_CH_MOTION = 0x30,
  IOCTL_SET_CH_MDSENSE = 0x31,
  IOCTL_DSP_CMD_32 = 0x32,
  IOCTL_GET_AOUT_ADDR = 0x37,
  IOCTL_SET_DISPLAY = 0x38, /* DSP command */
  IOCTL_DSP_CMD_3E = 0x3E,  /* DSP command */
  IOCTL_DSP_CMD_3F = 0x3F,  /* DSP command */
  IOCTL_SET_DMA_VADDR = 0x40,
  IOCTL_SET_DMA_PADDR = 0x41,
  IOCTL_SET_DMA_OADDR = 0x42,
  IOCTL_SET_CH_PREVIEW = 0x43, /* DSP commands 0x43 to 0x45 */
  IOCTL_SET_CH_IMAGESTREAM = 0x44,
  IOCTL_CAPTURE_IMAGE = 0x45,
  IOCTL_GET_VIDEO_NOTIFY = 0x52,
  IOCTL_SET_DMA_PADDR2 = 0x81
};

/* Diagnostic request numbers (type 0xA8). */
enum {
  IOCTL_DBG_BAR_READ8 = 0x20,
  IOCTL_DBG_BAR_WRITE8 = 0x21,
  IOCTL_DBG_CONFIG_READ = 0x22,
  IOCTL_DBG_BAR_READ32 = 0x23,
  IOCTL_DBG_BAR_WRITE32 = 0x24,
  IOCTL_DBG_READ = 0x30,
  IOCTL_DBG_WRITE = 0x31
};

/* Input caps of the dispatcher. */
#define KETRA_MAX_REQUEST 40928u
#define KETRA_MAX_DOWNLOAD 262144u

/* Reply of IOCTL_GET_WDM_VER (up to 32 bytes, appended item by item while they fit). */
#define WDM_FEATURE_INTERFACE 0x1u
typedef struct KETRA_PACKED WDM_VERSION_INFO {
  u32 DriverVersion;
  u32 InterfaceVersion;
  u32 BoardType;
  u32 VideoCType;
  u32 BusNumber;
  u32 SlotNumber;
  u32 TypeWord; /* (DspType << 16) + (MainDefinition << 8) + ChannelPDSP */
  u32 Features; /* bit 0: this interface */
} WDM_VERSION_INFO;
KETRA_OFFSET(WDM_VERSION_INFO, DriverVersion, 0);
KETRA_OFFSET(WDM_VERSION_INFO, InterfaceVersion, 4);
KETRA_OFFSET(WDM_VERSION_INFO, BoardType, 8);
KETRA_OFFSET(WDM_VERSION_INFO, VideoCType, 12);
KETRA_OFFSET(WDM_VERSION_INFO, BusNumber, 16);
KETRA_OFFSET(WDM_VERSION_INFO, SlotNumber, 20);
KETRA_OFFSET(WDM_VERSION_INFO, TypeWord, 24);
KETRA_OFFSET(WDM_VERSION_INFO, Features, 28);
KETRA_SIZE(WDM_VERSION_INFO, 32);

/* Reply of IOCTL_GET_DSP_VER_EX. */
typedef struct KETRA_PACKED DSP_VERSION_INFO {
  u32 HwVersion;
  u32 DspVersion;
  u8 DSPSerial[16];
} DSP_VERSION_INFO;
KETRA_OFFSET(DSP_VERSION_INFO, HwVersion, 0);
KETRA_OFFSET(DSP_VERSION_INFO, DspVersion, 4);
KETRA_OFFSET(DSP_VERSION_INFO, DSPSerial, 8);
KETRA_SIZE(DSP_VERSION_INFO, 24);

/* One entry of the mmap table of IOCTL_GET_MAP_ADDR; mmap offset = AddrType x 4096. */
#define KETRA_MAP_ENTRIES 5u
#define KETRA_MAP_PAGE 4096u
typedef struct KETRA_PACKED _DIRECTADDR {
  u32 AddrType;
  u32 DirectAddr; /* 0; the SDK keeps its mapping address there */
  u32 BufferLength;
  u32 BufferMdl; /* 0 */
} _DIRECTADDR;
KETRA_OFFSET(_DIRECTADDR, AddrType, 0);
KETRA_OFFSET(_DIRECTADDR, DirectAddr, 4);
KETRA_OFFSET(_DIRECTADDR, BufferLength, 8);
KETRA_OFFSET(_DIRECTADDR, BufferMdl, 12);
KETRA_SIZE(_DIRECTADDR, 16);

/* One notification record of IOCTL_GET_VIDEO_NOTIFY. */
typedef struct KETRA_PACKED _S_VDPACK {
  u32 VDType;
  u32 Channel;
  u32 Address;
  u32 Length;
} _S_VDPACK;
KETRA_OFFSET(_S_VDPACK, VDType, 0);
KETRA_OFFSET(_S_VDPACK, Channel, 4);
KETRA_OFFSET(_S_VDPACK, Address, 8);
KETRA_OFFSET(_S_VDPACK, Length, 12);
KETRA_SIZE(_S_VDPACK, 16);

enum {
  VDTYPE_OV_FRAME = 17,
  VDTYPE_EV_DATA = 18,
  VDTYPE_CP_FRAME = 21,
  VDTYPE_DSP_DEBUG = 25,
  VDTYPE_PV_FRAME = 0xF0 /* + (SType & 0xF) */
};

/* Flags of IOCTL_GET_VIDEO_NOTIFY (input word 0); the value exactly 32 asks for the DSP's ring
 * write position. */
enum {
  NOTIFY_EV = 0x1,
  NOTIFY_PV = 0x2,
  NOTIFY_OV = 0x4,
  NOTIFY_DEBUG = 0x8,
  NOTIFY_CP = 0x10,
  NOTIFY_EVPOS = 0x20,
  NOTIFY_PV_TYPE = 0x200,
  NOTIFY_OV_TYPE = 0x400,
  NOTIFY_CP_TYPE = 0x800
};
#define KETRA_NOTIFY_OUT 128u /* room the SDK gives: 8 records */
#define KETRA_DEBUG_NOTIFY_OFFSET 204800u

#endif
