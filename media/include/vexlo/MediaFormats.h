/* Layouts of the media the boards produce and the whole stack passes on: the frame heads the
 * board firmware writes in front of every encoded frame, the packed time stamp they carry, the
 * 128-byte stream file head in front of a record file, and (from StreamDataTypes.h) the
 * data-type codes the SDK's stream callback gives each frame.
 *
 * Every layout is packed and little-endian exactly as it crosses process and file boundaries;
 * each field offset is checked below. The header is plain C11 and C++17, so the simulated
 * firmware, the SDK, the player and the network libraries share one definition. */
#ifndef VEXLO_MEDIA_FORMATS_H
#define VEXLO_MEDIA_FORMATS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vexlo/StreamDataTypes.h"

#ifndef __cplusplus
#include <assert.h> /* static_assert in C11 */
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* ---- Packed local time -------------------------------------------------------------------- */

/* Local date and time in 32 bits: second in bits 0-5, minute 6-11, hour 12-16, day 17-21,
 * month 22-25 (1..12), year minus 2000 in 26-31. */
typedef uint32_t _VXTIME;

static inline _VXTIME VxTimePack(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                 unsigned second) {
  return (_VXTIME)((second & 0x3Fu) | (minute & 0x3Fu) << 6 | (hour & 0x1Fu) << 12 | (day & 0x1Fu) << 17 |
                   (month & 0x0Fu) << 22 | ((year - 2000u) & 0x3Fu) << 26);
}
static inline unsigned VxTimeSecond(_VXTIME t) { return t & 0x3Fu; }
static inline unsigned VxTimeMinute(_VXTIME t) { return (t >> 6) & 0x3Fu; }
static inline unsigned VxTimeHour(_VXTIME t) { return (t >> 12) & 0x1Fu; }
static inline unsigned VxTimeDay(_VXTIME t) { return (t >> 17) & 0x1Fu; }
static inline unsigned VxTimeMonth(_VXTIME t) { return (t >> 22) & 0x0Fu; }
static inline unsigned VxTimeYear(_VXTIME t) { return 2000u + ((t >> 26) & 0x3Fu); }

/* ---- Start-code frames: 00 00 01 and a type byte ------------------------------------------ */

/* The type byte after the start code decides the head that follows. */
enum {
  I_Frame = 0xFD,     /* key frame, NEW_FRAME_HEAD */
  P_Frame = 0xFC,     /* P frame, NEW_SHORT_HEAD */
  B_Frame = 0xFB,     /* handled as a key frame, NEW_FRAME_HEAD */
  A_Frame = 0xFA,     /* handled as a P frame, NEW_SHORT_HEAD */
  Audio_Frame = 0xF0, /* audio, NEW_SHORT_HEAD with a 16-bit length */
  MD_Frame = 0xF1     /* motion map, NEW_FRAME_HEAD */
};

#define VX_START_CODE_0 0x00
#define VX_START_CODE_1 0x00
#define VX_START_CODE_2 0x01

/* Head of I_Frame, B_Frame and MD_Frame frames (16 bytes); the payload follows directly. */
typedef struct NEW_FRAME_HEAD {
  uint8_t byStartCode[3]; /* 00 00 01 */
  uint8_t byFrameType;    /* I_Frame, B_Frame or MD_Frame */
  uint8_t byReserved;
  uint8_t byFrameRate; /* frames per second */
  uint8_t byWidth8;    /* picture width / 8 */
  uint8_t byHeight8;   /* picture height / 8 */
  _VXTIME stFrameTime; /* time stamp of the frame */
  uint32_t dwFrameLen; /* payload bytes after this head */
} NEW_FRAME_HEAD;

/* Head of P_Frame, A_Frame and Audio_Frame frames (8 bytes); the payload follows directly.
 * P and A frames carry a 32-bit payload length at offset 4; audio frames leave bytes 4..5
 * unused and carry a 16-bit payload length at offset 6 (wAudio[1]). */
