/* Request handlers that take the DSP through reset, code download and start, report what the
 * driver and the DSP are, hand out the error-log text and tell the DSP where the host's DMA
 * buffers are. */
#include "ketra_handlers.h"
#include "ketra_mailbox.h"
#include "ketra_setup.h"
#include "ketrax.h"

/* Brings the DSP up and tells it where to write. The usual path is OnResetDSP, then OnDownLoadDSP
   once per code section, then OnIntToDSP to start it; each step checks or sets DSPState, so the
   order is enforced. OnGetDSPState reports progress and queries a DSP that has answered, after
   which the OnSetDMA handlers queue the bus addresses of the buffers. The remaining handlers copy
   identity, counters and log text from the device record into the reply. IntDpcSpinlock guards
   most of the shared state and is taken before TmrDpcSpinlock and HardwareSpinlock where they
   nest. */
#define STOP_WORD 0xFFFFFFFFu
#define RESET_STOP_WAIT_MS 50u
#define RESET_SETTLE_MS 10u
#define LOGO_CLEAR_OFFSET 0x94800u /* the logo cache's length, state and list areas */
#define LOGO_CLEAR_BYTES 512u
#define PVDMA_BYTES 36u /* the leading bytes of PVDMA_INFO the SDK and the DSP exchange */
#define PVDMA_TRIES 3
#define PVDMA_FRAMING 32u /* header and trailer of a framed preview buffer */
#define DEBUG_TEXT_MIN_ROOM 128u
#define DEBUG_TEXT_MAX 127u
#define DEBUG_TEXT_LINE 64u
#define DEBUG_QUIET_REQUESTS 4u

/* Counts the reason under C_SDKERR and supplies the -1, so a handler can refuse in one return
   statement. */
static int Refuse(ketra_device* device, u32 code) {
  IncCount(device, C_SDKERR, code);
  return -1;
}

/* Zeroes myDSP, leaving DSPState DSP_ST_RESETTING. The state word is not part of the bulk clear:
 * the interrupt handler reads it without a lock. All three locks held. */
static void ClearDsp(ketra_device* device) {
  u8* dsp = (u8*)&device->myDSP;
  /* Splits the clear into the bytes before DSPState and those after it, so an unlocked reader
     never meets a passing zero. If the state were 4 bytes at offset 100, bytes 0 to 99 and 104
     onwards would be cleared. */
  const u32 state = offsetof(DEVDSP, DSPState), after = state + sizeof device->myDSP.DSPState;
  ketra_memset(dsp, 0, state);
  ketra_memset(dsp + after, 0, sizeof device->myDSP - after);
  KetraSetDspState(device, DSP_ST_RESETTING);
}

int OnResetDSP(S_IRP* irp, ketra_device* device) {
  int reset;
  irp->retSize = 0;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  device->GlobleInfo.ResetCount++;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  /* A running DSP is told to stop first. The timer is set to fire at once and the 50 ms give the
     command time to go out before the timer is removed. */
  if (KetraDspState(device) == DSP_ST_RUNNING) {
    const u32 stop = STOP_WORD;
    AddCmdToTimer(device, DSPC_STOP, &stop, sizeof stop);
    WL_SetTimer(device, KETRA_TIMER_NOW);
    my_mdelay(RESET_STOP_WAIT_MS);
  }
  /* Waits for a timer function that is still running, so it must come before the locks: waiting
     while holding a lock which that function needs would never end. */
  my_del_timer_sync(&device->myTimer);

  my_spin_lock_bh(&device->IntDpcSpinlock);
  /* myDSP's tail holds the logo cache's state (TmrDpcSpinlock), DSPPageAddr the page of the
   * window (HardwareSpinlock). */
  my_spin_lock_bh(&device->TmrDpcSpinlock);
  /* Innermost of the three locks; they are released in reverse order. Another path that nests them
     must keep the sequence IntDpc, TmrDpc, Hardware to avoid a deadlock. */
  my_spin_lock_bh(&device->HardwareSpinlock);
  ClearDsp(device);
  my_spin_unlock_bh(&device->HardwareSpinlock);
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  /* Interrupts go off under the same lock as the clearing and before the chip is reset. */
  KETRAX_DeviceIntDisable(device);
  my_spin_unlock_bh(&device->IntDpcSpinlock);

  my_mdelay(RESET_SETTLE_MS);
  reset = KETRAX_Reset(device);
  my_mdelay(RESET_SETTLE_MS);

  /* Comes before the final Refuse, so that a failed reset is still counted after the counters were
     emptied. ResetCount lies in GlobleInfo and is not cleared here. */
  ClearCounts(device);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  ketra_memset(device->pvDMA, 0, sizeof device->pvDMA);
  ketra_memset(&device->IdControl, 0, sizeof device->IdControl);
  ketra_memset(&device->MSChState, 0, sizeof device->MSChState);
  ketra_memset(&device->DebugMsg, 0, sizeof device->DebugMsg);
  ketra_memset(&device->SdkdbgMsg, 0, sizeof device->SdkdbgMsg);
  my_spin_lock_bh(&device->TmrDpcSpinlock);
  ketra_memset(&device->TmControl, 0, sizeof device->TmControl);
  /* The cleared area ends at 0x94A00, so a shorter Ov buffer is left alone. */
  if (device->evVirt.Ov && device->evDMA.OvBufferLength >= LOGO_CLEAR_OFFSET + LOGO_CLEAR_BYTES)
    ketra_memset(device->evVirt.Ov + LOGO_CLEAR_OFFSET, 0, LOGO_CLEAR_BYTES);
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  /* A chip whose reset failed stays in DSP_ST_RESETTING: no download or start reaches it. */
  if (reset == 0) KetraSetDspState(device, DSP_ST_RESET);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  return reset == 0 ? 0 : Refuse(device, SDKERR_RESET_FAILED);
}

