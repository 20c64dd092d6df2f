/* The logo cache of Hi3520 boards: logo data and enable commands are kept per channel inside the
 * Ov buffer and sent by the mailbox timer when its queue is idle, so a large logo never blocks
 * the command queue. */
#include "ketra_mailbox.h"

#define LOGO_PARTIAL_FLAG 0x10u /* byte 7 of the data: the message replaces words 0, 1, 6, 7 */
#define LOGO_FULL_MIN 40u       /* a stored message longer than this is a full logo */

static u32 LoadWord(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static void StoreWord(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}

static u8* LogoCache(ketra_device* device) { return device->evVirt.Ov + LOGO_CACHE_BASE; }

static u8* LogoSlot(ketra_device* device, u32 ch) {
  return LogoCache(device) + LOGO_SLOT_OFFSET + ch * LOGO_SLOT_SIZE;
}

static void WriteHead(u8* at, u32 code, u32 link, u32 length) {
  MSGHEAD head;
  ketra_memset(&head, 0, sizeof head);
  head.command = (u8)code;
  head.link = (u8)link;
  head.datalen = (u16)length;
  ketra_memcpy(at, &head, sizeof head);
}

/* One 16-byte enable message {ch, on}. */
static void WriteEnable(u8* at, u32 link, u32 ch, u32 state) {
  WriteHead(at, DSPC_SET_LOGO, link, 8);
  StoreWord(at + 8, ch);
  StoreWord(at + 12, state & 1);
}

static int EnablePending(u8 state) {
  return state == LOGO_STATE_PENDING || state == (LOGO_STATE_PENDING | 1);
}

int SaveLogo(ketra_device* device, u32 code, const void* data, u32 length) {
  LOGO_CACHE_STATE* logo = KETRA_LOGO_STATE(device);
  const u8* in = (const u8*)data;
  const u32 ch = length >= 4 ? LoadWord(in) : 0xFFFFFFFFu;
  u8* slot;

  if (device->GlobleInfo.BoardType <= 5 || !device->evVirt.Ov || ch >= LOGO_CHANNELS) return 0;
  /* A channel whose slot would pass the end of the Ov buffer is sent through the queue. */
  if (LOGO_CACHE_BASE + LOGO_SLOT_OFFSET + (ch + 1) * LOGO_SLOT_SIZE > device->evDMA.OvBufferLength) return 0;
  slot = LogoSlot(device, ch);

  my_spin_lock_bh(&device->TmrDpcSpinlock);
  if (code == DSPC_SET_LOGO) {
    logo->state[ch] = (u8)(LOGO_STATE_PENDING | ((length >= 8 ? LoadWord(in + 4) : 0) & 1));
  } else {
    u8* stored = slot + sizeof(MSGHEAD);
    if (length >= 32 && in[7] == LOGO_PARTIAL_FLAG) {
      static const u32 words[4] = {0, 1, 6, 7};
      u32 w;
      const int full = logo->len[ch] > LOGO_FULL_MIN;
      if (!full) logo->len[ch] = (length + sizeof(MSGHEAD)) & 0xFF;
      for (w = 0; w < 4; ++w) ketra_memcpy(stored + 4 * words[w], in + 4 * words[w], 4);
      if (full) stored[7] = 0; /* the stored message stays a full logo */
    } else {
      u32 n = length + sizeof(MSGHEAD);
      if (n > LOGO_SLOT_SIZE) n = LOGO_SLOT_SIZE;
      logo->len[ch] = n;
      ketra_memcpy(stored, in, n - sizeof(MSGHEAD));
    }
    WriteHead(slot, DSPC_SET_LOGO_DATA, MSG_LINK_LAST, logo->len[ch] - sizeof(MSGHEAD));
  }
  device->TmControl.AnswerFlag = 1;
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  WL_SetTimer(device, KETRA_TIMER_LOGO);
  return 1;
}

u32 GetLogo(ketra_device* device) {
  LOGO_CACHE_STATE* logo = KETRA_LOGO_STATE(device);
  u32 ch, listed = 0;

  my_spin_lock_bh(&device->TmrDpcSpinlock);
  for (ch = 0; ch < LOGO_CHANNELS; ++ch) {
    if (logo->len[ch] == 0) continue;
    /* A pending enable rides along with the stored message when the slot has room for it. */
    if (EnablePending(logo->state[ch]) && logo->len[ch] + LOGO_ENABLE_BYTES <= LOGO_SLOT_SIZE) {
      u8* slot = LogoSlot(device, ch);
      WriteEnable(slot + logo->len[ch], MSG_LINK_LAST, ch, logo->state[ch]);
      ((MSGHEAD*)(void*)slot)->link = MSG_LINK_MORE;
      logo->len[ch] += LOGO_ENABLE_BYTES;
      logo->state[ch] = 0;
    }
    my_spin_unlock_bh(&device->TmrDpcSpinlock);
    return ch;
  }
  for (ch = 0; ch < LOGO_CHANNELS; ++ch) {
    if (!EnablePending(logo->state[ch])) continue;
    WriteEnable(LogoCache(device) + LOGO_LIST_OFFSET + listed, MSG_LINK_MORE, ch, logo->state[ch]);
    listed += LOGO_ENABLE_BYTES;
  }
  if (listed) {
    ((MSGHEAD*)(void*)(LogoCache(device) + LOGO_LIST_OFFSET + listed - LOGO_ENABLE_BYTES))->link =
        MSG_LINK_LAST;
    my_spin_unlock_bh(&device->TmrDpcSpinlock);
    return listed;
  }
  device->TmControl.AnswerFlag = 0;
  my_spin_unlock_bh(&device->TmrDpcSpinlock);
  return KETRA_LOGO_NONE;
}
