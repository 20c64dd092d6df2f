/* The KETRAX_ operations: dispatch on the chip family, and the operations that every family
 * runs the same way over its own memory window (mailboxes, the DSP state word, code download,
 * any-address transfers, the memory test). */
#include "ketrax_chip.h"

/* Mailbox window (CSL_Mailbox) position in DSP address space, per family. */
static u32 MailboxBase(ketra_device* device) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return 0x80000000u;
    case KETRA_DSP_DM648:
      return 0xE0000000u;
    case KETRA_DSP_VS2801:
    case KETRA_DSP_HI3520:
      return 0xC0000000u;
    /* 128 KiB below the end of this family's 128 MiB of DDR; the other families have the mailbox
       window at their DDR base. */
    case KETRA_DSP_HI3511:
      return 0xE7FE0000u;
  }
  /* Zero stands for an unknown family; the state, download and any-address functions test for it
     before they take the page lock. */
  return 0;
}

/* Sets the page of dsp_address and returns its window address (page lock held). */
static u8* Window(ketra_device* device, u32 dsp_address, u32* room) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return Dm642_Window(device, dsp_address, room);
    case KETRA_DSP_DM648:
      return Dm648_Window(device, dsp_address, room);
    case KETRA_DSP_VS2801:
    case KETRA_DSP_HI3511:
    case KETRA_DSP_HI3520:
      return Soc_Window(device, dsp_address, room);
  }
  /* room is not set on this path, so callers must test the pointer before they look at room. */
  return NULL;
}

void KetraxFail(ketra_device* device, const char* what, u32 value) {
  char line[96];

  KetraFormat(line, sizeof(line), "HW Err: %s (%08X) !\r\n", what, value);
  AddErrorTimeInfo(device, line, sizeof(line));
  IncCount(device, C_DRVERR, 41);
}

/* Read-modify-write: '&' keeps only the old bits that are also in value (0xF3 with 0x0F gives
   0x03), '|' adds bits, and another character writes value as it is. The register is read in each
   case. No lock is taken here, so callers must keep two updates of one register apart. */
void WRITE_REGISTER_L_ULONG(void* reg, char operation, u32 value) {
  u32 old = my_ioread32(reg);

  if (operation == '&')
    value &= old;
  else if (operation == '|')
    value |= old;
  my_iowrite32(value, reg);
}

int KETRAX_ClearIntFlag(ketra_device* device) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return Dm642_ClearIntFlag(device);
    case KETRA_DSP_DM648:
      return Dm648_ClearIntFlag(device);
    case KETRA_DSP_VS2801:
    case KETRA_DSP_HI3511:
      return Soc_ClearIntFlag(device);
    case KETRA_DSP_HI3520:
      return Hi3520_ClearIntFlag(device);
  }
  return 0;
}

/* One switch serves enable and disable, so a new family is added to both at once. */
static void IntEnable(ketra_device* device, int on) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      Dm642_DeviceIntEnable(device, on);
      break;
    case KETRA_DSP_DM648:
      Dm648_DeviceIntEnable(device, on);
      break;
    case KETRA_DSP_VS2801:
    case KETRA_DSP_HI3511:
    case KETRA_DSP_HI3520:
      Soc_DeviceIntEnable(device, on);
      break;
  }
}

void KETRAX_DeviceIntEnable(ketra_device* device) { IntEnable(device, 1); }

void KETRAX_DeviceIntDisable(ketra_device* device) { IntEnable(device, 0); }

void KETRAX_SendInt(ketra_device* device) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      Dm642_SendInt(device);
      break;
    case KETRA_DSP_DM648:
      Dm648_SendInt(device);
      break;
    case KETRA_DSP_VS2801:
      vs2801_SendInt(device);
      break;
    case KETRA_DSP_HI3511:
      Hi3511_SendInt(device);
      break;
    case KETRA_DSP_HI3520:
      Hi3520_SendInt(device);
      break;
  }
}

/* A read returns the length, a write returns 4, and both return 0 without a window, so 0 from a
   read does not prove that the mailbox is empty. A non-zero length hands the batch to the other
   side, so the data must be in place before this is called to write it. */
u32 KETRAX_ReadWriteMailLen(ketra_device* device, int write, int mailbox, u32 length) {
  u32 room, value = 0;
  u8* w;

  KetraxLock(device);
  w = Window(device, MailboxBase(device) + (mailbox ? MBX_RX_LEN : MBX_TX_LEN), &room);
  if (w) {
    /* For mailbox 1 the word covers offsets 40960 to 40963 and so ends just before the firmware's
       state word at 40964. */
    if (write) {
      /* written as a 32-bit word: the two bytes after the length become 0 */
      my_iowrite32(length & 0xFFFF, w);
      value = 4;
    } else {
      value = my_ioread32(w) & 0xFFFF;
    }
  }
  KetraxUnlock(device);
  return value;
}