int OnDownLoadDSP(S_IRP* irp, ketra_device* device) {
  DEVDSP* dsp = &device->myDSP;
  u32 index, address;
  int written;

  const u32 state = KetraDspState(device);

  /* In any other state the download is ignored and 0 returned. DSP_ST_LOADING is accepted because
     each section comes in its own request, and it also lets a refused section be sent again. */
  if (state != DSP_ST_RESET && state != DSP_ST_LOADING) return 0;
  if (irp->inSize < 8) return Refuse(device, SDKERR_DOWNLOAD_SHORT);
  index = IrpWord(irp, 0);
  address = IrpWord(irp, 1);

  my_spin_lock_bh(&device->TmrDpcSpinlock);
  device->TmControl.AddCmdPos = 0;
  device->TmControl.LastCmdPos = 0;
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  KetraSetDspState(device, DSP_ST_LOADING);
  /* Only section 0 sets the start address; the other sections leave it as it is. */
  if (index == 0) dsp->DSPStartAddr = address;
  /* The first 8 bytes are the section index and address, so a request of 1032 bytes carries 1024
     bytes of code. */
  written = KETRAX_DownLoadCode(device, address, (const u8*)irp->inBuffer + 8, irp->inSize - 8);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  if (written != 0) return Refuse(device, SDKERR_DOWNLOAD_WINDOW);

  IrpPut(irp, 1, irp->inSize); /* word 0 already holds the section index */
  irp->retSize = 8;
  return 0;
}

int OnIntToDSP(S_IRP* irp, ketra_device* device) {
  int started = -1, loading;
  irp->retSize = 0;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  device->GlobleInfo.SIntCount++;
  loading = device->myDSP.DSPState == DSP_ST_LOADING;
  if (loading) {
    /* The bottom half, which parses a DSP that announces itself at once, waits for the lock,
     * so its DSP_ST_ANSWERED comes after DSP_ST_STARTED. */
    KetraSetDspState(device, DSP_ST_STARTED);
    started = KETRAX_StartRun(device);
    /* A failed start goes back to DSP_ST_LOADING, so the caller can download again or retry the
       start. */
    if (started != 0) KetraSetDspState(device, DSP_ST_LOADING);
  } else {
    /* Refused requests are counted from bit 8 upwards, on top of the 1 each request adds: three
       requests, one of them refused, give 259 or 0x103. */
    device->GlobleInfo.SIntCount += 256;
  }
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  if (loading) return started == 0 ? 0 : Refuse(device, SDKERR_START_FAILED);
  return Refuse(device, 49);
}

