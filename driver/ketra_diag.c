/* Diagnostic requests (type 0xA8) of an outside diagnostic tool: record dumps, DSP memory and
 * mailbox access, decoder register and debug commands, trace and suppression masks, the memory
 * test, preview test patterns, and direct access to the BAR windows and PCI configuration space.
 * Replies never exceed outSize and transfers never leave the room given or the mapped window. */
#include "ketra_handlers.h"
#include "ketra_mailbox.h"
#include "ketra_setup.h"
#include "ketrax.h"

/* Serves diagnostic requests in two groups. MyDebugRead and MyDebugWrite take a selector or
   command in word 0, and the Tolvar handlers take an explicit range in a BAR window or in PCI
   configuration space. MyDebugWrite first passes word 0 to PrefixForm, which may answer it as a
   dump, change a record word or replace it with a built command, and then runs its switch on the
   result. Replies are built in irp->outBuffer and count only through irp->retSize, so a command
   that stops early returns 0 with no data. Record words change under IntDpcSpinlock and mailbox
   transfers run under TmrDpcSpinlock. */
#define ERR_BAR (-2)
#define ERR_RANGE (-3)
#define REG_POLLS 100
#define REG_POLL_MS 10u
#define DATA_OFFSET 12u /* write data follows the words w0, w1, w2 */
#define DBGMODE_KEEP 0xFFFFu
#define CONFIG_SPACE 256u
#define TEST_CIF_SLOT 202752u
#define TEST_FULL_PAGE 811008u

static u32 Min(u32 a, u32 b) { return a < b ? a : b; }

/* Checks offset first so that length - offset cannot wrap, and never forms offset + n. With offset
   0xFFFFFFF0, n 0x20 and length 0x100 the sum would wrap to 0x10 and pass, while this form fails
   at the first test. */
static int Inside(u32 offset, u32 n, u32 length) { return offset <= length && n <= length - offset; }

/* Zeroes the part of out (a copy of [start, start + n) of some record) that overlaps
 * [lo, hi): fields of kernel addresses and glue objects read as 0. */
static void ZeroRange(u8* out, u32 start, u32 n, u32 lo, u32 hi) {
  /* Clips the field to the copied part in record offsets, then subtracts start to get the place in
     out. With start 100, n 50 and a field at [148, 152), from is 148 and to is 150, so out[48] and
     out[49] are cleared. A field outside the copy gives from >= to and nothing is touched. */
  const u32 from = start > lo ? start : lo;
  const u32 to = start + n < hi ? start + n : hi;
  if (from < to) ketra_memset(out + (from - start), 0, to - from);
}

/* base is where the EVDMA_INFO starts within the dumped record: 0 when the structure is dumped
   alone, its offset in ketra_device for a device dump. Four bytes are cleared per listed field, so
   a new address field must be added to this table to read as 0. */
static void ZeroEvPointers(u8* out, u32 start, u32 n, u32 base) {
  static const u32 fields[] = {offsetof(EVDMA_INFO, vaEvBuffer), offsetof(EVDMA_INFO, vaOvBuffer),
                               offsetof(EVDMA_INFO, VisualAddrCIFBuffer),
                               offsetof(EVDMA_INFO, VisualAddrD1Buffer),
                               offsetof(EVDMA_INFO, ATBufferVisualAddr)};
  u32 i;
  for (i = 0; i < KETRA_ARRAY_SIZE(fields); ++i)
    ZeroRange(out, start, n, base + fields[i], base + fields[i] + 4);
}

/* Record copies are taken with all three locks held (in their order), so that a copy shows one
 * state of the bottom half, the timer and the requests. */
static void LockRecord(ketra_device* device) {
  /* Nothing between LockRecord and UnlockRecord may call IncCount, GetCount or the error-log
     functions, because they take HardwareSpinlock themselves and would deadlock. */
  my_spin_lock_bh(&device->IntDpcSpinlock);
  my_spin_lock_bh(&device->TmrDpcSpinlock);
  my_spin_lock_bh(&device->HardwareSpinlock);
}

static void UnlockRecord(ketra_device* device) {
  my_spin_unlock_bh(&device->HardwareSpinlock);
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
}