typedef struct NEW_SHORT_HEAD {
  uint8_t byStartCode[3]; /* 00 00 01 */
  uint8_t byFrameType;    /* P_Frame, A_Frame or Audio_Frame */
  union {
    uint32_t dwFrameLen; /* P_Frame, A_Frame */
    uint16_t wAudio[2];  /* Audio_Frame: [0] unused, [1] payload length */
  };
} NEW_SHORT_HEAD;

/* ---- 24-byte heads: "VXAV" and its "AVE0" twin -------------------------------------------- */

#define VXSTD_MAGIC "VXAV"
#define AVSISTD_MAGIC "AVE0"
#define VXSTD_TRAILER_LEN 8u

/* Frame types of the 24-byte head (the firmware uses the start-code type values). */
enum { VXSTD_KEY_FRAME = 0xFD, VXSTD_P_FRAME = 0xFC, VXSTD_B_FRAME = 0xFE };

/* 24-byte head; the data and an 8-byte trailer follow. The checksum is the sum of bytes 0..22
 * modulo 256. A key frame's head may be followed by picture-size extension tags. */
typedef struct VXSTD_FRAME_HEAD {
  uint8_t byMagic[4];  /* "VXAV" ("AVE0" in the twin format) */
  uint8_t byFrameType; /* VXSTD_KEY_FRAME, VXSTD_P_FRAME, VXSTD_B_FRAME, ... */
  uint8_t byReserved5;
  uint8_t byChannel; /* capture channel */
  uint8_t byReserved7;
  uint32_t dwSequence; /* frame sequence number */
  uint32_t dwFrameLen; /* whole frame: this head, the data and the trailer */
  _VXTIME stFrameTime; /* time stamp of the frame */
  uint8_t byReserved20[3];
  uint8_t byChecksum; /* sum of bytes 0..22, modulo 256 */
} VXSTD_FRAME_HEAD;

/* The "AVE0" head has the same layout. */
typedef VXSTD_FRAME_HEAD AVSISTD_FRAME_HEAD;

/* Extension tags after a "VXAV" key-frame head. */
enum {
  VXSTD_TAG_SIZE8 = 0x80, /* 4 bytes: {0x80, unused, width / 8, height / 8} */
  VXSTD_TAG_INFO = 0x81,  /* 4 bytes, content unused */
  VXSTD_TAG_SIZE = 0x82   /* 8 bytes: {0x82, 3 unused, u16 width, u16 height} */
};

static inline uint8_t VxStdHeadChecksum(const VXSTD_FRAME_HEAD* head) {
  const uint8_t* b = (const uint8_t*)head;
  unsigned sum = 0;
  for (size_t i = 0; i < offsetof(VXSTD_FRAME_HEAD, byChecksum); ++i) sum += b[i];
  return (uint8_t)sum;
}

/* ---- Stream file head --------------------------------------------------------------------- */

#define STREAM_FILE_HEAD_MAGIC "VEXLO"
#define STREAM_FILE_HEAD_LEN 128u

/* The 128-byte head the SDK delivers before the first frame after a capture start and that
 * opens every record file; the first frame follows at dwHeadLen. The words at 12 to 40 are
 * constants of the format (values below); no reader interprets them. */
typedef struct STREAM_FILE_HEAD {
  uint8_t byMagic[5]; /* "VEXLO" */
  uint8_t byReserved5[7];
  uint32_t dwConst12;      /* 0x6000 */
  uint32_t dwConst16;      /* 0 */
  uint32_t dwConst20;      /* 0 */
  uint16_t wAudioChannels; /* 1 */
  uint16_t wAudioBits;     /* 8 */
  uint32_t dwAudioRate;    /* 8000 */
  uint32_t dwConst32;      /* 2 */
  uint16_t wWidth;         /* 352 */
  uint16_t wHeight;        /* 288 */
  uint16_t wConst40;       /* 0 */
  uint16_t wFrameRate;     /* 25 in the heads the SDK builds */
  _VXTIME stStartTime;
  _VXTIME stEndTime;
  uint32_t dwHeadLen; /* 128: where the first frame begins */
  uint8_t byReserved56[68];
  uint32_t dwReserved124; /* 0 */
} STREAM_FILE_HEAD;