int OnGetDSPState(S_IRP* irp, ketra_device* device) {
  int result = 0;
  if (irp->outSize < 4) {
    result = -1;
  } else {
    IrpPut(irp, 0, KetraDspState(device));
    irp->retSize = 4;
    /* Word 0 is the state the driver keeps; word 1, for callers with room for it, is read through
       KETRAX_ReadDspState. */
    if (irp->outSize >= 8) {
      u32 state;
      my_spin_lock_bh(&device->IntDpcSpinlock);
      state = KETRAX_ReadDspState(device);
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      IrpPut(irp, 1, state);
      irp->retSize = 8;
    }
  }
  /* Polling moves the start-up along: once the DSP has answered, each call queues an information
     query, even when the reply was refused for its size. */
  if (KetraDspState(device) == DSP_ST_ANSWERED) {
    AddCmdToTimer(device, DSPC_QUERY_INFO, 0, 0);
    WL_SetTimer(device, KETRA_TIMER_NOW);
  }
  return result;
}

int OnSetDMAClose(S_IRP* irp, ketra_device* device) {
  /* Tested before the reply, which overwrites the same word. Any other input leaves the DSP
     running and only reports its state. */
  if (irp->inSize >= 4 && IrpWord(irp, 0) == STOP_WORD) {
    const u32 stop = STOP_WORD;
    AddCmdToTimer(device, DSPC_STOP, &stop, sizeof stop);
    my_spin_lock_bh(&device->IntDpcSpinlock);
    KetraSetDspState(device, DSP_ST_CLOSED);
    my_spin_unlock_bh(&device->IntDpcSpinlock);
  }
  irp->retSize = 0;
  if (irp->outSize >= 4) {
    u32 state;
    my_spin_lock_bh(&device->IntDpcSpinlock);
    state = KETRAX_ReadDspState(device);
    my_spin_unlock_bh(&device->IntDpcSpinlock);
    IrpPut(irp, 0, state);
    irp->retSize = 4;
  }
  return 0;
}

int OnGetWDMVersion(S_IRP* irp, ketra_device* device) {
  GLOBLEINFO* info = &device->GlobleInfo;
  u32 pos;
  if (irp->outSize <= 7) return Refuse(device, 37);
  /* The caller's values must be taken before the reply overwrites word 0. SDKCaps later decides
     the Ev length in EvLengthForDsp and the last word of OnGetBoardInfo, so this request belongs
     before those; input under 16 bytes sets it to 0. */
  if (irp->inSize >= 8) {
    my_spin_lock_bh(&device->IntDpcSpinlock);
    info->SDKVersion = IrpWord(irp, 0);
    info->SDKCaps = irp->inSize >= 16 ? IrpWord(irp, 2) : 0;
    my_spin_unlock_bh(&device->IntDpcSpinlock);
  }
  IrpPut(irp, 0, WDM_VERSION);
  IrpPut(irp, 1, WDM_VERSION);
  pos = 8;
  /* Each later item is appended when the room left holds it whole. */
  if (pos + 4 <= irp->outSize) IrpPut(irp, pos / 4, info->BoardType), pos += 4;
  if (pos + 4 <= irp->outSize) IrpPut(irp, pos / 4, info->VideoCType), pos += 4;
  if (pos + 8 <= irp->outSize) {
    IrpPut(irp, pos / 4, info->BusNumber);
    IrpPut(irp, pos / 4 + 1, info->SlotNumber);
    pos += 8;
  }
  /* DspType 3, MainDefinition 2 and ChannelPDSP 8 pack to 0x00030208. */
  if (pos + 4 <= irp->outSize)
    IrpPut(irp, pos / 4, (info->DspType << 16) + ((u32)info->MainDefinition << 8) + info->ChannelPDSP),
        pos += 4;
  if (pos + 4 <= irp->outSize) IrpPut(irp, pos / 4, WDM_FEATURE_INTERFACE), pos += 4;
  /* An outSize of 28 holds the two version words, board type, video type, bus, slot and the packed
     word, but not the feature word, and gives 28. */
  irp->retSize = pos;
  return 0;
}

int OnGetWDMDebugInfo(S_IRP* irp, ketra_device* device) {
  if (irp->outSize < 12) return -1;
  IrpPut(irp, 0, GetCount(device, C_TIMER));
  IrpPut(irp, 1, GetCount(device, C_DSPBUSY));
  IrpPut(irp, 2, GetCount(device, C_INT));
  irp->retSize = 12;
  return 0;
}

