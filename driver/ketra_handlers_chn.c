/* Request handlers for channel commands (forwarded to the DSP and mirrored into MSChState), the
 * status getters and the frame notifications. */
#include "ketra_handlers.h"
#include "ketra_mailbox.h"

/* Forwards channel commands to the DSP through AddCmdToTimer and answers status and frame queries
   from the device record. A setting is queued first and mirrored into MSChState afterwards, so a
   command that could not be queued leaves the mirror unchanged. The status getters queue a query
   and reply at once from the mirror, without waiting for the DSP. OnGetVideoNotify gathers stream
   blocks and pending frame notices into one list of records. IntDpcSpinlock guards this shared
   state and is released before every delay. */
#define FORWARD_TRIES 3
#define FORWARD_RETRY_MS 30u
/* Bit 24 sits just above the 24-bit length that OnGetVideoNotify takes from EDMALeng, so mark and
   length can share the word. */
#define EVPOS_MARK 0x1000000u
#define EVPOS_POLLS 20
#define EVPOS_POLL_MS 10u
#define STATUS_QUERIES_OFF 0x10u /* DBGMode: no status queries to the DSP */
#define STREAM_STATISTICS 0x40u  /* DBGMode: count the gathered stream records */
#define NOTIFY_ALL 255u

/* ChState nibble of each switch command. */
static u32 SwitchShift(u32 code) {
  /* The default 32 lies outside the word, so a code not listed here must not reach SetNibble;
     MirrorSetting calls it for listed codes only. IOCTL_SET_CH_OSD gives 12, and value 1 then sets
     0x1000 in ChState. */
  switch (code) {
    case IOCTL_SET_CH_PREVIEW:
      return 0;
    case IOCTL_SET_CH_CAPTURE:
      return 4;
    case IOCTL_SET_CH_LOGO:
      return 8;
    case IOCTL_SET_CH_OSD:
      return 12;
    case IOCTL_SET_CH_MOTION:
      return 16;
    case IOCTL_SET_CH_MASK:
      return 20;
    case IOCTL_SET_CH_BLIND:
      return 24;
    case IOCTL_SET_CH_IMAGESTREAM:
      return 28;
    default:
      return 32;
  }
}

static void SetNibble(u32* field, u32 shift, u32 value) {
  *field = (*field & ~(0xFu << shift)) | ((value & 0xFu) << shift);
}

static void SetHighNibble(u8* field, u32 value) { *field = (u8)((*field & 0x0F) | (value & 0xF) << 4); }
static void SetLowNibble(u8* field, u32 value) { *field = (u8)((*field & 0xF0) | (value & 0xF)); }

