/* ProcessIOCTL: the one path of every request on "/dev/ketra%d". It copies the request block and
 * its input into one zeroed kernel buffer, keeps the per-device trace of SDK requests (which
 * diagnostics can also use to suppress requests), calls the handler of the request code and
 * copies the reply and the returned size back. */
#include "ketra_handlers.h"
#include "ketra_setup.h"

/* Routes a request by its ioctl type and number through one of two sparse handler tables and runs
   the handler on a kernel copy of the request. For SDK requests TraceRequest comes in between and
   may put a stub in place of the handler, as the mask of that request demands. Handlers get the
   same address as inBuffer and outBuffer, so they must read their input before they write a reply
   over it. They report the reply length in retSize and their status as the return value, and both
   reach the caller separately. The two mapping requests at the end are ordinary handlers. */
#define ERR_FAULT (-14)
#define ERR_INVALID (-22)

#define TRACE_FIRST_NR 0x01u
#define TRACE_LAST_NR 0x52u
#define TRACE_BYTES 56u
#define TRACE_WRAP_FROM 599999u /* a trace position above this restarts at TRACE_RESTART */
#define TRACE_RESTART 200000u

/* The bits are independent: 0x5, for example, both suppresses a request and writes it to the
   trace. MyDebugWrite sets them with its 0x8mcc words. */
#define MASK_SUPPRESS 0x1u
#define MASK_NO_RECORD 0x2u
#define MASK_TRACE 0x4u

/* The forwarded DSP commands. */
#define DSP_COMMAND OnSetDSPAndChn

/* Indexed by request number. Numbers without an entry are null pointers, which ProcessIOCTL turns
   into ERR_INVALID, so a new request needs only a line here. */
static KETRA_HANDLER* const g_SdkHandlers[] = {
    [IOCTL_NULL] = OnNull,
    [IOCTL_GET_WDM_VER] = OnGetWDMVersion,
    [IOCTL_GET_WDM_DEBUGINFO] = OnGetWDMDebugInfo,
    [IOCTL_GET_MAP_ADDR] = OnGetMapAddr,
    [IOCTL_UNMAP_ADDR] = OnUnMapAddr,
    [IOCTL_GET_DSP_STATE] = OnGetDSPState,
    [IOCTL_RESET_DSP] = OnResetDSP,
    [IOCTL_DOWNLOAD_DSP] = OnDownLoadDSP,
    [IOCTL_INT_TO_DSP] = OnIntToDSP,
    [IOCTL_GET_DSP_VER] = OnGetBoardInfo,
    [IOCTL_GET_DSP_VER_EX] = OnGetDSPVersion,
    [IOCTL_GET_DSP_INFO] = OnGetDSPInfo,
    [IOCTL_GET_DSP_DEBUG] = OnGetDSPDebug,
    [IOCTL_SET_DMA_CLOSE] = OnSetDMAClose,
    [IOCTL_SET_DATETIME] = DSP_COMMAND,
    [IOCTL_SET_DSP_PARAM] = DSP_COMMAND,
    [IOCTL_SET_AUDIO_PREVIEW] = DSP_COMMAND,
    [IOCTL_GET_CH_VTYPE] = OnGetChVType,
    [IOCTL_GET_CH_STATICS] = OnGetChStatics,
    [IOCTL_GET_FAST_STATE] = OnGetFastState,
    [IOCTL_GET_SIGL_STATE] = OnGetSiglState,
    [IOCTL_SET_CH_CAPTURE] = DSP_COMMAND,
    [IOCTL_SET_CH_STREAMTYPE] = DSP_COMMAND,
    [IOCTL_SET_CH_ENCODER] = DSP_COMMAND,
    [IOCTL_SET_CH_IFRAME] = DSP_COMMAND,
    [IOCTL_SET_CH_BLIND] = DSP_COMMAND,
    [IOCTL_SET_CH_INPUTPOS] = DSP_COMMAND,
    [IOCTL_SET_CH_VTYPE] = DSP_COMMAND,
    [IOCTL_SET_CH_VPARA] = DSP_COMMAND,
    [IOCTL_SET_NOSIGNAL_PIC] = DSP_COMMAND,
    [IOCTL_SET_CH_OSD] = DSP_COMMAND,
    [IOCTL_SET_CH_OSDDATA] = DSP_COMMAND,
    [IOCTL_SET_CH_LOGO] = DSP_COMMAND,
    [IOCTL_SET_CH_LOGODATA] = DSP_COMMAND,
    [IOCTL_SET_CH_MASK] = DSP_COMMAND,
    [IOCTL_SET_CH_MASKDATA] = DSP_COMMAND,
    [IOCTL_SET_CH_MOTION] = DSP_COMMAND,
    [IOCTL_SET_CH_MDSENSE] = DSP_COMMAND,
    [IOCTL_DSP_CMD_32] = DSP_COMMAND,
    [IOCTL_GET_AOUT_ADDR] = OnGetAOutAddr,
    [IOCTL_SET_DISPLAY] = DSP_COMMAND,
    [IOCTL_DSP_CMD_3E] = DSP_COMMAND,
    [IOCTL_DSP_CMD_3F] = DSP_COMMAND,
    [IOCTL_SET_DMA_VADDR] = OnSetDMAVAddr,
    [IOCTL_SET_DMA_PADDR] = OnSetDMAPAddr,
    [IOCTL_SET_DMA_OADDR] = OnSetDMAOAddr,
    [IOCTL_SET_CH_PREVIEW] = DSP_COMMAND,
    [IOCTL_SET_CH_IMAGESTREAM] = DSP_COMMAND,
    [IOCTL_CAPTURE_IMAGE] = DSP_COMMAND,
    [IOCTL_GET_VIDEO_NOTIFY] = OnGetVideoNotify,
    [IOCTL_SET_DMA_PADDR2] = OnSetDMAPAddr,
};

