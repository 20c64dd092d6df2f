/* The send queue with its timer and the bottom half that parses DSP-to-host batches. */
#include "ketra_mailbox.h"

#include "ketrax.h"

#define TRACE_WRAP 200000u /* the message trace in the Ov buffer restarts here */

/* Little-endian word i of a message payload; words beyond the payload read as 0. */
static u32 DataWord(const u8* data, u32 length, u32 i) {
  const u8* p = data + 4 * i;
  /* The word counts only if all four bytes lie inside the payload: with length 8, i = 1 is read (8
     > 8 fails), while i = 2 gives 12 > 8 and returns 0. */
  if (4 * i + 4 > length) return 0;
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u32 Min(u32 a, u32 b) { return a < b ? a : b; }

void LinuxDpcForTimer(unsigned long device) { DpcForTimer(0, (ketra_device*)device, 0, 0); }

/* A timer that is already pending is moved to the new delay, so the latest call decides when
   DpcForTimer runs. The device pointer travels as the timer's unsigned long argument and is cast
   back in LinuxDpcForTimer. */
void WL_SetTimer(ketra_device* device, u32 delay) {
  if (my_timer_pending(&device->myTimer))
    my_mod_timer(&device->myTimer, delay);
  else
    my_add_timer(&device->myTimer, (unsigned long)device, LinuxDpcForTimer, delay);
}

/* Copies one message behind the others in CmdSBuf and leaves the sending to DpcForTimer, so the
   caller may reuse data on return. Returns 1 when the message was queued and 0 when it was
   refused. */
int AddCmdToTimer(ketra_device* device, u32 code, const void* data, u32 length) {
  TIMERCTRLS* tm = &device->TmControl;
  const u32 state = KetraDspState(device);
  /* Below DSP_ST_ANSWERED nothing is accepted; exactly at that state only codes up to
     DSPC_QUERY_INFO are; in later states this test refuses nothing. */
  const int closed = state < DSP_ST_ANSWERED || (state == DSP_ST_ANSWERED && code > DSPC_QUERY_INFO);
  int full;
  u32 queuedBytes;

  /* The queue's room is checked and taken in one step, so two requests cannot both fill it. */
  my_spin_lock_bh(&device->TmrDpcSpinlock);
  full = tm->AddCmdPos + sizeof(MSGHEAD) + length > MBX_TX_SIZE - 1;
  /* This must come before the code is cut to a byte for the head and used as an index into CmdCnt.
     A closed DSP is refused without a count; only an unknown code is an SDK error. */
  if (!full && (closed || code > DSPC_LAST)) {
    my_spin_unlock_bh(&device->TmrDpcSpinlock);
    if (!closed) IncCount(device, C_SDKERR, 33);
    return 0;
  }
  if (!full) {
    MSGHEAD head;
    ketra_memset(&head, 0, sizeof head);
    head.command = (u8)code;
    /* Each message is queued as if another followed. DpcForTimer turns the link of the one at
       LastCmdPos into MSG_LINK_LAST when it sends the batch, so appending never has to patch an
       earlier head. */
    head.link = MSG_LINK_MORE;
    head.datalen = (u16)length;
    ketra_memcpy(tm->CmdSBuf + tm->AddCmdPos, &head, sizeof head);
    if (length) ketra_memcpy(tm->CmdSBuf + tm->AddCmdPos + sizeof head, data, length);
    /* With the 8-byte head, payloads of 16 and then 4 bytes in an empty queue leave LastCmdPos at
       24 and AddCmdPos at 36. */
    tm->LastCmdPos = tm->AddCmdPos;
    tm->AddCmdPos += sizeof head + length;
  }
  /* Taken while the lock is held, because the timer may send the batch and reset AddCmdPos to 0 as
     soon as it is released. */
  queuedBytes = tm->AddCmdPos;
  my_spin_unlock_bh(&device->TmrDpcSpinlock);

  if (full) {
    WL_SetTimer(device, KETRA_TIMER_NOW); /* drain what is queued */
    IncCount(device, C_CMDFAIL, 32);
    return 0;
  }
  IncCount(device, C_CMDOK, 0);
  /* The bottom half increments the same CmdCnt array. TmrDpcSpinlock must already be released
     here: GetCmdFromMailBox takes it while holding IntDpcSpinlock, so nesting the two the other
     way round could deadlock. */
  my_spin_lock_bh(&device->IntDpcSpinlock);
  device->IdControl.CmdCnt[code]++;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  WL_SetTimer(device, queuedBytes < KETRA_QUEUE_DRAIN ? KETRA_TIMER_QUEUED : KETRA_TIMER_NOW);
  return 1;
}

/* Writes n bytes of the cached logo message or enable list into mailbox 0. */
static void SendLogo(ketra_device* device, u32 pending) {
  LOGO_CACHE_STATE* logo = KETRA_LOGO_STATE(device);
  u8* cache = device->evVirt.Ov + LOGO_CACHE_BASE;
  int sent = 0;

  my_spin_lock_bh(&device->TmrDpcSpinlock);
  /* GetLogo's result has two meanings: a value below LOGO_CHANNELS is the channel whose stored
     message goes out, a larger one is the byte length of the enable list. Two listed enables, for
     example, arrive as 2 * LOGO_ENABLE_BYTES. */
  if (pending < LOGO_CHANNELS) {
    const u32 n = Min(logo->len[pending], LOGO_SLOT_SIZE);
    KETRAX_ReadWriteMailData(device, 1, 0, cache + LOGO_SLOT_OFFSET + pending * LOGO_SLOT_SIZE, n);
    KETRAX_ReadWriteMailLen(device, 1, 0, n);
    /* A zero length frees the slot, so the next GetLogo moves on to another channel or to the
       enable list. */
    logo->len[pending] = 0;
    sent = 1;
  } else if (pending >= LOGO_ENABLE_BYTES && pending <= LOGO_CHANNELS * LOGO_ENABLE_BYTES) {
    u32 ch;
    KETRAX_ReadWriteMailData(device, 1, 0, cache + LOGO_LIST_OFFSET, pending);
    KETRAX_ReadWriteMailLen(device, 1, 0, pending);
    for (ch = 0; ch < LOGO_CHANNELS; ++ch) logo->state[ch] = 0;
    sent = 1;
  }
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  if (sent) {
    do_null();
    KETRAX_SendInt(device);
  }
}

/* One run sends at most one batch through mailbox 0: queued commands first, logo data only when
   the queue is empty. It rearms itself while the DSP is busy or AnswerFlag is set; otherwise the
   timer rests until WL_SetTimer is called again. */
void DpcForTimer(void* dpc, ketra_device* device, void* arg1, void* arg2) {
  TIMERCTRLS* tm = &device->TmControl;
  u32 busy, backoff = 0, answer;
  int sent = 0;
  (void)dpc;
  (void)arg1;
  (void)arg2;

  if (KetraDspState(device) < DSP_ST_ANSWERED) return;
  IncCount(device, C_TIMER, 0);

  my_spin_lock_bh(&device->TmrDpcSpinlock);
  if (tm->AddCmdPos == 0 && tm->AnswerFlag == 0) {
    my_spin_unlock_bh(&device->TmrDpcSpinlock);
    return;
  }
  /* A length that is still nonzero means the DSP has not taken the previous batch, so the mailbox
     must not be overwritten. */
  busy = KETRAX_ReadWriteMailLen(device, 0, 0, 0);
  if (busy) {
    /* The wait grows by one step per busy run in a row: the third waits 3 * KETRA_TIMER_BACKOFF,
       unless KETRA_TIMER_MAX_STEP caps it sooner. The first free mailbox resets the count. */
    tm->TimerCnt = Min(tm->TimerCnt + 1, KETRA_TIMER_MAX_STEP);
    backoff = tm->TimerCnt * KETRA_TIMER_BACKOFF;
  } else {
    tm->TimerCnt = 0;
    if (tm->AddCmdPos) {
      ((MSGHEAD*)(void*)(tm->CmdSBuf + tm->LastCmdPos))->link = MSG_LINK_LAST;
      tm->LastCmdPos = 0;
      /* The data goes in before the length, since a nonzero length is what marks the mailbox as
         filled. Resetting the queue under the same lock lets the next AddCmdToTimer start a new
         batch at offset 0. */
      KETRAX_ReadWriteMailData(device, 1, 0, tm->CmdSBuf, tm->AddCmdPos);
      KETRAX_ReadWriteMailLen(device, 1, 0, tm->AddCmdPos);
      tm->AddCmdPos = 0;
      sent = 1;
    }
  }
  my_spin_unlock_bh(&device->TmrDpcSpinlock);

  if (busy) {
    /* The DSP has not taken the last batch: ring again and back off. */
    IncCount(device, C_DSPBUSY, 32);
    KETRAX_SendInt(device);
    WL_SetTimer(device, backoff);
    return;
  }
  if (sent) {
    do_null();
    KETRAX_SendInt(device);
  } else if (device->evVirt.Ov) {
    const u32 pending = GetLogo(device);
    if (pending != KETRA_LOGO_NONE) SendLogo(device, pending);
  }
  my_spin_lock_bh(&device->TmrDpcSpinlock);
  /* Read again because GetLogo clears the flag once it finds nothing to send, which ends the
     ticking. After a logo was sent the flag is still set, so another run looks for the next one. */
  answer = tm->AnswerFlag;
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  if (answer) WL_SetTimer(device, KETRA_TIMER_ANSWER);
}

/* ---- DSP-to-host messages ---------------------------------------------------------------- */

/* Expands the integer conversions (d, i, u, x, X with the flags '0' and '-' and a width of up to
 * two digits) of DSP-supplied text with up to three parameters; every other character, and any
 * other conversion, is copied as text. The DSP text itself is never handed to a formatter. */
static void ExpandDspText(char* out, u32 room, const u8* text, u32 textLen, const u32* params) {
  u32 o = 0, i = 0, used = 0;
  while (i < textLen && text[i] && o + 1 < room) {
    u32 j = i + 1;
    /* The longest conversion is '%', four flag or width characters, the letter and the terminator,
       which is 7 of the 8 bytes. */
    char conversion[8];
    u32 s = 0;
    if (text[i] != '%' || used >= 3) {
      out[o++] = (char)text[i++];
      continue;
    }
    conversion[s++] = '%';
    while (j < textLen && (text[j] == '0' || text[j] == '-') && s < 3) conversion[s++] = (char)text[j++];
    while (j < textLen && text[j] >= '0' && text[j] <= '9' && s < 5) conversion[s++] = (char)text[j++];
    /* "%08X" with the parameter 0x1F passes and yields "0000001F". "%s" fails, so its '%' is
       copied, the 's' follows as plain text and no parameter is used up. */
    if (j < textLen &&
        (text[j] == 'd' || text[j] == 'i' || text[j] == 'u' || text[j] == 'x' || text[j] == 'X')) {
      conversion[s++] = text[j] == 'i' ? 'd' : (char)text[j];
      conversion[s] = 0;
      o += (u32)KetraFormat(out + o, room - o, conversion, params[used++]);
      i = j + 1;
    } else {
      out[o++] = (char)text[i++]; /* not an integer conversion: the '%' stays text */
    }
  }
  out[o] = 0;
}

static void OnDspDebugInfo(ketra_device* device, const u8* data, u32 length) {
  DSPDBG_MSG* msg = &device->DebugMsg;
  char line[129];
  u32 o;

  /* Cleared first so that fields a short message does not carry read as 0 instead of keeping
     values from the previous one. A DSPAddr of 0 then advances the serial number but logs no line. */
  ketra_memset(&msg->DbgInfo, 0, sizeof msg->DbgInfo);
  ketra_memcpy(&msg->DbgInfo, data, Min(length, sizeof msg->DbgInfo));
  msg->Serial++;
  msg->Formatstr[0] = 0;
  msg->Newflag = 255;
  my_spin_lock_bh(&device->HardwareSpinlock);
  device->Count[C_DSPDBGERR] = msg->Serial;
  my_spin_unlock_bh(&device->HardwareSpinlock);
  if (msg->DbgInfo.DSPAddr == 0) return;

  if (msg->DbgInfo.DSPAddr == DSPDBG_ADDR_TEXT) {
    const u32 text = length > sizeof msg->DbgInfo ? length - sizeof msg->DbgInfo : 0;
    ketra_memset(msg->Formatstr, 0, sizeof msg->Formatstr);
    ketra_memcpy(msg->Formatstr, data + sizeof msg->DbgInfo, Min(text, sizeof msg->Formatstr));
  } else {
    KetraFormat((char*)msg->Formatstr, sizeof msg->Formatstr, "DM642 Error at 0x%08X\r\n",
                msg->DbgInfo.DSPAddr);
  }
  /* Text from the DSP may fill the whole array without a terminator. */
  msg->Formatstr[sizeof msg->Formatstr - 1] = 0;

  if (msg->Serial <= 1) {
    KetraFormat(line, sizeof line, "----DSP Version:%08X HW Version:%08X\r\n", device->myDSP.DSPVer[1],
                device->myDSP.DSPVer[0]);
    AddErrorTimeInfo(device, line, sizeof line);
  }
  o = (u32)KetraFormat(line, sizeof line - 1, "DSP:%d ", msg->Serial);
  {
    /* Both kinds of text take this path. The driver's own "DM642 Error" line has no '%' left after
       formatting, so it passes through unchanged. */
    const u32 params[3] = {msg->DbgInfo.Param1, msg->DbgInfo.Param2, msg->DbgInfo.Param3};
    ExpandDspText(line + o, sizeof line - 1 - o, msg->Formatstr, sizeof msg->Formatstr, params);
  }
  AddErrorTimeInfo(device, line, sizeof line);
}

static void OnStreamWritten(ketra_device* device, u32 address, u32 length) {
  DEVDSP* dsp = &device->myDSP;
  const u32 ring = device->evDMA.EvBufferLength;
  u32 i, k;

  dsp->EDMAAddr = address;
  dsp->EDMALeng = length; /* clears the position-query mark */
  if (device->GlobleInfo.SDKCaps & SDKCAPS_EV_FULL) {
    IncCount(device, C_LOSTEVERR, 33); /* the SDK reads the ring itself */
    return;
  }
  i = dsp->EvbPos & 0xFF;
  /* Testing length first keeps ring - length from wrapping below zero. With a ring of 1000 and a
     length of 300, addresses up to 700 are accepted. A rejected block still takes an entry, with
     length 0. */
  if (length > ring || address > ring - length) {
    dsp->EVLength[i] = 0;
    IncCount(device, C_DSPERR, 35);
  } else {
    dsp->EVAddr[i] = address;
    dsp->EVLength[i] = length;
  }
  dsp->EvbLen += 4 + dsp->EVLength[i];
  dsp->EvbPos = i + 1;
  /* When the 256 entries are used up or the recorded bytes reach half the ring, the whole list is
     dropped, including the entry just added, and counted as one loss. */
  if (dsp->EvbPos > 255 || dsp->EvbLen >= ring / 2) {
    dsp->EvbPos = 0;
    dsp->EvbLen = 0;
    for (k = 0; k < 256; ++k) dsp->EVLength[k] = 0;
    IncCount(device, C_LOSTEVERR, 32);
  }
}

/* Preview (0), Ov (1) and capture (2) frame notices. */
static void OnFrameNotice(ketra_device* device, u32 kind, const u8* data, u32 length) {
  const u32 ch = DataWord(data, length, 0);
  DMANOTIFY* notice;
  if (ch > 7) {
    IncCount(device, C_DSPERR, 36 + kind);
    return;
  }
  /* Preview and Ov notices have one entry per channel, whereas capture has a single entry for all
     channels, so a capture on one channel can replace the notice of another. */
  notice = kind == 0   ? &device->myDSP.PvDMANotify[ch]
           : kind == 1 ? &device->myDSP.OvDMANotify[ch]
                       : &device->myDSP.CpDMANotify;
  if (notice->Channel & DMANOTIFY_UNFETCHED) IncCount(device, C_LOSTPVERR, 32 + kind);
  /* The copy overwrites Channel with the DSP's plain value, so the old mark has to be tested
     before it and the new mark set after it. */
  ketra_memcpy(notice, data, Min(length, sizeof *notice));
  notice->Channel |= DMANOTIFY_UNFETCHED;
}

static void OnAudioOutBuffer(ketra_device* device, u32 address, u32 length) {
  EVDMA_INFO* ev = &device->evDMA;
  const u32 offset = KETRAX_SetAoAddr(device, address, length);
  /* The buffer must lie inside the BAR 3 window that maps it. */
  if (!device->base[3] || offset > device->base_size[3] || length > device->base_size[3] - offset) {
    /* The evDMA and evVirt fields keep their previous values, although KETRAX_SetAoAddr has
       already been called with the new address. */
    IncCount(device, C_DSPERR, DSPERR_AOUT_BUFFER);
    return;
  }
  ev->ATBufferDspAddr = address;
  ev->ATBufferLength = length;
  /* The same offset is added to the physical and the mapped base of BAR 3, so both addresses refer
     to the same byte. */
  ev->ATBufferPhyAddr = device->Phys_Addr[3].LowPart + offset;
  device->evVirt.AT = device->base[3] + offset;
  ev->ATBufferVisualAddr = KETRA_PTR_LOW(device->evVirt.AT);
}

/* Runs with IntDpcSpinlock held by GetCmdFromMailBox. Short messages are tolerated: missing words
   read as 0, and the block copies are cut to the received length, leaving the rest of the target
   as it was. */
static void OnDspMessage(ketra_device* device, u32 code, const u8* data, u32 length) {
  DEVDSP* dsp = &device->myDSP;
  VCHANNEL* chs = &device->MSChState;
  u32 n;
#define WORD(i) DataWord(data, length, (i))
  switch (code) {
    case DSPM_VERSION:
      dsp->DSPVer[0] = WORD(0);
      dsp->DSPVer[1] = WORD(1);
      /* Default for version messages under 32 bytes; longer ones replace it with word 3. */
      dsp->YUVFormat[1] = 16;
      if (length >= 32) {
        dsp->YUVFormat[0] = WORD(2);
        dsp->YUVFormat[1] = WORD(3);
        dsp->ChNum[0] = WORD(4);
        dsp->ChNum[1] = WORD(5);
        dsp->DeChNum[0] = WORD(6);
        dsp->DeChNum[1] = WORD(7);
      }
      if (length >= DSPM_VERSION_CAPS_BYTES) dsp->DSPCaps = WORD(8);
      if (length >= DSPM_VERSION_SERIAL_BYTES)
        ketra_memcpy(dsp->DSPSerial, data + DSPM_VERSION_CAPS_BYTES, sizeof dsp->DSPSerial);
      KetraSetDspState(device, DSP_ST_ANSWERED);
      break;
    case DSPM_CHANNELS:
      dsp->ChNum[0] = WORD(0);
      dsp->ChNum[1] = WORD(1);
      KetraSetDspState(device, DSP_ST_ANSWERED);
      break;
    case DSPM_DECODER_REG:
      dsp->Regv.Channel = WORD(0);
      dsp->Regv.RegAddr = WORD(1);
      dsp->Regv.RegVal = WORD(2);
      dsp->RegFlag = 255;
      break;
    case DSPM_DEBUG_INFO:
      OnDspDebugInfo(device, data, length);
      break;
    case DSPM_HEARTBEAT:
      dsp->DSPHBeat++;
      ketra_memcpy(&dsp->DMAState, data, Min(length, sizeof dsp->DMAState));
      break;
    case DSPM_AOUT_BUFFER:
      OnAudioOutBuffer(device, WORD(0), WORD(1));
      break;
    case DSPM_CH_VTYPE:
      ketra_memcpy(chs->SigMod, data, Min(length, sizeof chs->SigMod));
      break;
    case DSPM_CH_STATS:
      n = Min(length, sizeof chs->MainSS);
      ketra_memcpy(chs->MainSS, data, n);
      /* The second block is taken only if it is complete. If MainSS were 64 bytes, a 100-byte
         message would fill MainSS and leave SubSS alone, since 128 > 100. */
      if (length >= 2 * n) ketra_memcpy(chs->SubSS, data + n, n);
      break;
    case DSPM_CH_SIGNAL:
      ketra_memcpy(chs->Signal, data, Min(length, sizeof chs->Signal));
      break;
    case DSPM_CH_MOTION:
      ketra_memcpy(chs->BeMove, data, Min(length, sizeof chs->BeMove));
      break;
    case DSPM_EV_READY:
      OnStreamWritten(device, WORD(0), WORD(1) & 0xFFFFFF);
      break;
    case DSPM_PV_READY:
    case DSPM_OV_READY:
    case DSPM_CP_READY:
      /* The subtraction yields kinds 0, 1 and 2 only while the three codes stay consecutive in
         this order. */
      OnFrameNotice(device, code - DSPM_PV_READY, data, length);
      break;
    default:
      IncCount(device, C_DSPERR, 39);
      break;
  }
#undef WORD
}

/* Copies one message into the Ov buffer's trace area when its code is traced. */
static void TraceMessage(ketra_device* device, const u8* message, u32 whole) {
  DEVDSP* dsp = &device->myDSP;
  const u32 ov = device->evDMA.OvBufferLength;
  /* A message that does not fit in the rest of the buffer is skipped whole. The wrap is tested
     after the copy, so a 24-byte message starting at 199990 ends at 200014 and the next one starts
     at 0. */
  if (!device->evVirt.Ov || whole > ov || dsp->DBGPos > ov - whole) return;
  ketra_memcpy(device->evVirt.Ov + dsp->DBGPos, message, whole);
  dsp->DBGPos += whole;
  if (dsp->DBGPos >= TRACE_WRAP) dsp->DBGPos = 0;
}

/* The bottom half: reads one DSP-to-host batch and parses it under IntDpcSpinlock, which the
 * requests take for what it fills. */
void GetCmdFromMailBox(ketra_device* device) {
  IDPC_CTRLS* id = &device->IdControl;
  DEVDSP* dsp = &device->myDSP;
  u32 pos = 0;

  my_spin_lock_bh(&device->IntDpcSpinlock);
  if (dsp->DSPState == DSP_ST_RESETTING || dsp->DSPState < DSP_ST_PROBED) {
    /* The mailbox is left unread in these states. Steps of 256 leave the low byte of ResetCount
       unchanged. */
    device->GlobleInfo.ResetCount += 256;
    my_spin_unlock_bh(&device->IntDpcSpinlock);
    return;
  }
  id->CmdLen = KETRAX_ReadWriteMailLen(device, 0, 1, 0);
  if (id->CmdLen == 0) {
    my_spin_unlock_bh(&device->IntDpcSpinlock);
    return;
  }
  /* The length comes from the DSP and must be cut to the size of CmdRBuf before the copy. */
  id->CmdLen = Min(id->CmdLen, MBX_RX_SIZE);
  IncCount(device, C_RECVPKT, 0);
  KETRAX_ReadWriteMailData(device, 0, 1, id->CmdRBuf, id->CmdLen);

  /* A head or data that runs past the batch ends the walk there. */
  while (pos + sizeof(MSGHEAD) <= id->CmdLen) {
    const MSGHEAD* head = (const MSGHEAD*)(void*)(id->CmdRBuf + pos);
    const u32 length = head->datalen;
    u32 code = head->command;
    /* The loop condition guarantees that a whole head fits, so this subtraction cannot wrap. */
    if (length > id->CmdLen - pos - sizeof(MSGHEAD)) break;
    /* A raised AnswerFlag makes DpcForTimer go on even with an empty queue. The timer lock is
       nested inside IntDpcSpinlock here, and that order must be kept. */
    if (head->ack) {
      my_spin_lock_bh(&device->TmrDpcSpinlock);
      device->TmControl.AnswerFlag++;
      my_spin_unlock_bh(&device->TmrDpcSpinlock);
    }
    IncCount(device, C_RECVCMD, 0);
    if (code > DSPM_LAST)
      IncCount(device, C_DSPERR, 34);
    else
      id->CmdCnt[code]++;
    if ((dsp->DBGMode & 0x20) && code >= DSPM_FIRST && code <= DSPM_LAST) {
      const u8 mask = id->DspMsk[code - DSPM_FIRST];
      /* Tracing comes before suppression, so a mask of 0x5 records the message and still keeps it
         from its handler. A suppressed message is counted under its own code and again under
         DSPM_LAST. */
      if (mask & 0x4) TraceMessage(device, id->CmdRBuf + pos, sizeof(MSGHEAD) + length);
      if (mask & 0x1) {
        code = DSPM_LAST; /* suppressed: handled as a code without a handler */
        id->CmdCnt[DSPM_LAST]++;
      }
    }
    OnDspMessage(device, code, id->CmdRBuf + pos + sizeof(MSGHEAD), length);
    pos += sizeof(MSGHEAD) + length;
  }

  /* Tested after the whole batch, so version and channel count may arrive in either order or in
     separate batches. A short version message without channel counts leaves the state at
     DSP_ST_ANSWERED until DSPM_CHANNELS supplies them. */
  if (dsp->DSPState == DSP_ST_ANSWERED && dsp->DSPVer[1] != 0 && dsp->ChNum[0] != 0)
    KetraSetDspState(device, DSP_ST_RUNNING);
  /* Writing a zero length hands the mailbox back to the DSP. This also happens when the walk
     stopped at a damaged message, so the remainder of that batch is dropped. */
  KETRAX_ReadWriteMailLen(device, 1, 1, 0);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
}