/* Mirrors the channel setting of a queued command for diagnostics; IntDpcSpinlock held. */
static void MirrorSetting(ketra_device* device, const S_IRP* irp, u32 code) {
  VCHANNEL* mirror = &device->MSChState;
  const u32 word = IrpWord(irp, 0);
  /* Word 0 carries the channel in its low four bits and the stream above them: 0x13 is channel 3,
     stream 1. As stream keeps all the higher bits, a stray one fails the range test before any
     array is indexed. */
  const u32 ch = word & 0xF, stream = word >> 4;
  CHNANELSET* main;
  SUBCHSET* sub;

  if (stream > 1 || ch > 7) {
    IncCount(device, C_SDKERR, 47);
    return;
  }
  main = &mirror->MainSet[ch];
  sub = &mirror->SubChSet[ch];
  if (stream == 1) {
    switch (code) {
      case IOCTL_SET_CH_CAPTURE:
        sub->SubECState = (u8)IrpWord(irp, 1);
        break;
      case IOCTL_SET_CH_STREAMTYPE:
        SetHighNibble(&sub->VSFormat, IrpWord(irp, 1));
        break;
      case IOCTL_SET_CH_ENCODER:
        SetLowNibble(&sub->VSFormat, IrpWord(irp, 1));
        sub->EFmrate = (u8)IrpWord(irp, 2);
        sub->IFmintv = (u8)IrpWord(irp, 3);
        /* Word 4 gives the low byte and word 5 the part above it: 0x34 and 0x12 make 0x1234. */
        sub->BitRateM = (IrpWord(irp, 5) << 8) + (IrpWord(irp, 4) & 0xFF);
        break;
      default:
        break;
    }
    return;
  }
  switch (code) {
    case IOCTL_SET_CH_STREAMTYPE:
      SetHighNibble(&main->VSFormat, IrpWord(irp, 1));
      break;
    case IOCTL_SET_CH_ENCODER:
      SetLowNibble(&main->VSFormat, IrpWord(irp, 1));
      main->EFmrate = (u8)IrpWord(irp, 2);
      main->IFmintv = (u8)IrpWord(irp, 3);
      main->BitRateM = (IrpWord(irp, 5) << 8) + (IrpWord(irp, 4) & 0xFF);
      break;
    case IOCTL_SET_CH_BLIND:
      SetNibble(&mirror->ChState[ch], SwitchShift(code), IrpWord(irp, 1));
      main->BDfrate = (u8)IrpWord(irp, 4);
      break;
    case IOCTL_SET_CH_INPUTPOS:
      /* Two values share the byte, word 1 in the high nibble: 3 and 2 give 0x32. */
      main->InputXY = (u8)(IrpWord(irp, 1) * 16 + IrpWord(irp, 2));
      break;
    case IOCTL_SET_CH_VTYPE:
      main->VType = (u8)IrpWord(irp, 1);
      break;
    case IOCTL_SET_CH_VPARA:
      main->BCCH =
          (IrpWord(irp, 1) << 24) + (IrpWord(irp, 2) << 16) + (IrpWord(irp, 3) << 8) + IrpWord(irp, 4);
      break;
    case IOCTL_SET_CH_MDSENSE:
      main->MDSense = (u8)IrpWord(irp, 1);
      main->MDfrate = (u8)IrpWord(irp, 2);
      break;
    case IOCTL_SET_CH_IMAGESTREAM:
      SetNibble(&mirror->ChState[ch], SwitchShift(code), IrpWord(irp, 1));
      /* A request shorter than 16 bytes leaves the channel's OVFmRate as it was. */
      if (irp->inSize >= 16) device->myDSP.OVFmRate[ch] = (u8)IrpWord(irp, 2);
      break;
    case IOCTL_SET_CH_CAPTURE:
    case IOCTL_SET_CH_OSD:
    case IOCTL_SET_CH_LOGO:
    case IOCTL_SET_CH_MASK:
    case IOCTL_SET_CH_MOTION:
    case IOCTL_SET_CH_PREVIEW:
      SetNibble(&mirror->ChState[ch], SwitchShift(code), IrpWord(irp, 1));
      break;
    default:
      break;
  }
}

int OnSetDSPAndChn(S_IRP* irp, ketra_device* device) {
  const u32 code = _IOC_NR(irp->iocCode);
  int tries;

  irp->retSize = 0;
  /* A non-zero result from SaveLogo ends the request with success: nothing is queued here and the
     mirror is not touched. */
  if ((code == IOCTL_SET_CH_LOGO || code == IOCTL_SET_CH_LOGODATA) &&
      SaveLogo(device, code, irp->inBuffer, irp->inSize))
    return 0;
  /* Each of the three failed tries is followed by 30 ms, so the caller waits about 90 ms before it
     gets -1. */
  for (tries = 0;;) {
    if (AddCmdToTimer(device, code, irp->inBuffer, irp->inSize)) break;
    my_mdelay(FORWARD_RETRY_MS);
    if (++tries == FORWARD_TRIES) return -1;
  }
  /* These commands must skip the mirror: MirrorSetting would take their first word for a channel
     and stream, and could count error 47. */
  switch (code) {
    case IOCTL_SET_DATETIME:
    case IOCTL_SET_DSP_PARAM:
    case IOCTL_SET_NOSIGNAL_PIC:
    case IOCTL_SET_DISPLAY:
    case IOCTL_DSP_CMD_3F:
      return 0;
    default:
      break;
  }
  my_spin_lock_bh(&device->IntDpcSpinlock);
  if (code == IOCTL_SET_AUDIO_PREVIEW) device->myDSP.APVChn = IrpWord(irp, 0);
  MirrorSetting(device, irp, code);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  return 0;
}

/* The result of the queueing is dropped, because the getters answer from the mirror whether or not
   the query went out. DBGMode is copied under the lock, which is free again when AddCmdToTimer
   runs. */
