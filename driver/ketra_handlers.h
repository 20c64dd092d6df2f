/* The request handlers of ProcessIOCTL. Each takes the dispatcher's copy of the request block
 * (inBuffer and outBuffer both point at one zeroed kernel buffer of at least
 * KETRA_HANDLER_BUFFER bytes), writes its reply at the start of that buffer, sets retSize and
 * returns 0, or -1 when it refuses (the pass-through diagnostics also -2 and -3). */
#ifndef KETRA_HANDLERS_H
#define KETRA_HANDLERS_H

#include "ketra_device.h"
#include "ketra_ioctl.h"

/* Every handler may read this many input bytes whatever inSize says: more than the largest
 * input layout (the 36-byte preview DMA block, the 16-byte diagnostic head). */
#define KETRA_HANDLER_BUFFER 64u

typedef int KETRA_HANDLER(S_IRP* irp, ketra_device* device);

/* Kernel-log line with the driver's prefix printed separately before it. */
#define KETRA_LOG(...)      \
  do {                      \
    my_printk("ketra : ");  \
    my_printk(__VA_ARGS__); \
  } while (0)

/* Little-endian words of the request buffer. */
static inline u32 IrpWord(const S_IRP* irp, u32 i) {
  const u8* p = (const u8*)irp->inBuffer + 4 * i;
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
static inline void IrpPut(S_IRP* irp, u32 i, u32 value) {
  u8* p = (u8*)irp->outBuffer + 4 * i;
  p[0] = (u8)value;
  p[1] = (u8)(value >> 8);
  p[2] = (u8)(value >> 16);
  p[3] = (u8)(value >> 24);
}

/* DSP control, identity and DMA set-up. */
KETRA_HANDLER OnNull;
KETRA_HANDLER OnGetWDMVersion;
KETRA_HANDLER OnGetWDMDebugInfo;
KETRA_HANDLER OnGetMapAddr;
KETRA_HANDLER OnUnMapAddr;
KETRA_HANDLER OnGetDSPState;
KETRA_HANDLER OnResetDSP;
KETRA_HANDLER OnDownLoadDSP;
KETRA_HANDLER OnIntToDSP;
KETRA_HANDLER OnGetBoardInfo;
KETRA_HANDLER OnGetDSPVersion;
KETRA_HANDLER OnGetDSPInfo;
KETRA_HANDLER OnGetDSPDebug;
KETRA_HANDLER OnSetDMAClose;
KETRA_HANDLER OnSetDMAVAddr;
KETRA_HANDLER OnSetDMAOAddr;
KETRA_HANDLER OnSetDMAPAddr;
KETRA_HANDLER OnGetAOutAddr;

/* Channel commands, status queries and notifications. */
KETRA_HANDLER OnSetDSPAndChn;
KETRA_HANDLER OnGetChVType;
KETRA_HANDLER OnGetChStatics;
KETRA_HANDLER OnGetFastState;
KETRA_HANDLER OnGetSiglState;
KETRA_HANDLER OnGetVideoNotify;

/* Diagnostics (type 0xA8). */
KETRA_HANDLER MyDebugRead;
KETRA_HANDLER MyDebugWrite;
KETRA_HANDLER TolvarPassthroughRead8;
KETRA_HANDLER TolvarPassthroughWrite8;
KETRA_HANDLER TolvarPassthroughRead32;
KETRA_HANDLER TolvarPassthroughWrite32;
KETRA_HANDLER TolvarConfigRead;

/* C_SDKERR codes the handlers add to those of the device record's table: refusals of malformed
 * requests that a request must not get past. */
enum {
  SDKERR_DOWNLOAD_SHORT = 50,  /* download shorter than its 8-byte head */
  SDKERR_DOWNLOAD_WINDOW = 51, /* section leaves the DSP window or crosses a page */
  SDKERR_START_FAILED = 52,    /* the chip did not take the start address */
  SDKERR_PVDMA_AREA = 53,      /* preview area outside its buffer */
  SDKERR_PVDMA_STYPE = 54,     /* unknown preview picture type */
  SDKERR_PVDMA_PICTURE = 55,   /* picture larger than its page */
  SDKERR_RESET_FAILED = 56     /* the chip reset failed */
};

#endif