/* Copies the bytes of [start, start + n) of the record that overlap [lo, hi) into out. */
static void CopyRange(u8* out, const u8* record, u32 start, u32 n, u32 lo, u32 hi) {
  const u32 from = start > lo ? start : lo;
  const u32 to = start + n < hi ? start + n : hi;
  if (from < to) ketra_memcpy(out + (from - start), record + from, to - from);
}

/* The bytes [offset, offset + n) of a dump of the device record. The spinlocks, the timer and
 * the glue members read as 0 and are never read: their owners change them meanwhile. */
static void DumpDevice(ketra_device* device, u8* out, u32 offset, u32 n) {
  const u8* record = (const u8*)device;
  /* Clearing everything first is what makes the skipped members read as 0: the two copies below
     leave out the bytes from IntDpcSpinlock up to GlobleInfo and those from
     KETRA_DEVICE_DRIVER_BYTES on. */
  ketra_memset(out, 0, n);
  LockRecord(device);
  CopyRange(out, record, offset, n, 0, offsetof(ketra_device, IntDpcSpinlock));
  CopyRange(out, record, offset, n, offsetof(ketra_device, GlobleInfo), KETRA_DEVICE_DRIVER_BYTES);
  UnlockRecord(device);
  /* Works on the finished copy in out, so it needs no lock. */
  ZeroEvPointers(out, offset, n, offsetof(ketra_device, evDMA));
}

/* The copy is not clipped here: the caller must keep offset + n within g_DriverInfo, as both
   callers do with Min. The bytes from vaD1Buffer up to D1BufferLen are then blanked. */
static void DumpDriverInfo(u8* out, u32 offset, u32 n) {
  ketra_memcpy(out, (const u8*)&g_DriverInfo + offset, n);
  ZeroRange(out, offset, n, offsetof(DRIVER_GINFO, vaD1Buffer), offsetof(DRIVER_GINFO, D1BufferLen));
}

/* Cuts a record that is larger than the caller's room instead of refusing it; retSize tells how
   much was copied. It returns 0 so that a selector can end with it directly. */
static int Reply(S_IRP* irp, const void* record, u32 size) {
  const u32 n = Min(size, irp->outSize);
  ketra_memcpy(irp->outBuffer, record, n);
  irp->retSize = n;
  return 0;
}

static int CopyRecord(S_IRP* irp, ketra_device* device, u32 selector);

/* Reached with the whole of word 0 from MyDebugRead and with the low byte of a 0x20xx word from
   MyDebugWrite, so 0x2006 there gives the same dump as selector 6 here. An unknown selector
   succeeds with an empty reply. */
static int DebugRead(S_IRP* irp, ketra_device* device, u32 selector) {
  DSPDBG_MSG* msg = &device->DebugMsg;
  int result;
  switch (selector) {
    case 9:
      my_spin_lock_bh(&device->IntDpcSpinlock);
      /* With address 0 or DSPDBG_ADDR_TEXT, Formatstr keeps what it already holds. Otherwise it is
         filled from DSP memory, and its last byte is set to 0 so that the text always ends. The
         lock stays held through Reply so that the address and the text belong together. */
      if (msg->DbgInfo.DSPAddr != 0 && msg->DbgInfo.DSPAddr != DSPDBG_ADDR_TEXT) {
        KETRAX_ReadDspAnyAddr(device, msg->DbgInfo.DSPAddr, msg->Formatstr, sizeof msg->Formatstr);
        msg->Formatstr[sizeof msg->Formatstr - 1] = 0;
      }
      result = Reply(irp, msg, sizeof *msg);
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      return result;
    /* DMA memory, which the board writes without the driver's locks. */
    case 10:
      return device->evVirt.Ev ? Reply(irp, device->evVirt.Ev, device->evDMA.EvBufferLength) : 0;
    case 11:
      return device->evVirt.Ov ? Reply(irp, device->evVirt.Ov, device->evDMA.OvBufferLength) : 0;
    default:
      /* The locks can be held across the copy because outBuffer is the kernel buffer of
         ProcessIOCTL; copying straight to user memory could sleep, which is not allowed under a
         spinlock. */
      LockRecord(device);
      result = CopyRecord(irp, device, selector);
      UnlockRecord(device);
      return result;
  }
}

