/* The decoder library: takes the raw bytes of a record file or live stream, finds the frames in
 * them (start-code heads and 24-byte heads, split anywhere), decodes H.264 video and G.711
 * mu-law audio and hands pictures and PCM to the caller's callback at the frame rate it is
 * given. Results: 0 (or a value) on success, negative on failure. */
#ifndef VXDEC_H
#define VXDEC_H

#include <stdint.h>

#if defined(VXDEC_BUILD)
#define VXDEC_API __attribute__((visibility("default")))
#else
#define VXDEC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Output types of the callback. */
enum { DEC_OUT_VIDEO = 1, DEC_OUT_AUDIO = 2, DEC_OUT_VIDEO_PLANES = 3 };

/* A picture's planes as the decoder holds them: Y a x b, U and V (a / 2) x (b / 2), each row
 * stride bytes after the one above it. Valid while the callback runs. */
typedef struct DEC_PLANES {
  uint8_t* plane[3];
  int32_t stride[3];
} DEC_PLANES;

/* Decoded output, on a thread of the decoder. Video: data is a planar YUV 4:2:0 picture
 * (Y a x b bytes, then U and V of a x b / 4 each), a the width, b the height; or, when the open
 * asked for planes, type DEC_OUT_VIDEO_PLANES with data a DEC_PLANES record and len its size.
 * Audio: data is 16-bit PCM, a the bits per sample, b the sample rate. Returns 1 when taken. */
typedef int (*DEC_CALLBACK)(int port, uint8_t* data, unsigned len, int type, int a, int b, void* user);

/* What the written bytes are, when the caller knows it (a file's format scan): frames with heads
 * of their own (start-code or 24-byte heads), or packets 00 00 01 F2 and F0 that carry them.
 * Unknown: the first data packet's head turns the decoder to packets for good. */
enum { DEC_LAYOUT_UNKNOWN = 0, DEC_LAYOUT_FRAMES = 1, DEC_LAYOUT_PACKETS = 2 };

typedef struct DEC_OPEN_PARAM {
  int32_t nPort;          /* passed back as the callback's first argument */
  DEC_CALLBACK pCallback; /* decoded output */
  int32_t nBufferCount;   /* pictures decoded ahead in one run (4..50); see dec_write */
  int32_t nSourceMode;    /* 0 file, 1 or 2 stream */
  int32_t nPlanes;         /* 1: video as DEC_OUT_VIDEO_PLANES, without a copy into one block */
  int32_t nBothToCallback; /* 1: the caller takes video and audio itself */
  int32_t nChannel;        /* -1 all channels, else only that channel of 24-byte-head frames */
  int32_t nLayout;         /* DEC_LAYOUT_* */
} DEC_OPEN_PARAM;

/* The picture record of dec_ctrl commands 2 and 9: width, height, then the Y, U and V planes of
 * at most DEC_PICTURE_MAX_WIDTH x DEC_PICTURE_MAX_HEIGHT pixels. */
#define DEC_PICTURE_MAX_WIDTH 2560
#define DEC_PICTURE_MAX_HEIGHT 1920
typedef struct DEC_PICTURE {
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint8_t byPlanes[];
} DEC_PICTURE;

/* The on-screen time of dec_ctrl command 10. */
typedef struct DEC_FRAME_TIME {
  uint32_t dwYear, dwMonth, dwDay, dwHour, dwMinute, dwSecond;
} DEC_FRAME_TIME;

/* dec_ctrl commands. */
enum {
  DEC_CTRL_FRAME_RATE = 1,     /* int*: the output frame rate */
  DEC_CTRL_CUR_PICTURE = 2,    /* DEC_PICTURE*: the picture of the frame written last, once input
                                  is done (with the output off); 0 x 0 when that frame gave none */
  DEC_CTRL_HELD_FRAMES = 3,    /* int*: frames taken but not yet output (those kept back for
                                  reordering included: a file's are output once no more input
                                  comes) */
  DEC_CTRL_OUTPUT = 4,         /* int* 1/0: callback on or off (off: decode without pacing) */
  DEC_CTRL_VIDEO = 5,          /* int* (or null = 0) 1/0: video decoding */
  DEC_CTRL_AUDIO = 6,          /* int* (or null = 0) 1/0: audio decoding */
  DEC_CTRL_PLAYED_SECONDS = 7, /* returns the played time in seconds */
  DEC_CTRL_PLAYED_MS = 8,      /* returns the played time in milliseconds */
  DEC_CTRL_LAST_PICTURE = 9,   /* DEC_PICTURE*: the last picture shown (delivered to the
                                  callback, or fetched with command 2); returns 1, 0 when none */
  DEC_CTRL_FRAME_TIME = 10,    /* DEC_FRAME_TIME*: time of the current frame; 1, 0 when none */
  DEC_CTRL_BASE_TIME = 11,     /* int32_t*: base time of a file, seconds since the epoch */
  DEC_CTRL_SEEK_TIME = 12,     /* unsigned long* ms: a stream source cannot seek; ignored */
  DEC_CTRL_MODE = 13           /* int*: the caller's control mode, kept */
};

/* dec_reset modes. */
enum { DEC_RESET_DECODER = 0, DEC_RESET_INPUT = 2 };

VXDEC_API int dec_open(const DEC_OPEN_PARAM* param, int* handle);
VXDEC_API int dec_start(int handle);
/* Takes all len bytes; waits only when the frame queue (three times nBufferCount pictures) is
 * full, until two thirds of it have been taken (and returns at once when
 * dec_reset(DEC_RESET_INPUT) or dec_close drops the input meanwhile). A write of no bytes says
 * the input has ended for now (a file read to its end): the pictures kept back for reordering
 * are then shown; the next write with bytes goes on from there. */
VXDEC_API int dec_write(int handle, const uint8_t* data, int len, int flags);
VXDEC_API int dec_pause(int handle);
/* Outputs one more frame, then holds. */
VXDEC_API int dec_step_go(int handle);
VXDEC_API int dec_change_rate(int handle, int fps);
VXDEC_API int dec_reset(int handle, int mode);
VXDEC_API int dec_ctrl(int handle, int command, void* arg);
VXDEC_API int dec_stop(int handle);
/* After it returns no callback arrives and the handle is invalid. */
VXDEC_API int dec_close(int handle);

#ifdef __cplusplus
}
#endif

#endif