static KETRA_HANDLER* const g_DiagHandlers[] = {
    [IOCTL_DBG_BAR_READ8] = TolvarPassthroughRead8,
    [IOCTL_DBG_BAR_WRITE8] = TolvarPassthroughWrite8,
    [IOCTL_DBG_CONFIG_READ] = TolvarConfigRead,
    [IOCTL_DBG_BAR_READ32] = TolvarPassthroughRead32,
    [IOCTL_DBG_BAR_WRITE32] = TolvarPassthroughWrite32,
    [IOCTL_DBG_READ] = MyDebugRead,
    [IOCTL_DBG_WRITE] = MyDebugWrite,
};

int OnNull(S_IRP* irp, ketra_device* device) {
  (void)device;
  irp->retSize = 0;
  return 0;
}

/* A suppressed download still answers the head the SDK checks: {section index, inSize}. */
static int OnSuppressedDownload(S_IRP* irp, ketra_device* device) {
  (void)device;
  if (irp->outSize < 8) return 0;
  IrpPut(irp, 0, IrpWord(irp, 0));
  /* Replaces the second input word, as reply and input share the buffer. inSize is the size after
     ProcessIOCTL has limited it, not necessarily the one the caller passed. */
  IrpPut(irp, 1, irp->inSize);
  irp->retSize = 8;
  return 0;
}

static KETRA_HANDLER* HandlerOf(u32 code) {
  const u32 type = _IOC_TYPE(code), nr = _IOC_NR(code);
  /* The number comes from the caller, so it is checked against the table size before it is used as
     an index. */
  if (type == KETRA_IOC_SDK && nr < KETRA_ARRAY_SIZE(g_SdkHandlers)) return g_SdkHandlers[nr];
  if (type == KETRA_IOC_DIAG && nr < KETRA_ARRAY_SIZE(g_DiagHandlers)) return g_DiagHandlers[nr];
  return 0;
}