/* The record dumps of DebugRead; every lock held. */
static int CopyRecord(S_IRP* irp, ketra_device* device, u32 selector) {
  u8* out = (u8*)irp->outBuffer;
  switch (selector) {
    case 0:
      /* The short form is all or nothing, whereas selector 1 cuts the counters to the room given. */
      if (irp->outSize < 16) return 0;
      return Reply(irp, device->Count, 16);
    case 1:
      return Reply(irp, device->Count, sizeof device->Count);
    case 2:
      return Reply(irp, &device->myDSP, sizeof device->myDSP);
    case 3:
      return Reply(irp, &device->MSChState, sizeof device->MSChState);
    case 4:
      return Reply(irp, &device->GlobleInfo, sizeof device->GlobleInfo);
    case 5:
      Reply(irp, &device->evDMA, sizeof device->evDMA);
      /* Uses retSize, not the size of the structure, so that a shortened reply is not cleared past
         its end. */
      ZeroEvPointers(out, 0, irp->retSize, 0);
      return 0;
    case 6:
      return Reply(irp, device->pvDMA, sizeof device->pvDMA);
    case 7:
      return Reply(irp, &device->IdControl, sizeof device->IdControl);
    case 8:
      return Reply(irp, &device->TmControl, sizeof device->TmControl);
    case 12:
      return Reply(irp, &device->SdkdbgMsg, sizeof device->SdkdbgMsg);
    case 14:
      Reply(irp, device->IdControl.CmdCnt, sizeof device->IdControl.CmdCnt);
      /* The masks go directly behind the command counters. Reply has limited retSize to outSize,
         so the subtraction cannot wrap. */
      if (irp->outSize - irp->retSize > sizeof device->IdControl.DspMsk) {
        ketra_memcpy(out + irp->retSize, device->IdControl.DspMsk, sizeof device->IdControl.DspMsk);
        irp->retSize += sizeof device->IdControl.DspMsk;
      }
      return 0;
    case 17:
      return Reply(irp, device->bak_pci_conf_register, sizeof device->bak_pci_conf_register);
    case 18:
      return Reply(irp, device->bak_pci_normal_register, sizeof device->bak_pci_normal_register);
    case 30:
      return Reply(irp, &device->ErrorRec, 64);
    case 31:
      irp->retSize = Min(sizeof g_DriverInfo, irp->outSize);
      DumpDriverInfo(out, 0, irp->retSize);
      return 0;
    default:
      return 0;
  }
}

int MyDebugRead(S_IRP* irp, ketra_device* device) { return DebugRead(irp, device, IrpWord(irp, 0)); }

/* The DM648 audio-out buffer (selector 5) lies inside the BAR 3 mapping: device memory that only
 * the glue's accessors may touch. Every other selector names host DMA memory. */
#define SELECT_AUDIO_OUT 5u

/* A buffer of the board or the driver by the selector of commands 13 and 14. */
static u8* SelectBuffer(ketra_device* device, u32 selector, u32* length) {
  /* Only looks up the address and length. Callers must test the pointer, since a buffer may be
     absent, and check their range with Inside before touching it. Selectors 0 and 2 name the same
     buffer. */
  const EVDMA_INFO* ev = &device->evDMA;
  switch (selector) {
    case 0:
    case 2:
      *length = ev->OvBufferLength;
      return device->evVirt.Ov;
    case 1:
      *length = ev->EvBufferLength;
      return device->evVirt.Ev;
    case 3:
      *length = ev->PVCIFBufferLength;
      return device->evVirt.CIF;
    case 4:
      *length = ev->PVFullBufferLength;
      return device->evVirt.D1;
    case SELECT_AUDIO_OUT:
      *length = ev->ATBufferLength;
      return device->evVirt.AT;
    case 16:
      *length = g_DriverInfo.D1BufferLen;
      return g_DriverVirt.D1;
    case 18:
      *length = g_DriverInfo.CpBufferLen;
      return g_DriverVirt.Cp;
    default:
      *length = 0;
      return 0;
  }
}

