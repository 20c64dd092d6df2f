/* Host-DSP mailbox messaging: the send queue and its timer, the bottom half that parses DSP
 * messages, and the Hi3520 logo cache. Host messages are never written from the request path:
 * AddCmdToTimer queues them and DpcForTimer writes the queue into mailbox 0 once the DSP has
 * emptied it. */
#ifndef KETRA_MAILBOX_H
#define KETRA_MAILBOX_H

#include "ketra_device.h"

/* Timer delays in glue ticks. */
#define KETRA_TIMER_NOW 0u
#define KETRA_TIMER_QUEUED 5u  /* after a queued command */
#define KETRA_TIMER_ANSWER 20u /* while the DSP asks for answers */
#define KETRA_TIMER_LOGO 40u   /* after a cached logo command */
#define KETRA_TIMER_BACKOFF 5u /* per back-off step */
#define KETRA_TIMER_MAX_STEP 10u
#define KETRA_QUEUE_DRAIN 0x9000u /* queued bytes from which the timer fires at once */

/* 1 queued, 0 refused. */
int AddCmdToTimer(ketra_device* device, u32 code, const void* data, u32 length);
/* The timer routine (only the device argument is used). */
void DpcForTimer(void* dpc, ketra_device* device, void* arg1, void* arg2);
/* Arms the mailbox timer; an armed timer is re-armed with the new delay. */
void WL_SetTimer(ketra_device* device, u32 delay);
void LinuxDpcForTimer(unsigned long device);

/* C_DSPERR code: an audio-out buffer that leaves the BAR 3 window. */
#define DSPERR_AOUT_BUFFER 41u

/* Logo cache of Hi3520 boards (BoardType 6 and 7): 1 cached, 0 not applicable. */
int SaveLogo(ketra_device* device, u32 code, const void* data, u32 length);
/* A channel 0 to 7 whose stored message is due, an enable-list length 16 to 128, or 255. */
u32 GetLogo(ketra_device* device);
#define KETRA_LOGO_NONE 255u

/* Logo cache inside the Ov buffer: the enable list and one slot per channel. */
#define LOGO_CACHE_BASE 0x94900u
#define LOGO_LIST_OFFSET 0x80u
#define LOGO_SLOT_OFFSET 0x100u
#define LOGO_SLOT_SIZE 24640u
#define LOGO_CHANNELS 8u
#define LOGO_ENABLE_BYTES 16u
#define LOGO_STATE_PENDING 0x20u

/* Lengths and pending enables of the cache. They live in the device record (in the reserved
 * tail of myDSP), never in the user-mappable Ov buffer, so user space cannot change what the
 * timer sends. */
typedef struct KETRA_PACKED LOGO_CACHE_STATE {
  u32 len[LOGO_CHANNELS];  /* bytes of the stored message per channel, 0 = none */
  u8 state[LOGO_CHANNELS]; /* LOGO_STATE_PENDING | on/off bit, 0 = none */
} LOGO_CACHE_STATE;
KETRA_OFFSET(LOGO_CACHE_STATE, len, 0);
KETRA_OFFSET(LOGO_CACHE_STATE, state, 32);
KETRA_SIZE(LOGO_CACHE_STATE, 40);
KETRA_STATIC_ASSERT(sizeof(LOGO_CACHE_STATE) <= sizeof(((DEVDSP*)0)->resv2), "logo cache room");
#define KETRA_LOGO_STATE(device) ((LOGO_CACHE_STATE*)(void*)(device)->myDSP.resv2)

#endif