int OnGetBoardInfo(S_IRP* irp, ketra_device* device) {
  const DEVDSP* dsp = &device->myDSP;
  const u32* pairs[3] = {dsp->YUVFormat, dsp->ChNum, dsp->DeChNum};
  u32 pos = 8, i;
  if (irp->outSize <= 7) return Refuse(device, 38);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  IrpPut(irp, 1, dsp->DSPVer[1]); /* word 0 stays the request's word 0 */
  /* Whole pairs are added while they fit: an outSize of 24 takes YUVFormat and ChNum, leaves out
     DeChNum and returns 24. */
  for (i = 0; i < 3 && pos + 8 <= irp->outSize; ++i, pos += 8) {
    IrpPut(irp, pos / 4, pairs[i][0]);
    IrpPut(irp, pos / 4 + 1, pairs[i][1]);
  }
  /* The extra word goes only to callers that announced SDKCAPS_DSPCAPS in OnGetWDMVersion, so
     others see the reply length they expect. */
  if ((device->GlobleInfo.SDKCaps & SDKCAPS_DSPCAPS) && pos + 4 <= irp->outSize) {
    IrpPut(irp, pos / 4, dsp->DSPCaps);
    pos += 4;
  }
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = pos;
  return 0;
}

int OnGetDSPVersion(S_IRP* irp, ketra_device* device) {
  DSP_VERSION_INFO* reply = (DSP_VERSION_INFO*)irp->outBuffer;
  if (irp->outSize <= 23) return Refuse(device, 38);
  /* Versions and serial are copied under one lock, so a reply cannot mix values from before and
     after a reset. */
  my_spin_lock_bh(&device->IntDpcSpinlock);
  reply->HwVersion = device->myDSP.DSPVer[0];
  reply->DspVersion = device->myDSP.DSPVer[1];
  ketra_memcpy(reply->DSPSerial, device->myDSP.DSPSerial, sizeof reply->DSPSerial);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = sizeof *reply;
  return 0;
}

int OnGetDSPInfo(S_IRP* irp, ketra_device* device) {
  if (irp->outSize < 16) return Refuse(device, 39);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  IrpPut(irp, 0, device->myDSP.ChNum[0]);
  IrpPut(irp, 1, device->myDSP.ChNum[1]);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  IrpPut(irp, 2, device->GlobleInfo.BusNumber);
  IrpPut(irp, 3, device->GlobleInfo.SlotNumber);
  irp->retSize = 16;
  return 0;
}

int OnGetDSPDebug(S_IRP* irp, ketra_device* device) {
  ERRREC* log = &device->ErrorRec;
  GLOBLEINFO* info = &device->GlobleInfo;
  u8* text = (u8*)irp->outBuffer + 8;
  u32 rd, wr, n = 0;
  int quiet;

  if (irp->outSize <= 3) return Refuse(device, 40);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  IrpPut(irp, 0, device->myDSP.DSPHBeat);
  /* After a request with input the next four without input get no text. */
  if (irp->outSize >= 8 && irp->inSize >= 4) info->DrvtestCnt = DEBUG_QUIET_REQUESTS;
  /* The request that sets the count to 4 has at least 4 input bytes, so it is not quiet itself.
     The next four with no input count it down to 0, and the fifth gets text again. */
  quiet = irp->outSize >= 8 && info->DrvtestCnt > irp->inSize;
  if (quiet) info->DrvtestCnt--;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = 4;
  if (irp->outSize < 8) return 0;
  IrpPut(irp, 1, 0);
  irp->retSize = 8;
  if (quiet || irp->outSize - 8 < DEBUG_TEXT_MIN_ROOM) return 0;

  my_spin_lock_bh(&device->HardwareSpinlock);
  /* A position outside the ring is taken as 0, so ErrLog is never indexed past its end. */
  rd = log->SDKRdPos < ERRLOG_RING_SIZE ? log->SDKRdPos : 0;
  wr = log->ErrWrPos < ERRLOG_RING_SIZE ? log->ErrWrPos : 0;
  if (rd != wr) {
    /* Copies at most 127 bytes, but stops at the first line end after 64: with lines of 40 bytes
       it passes the first and stops after the second, at 80. */
    while (n < DEBUG_TEXT_MAX && rd != wr) {
      const u8 c = log->ErrLog[rd];
      text[n++] = c;
      rd = (rd + 1) % ERRLOG_RING_SIZE;
      if (c == '\n' && n > DEBUG_TEXT_LINE) break;
    }
    /* Advances only past what was copied, so the rest of the log comes with later requests. */
    log->SDKRdPos = rd;
  }
  my_spin_unlock_bh(&device->HardwareSpinlock);
  IrpPut(irp, 1, n);
  irp->retSize = 8 + n;
  return 0;
}