static void SetPreviewTest(ketra_device* device, u32 ch, u32 stype, u32 width, u32 height, u32 address,
                           u32 page) {
  PVDMA_INFO pv;
  /* Fields not set below go out as 0. The record in pvDMA is replaced in one step under the lock
     and before the command is queued, so the dump of selector 6 shows the settings that were sent.
     ch must be a valid index of pvDMA; the callers take it from TestChannels or pass 0. */
  ketra_memset(&pv, 0, sizeof pv);
  pv.Channel = ch;
  pv.FrameRate = 25;
  pv.SType = stype;
  pv.Width = width;
  pv.Height = height;
  pv.Pitch = width;
  pv.PhPvAddr = address;
  pv.PageSize = page;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  device->pvDMA[ch] = pv;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  AddCmdToTimer(device, DSPC_SET_PV_DMA, &pv, 36);
}

/* Gives 8 only when ChNum[0] is above 4 and BoardType is not 0, otherwise 4, so a test may cover
   more channels than the board reports. */
static u32 TestChannels(ketra_device* device) {
  u32 channels;
  my_spin_lock_bh(&device->IntDpcSpinlock);
  channels = device->myDSP.ChNum[0];
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  return channels > 4 && device->GlobleInfo.BoardType != 0 ? 8 : 4;
}

/* Clears first and sets second, so one call can replace a whole field: mode 0x25 with clear 0xF
   and set 1 becomes 0x21. Bits above the low 16 are dropped each time. */
static void SetDbgMode(ketra_device* device, u32 clear, u32 set) {
  my_spin_lock_bh(&device->IntDpcSpinlock);
  device->myDSP.DBGMode = ((device->myDSP.DBGMode & ~clear) | set) & DBGMODE_KEEP;
  my_spin_unlock_bh(&device->IntDpcSpinlock);
}

static void SetRunning(ketra_device* device) {
  my_spin_lock_bh(&device->IntDpcSpinlock);
  KetraSetDspState(device, DSP_ST_RUNNING);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
}

static void SetPrefix(S_IRP* irp, ketra_device* device, u32* w0);

/* The prefix forms of w0; returns 1 when the request has been answered. */
static int PrefixForm(S_IRP* irp, ketra_device* device, u32* w0) {
  const u32 w = *w0;
  /* Dumps are answered before IntDpcSpinlock is taken below, because DebugRead takes that lock
     itself. */
  if (w >= 0x2000 && w <= 0x20FF) {
    DebugRead(irp, device, w & 0xFF);
    return 1;
  }
  my_spin_lock_bh(&device->IntDpcSpinlock);
  /* Every other word passes through here, plain commands too. Those match no prefix and stay
     unchanged, while a consumed prefix word matches no case of the switch in MyDebugWrite and so
     ends there without further effect. */
  SetPrefix(irp, device, w0);
  my_spin_unlock_bh(&device->IntDpcSpinlock);
  return 0;
}