/* Fills a head with the format's constant values, the given frame rate and times. */
static inline void StreamFileHeadInit(STREAM_FILE_HEAD* head, uint16_t frameRate, _VXTIME startTime,
                                      _VXTIME endTime) {
  memset(head, 0, sizeof *head);
  memcpy(head->byMagic, STREAM_FILE_HEAD_MAGIC, sizeof head->byMagic);
  head->dwConst12 = 0x6000;
  head->wAudioChannels = 1;
  head->wAudioBits = 8;
  head->dwAudioRate = 8000;
  head->dwConst32 = 2;
  head->wWidth = 352;
  head->wHeight = 288;
  head->wFrameRate = frameRate;
  head->stStartTime = startTime;
  head->stEndTime = endTime;
  head->dwHeadLen = STREAM_FILE_HEAD_LEN;
}

#pragma pack(pop)

/* ---- Layout checks ------------------------------------------------------------------------ */

static_assert(sizeof(_VXTIME) == 4, "_VXTIME size");

static_assert(offsetof(NEW_FRAME_HEAD, byStartCode) == 0, "NEW_FRAME_HEAD.byStartCode");
static_assert(offsetof(NEW_FRAME_HEAD, byFrameType) == 3, "NEW_FRAME_HEAD.byFrameType");
static_assert(offsetof(NEW_FRAME_HEAD, byReserved) == 4, "NEW_FRAME_HEAD.byReserved");
static_assert(offsetof(NEW_FRAME_HEAD, byFrameRate) == 5, "NEW_FRAME_HEAD.byFrameRate");
static_assert(offsetof(NEW_FRAME_HEAD, byWidth8) == 6, "NEW_FRAME_HEAD.byWidth8");
static_assert(offsetof(NEW_FRAME_HEAD, byHeight8) == 7, "NEW_FRAME_HEAD.byHeight8");
static_assert(offsetof(NEW_FRAME_HEAD, stFrameTime) == 8, "NEW_FRAME_HEAD.stFrameTime");
static_assert(offsetof(NEW_FRAME_HEAD, dwFrameLen) == 12, "NEW_FRAME_HEAD.dwFrameLen");
static_assert(sizeof(NEW_FRAME_HEAD) == 16, "NEW_FRAME_HEAD size");

static_assert(offsetof(NEW_SHORT_HEAD, byStartCode) == 0, "NEW_SHORT_HEAD.byStartCode");
static_assert(offsetof(NEW_SHORT_HEAD, byFrameType) == 3, "NEW_SHORT_HEAD.byFrameType");
static_assert(offsetof(NEW_SHORT_HEAD, dwFrameLen) == 4, "NEW_SHORT_HEAD.dwFrameLen");
static_assert(offsetof(NEW_SHORT_HEAD, wAudio) == 4, "NEW_SHORT_HEAD.wAudio");
static_assert(sizeof(NEW_SHORT_HEAD) == 8, "NEW_SHORT_HEAD size");