u32 KETRAX_ReadWriteMailData(ketra_device* device, int write, int mailbox, void* buffer, u32 n) {
  u32 room, size = mailbox ? MBX_RX_SIZE : MBX_TX_SIZE;
  u8* w;

  /* Longer requests are cut without an error: 50000 bytes for mailbox 0 become 40928. The returned
     count shows it. */
  if (n > size) n = size;
  KetraxLock(device);
  /* One Window call serves the whole copy and room is not consulted, so the page must reach to the
     end of the mailbox. The lock stays held until the copy ends because another Window call could
     move the page. */
  w = Window(device, MailboxBase(device) + (mailbox ? MBX_RX_DATA : MBX_TX_DATA), &room);
  if (!w)
    n = 0;
  else if (write)
    writeb_r(w, buffer, n);
  else
    readb_r(w, buffer, n);
  KetraxUnlock(device);
  return n;
}

u32 KETRAX_ReadDspState(ketra_device* device) {
  u32 room, value = 0;
  u8* w;

  /* Hi3511 reports 0 without touching the chip, so 0 can mean "not available" as well as a state
     word of 0. */
  if (device->GlobleInfo.DspType == KETRA_DSP_HI3511 || !MailboxBase(device)) return 0;
  KetraxLock(device);
  w = Window(device, MailboxBase(device) + MBX_DSP_STATE, &room);
  if (w) value = my_ioread32(w);
  KetraxUnlock(device);
  return value;
}

int KETRAX_DownLoadCode(ketra_device* device, u32 dsp_address, const void* buffer, u32 n) {
  const u8* bytes = buffer;
  u32 room, words;
  int result = -1;
  u8* w;

  if (!MailboxBase(device)) return -1;
  /* The LED calls bracket the copy outside the page lock, and the second one also runs when the
     copy was refused. */
  if (device->GlobleInfo.DspType == KETRA_DSP_HI3520) Hi3520_SetLED(device, 0);
  KetraxLock(device);
  w = Window(device, dsp_address, &room);
  /* One page serves the whole section: a section that would run past the window's end is
   * refused rather than written beyond the mapping. */
  if (w && n <= room) {
    /* Whole words go first and the rest as bytes: n = 10 gives 2 words, then 2 bytes from offset
       8. On DM648 words is 0, so all 10 go as bytes. */
    words = device->GlobleInfo.DspType == KETRA_DSP_DM648 ? 0 : n / 4;
    writel_r(w, bytes, words);
    writeb_r(w + 4 * words, bytes + 4 * words, n - 4 * words);
    result = 0;
  }
  KetraxUnlock(device);
  if (device->GlobleInfo.DspType == KETRA_DSP_HI3520) Hi3520_SetLED(device, 1);
  /* The lock is already released, so w serves only as a flag here: NULL means the page could not
     be set, otherwise the section was too long. */
  if (result) KetraxFail(device, w ? "download section passes the window end" : "download page", dsp_address);
  return result;
}

int KETRAX_StartRun(ketra_device* device) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return Dm642_StartRun(device);
    case KETRA_DSP_DM648:
      return Dm648_StartRun(device);
    case KETRA_DSP_VS2801:
      return vs2801_StartRun(device);
    case KETRA_DSP_HI3511:
      return Hi3511_StartRun(device);
    case KETRA_DSP_HI3520:
      return Hi3520_StartRun(device);
  }
  return 0;
}

/* Whether an any-address transfer of this family moves 32-bit words (at the address rounded
 * down to 4, count / 4 of them) rather than bytes. */
static int TransferByWords(ketra_device* device, u32 dsp_address, u32 n, int write) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return write && dsp_address < 0x80000000u;
    case KETRA_DSP_VS2801:
      return dsp_address < 0xC0000000u;
    case KETRA_DSP_HI3511:
      return write && dsp_address < 0xE0000000u;
    case KETRA_DSP_HI3520:
      /* From 0xC0000000 up, words are used only if address and count are both multiples of 4:
         0xC0000004 with 8 bytes goes by words, 0xC0000002 with 8 by bytes. Lower addresses always
         go by words. */
      return !(dsp_address >= 0xC0000000u && ((dsp_address | n) & 3));
  }
  return 0;
}

/* At most KETRAX_MAX_TRANSFER bytes; a transfer that passes the end of a window page
 * continues in the next page, so the window is never used past its mapping. */