static void QueueQuery(ketra_device* device, u32 code) {
  u32 mode;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  mode = device->myDSP.DBGMode;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  if (!(mode & STATUS_QUERIES_OFF)) AddCmdToTimer(device, code, 0, 0);
}

int OnGetChVType(S_IRP* irp, ketra_device* device) {
  const u32 ch = IrpWord(irp, 0);
  /* Queued before the checks, so even a request refused below asks the DSP for its current values. */
  QueueQuery(device, DSPC_QUERY_VTYPE);
  if (irp->outSize <= 7) {
    IncCount(device, C_SDKERR, 43);
    return -1;
  }
  if (ch > 7) {
    IncCount(device, C_SDKERR, 44);
    irp->retSize = 4; /* the input word, unchanged */
    return 0;
  }
  my_spin_lock_bh(&device->IntDpcSpinlock);
  /* Input and output share one buffer, so word 0 still holds the channel and only word 1 has to be
     written. */
  IrpPut(irp, 1, device->MSChState.SigMod[ch]);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = 8;
  return 0;
}

int OnGetChStatics(S_IRP* irp, ketra_device* device) {
  const u8 selector = ((const u8*)irp->inBuffer)[0];
  const u32 ch = selector & 0xF;
  QueueQuery(device, DSPC_QUERY_STATS);
  if (irp->outSize <= 27) {
    IncCount(device, C_SDKERR, 48);
    return -1;
  }
  if (ch > 7) {
    IncCount(device, C_SDKERR, 45);
    irp->retSize = 4;
    return 0;
  }
  my_spin_lock_bh(&device->IntDpcSpinlock);
  /* The low nibble of the selector is the channel, and a non-zero high nibble picks the sub
     stream: 0x13 copies SubSS[3], 0x03 copies MainSS[3]. */
  ketra_memcpy((u8*)irp->outBuffer + 4,
               selector >> 4 ? &device->MSChState.SubSS[ch] : &device->MSChState.MainSS[ch],
               sizeof(DSPSTREAMST));
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = 4 + sizeof(DSPSTREAMST);
  return 0;
}

int OnGetFastState(S_IRP* irp, ketra_device* device) {
  u32 i;
  /* The size is tested before the queries here, so a refused request sends nothing to the DSP. The
     reply is four Signal words followed by four BeMove words, 32 bytes. */
  if (irp->outSize <= 31) {
    IncCount(device, C_SDKERR, 46);
    return -1;
  }
  QueueQuery(device, DSPC_QUERY_FAST);
  QueueQuery(device, DSPC_QUERY_SIGNAL);
  my_spin_lock_bh(&device->IntDpcSpinlock);
  for (i = 0; i < 4; ++i) {
    IrpPut(irp, i, device->MSChState.Signal[i]);
    IrpPut(irp, 4 + i, device->MSChState.BeMove[i]);
  }
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = 32;
  return 0;
}

int OnGetSiglState(S_IRP* irp, ketra_device* device) {
  u32 n = sizeof device->MSChState.Signal;
  QueueQuery(device, DSPC_QUERY_SIGNAL);
  if (irp->outSize <= 3 || !irp->outBuffer) {
    IncCount(device, C_SDKERR, 46);
    return -1;
  }
  if (irp->inSize >= 8) {
    const u32 count = IrpWord(irp, 0);
    /* Testing count first keeps 4 * count from overflowing. A count of 6 asks for 24 bytes, which
       an outSize of 20 then cuts to 20; a count of 0 gives an empty reply. */
    n = count >= 8 ? n : 4 * count;
  }
  if (n > irp->outSize) n = irp->outSize;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  ketra_memcpy(irp->outBuffer, device->MSChState.Signal, n);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = n;
  return 0;
}

/* ---- Notifications --------------------------------------------------------------------- */

typedef struct NOTIFY_OUT {
  _S_VDPACK* records;
  u32 count;
  u32 room;
} NOTIFY_OUT;

static int Append(NOTIFY_OUT* out, u32 type, u32 channel, u32 address, u32 length) {
  _S_VDPACK* r;
  /* A full list drops the record and returns 0. The frame loops below therefore test the room
     themselves before they clear a notice's flag. */
  if (out->count >= out->room) return 0;
  r = &out->records[out->count++];
  r->VDType = type;
  r->Channel = channel;
  r->Address = address;
  r->Length = length;
  return 1;
}