/* The prefix forms that set record words; IntDpcSpinlock held. */
static void SetPrefix(S_IRP* irp, ketra_device* device, u32* w0) {
  GLOBLEINFO* info = &device->GlobleInfo;
  const u32 w = *w0;
  if (w >= 0x1000 && w <= 0x10FF) {
    info->DebugCmd = w & 0xFF;
  } else if (w >= 0x7000 && w <= 0x73FF) {
    /* Bits 8 and 9 choose one of four entries and the low five bits are the rate: 0x7219 sets
       PVFmRate[2] to 25. */
    device->myDSP.PVFmRate[(w >> 8) & 3] = (u8)(w & 0x1F);
  } else if ((w & 0xFFFFFF00u) == 0x7B00) {
    info->BusNumber = w & 0xF;
  } else if ((w & 0xFFFFFF00u) == 0x7C00) {
    info->SlotNumber = w & 0xF;
  } else if (w >= 0x8000 && w <= 0x8FFF) {
    /* The mask is the third hex digit from the right and the code the last two. Codes from
       DSPM_FIRST to DSPM_LAST are tested first and go to DspMsk; others up to 0x5F go to CmdMsk,
       which TraceRequest reads for each SDK request. Outside the DSPM range, 0x84FF gives mask 4
       to every SDK request. */
    const u8 mask = (u8)((w >> 8) & 0xF);
    const u32 code = w & 0xFF;
    u32 i;
    if (code >= DSPM_FIRST && code <= DSPM_LAST)
      device->IdControl.DspMsk[code - DSPM_FIRST] = mask;
    else if (code <= 0x5F)
      device->SdkdbgMsg.CmdMsk[code] = mask;
    else if (code == 0xFF)
      for (i = 0; i < sizeof device->SdkdbgMsg.CmdMsk; ++i) device->SdkdbgMsg.CmdMsk[i] = mask;
  } else if ((w & 0xFFFF0000u) == 0x20280000u) {
    info->DebugLock = w & 0xFFFF;
  } else if (irp->inSize >= 16) {
    /* These forms build 32-bit values from two halves, since each word carries only 16 bits. The
       16-byte minimum guarantees that the four words rewritten by form 0x21 lie within the input. */
    switch (w >> 24) {
      case 0x25:
        info->DebugAddr = (info->DebugAddr & 0xFFFF) | (w & 0xFFFF) << 16;
        break;
      case 0x24:
        info->DebugAddr = (info->DebugAddr & 0xFFFF0000u) | (w & 0xFFFF);
        break;
      case 0x23:
        info->DebugWVal = (info->DebugWVal & 0xFFFF) | (w & 0xFFFF) << 16;
        break;
      case 0x22:
        info->DebugWVal = (info->DebugWVal & 0xFFFF0000u) | (w & 0xFFFF);
        break;
      case 0x21: /* 0x21CCLLNN: command CC with the built address and value, length LL */
        *w0 = (w >> 16) & 0xFF;
        /* Rewrites the request in place, so the switch in MyDebugWrite sees an ordinary command.
           After 0x25008000 and 0x24001000 the address is 0x80001000; 0x21080404 then becomes
           command 8, writing the 4 bytes of DebugWVal there, and moves the address on by 4 for the
           next such word. */
        IrpPut(irp, 0, *w0);
        IrpPut(irp, 1, info->DebugAddr);
        IrpPut(irp, 2, (w >> 8) & 0xFF);
        IrpPut(irp, 3, info->DebugWVal);
        info->DebugAddr += w & 0xFF;
        break;
      default:
        break;
    }
  }
}