static u32 AnyAddr(ketra_device* device, u32 dsp_address, u8* buffer, u32 n, int write) {
  int words;
  u32 done = 0;

  if (!MailboxBase(device)) return 0;
  if (n > KETRAX_MAX_TRANSFER) n = KETRAX_MAX_TRANSFER;
  words = TransferByWords(device, dsp_address, n, write);
  if (words) {
    /* Buffer byte 0 now belongs to the rounded address: a word transfer of 7 bytes at an address
       ending in 2 moves 4 bytes from the address ending in 0. Fewer than 4 bytes move nothing. */
    dsp_address &= ~3u;
    n &= ~3u;
  }
  KetraxLock(device);
  /* With 0x100 bytes left in the page, 0x180 bytes go as 0x100 and then 0x80. Each window must
     offer some room or the loop would not advance, and word transfers need room to be a multiple
     of 4, since done grows by the full chunk. */
  while (done < n) {
    u32 room, chunk;
    u8* w = Window(device, dsp_address + done, &room);

    /* Ends with the count moved so far, so a short result means the rest of the buffer was not
       transferred. */
    if (!w) break;
    chunk = n - done < room ? n - done : room;
    if (words && write)
      writel_r(w, buffer + done, chunk / 4);
    else if (words)
      readl_r(w, buffer + done, chunk / 4);
    else if (write)
      writeb_r(w, buffer + done, chunk);
    else
      readb_r(w, buffer + done, chunk);
    done += chunk;
  }
  KetraxUnlock(device);
  return done;
}

u32 KETRAX_ReadDspAnyAddr(ketra_device* device, u32 dsp_address, void* buffer, u32 n) {
  return AnyAddr(device, dsp_address, buffer, n, 0);
}

u32 KETRAX_WriteDspAnyAddr(ketra_device* device, u32 dsp_address, const void* buffer, u32 n) {
  /* the transfer only reads the buffer when writing */
  return AnyAddr(device, dsp_address, (u8*)buffer, n, 1);
}

int KETRAX_Reset(ketra_device* device) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return Dm642_Reset(device);
    case KETRA_DSP_DM648:
      return Dm648_Reset(device);
    case KETRA_DSP_VS2801:
      return vs2801_Reset(device);
    case KETRA_DSP_HI3511:
      return Hi3511_Reset(device);
    case KETRA_DSP_HI3520:
      return Hi3520_Reset(device);
  }
  /* Callers take 0 as success, but InitDevice turns away an unknown chip before it calls this. */
  return 0;
}

/* ReadVariant passes pin 255 on VS2801 and Hi3520 and takes the result as the whole strap value.
   Hi3511 has no case here and reads as 0. */
u32 KETRAX_GPIO_Read(ketra_device* device, u32 pin) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM642:
      return Dm642_GPIO_Read(device, pin);
    case KETRA_DSP_DM648:
      return Dm648_GPIO_Read(device, pin);
    case KETRA_DSP_VS2801:
      return vs2801_GPIO_Read(device, pin);
    case KETRA_DSP_HI3520:
      return Hi3520_GPIO_Read(device, pin);
  }
  return 0;
}

/* Families without a case here write nothing and return 0. */
u32 KETRAX_GPIO_Write(ketra_device* device, u32 pin, u32 value) {
  switch (device->GlobleInfo.DspType) {
    case KETRA_DSP_DM648:
      return Dm648_GPIO_Write(device, pin, value);
    case KETRA_DSP_VS2801:
      return vs2801_GPIO_Write(device, pin, value);
  }
  return 0;
}

u32 KETRAX_SetAoAddr(ketra_device* device, u32 dsp_address, u32 size) {
  if (device->GlobleInfo.DspType == KETRA_DSP_DM648) return Dm648_SetAoAddr(device, dsp_address, size);
  return 0;
}

u32 KETRAX_Cpt_OP(ketra_device* device, u32 op) {
  if (device->GlobleInfo.DspType == KETRA_DSP_HI3520) return Hi3520_Cpt_OP(device, op);
  return 0;
}

void KETRAX_ConfigDDR(ketra_device* device) { (void)device; }

void KETRAX_SendIntToPC(ketra_device* device) { (void)device; }

/* ---- memory test ---- */

#define MEMTEST_CHUNK 1024u
#define MEMTEST_MIB 0x100000u

/* An unknown family gets size 0, with which both forms of the memory test run no block. */
static void DdrRange(ketra_device* device, u32* base, u32* size) {
  static const struct {
    u32 dsp_type, base, size;
  } ddr[] = {
      {KETRA_DSP_DM642, 0x80000000u, 32u * MEMTEST_MIB},
      {KETRA_DSP_DM648, 0xE0000000u, 128u * MEMTEST_MIB},
      {KETRA_DSP_VS2801, 0xC0000000u, 64u * MEMTEST_MIB},
      {KETRA_DSP_HI3511, 0xE0000000u, 128u * MEMTEST_MIB},
      {KETRA_DSP_HI3520, 0xC0000000u, 256u * MEMTEST_MIB},
  };
  u32 i;

  *base = *size = 0;
  for (i = 0; i < KETRA_ARRAY_SIZE(ddr); i++)
    if (ddr[i].dsp_type == device->GlobleInfo.DspType) {
      *base = ddr[i].base;
      *size = ddr[i].size;
    }
}