/* The trace step of SDK requests 0x01 to 0x52; returns the handler that answers the request. */
static KETRA_HANDLER* TraceRequest(ketra_device* device, S_IRP* irp, u32 nr, KETRA_HANDLER* handler) {
  SDKDBG_MSG* trace = &device->SdkdbgMsg;
  DEVDSP* dsp = &device->myDSP;
  /* At most 56 bytes of input are kept, both in the trace and in CmdBuf. */
  const u32 k = irp->inSize < TRACE_BYTES ? irp->inSize : TRACE_BYTES;
  const u8* in = (const u8*)irp->inBuffer;
  u8 mask;

  /* Requests on one node may run at once; each trace record is written whole. */
  my_spin_lock_bh(&device->IntDpcSpinlock);
  mask = trace->CmdMsk[nr];

  if ((mask & MASK_TRACE) && device->evVirt.Ov && dsp->SDKPos <= device->evDMA.OvBufferLength &&
      8 + k <= device->evDMA.OvBufferLength - dsp->SDKPos) {
    u8* at = device->evVirt.Ov + dsp->SDKPos;
    /* An 8-byte head comes first: the request number, three fixed bytes, the stored length k and
       three zeros. The input follows at offset 8. A record that does not fit in the buffer is
       dropped and SDKPos stays where it is. */
    at[0] = (u8)nr;
    at[1] = 0x09;
    at[2] = 0xA5;
    at[3] = 0x5A;
    at[4] = (u8)k;
    at[5] = at[6] = at[7] = 0;
    ketra_memcpy(at + 8, in, k);
    /* Rounds each record up to 16 bytes so that heads stay aligned: k = 20 takes 28 bytes and
       advances by 32, k = 56 advances by 64. */
    dsp->SDKPos += (8 + k + 15) & ~15u;
    /* From 600000 on the next record goes back to 200000, so wrapping never overwrites the part of
       the buffer below that. */
    if (dsp->SDKPos > TRACE_WRAP_FROM) dsp->SDKPos = TRACE_RESTART;
  }
  if (!(mask & MASK_NO_RECORD)) {
    ketra_memcpy(trace->CmdBuf, in, k);
    trace->CmdCode = nr;
    /* Holds the full input size, which can be larger than the bytes kept in CmdBuf. */
    trace->CmdLen = irp->inSize;
  }
  /* Suppressed requests are counted together in slot 0, which is free because traced numbers start
     at 1. */
  trace->CmdCnt[mask & MASK_SUPPRESS ? 0 : nr]++;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  IncCount(device, C_SDKPKT, 0);
  /* The stub replaces whatever handler was found, even a null one, so a suppressed request with no
     handler succeeds instead of giving ERR_INVALID. */
  if (mask & MASK_SUPPRESS) return nr == IOCTL_DOWNLOAD_DSP ? OnSuppressedDownload : OnNull;
  return handler;
}