static u32 NoticeWord(const DMANOTIFY* notice, u32 offset) {
  const u8* p = (const u8*)notice + offset;
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u32 LoadWord(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* Counts the records {u32 length, u32 channel, u32 start code, ...} of one gathered block. A
 * record shorter than its own head, of length 0 or running past the block ends the walk. */
static void CountStreamRecords(ketra_device* device, const u8* block, u32 length) {
  VCHANNEL* mirror = &device->MSChState;
  u32 pos = 0;
  /* The subtraction cannot wrap, because each size is checked against the bytes left before pos
     grows by it. */
  while (length - pos >= 12) {
    const u32 size = LoadWord(block + pos);
    const u32 ch = LoadWord(block + pos + 4);
    const u32 start = LoadWord(block + pos + 8);
    if (size < 12 || size > length - pos) break;
    /* The length and channel words are not counted, so a 100-byte record adds 92. Channel 0x12 is
       no main channel but has low nibble 2 and goes to SubcStreamC[2]; channel 9 fits neither and
       counts error 38. */
    if (ch <= 7)
      mirror->MainStreamC[ch] += size - 8;
    else if ((ch & 0xF) <= 7)
      mirror->SubcStreamC[ch & 0xF] += size - 8;
    else
      IncCount(device, C_DSPERR, 38);
    /* The mask ignores bits 24 to 27, so 0xF0010000 and 0xF5010000 both pass. A mismatch is
       counted, but the walk goes on. */
    if ((start & ~0x0F000000u) != 0xF0010000u) IncCount(device, C_DSPERR, 39);
    pos += size;
  }
}

/* Block mode: copies the queued stream blocks behind each other into the second half of the Ev
 * buffer. Returns the bytes gathered. */
static u32 GatherBlocks(ketra_device* device) {
  DEVDSP* dsp = &device->myDSP;
  const u32 ring = device->evDMA.EvBufferLength, half = ring / 2;
  u8* ev = device->evVirt.Ev;
  u32 total = 0, i;
  for (i = 0; i < 256; ++i) {
    const u32 address = dsp->EVAddr[i], length = dsp->EVLength[i];
    if (length == 0) continue;
    /* total never exceeds half, so the room left cannot wrap. With a half of 500 and 450 gathered,
       a block of 60 ends the loop and keeps its length in the table. */
    if (length > half - total) break;
    /* Written as a subtraction so that address + length cannot overflow. With a ring of 1000,
       address 900 and length 200 fail, and the block is dropped by the clearing of its length
       below. */
    if (address <= ring && length <= ring - address) {
      /* Source and destination may overlap when the DSP wrote into the second half. */
      __builtin_memmove(ev + half + total, ev + address, length);
      if (dsp->DBGMode & STREAM_STATISTICS) CountStreamRecords(device, ev + half + total, length);
      total += length;
    }
    dsp->EVLength[i] = 0;
  }
  /* OnGetVideoNotify gathers only while EvbPos is non-zero, so this keeps the next call from
     gathering until the position is set again. */
  dsp->EvbPos = 0;
  dsp->EvbLen = 0;
  return total;
}

int OnGetVideoNotify(S_IRP* irp, ketra_device* device) {
  DEVDSP* dsp = &device->myDSP;
  NOTIFY_OUT out;
  u32 flags, total = 0, j;

  if (irp->outSize < KETRA_NOTIFY_OUT) {
    IncCount(device, C_SDKERR, 42);
    return -1;
  }
  /* Must be read before the reply area is zeroed, since both are the same buffer. Without eight
     input bytes, NOTIFY_ALL applies. */
  flags = irp->inSize >= 8 ? IrpWord(irp, 0) : NOTIFY_ALL;
  if (flags == NOTIFY_EVPOS) {
    /* The DSP's stream-write message clears the mark. */
    int polls, answered = 0;
    my_spin_lock_bh(&device->IntDpcSpinlock);
    dsp->EDMALeng |= EVPOS_MARK;
    my_spin_unlock_bh(&device->IntDpcSpinlock);
    AddCmdToTimer(device, DSPC_QUERY_FAST, 0, 0);
    /* Waits at most 20 times 10 ms, about 200 ms, and releases the lock between polls so that the
       mark can be cleared. Without an answer the request still goes on with the position it has. */
    for (polls = 0; polls < EVPOS_POLLS && !answered; ++polls) {
      my_mdelay(EVPOS_POLL_MS);
      my_spin_lock_bh(&device->IntDpcSpinlock);
      answered = !(dsp->EDMALeng & EVPOS_MARK);
      my_spin_unlock_bh(&device->IntDpcSpinlock);
    }
  }

  ketra_memset(irp->outBuffer, 0, KETRA_NOTIFY_OUT);
  out.records = (_S_VDPACK*)irp->outBuffer;
  out.count = 0;
  out.room = irp->outSize / sizeof(_S_VDPACK);

  my_spin_lock_bh(&device->IntDpcSpinlock);
  if (dsp->EvbPos != 0 && (flags & NOTIFY_EV) && device->evVirt.Ev) {
    total = GatherBlocks(device);
    Append(&out, VDTYPE_EV_DATA, 0, 0, total);
  }
  /* The message has a fixed place in the second half of the Ev buffer, where gathered data may
     also lie. If total reaches past that place, the message is not copied and stays pending for a
     later call. */
  if (device->DebugMsg.Newflag == 255 && (flags & NOTIFY_DEBUG) && total <= KETRA_DEBUG_NOTIFY_OFFSET &&
      device->evVirt.Ev &&
      device->evDMA.EvBufferLength / 2 + KETRA_DEBUG_NOTIFY_OFFSET + sizeof(DSPDBG_MSG) <=
          device->evDMA.EvBufferLength) {
    ketra_memcpy(device->evVirt.Ev + device->evDMA.EvBufferLength / 2 + KETRA_DEBUG_NOTIFY_OFFSET,
                 &device->DebugMsg, sizeof(DSPDBG_MSG));
    Append(&out, VDTYPE_DSP_DEBUG, 0, KETRA_DEBUG_NOTIFY_OFFSET, sizeof(DSPDBG_MSG));
    device->DebugMsg.Newflag = 0;
  }
  /* Only the low byte of Channel is kept and reported. The record type comes from the notice's
     word at byte 8 when the caller sets NOTIFY_CP_TYPE, otherwise it is VDTYPE_CP_FRAME. */
  if ((dsp->CpDMANotify.Channel & DMANOTIFY_UNFETCHED) && (flags & NOTIFY_CP)) {
    DMANOTIFY* n = &dsp->CpDMANotify;
    n->Channel &= 0xFF;
    Append(&out, (flags & NOTIFY_CP_TYPE) ? NoticeWord(n, 8) : VDTYPE_CP_FRAME, n->Channel, NoticeWord(n, 12),
           n->DMALen);
  }
  if (flags == NOTIFY_EVPOS) {
    /* The low 24 bits leave out EVPOS_MARK, which is still set when the DSP did not answer in
       time. */
    Append(&out, VDTYPE_EV_DATA, 0, dsp->EDMAAddr, dsp->EDMALeng & 0xFFFFFF);
  } else if (flags & NOTIFY_PV) {
    /* The room is tested before a notice's flag is cleared, so notices that find no place stay
       unfetched for the next call. */
    for (j = 0; j < 8 && out.count < out.room; ++j) {
      DMANOTIFY* n = &dsp->PvDMANotify[j];
      if (!(n->Channel & DMANOTIFY_UNFETCHED)) continue;
      n->Channel &= ~DMANOTIFY_UNFETCHED;
      /* Without NOTIFY_PV_TYPE the type follows the channel's picture type: SType 2 reports
         VDTYPE_PV_FRAME + 2. */
      Append(&out,
             (flags & NOTIFY_PV_TYPE) ? NoticeWord(n, 8) : VDTYPE_PV_FRAME + (device->pvDMA[j].SType & 0xF),
             j, n->AreaIndex, n->DMALen);
    }
  }
  if (flags & NOTIFY_OV) {
    for (j = 0; j < 8 && out.count < out.room; ++j) {
      DMANOTIFY* n = &dsp->OvDMANotify[j];
      if (!(n->Channel & DMANOTIFY_UNFETCHED)) continue;
      n->Channel &= ~DMANOTIFY_UNFETCHED;
      Append(&out, (flags & NOTIFY_OV_TYPE) ? NoticeWord(n, 8) : VDTYPE_OV_FRAME, j, n->AreaIndex, n->DMALen);
    }
  }
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  irp->retSize = out.count * sizeof(_S_VDPACK);
  return 0;
}