/* Writes c bytes of the pattern at address, reads them back into a buffer filled with the
 * opposite; a difference gives the failure result with the word's address and value. */
static u32 TestPattern(ketra_device* device, u32 address, u32 c, u8 pattern, u8* wr, u8* rd,
                       u32* fail_address, u32* fail_value) {
  u32 k;

  ketra_memset(wr, pattern, c);
  /* The transfer counts are not checked; because of this fill, a read that moves nothing shows up
     as a difference at the first byte. */
  ketra_memset(rd, (u8)~pattern, c);
  KETRAX_WriteDspAnyAddr(device, address, wr, c);
  KETRAX_ReadDspAnyAddr(device, address, rd, c);
  k = my_memcmp(wr, rd, c);
  /* k is the offset of the first differing byte, or at least c if there is none. The mask rounds
     it down to its word, 0x106 to 0x104, and is wide enough because c is at most 1024. */
  if (k >= c) return KETRAX_MEMTEST_PASS;
  *fail_address = address + (k & 0xFFCu);
  ketra_memcpy(fail_value, rd + (k & 0xFFCu), 4);
  return pattern ? KETRAX_MEMTEST_FAIL_ONES : KETRAX_MEMTEST_FAIL_ZEROS;
}

static u32 TestBlock(ketra_device* device, u32 address, u32 c, u8* wr, u8* rd, u32* fail_address,
                     u32* fail_value) {
  u32 r = TestPattern(device, address, c, 0xFF, wr, rd, fail_address, fail_value);

  /* Each bit must hold 1 and then 0, so memory that ignores writes fails one of the two passes. A
     block that passes is left zeroed. */
  if (r == KETRAX_MEMTEST_PASS) r = TestPattern(device, address, c, 0x00, wr, rd, fail_address, fail_value);
  return r;
}

/* Overwrites what it tests. With size 0 the first probe lies at the DDR base, which is also the
   mailbox window except on Hi3511, so the firmware must not be using its memory meanwhile. */
u32 KETRAX_MEMTest(ketra_device* device, u32 offset, u32 size, u32* address, u32* value) {
  u32 base, ddr_size, result = KETRAX_MEMTEST_PASS, tested = 0, i;
  u8 *wr, *rd;

  DdrRange(device, &base, &ddr_size);
  *address = 0;
  *value = 0;
  wr = my_vkmalloc(2 * MEMTEST_CHUNK);
  /* Reported like a failed pattern, but with address 0, which lies in no family's DDR range. */
  if (!wr) return KETRAX_MEMTEST_FAIL_ONES;
  rd = wr + MEMTEST_CHUNK;
  if (size != 0) {
    u32 length = size < ddr_size ? size : ddr_size;
    u32 start = offset < ddr_size ? offset : 0;
    u32 c;

    /* Cuts the range at the end of DDR: on Hi3520, offset 0x0FFFFC00 with size 0x800 leaves 0x400
       bytes. */
    if ((u64)start + length >= ddr_size) length = ddr_size - start;
    c = length < MEMTEST_CHUNK ? length : MEMTEST_CHUNK;
    /* Only whole blocks are tested: 2500 bytes give two blocks of 1024, while 300 bytes give one
       block of 300. The check of c comes first because it guards the division. */
    for (i = 0; c != 0 && i < length / c && result == KETRAX_MEMTEST_PASS; i++, tested++)
      result = TestBlock(device, base + start + i * c, c, wr, rd, address, value);
  } else {
    u32 mib = ddr_size / MEMTEST_MIB;

    for (i = 0; ddr_size != 0 && i <= mib && result == KETRAX_MEMTEST_PASS; i++, tested++) {
      /* Probes the first 256 bytes, 128 bytes on either side of each inner MiB boundary, and the
         last 256 bytes. On DM642 that is 33 probes, from 0x80000000 through 0x800FFF80 to
         0x81FFFF00. */
      u32 at = i == 0 ? base : i == mib ? base + ddr_size - 256 : base + i * MEMTEST_MIB - 128;
      result = TestBlock(device, at, 256, wr, rd, address, value);
    }
    /* A pass reports the size in MiB, 32 on DM642, not the 33 probes. */
    tested = mib;
  }
  my_vkmfree(wr, 2 * MEMTEST_CHUNK);
  /* After a failure address and value keep the failing word; after a pass value holds the count of
     blocks, or of MiB for the full test. */
  if (result == KETRAX_MEMTEST_PASS) {
    *address = 0;
    *value = tested;
  }
  return result;
}