int ProcessIOCTL(ketra_device* device, u32 code, void* user_irp) {
  /* Saved so that the caller's address limit can be put back; each return below must restore it. */
  const unsigned long limit = my_get_fs();
  const u32 nr = _IOC_NR(code);
  KETRA_HANDLER* handler = HandlerOf(code);
  S_IRP irp;
  void* userOut;
  u8* buffer;
  u32 size;
  int result;

  my_set_fs(MY_USER_DS);
  if (my_copy_from_user(&irp, user_irp, sizeof irp)) {
    KETRA_LOG("copy_from_user error SrcAddr=%08lx\n", (unsigned long)user_irp);
    my_set_fs(limit);
    return ERR_FAULT;
  }
  if (irp.inSize > KETRA_MAX_REQUEST)
    irp.inSize = _IOC_TYPE(code) == KETRA_IOC_SDK && nr == IOCTL_DOWNLOAD_DSP
                     ? (irp.inSize < KETRA_MAX_DOWNLOAD ? irp.inSize : KETRA_MAX_DOWNLOAD)
                     : KETRA_MAX_REQUEST;
  /* Sizes that are too large are cut, not refused, so handlers see the reduced values. Only the
     download request may pass more than KETRA_MAX_REQUEST bytes of input. */
  if (irp.outSize > KETRA_MAX_REQUEST) irp.outSize = KETRA_MAX_REQUEST;

  /* One buffer for input and reply; the handlers read their whole input layout from it, so it
   * is never smaller than that and zero beyond the input. */
  size = irp.inSize > irp.outSize ? irp.inSize : irp.outSize;
  if (size < KETRA_HANDLER_BUFFER) size = KETRA_HANDLER_BUFFER;
  buffer = (u8*)my_vkmalloc(size);
  if (!buffer) {
    KETRA_LOG("params kmalloc error Size=%ld\n", (long)size);
    my_set_fs(limit);
    return ERR_FAULT;
  }
  /* With inSize 0 the user pointer is not touched, so a request without input may pass any
     inBuffer. */
  if (irp.inSize && my_copy_from_user(buffer, irp.inBuffer, irp.inSize)) {
    KETRA_LOG("copy_from_user error inBuf=%08lx inSize=%ld \n", (unsigned long)irp.inBuffer,
              (long)irp.inSize);
    my_vkmfree(buffer, size);
    my_set_fs(limit);
    return ERR_FAULT;
  }
  /* Clears the reply area too, so bytes a handler counts in retSize but does not write are 0 or
     the caller's own input, not old kernel memory. */
  ketra_memset(buffer + irp.inSize, 0, size - irp.inSize);

  /* The user's address must be kept before outBuffer is pointed at the kernel buffer, as the reply
     is copied there at the end. */
  userOut = irp.outBuffer;
  irp.inBuffer = buffer;
  irp.outBuffer = buffer;
  /* The block came from the caller, so retSize must be reset or a handler that never sets it would
     appear to return data. */
  irp.retSize = 0;
  irp.iocCode = code;

  if (_IOC_TYPE(code) == KETRA_IOC_SDK && nr >= TRACE_FIRST_NR && nr <= TRACE_LAST_NR)
    handler = TraceRequest(device, &irp, nr, handler);
  result = handler ? handler(&irp, device) : ERR_INVALID;

  /* A reply never exceeds the room the caller gave. */
  if (irp.retSize > irp.outSize) irp.retSize = irp.outSize;
  /* The reply is copied even when the handler returned an error. Only the retSize field of the
     block is then written back, so the kernel pointers now in irp do not reach the caller. If
     either copy fails, ERR_FAULT replaces the handler's result. */
  if (irp.retSize && my_copy_to_user(userOut, buffer, irp.retSize)) {
    KETRA_LOG("copy_to_user error DestAddr=%08lx\n", (unsigned long)userOut);
    result = ERR_FAULT;
  } else if (my_copy_to_user((u8*)user_irp + offsetof(S_IRP, retSize), &irp.retSize, sizeof irp.retSize)) {
    KETRA_LOG("copy_to_user error retSize=%ld\n", (long)irp.retSize);
    result = ERR_FAULT;
  }
  my_vkmfree(buffer, size);
  my_set_fs(limit);
  return result;
}

int OnGetMapAddr(S_IRP* irp, ketra_device* device) {
  u32 i;
  /* The table is returned whole or not at all. */
  if (irp->outSize < KETRA_MAP_ENTRIES * sizeof(_DIRECTADDR)) return -1;
  ketra_memset(irp->outBuffer, 0, irp->outSize);
  for (i = 0; i < KETRA_MAP_ENTRIES; ++i) {
    _DIRECTADDR* entry = (_DIRECTADDR*)irp->outBuffer + i;
    u8* virt;
    u32 physical, length = 0;
    /* A buffer that cannot be looked up still gets its entry, with length 0, so the position in
       the table always matches the type. Only type and length are filled in; the address and
       physical address found here are not passed on, and the other fields stay 0. */
    if (WL_GetMapBuffer(device, ADDRTYPE_EV + i, &virt, &physical, &length) != 0) length = 0;
    entry->AddrType = ADDRTYPE_EV + i;
    entry->BufferLength = length;
  }
  irp->retSize = KETRA_MAP_ENTRIES * sizeof(_DIRECTADDR);
  return 0;
}

int OnUnMapAddr(S_IRP* irp, ketra_device* device) {
  (void)device;
  irp->retSize = 0;
  return 0;
}