int MyDebugWrite(S_IRP* irp, ketra_device* device) {
  GLOBLEINFO* info = &device->GlobleInfo;
  u8* out = (u8*)irp->outBuffer;
  const u8* data = (const u8*)irp->inBuffer + DATA_OFFSET;
  /* Number of data bytes really supplied; 0 for a short request, where a plain subtraction would
     wrap to a huge count. */
  const u32 given = irp->inSize > DATA_OFFSET ? irp->inSize - DATA_OFFSET : 0;
  u32 w0 = IrpWord(irp, 0), w1, w2, w3, length, ch;
  u8* buffer;

  if (PrefixForm(irp, device, &w0)) return 0;
  /* Read only after PrefixForm, because form 0x21 replaces these words. They are also read before
     any reply is written, since input and output share one buffer. */
  w1 = IrpWord(irp, 1);
  w2 = IrpWord(irp, 2);
  w3 = IrpWord(irp, 3);
  switch (w0) {
    case 0:
      my_spin_lock_bh(&device->IntDpcSpinlock);
      info->DebugAddr = info->DebugWVal = 0;
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      break;
    case 1:
      if (irp->outSize < 16) break;
      my_spin_lock_bh(&device->IntDpcSpinlock);
      IrpPut(irp, 0, info->DebugAddr);
      IrpPut(irp, 1, info->DebugWVal);
      IrpPut(irp, 2, info->DebugLock);
      IrpPut(irp, 3, info->DebugTemp);
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      irp->retSize = 16;
      break;
    case 2:
      if (irp->inSize < 8) break;
      my_spin_lock_bh(&device->IntDpcSpinlock);
      info->DebugCmd = w1;
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      break;
    case 3: {
      const u32 reg[2] = {w1, w2};
      int polls, answered = 0;
      my_spin_lock_bh(&device->IntDpcSpinlock);
      /* The flag must be cleared before the command is queued, or the 255 of an earlier answer
         would be taken for this one. */
      device->myDSP.RegFlag = 0;
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      AddCmdToTimer(device, DSPC_READ_DECODER_REG, reg, sizeof reg);
      /* Waits at most 100 times 10 ms, about a second. The lock is released between polls so that
         the answer can be stored, and the value is copied in the same hold that saw the flag. On a
         timeout the reply is empty and the result still 0. */
      for (polls = 0; polls < REG_POLLS && !answered; ++polls) {
        my_mdelay(REG_POLL_MS);
        my_spin_lock_bh(&device->IntDpcSpinlock);
        answered = device->myDSP.RegFlag == 255;
        if (answered) Reply(irp, &device->myDSP.Regv, sizeof device->myDSP.Regv);
        my_spin_unlock_bh(&device->IntDpcSpinlock);
      }
      break;
    }
    case 4:
      if (irp->inSize >= 16) {
        const u32 reg[3] = {w1, w2, w3};
        AddCmdToTimer(device, DSPC_WRITE_DECODER_REG, reg, sizeof reg);
      }
      break;
    case 7:
    case 10:
      if (irp->inSize < 8) break;
      my_spin_lock_bh(&device->IntDpcSpinlock);
      irp->retSize = KETRAX_ReadDspAnyAddr(device, w1, out, Min(irp->outSize, KETRAX_MAX_TRANSFER));
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      break;
    case 8:
      if (irp->inSize < DATA_OFFSET + 1) break;
      my_spin_lock_bh(&device->IntDpcSpinlock);
      /* The length is the smallest of the requested count, the bytes supplied and the transfer
         limit, so the copy never reads past the input. */
      KETRAX_WriteDspAnyAddr(device, w1, data, Min(Min(w2, given), KETRAX_MAX_TRANSFER));
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      break;
    case 11:
      /* Gives each test channel address 0 and page size 0 first, then sets channel 0 to a full
         picture in the D1 buffer. TEST_FULL_PAGE is 704 * 576 * 2 = 811008 bytes. */
      for (ch = 0; ch < TestChannels(device); ++ch) SetPreviewTest(device, ch, 2, 352, 288, 0, 0);
      SetPreviewTest(device, 0, 7, 704, 576, device->evDMA.phyAddrD1Buffer.LowPart, TEST_FULL_PAGE);
      SetRunning(device);
      SetDbgMode(device, 0xF, 1);
      break;
    case 12:
      for (ch = 0; ch < TestChannels(device); ++ch)
        if (Inside(TEST_CIF_SLOT * ch, TEST_CIF_SLOT, device->evDMA.PVCIFBufferLength))
          SetPreviewTest(device, ch, 2, 352, 288, device->evDMA.phyAddrCIFBuffer.LowPart + TEST_CIF_SLOT * ch,
                         TEST_CIF_SLOT);
      SetDbgMode(device, 0, 0xF);
      SetRunning(device);
      break;
    case 13:
      if (irp->inSize < 8) break;
      buffer = SelectBuffer(device, w1 >> 24, &length);
      /* The top byte of w1 is the selector and the low 24 bits the offset: 0x01000100 reads the Ev
         buffer from 0x100. The whole of outSize must fit; otherwise nothing is returned, not a
         shortened reply. */
      if (buffer && Inside(w1 & 0xFFFFFF, irp->outSize, length)) {
        if (w1 >> 24 == SELECT_AUDIO_OUT)
          readb_r(buffer + (w1 & 0xFFFFFF), out, irp->outSize);
        else
          ketra_memcpy(out, buffer + (w1 & 0xFFFFFF), irp->outSize);
        irp->retSize = irp->outSize;
      }
      break;
    case 14:
      if (irp->inSize < DATA_OFFSET + 1) break;
      buffer = SelectBuffer(device, w1 >> 24, &length);
      if (buffer && Inside(w1 & 0xFFFFFF, w2, length)) {
        u32 i;
        /* The supplied bytes repeat until w2 bytes are written, so one data byte is enough to fill
           a large area. The size check above makes given at least 1, which the modulo needs. */
        for (i = 0; i < w2; ++i) {
          if (w1 >> 24 == SELECT_AUDIO_OUT)
            writeb_r(buffer + (w1 & 0xFFFFFF) + i, &data[i % given], 1);
          else
            buffer[(w1 & 0xFFFFFF) + i] = data[i % given];
        }
      }
      break;
    case 17:
      if (irp->inSize < 12) break;
      length = Min(w2 & 0xFFFF, irp->outSize);
      /* Mailbox transfers take TmrDpcSpinlock, not IntDpcSpinlock; the write in command 18 uses
         the same lock, so the two cannot interleave. */
      my_spin_lock_bh(&device->TmrDpcSpinlock);
      irp->retSize = KETRAX_ReadWriteMailData(device, 0, (w1 >> 24) & 1, out, length);
      my_spin_unlock_bh(&device->TmrDpcSpinlock);
      break;
    case 18: {
      const int mailbox = (w1 >> 24) & 1;
      if (irp->inSize < DATA_OFFSET + 1) break;
      length = Min(w2 & 0xFFFF, given);
      my_spin_lock_bh(&device->TmrDpcSpinlock);
      /* The order matters: data first, then the length actually transferred, and the interrupt
         last, so that the DSP is not signalled before the message is complete. Only mailbox 0
         raises the interrupt. */
      length = KETRAX_ReadWriteMailData(device, 1, mailbox, (void*)data, length);
      KETRAX_ReadWriteMailLen(device, 1, mailbox, length);
      my_spin_unlock_bh(&device->TmrDpcSpinlock);
      if (mailbox == 0) KETRAX_SendInt(device);
      break;
    }
    case 19: {
      u32 offset = w1 & 0xFFFFFF;
      if (irp->inSize < 8) break;
      /* An offset past the end is moved to the last four bytes of the record, which also keeps the
         subtraction below from wrapping. Command 31 instead answers such an offset with no data. */
      if (offset >= sizeof(ketra_device)) offset = sizeof(ketra_device) - 4;
      irp->retSize = Min(irp->outSize, sizeof(ketra_device) - offset);
      DumpDevice(device, out, offset, irp->retSize);
      break;
    }
    case 30:
      if (irp->inSize >= DATA_OFFSET + 1) AddCmdToTimer(device, DSPC_DEBUG, data, Min(Min(w2, 8), given));
      break;
    case 31: {
      const u32 offset = w1 & 0xFFFFFF;
      if (irp->inSize < 8 || offset >= sizeof g_DriverInfo) break;
      irp->retSize = Min(irp->outSize, sizeof g_DriverInfo - offset);
      DumpDriverInfo(out, offset, irp->retSize);
      break;
    }
    case 0x100:
      SetDbgMode(device, 0x10, 0);
      break;
    case 0x101:
      SetDbgMode(device, 0, 0x10);
      break;
    case 0x102:
      SetDbgMode(device, 0x20, 0);
      break;
    case 0x103:
      SetDbgMode(device, 0, 0x20);
      break;
    case 0x104:
      my_spin_lock_bh(&device->IntDpcSpinlock);
      device->myDSP.DBGPos = 0;
      /* 200000 equals TRACE_RESTART in ketra_dispatch.c, the position to which the request trace
         also returns when it wraps. */
      device->myDSP.SDKPos = 200000;
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      break;
    case 0x105:
      my_spin_lock_bh(&device->IntDpcSpinlock);
      /* Both counters are cleared before mode bit 0x40 is set, so they start from 0 when the mode
         comes on. */
      ketra_memset(device->MSChState.MainStreamC, 0, sizeof device->MSChState.MainStreamC);
      ketra_memset(device->MSChState.SubcStreamC, 0, sizeof device->MSChState.SubcStreamC);
      my_spin_unlock_bh(&device->IntDpcSpinlock);
      SetDbgMode(device, 0, 0x40);
      break;
    case 0x106:
      SetDbgMode(device, 0x40, 0);
      break;
    case 0x107:
      /* Runs only while the DSP state is not above DSP_ST_RESET. The test fills address and value
         through the pointers; both are 0 in the reply if it leaves them alone. */
      if (irp->inSize >= 12 && irp->outSize >= 12 && KetraDspState(device) <= DSP_ST_RESET) {
        u32 address = 0, value = 0;
        const u32 result = KETRAX_MEMTest(device, w1, w2, &address, &value);
        IrpPut(irp, 0, result);
        IrpPut(irp, 1, address);
        IrpPut(irp, 2, value);
        irp->retSize = 12;
      }
      break;
    default: /* physical and kernel memory access and raw record writes are not served */
      break;
  }
  return 0;
}