static u32 EvLengthForDsp(ketra_device* device) {
  u32 caps;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  caps = device->GlobleInfo.SDKCaps;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  /* Without SDKCAPS_EV_FULL the DSP gets only the first half, which leaves the second half to the
     blocks OnGetVideoNotify gathers there. */
  return caps & SDKCAPS_EV_FULL ? device->evDMA.EvBufferLength : device->evDMA.EvBufferLength / 2;
}

static int QueueOvAddress(ketra_device* device) {
  const u32 ov[2] = {device->evDMA.paOvBuffer.LowPart, device->evDMA.OvBufferLength};
  return AddCmdToTimer(device, DSPC_SET_OV_ADDR, ov, sizeof ov);
}

int OnSetDMAVAddr(S_IRP* irp, ketra_device* device) {
  const u32 ev[2] = {device->evDMA.paEvBuffer.LowPart, EvLengthForDsp(device)};
  const u32 cp[6] = {0, 0, 0, 0, g_DriverInfo.paCpBuffer.LowPart, g_DriverInfo.CpBufferLen};
  irp->retSize = 0;
  AddCmdToTimer(device, DSPC_SET_EV_ADDR, ev, sizeof ev);
  QueueOvAddress(device);
  /* The Cp buffer comes from g_DriverInfo, not from the device record as Ev and Ov do. The reply
     reports whether this last command was queued. */
  return AddCmdToTimer(device, DSPC_SET_CP_ADDR, cp, sizeof cp) ? 0 : -1;
}

int OnSetDMAOAddr(S_IRP* irp, ketra_device* device) {
  irp->retSize = 0;
  return QueueOvAddress(device) ? 0 : -1;
}

/* True when [offset, offset + size) lies inside a buffer of `length` bytes. */
static int InsideBuffer(u32 offset, u32 size, u32 length) {
  /* Compares by subtraction because the sum could wrap: offset 0xFFFFFF00 with size 0x200 would
     add up to 0x100 and seem to fit. */
  return offset <= length && size <= length - offset;
}

