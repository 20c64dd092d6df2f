/* Wire format between the host and the DSP firmware: the mailbox window, the message head, the
 * message codes and the DSP states. Shared by the driver and by the simulated firmware, so it
 * depends on nothing but fixed-width integer types. */
#ifndef KETRA_MSG_H
#define KETRA_MSG_H

#include "ketra_types.h"

/* CSL_Mailbox: 64 KiB of DSP memory. Mailbox 0 carries host-to-DSP batches, mailbox 1
 * DSP-to-host batches; a non-zero length word means a batch waits for the other side, which
 * writes 0 when it has taken it. Writers write the data first and the length word last. */
#define MBX_WINDOW_SIZE 65536u
#define MBX_TX_LEN 0u
#define MBX_TX_DATA 32u
#define MBX_TX_SIZE 40928u
#define MBX_RX_LEN 40960u
#define MBX_DSP_STATE 40964u /* the firmware's own state word, inside reserve2 */
#define MBX_RX_DATA 40992u
#define MBX_RX_SIZE 24544u

typedef struct __attribute__((packed)) CSL_Mailbox {
  u16 tx_len;
  u8 reserve1[30];
  u8 tx[MBX_TX_SIZE];
  u16 rx_len;
  u8 reserve2[30];
  u8 rx[MBX_RX_SIZE];
} CSL_Mailbox;
KETRA_OFFSET(CSL_Mailbox, tx_len, MBX_TX_LEN);
KETRA_OFFSET(CSL_Mailbox, reserve1, 2);
KETRA_OFFSET(CSL_Mailbox, tx, MBX_TX_DATA);
KETRA_OFFSET(CSL_Mailbox, rx_len, MBX_RX_LEN);
KETRA_OFFSET(CSL_Mailbox, reserve2, 40962);
KETRA_OFFSET(CSL_Mailbox, rx, MBX_RX_DATA);
KETRA_SIZE(CSL_Mailbox, MBX_WINDOW_SIZE);

/* One message: this head, then datalen data bytes; messages are packed back to back. */
#define MSG_LINK_MORE 0xAAu
#define MSG_LINK_LAST 0xA0u
typedef struct __attribute__((packed)) MSGHEAD {
  u8 command;
  u8 link;
  u16 datalen;
  u8 ack; /* from the DSP: non-zero asks the host to keep its timer running */
  u8 reserve[3];
} MSGHEAD;
KETRA_OFFSET(MSGHEAD, command, 0);
KETRA_OFFSET(MSGHEAD, link, 1);
KETRA_OFFSET(MSGHEAD, datalen, 2);
KETRA_OFFSET(MSGHEAD, ack, 4);
KETRA_OFFSET(MSGHEAD, reserve, 5);
KETRA_SIZE(MSGHEAD, 8);

/* Host-to-DSP commands that the driver builds itself; the forwarded SDK requests use the
 * request's nr as their code. */
enum {
  DSPC_QUERY_INFO = 0x11,
  DSPC_READ_DECODER_REG = 0x13,
  DSPC_STOP = 0x15,
  DSPC_WRITE_DECODER_REG = 0x1D,
  DSPC_DEBUG = 0x1E,
  DSPC_SET_LOGO = 0x2C,
  DSPC_SET_LOGO_DATA = 0x2D,
  DSPC_QUERY_VTYPE = 0x33,
  DSPC_QUERY_STATS = 0x34,
  DSPC_QUERY_SIGNAL = 0x35,
  DSPC_QUERY_FAST = 0x36,
  DSPC_SET_CP_ADDR = 0x3D,
  DSPC_SET_EV_ADDR = 0x40,
  DSPC_SET_PV_DMA = 0x41,
  DSPC_SET_OV_ADDR = 0x42,
  DSPC_LAST = 0xBF
};

/* DSP-to-host messages. */
enum {
  DSPM_VERSION = 0x80,
  DSPM_CHANNELS = 0x81,
  DSPM_DECODER_REG = 0x83,
  DSPM_DEBUG_INFO = 0x85,
  DSPM_HEARTBEAT = 0x86,
  DSPM_AOUT_BUFFER = 0x87,
  DSPM_CH_VTYPE = 0xA3,
  DSPM_CH_STATS = 0xA4,
  DSPM_CH_SIGNAL = 0xA5,
  DSPM_CH_MOTION = 0xA6,
  DSPM_EV_READY = 0xB0,
  DSPM_PV_READY = 0xB1,
  DSPM_OV_READY = 0xB2,
  DSPM_CP_READY = 0xB3,
  DSPM_FIRST = 0x80,
  DSPM_LAST = 0xBF
};

/* DSPM_VERSION data: u32 hardware version, u32 program version; from 32 bytes on also the two
 * YUV formats, the two channel counts and the two decode channel counts; from 36 bytes on the
 * DSP capability word; from 52 bytes on the board's 16-byte serial field (DSPSerial), which
 * every DSP of one board reports alike. */
#define DSPM_VERSION_CAPS_BYTES 36u
#define DSPM_VERSION_SERIAL_BYTES 52u

/* DSP states (DSPState). */
enum {
  DSP_ST_NONE = 0,
  DSP_ST_PROBED = 15,
  DSP_ST_RESETTING = 16,
  DSP_ST_RESET = 17,
  DSP_ST_LOADING = 18,
  DSP_ST_STARTED = 19,
  DSP_ST_ANSWERED = 20,
  DSP_ST_RUNNING = 21,
  DSP_ST_CLOSED = 22
};

/* DSPM_DEBUG_INFO data: this record, then optional text when DSPAddr is 0xFFFFFFFF. */
#define DSPDBG_TEXT_BYTES 48u
#define DSPDBG_ADDR_TEXT 0xFFFFFFFFu

#endif