/* ---- Pass-through requests: {bar, offset, count, data} ------------------------------------ */

static int BarRange(const ketra_device* device, u32 bar, u32 offset, u32 bytes) {
  /* A window that is not mapped fails the range check. Callers must have limited bar first, since
     it indexes both arrays. */
  return device->base[bar] && Inside(offset, bytes, device->base_size[bar]);
}

static int PassThrough8(S_IRP* irp, ketra_device* device, int write) {
  const u32 bar = IrpWord(irp, 0), offset = IrpWord(irp, 1), count = IrpWord(irp, 2);
  const u32 room = write ? (irp->inSize > DATA_OFFSET ? irp->inSize - DATA_OFFSET : 0) : irp->outSize;
  if (bar > 1) return ERR_BAR;
  /* count must fit both the window and the room: the data after the three header words for a
     write, outSize for a read. Nothing is shortened here, unlike in the record dumps. */
  if (!BarRange(device, bar, offset, count) || count > room) return ERR_RANGE;
  if (write) {
    writeb_r(device->base[bar] + offset, (const u8*)irp->inBuffer + DATA_OFFSET, count);
  } else {
    readb_r(device->base[bar] + offset, irp->outBuffer, count);
    irp->retSize = count;
  }
  return 0;
}

int TolvarPassthroughRead8(S_IRP* irp, ketra_device* device) { return PassThrough8(irp, device, 0); }
int TolvarPassthroughWrite8(S_IRP* irp, ketra_device* device) { return PassThrough8(irp, device, 1); }