static_assert(offsetof(VXSTD_FRAME_HEAD, byMagic) == 0, "VXSTD_FRAME_HEAD.byMagic");
static_assert(offsetof(VXSTD_FRAME_HEAD, byFrameType) == 4, "VXSTD_FRAME_HEAD.byFrameType");
static_assert(offsetof(VXSTD_FRAME_HEAD, byReserved5) == 5, "VXSTD_FRAME_HEAD.byReserved5");
static_assert(offsetof(VXSTD_FRAME_HEAD, byChannel) == 6, "VXSTD_FRAME_HEAD.byChannel");
static_assert(offsetof(VXSTD_FRAME_HEAD, byReserved7) == 7, "VXSTD_FRAME_HEAD.byReserved7");
static_assert(offsetof(VXSTD_FRAME_HEAD, dwSequence) == 8, "VXSTD_FRAME_HEAD.dwSequence");
static_assert(offsetof(VXSTD_FRAME_HEAD, dwFrameLen) == 12, "VXSTD_FRAME_HEAD.dwFrameLen");
static_assert(offsetof(VXSTD_FRAME_HEAD, stFrameTime) == 16, "VXSTD_FRAME_HEAD.stFrameTime");
static_assert(offsetof(VXSTD_FRAME_HEAD, byReserved20) == 20, "VXSTD_FRAME_HEAD.byReserved20");
static_assert(offsetof(VXSTD_FRAME_HEAD, byChecksum) == 23, "VXSTD_FRAME_HEAD.byChecksum");
static_assert(sizeof(VXSTD_FRAME_HEAD) == 24, "VXSTD_FRAME_HEAD size");

static_assert(offsetof(STREAM_FILE_HEAD, byMagic) == 0, "STREAM_FILE_HEAD.byMagic");
static_assert(offsetof(STREAM_FILE_HEAD, byReserved5) == 5, "STREAM_FILE_HEAD.byReserved5");
static_assert(offsetof(STREAM_FILE_HEAD, dwConst12) == 12, "STREAM_FILE_HEAD.dwConst12");
static_assert(offsetof(STREAM_FILE_HEAD, dwConst16) == 16, "STREAM_FILE_HEAD.dwConst16");
static_assert(offsetof(STREAM_FILE_HEAD, dwConst20) == 20, "STREAM_FILE_HEAD.dwConst20");
static_assert(offsetof(STREAM_FILE_HEAD, wAudioChannels) == 24, "STREAM_FILE_HEAD.wAudioChannels");
static_assert(offsetof(STREAM_FILE_HEAD, wAudioBits) == 26, "STREAM_FILE_HEAD.wAudioBits");
static_assert(offsetof(STREAM_FILE_HEAD, dwAudioRate) == 28, "STREAM_FILE_HEAD.dwAudioRate");
static_assert(offsetof(STREAM_FILE_HEAD, dwConst32) == 32, "STREAM_FILE_HEAD.dwConst32");
static_assert(offsetof(STREAM_FILE_HEAD, wWidth) == 36, "STREAM_FILE_HEAD.wWidth");
static_assert(offsetof(STREAM_FILE_HEAD, wHeight) == 38, "STREAM_FILE_HEAD.wHeight");
static_assert(offsetof(STREAM_FILE_HEAD, wConst40) == 40, "STREAM_FILE_HEAD.wConst40");
static_assert(offsetof(STREAM_FILE_HEAD, wFrameRate) == 42, "STREAM_FILE_HEAD.wFrameRate");
static_assert(offsetof(STREAM_FILE_HEAD, stStartTime) == 44, "STREAM_FILE_HEAD.stStartTime");
static_assert(offsetof(STREAM_FILE_HEAD, stEndTime) == 48, "STREAM_FILE_HEAD.stEndTime");
static_assert(offsetof(STREAM_FILE_HEAD, dwHeadLen) == 52, "STREAM_FILE_HEAD.dwHeadLen");
static_assert(offsetof(STREAM_FILE_HEAD, byReserved56) == 56, "STREAM_FILE_HEAD.byReserved56");
static_assert(offsetof(STREAM_FILE_HEAD, dwReserved124) == 124, "STREAM_FILE_HEAD.dwReserved124");
static_assert(sizeof(STREAM_FILE_HEAD) == STREAM_FILE_HEAD_LEN, "STREAM_FILE_HEAD size");

#ifdef __cplusplus
}
#endif

#endif