int OnSetDMAPAddr(S_IRP* irp, ketra_device* device) {
  const GLOBLEINFO* info = &device->GlobleInfo;
  const EVDMA_INFO* ev = &device->evDMA;
  const u32 ch = IrpWord(irp, 0);
  /* Read before inSize is checked, which the handler buffer's 64-byte minimum allows; words 7 and
     8 are used only under the size test further down. */
  const u32 subOffset = IrpWord(irp, 7), subSize = IrpWord(irp, 8);
  const u32 slot = info->BoardType == 6 ? KETRA_CIF_SLOT_SIZE_T6 : KETRA_CIF_SLOT_SIZE;
  /* These boards need 32 more bytes in the picture check: 352 by 288 takes 152064 bytes, or 152096
     when framed. */
  const int framed = info->BoardType == 6 || info->BoardType == 7;
  PVDMA_INFO pv;
  int tries;
  u32 channels;

  my_spin_lock_bh(&device->IntDpcSpinlock);
  channels = device->myDSP.ChNum[0];
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  /* Board type 0 has at most four channels, others eight. ChNum is zeroed by a reset, so every
     channel is refused until it is filled in again. */
  if (ch > (info->BoardType == 0 ? 3u : 7u) || ch >= channels) return -1;
  ketra_memset(&pv, 0, sizeof pv);
  pv.Channel = ch;
  pv.DataFmt = IrpWord(irp, 1);
  pv.FrameRate = IrpWord(irp, 2);
  pv.SType = IrpWord(irp, 3);
  pv.Width = IrpWord(irp, 4);
  pv.Height = IrpWord(irp, 5);
  pv.Pitch = pv.Width;
  pv.ASetSta = 0x01;
  if (pv.SType == 1 || pv.SType == 2) {
    /* The channel's slot must be one the CIF buffer holds. */
    if (!InsideBuffer(slot * ch, slot, ev->PVCIFBufferLength)) return Refuse(device, SDKERR_PVDMA_AREA);
    /* Each channel owns one slot of the shared CIF buffer, so channel 2 starts two slots in.
       PhOffset keeps the same distance for the reply. */
    pv.PhPvAddr = ev->phyAddrCIFBuffer.LowPart + slot * ch;
    pv.PageSize = slot;
    pv.PhOffset = slot * ch;
    pv.AIndex = ADDRTYPE_CIF - 1;
  } else if (pv.SType == 7) {
    pv.PhPvAddr = ev->phyAddrD1Buffer.LowPart;
    pv.PageSize = ev->PVFullBufferLength;
    pv.AIndex = ADDRTYPE_D1 - 1;
  } else {
    return Refuse(device, SDKERR_PVDMA_STYPE);
  }
  if (irp->inSize >= 32 && ((pv.DataFmt & 0xFF) == 1 || (pv.DataFmt & 0xFF) == 0x21)) {
    pv.ASetSta |= 0x02;
    /* A caller may place the picture itself, and the area then replaces the slot chosen above. A
       size of zero keeps the slot and leaves bit 0x04 clear. */
    if (subSize) {
      const int full = pv.SType == 7 || (pv.SType == 2 && info->BoardType == 6);
      const u32 length = full ? ev->PVFullBufferLength : ev->PVCIFBufferLength;
      if (!InsideBuffer(subOffset, subSize, length)) return Refuse(device, SDKERR_PVDMA_AREA);
      pv.PhPvAddr = (full ? ev->phyAddrD1Buffer.LowPart : ev->phyAddrCIFBuffer.LowPart) + subOffset;
      pv.PageSize = subSize;
      pv.PhOffset = subOffset;
      pv.AIndex = full ? ADDRTYPE_D1 - 1 : ADDRTYPE_CIF - 1;
      pv.ASetSta |= 0x04;
    }
  }
  /* The DSP writes width x height x 3/2 bytes (plus header and trailer on Hi3520 boards). */
  if ((u64)pv.Width * pv.Height * 3 / 2 + (framed ? PVDMA_FRAMING : 0) > pv.PageSize)
    return Refuse(device, SDKERR_PVDMA_PICTURE);

  /* Overwrites the request's words, so it must follow the last use of the input; from here on only
     pv is read. */
  if (irp->outSize >= 16) {
    IrpPut(irp, 0, pv.PhOffset);
    IrpPut(irp, 1, pv.PageSize);
    IrpPut(irp, 2, pv.AIndex);
    IrpPut(irp, 3, 0);
    irp->retSize = 16;
    pv.ASetSta |= 0x08;
  }
  my_spin_lock_bh(&device->IntDpcSpinlock);
  /* A rate stored in PVFmRate for this channel takes precedence over the requested one; zero means
     none is stored. */
  if (device->myDSP.PVFmRate[ch]) pv.FrameRate = device->myDSP.PVFmRate[ch];
  device->pvDMA[ch] = pv;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  /* Each try first waits 10 ms, so failure takes about 30 ms. The entry in pvDMA then stays, but
     without bit 0x80. */
  for (tries = 0; tries < PVDMA_TRIES; ++tries) {
    my_mdelay(10);
    if (AddCmdToTimer(device, DSPC_SET_PV_DMA, &pv, PVDMA_BYTES)) {
      my_spin_lock_bh(&device->IntDpcSpinlock);
      device->pvDMA[ch].ASetSta |= 0x80;
      /* Clears the low four bits of DBGMode and keeps 0x10 and 0x40, which the channel handlers
         test. */
      device->myDSP.DBGMode &= 0xFFF0;
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      return 0;
    }
  }
  return -1;
}

int OnGetAOutAddr(S_IRP* irp, ketra_device* device) {
  if (irp->inSize < 8 || !irp->inBuffer || irp->outSize < 8) return Refuse(device, 46);
  irp->retSize = 0;
  /* Any selector other than 1 succeeds with an empty reply, so callers must look at retSize. */
  if (IrpWord(irp, 0) == 1) {
    my_spin_lock_bh(&device->IntDpcSpinlock);
    IrpPut(irp, 0, device->evDMA.ATBufferPhyAddr);
    IrpPut(irp, 1, device->evDMA.ATBufferLength);
    my_spin_unlock_bh(&device->IntDpcSpinlock);
    irp->retSize = 8;
  }
  return 0;
}