/* Bar 2 is one 32-bit register: a port on the DM642, whose BAR 2 is an I/O range, a mapped
 * register on the other families. */
static int PassThrough32(S_IRP* irp, ketra_device* device, int write) {
  const u32 bar = IrpWord(irp, 0), offset = IrpWord(irp, 1), count = IrpWord(irp, 2);
  const u32 room = write ? (irp->inSize > DATA_OFFSET ? irp->inSize - DATA_OFFSET : 0) : irp->outSize;
  if (bar > 2) return ERR_BAR;
  if (bar == 2) {
    const int port = device->GlobleInfo.DspType == KETRA_DSP_DM642;
    /* count is ignored for BAR 2. A write needs at least 16 bytes of input, because its value is
       word 3, right behind the header. */
    if (!BarRange(device, 2, offset, 4) || 4 > room) return ERR_RANGE;
    if (write) {
      const u32 value = IrpWord(irp, 3);
      if (port)
        my_outl(value, (unsigned long)device->base[2] + offset);
      else
        my_iowrite32(value, device->base[2] + offset);
    } else {
      IrpPut(irp, 0,
             port ? my_inl((unsigned long)device->base[2] + offset) : my_ioread32(device->base[2] + offset));
      irp->retSize = 4;
    }
    return 0;
  }
  /* count is compared with room / 4 before it is multiplied. A count of 0x40000001 would otherwise
     give 4 * count = 4 and pass the range check. */
  if (count > room / 4 || !BarRange(device, bar, offset, 4 * count)) return ERR_RANGE;
  if (write) {
    writel_r(device->base[bar] + offset, (const u8*)irp->inBuffer + DATA_OFFSET, count);
  } else {
    readl_r(device->base[bar] + offset, irp->outBuffer, count);
    irp->retSize = 4 * count;
  }
  return 0;
}

int TolvarPassthroughRead32(S_IRP* irp, ketra_device* device) { return PassThrough32(irp, device, 0); }
int TolvarPassthroughWrite32(S_IRP* irp, ketra_device* device) { return PassThrough32(irp, device, 1); }

int TolvarConfigRead(S_IRP* irp, ketra_device* device) {
  const u32 offset = IrpWord(irp, 0), count = IrpWord(irp, 1);
  u8* out = (u8*)irp->outBuffer;
  u32 i;
  if (count > irp->outSize || !Inside(offset, count, CONFIG_SPACE)) return ERR_RANGE;
  /* Reads byte by byte, so offset and count need no alignment; the check above keeps the last
     address at 255 or below. */
  for (i = 0; i < count; ++i) my_pci_read_config_byte(device->pci, (int)(offset + i), &out[i]);
  irp->retSize = count;
  return 0;
}
