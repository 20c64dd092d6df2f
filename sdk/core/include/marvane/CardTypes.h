/* Public records, enumerations and error codes of the board SDK that the object model fills for
 * the caller. Plain C and C++; every record keeps its byte layout on every build (checked below),
 * because the caller's compiler lays out the same header. */
#ifndef MARVANE_CARD_TYPES_H
#define MARVANE_CARD_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MARVANE_STATIC_ASSERT static_assert
#else
#define MARVANE_STATIC_ASSERT _Static_assert
#endif

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef uint32_t HANDLE;

/* Error codes kept in the SDK's last-error word. */
#define CARD_ERR_PARAM 0xC0000003u             /* bad argument: null record, index or value out of range */
#define CARD_ERR_PREVIEW 0xC000000Fu           /* the driver refused to switch a preview off */
#define CARD_ERR_IMAGE_SIZE 0xC0000011u        /* DSP image too small or larger than 16 MiB - 1 */
#define CARD_ERR_IMAGE_FORMAT 0xC0000012u      /* DSP image of an unknown or unusable format */
#define CARD_ERR_TOO_MANY_SECTIONS 0xC0000013u /* DSP image with more than 256 sections */
#define CARD_ERR_FAILED 0xC0000014u            /* object, device or engine missing; download refused */
#define CARD_ERR_DOWNLOAD 0xC0000015u          /* the driver did not echo a section */
#define CARD_ERR_IOCTL 0xC0000016u             /* a request to the driver failed */
#define CARD_ERR_TIMER 0xC0000017u             /* the timer service refused a timer */
#define CARD_ERR_INIT 0xD0000001u              /* no DSP came up, or no board was built */

typedef enum VideoStandard_t {
  STANDARD_AUTO = 0,
  STANDARD_PAL = 1,
  STANDARD_NTSC = 2,
  STANDARD_720P = 3,
  STANDARD_1080I = 4,
  STANDARD_1080P = 5,
  STANDARD_VGA1280x1024 = 6,
  STANDARD_VGA1024x768 = 7,
  STANDARD_VGA800x600 = 8,
  VIDEO_STANDARDS = 9
} VideoStandard_t;

typedef enum BOARD_TYPE_DS {
  CARD_A1 = 17,
  CARD_A2 = 18,
  CARD_A3 = 19,
  CARD_B1 = 24,
  CARD_B2 = 26,
  CARD_B3 = 28,
  CARD_C1 = 29,
  CARD_B4 = 30,
  CARD_D1 = 34,
  CARD_D2 = 35,
  CARD_E1 = 36,
  CARD_F1 = 37,
  CARD_F2 = 38,
  CARD_F3 = 39,
  INVALID_CARD_TYPE = (int32_t)0xFFFFFFFF
} BOARD_TYPE_DS;

/* Capability word of DS_BOARD_DETAIL: bit fields packed into one UINT. */
#define BOARD_CAPS(inputStandard, encodeFormat, imageFormat, countOSD, imgstmFormat)             \
  (((UINT)(inputStandard)&0xFFu) | ((UINT)(encodeFormat)&0xFFu) << 8 |                             \
   ((UINT)(imageFormat)&0x0Fu) << 16 | ((UINT)(countOSD)&0x0Fu) << 20 |                            \
   ((UINT)(imgstmFormat)&0xFFu) << 24)

#pragma pack(push, 1)

/* One board, filled by Card_GetBoardDetail (68 bytes). */
typedef struct DS_BOARD_DETAIL {
  uint32_t type; /* BOARD_TYPE_DS */
  BYTE sn[16];
  UINT dspCount;
  UINT firstDspIndex;
  UINT encodeChannelCount;
  UINT firstEncodeChannelIndex;
  UINT decodeChannelCount;
  UINT firstDecodeChannelIndex;
  UINT displayChannelCount;
  UINT firstDisplayChannelIndex;
  UINT capabilities; /* inputStandard 0-7, encodeFormat 8-15, imageFormat 16-19,
                        countOSD 20-23, imgstmFormat 24-31 */
  UINT reserved1;
  UINT reserved2;
  UINT reserved3;
} DS_BOARD_DETAIL;

/* What a channel offers beside video (3 bytes). */
typedef struct tagChannelCapability {
  UCHAR bAudioPreview;
  UCHAR bAlarmIO;
  UCHAR bWatchDog;
} CHANNEL_CAPABILITY;

/* A rectangle in pixels; right and bottom are inclusive. */
typedef struct _RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} RECT;

/* One region of a display output (Card_SetDisplayRegion): colour r, g, b and a parameter word
 * that is passed to the DSP unchanged. */
typedef struct REGION_PARAM {
  UINT left;
  UINT top;
  UINT width;
  UINT height;
  UINT r;
  UINT g;
  UINT b;
  UINT param;
} REGION_PARAM;

/* Frame counts of a channel's main stream (Card_GetFramesStatistics). */
typedef struct FRAMES_STATISTICS {
  UINT VideoFrames;
  UINT AudioFrames;
  UINT FramesLost; /* video and audio frames the DSP lost */
  UINT Reserved;
  UINT ByteRate;   /* KiB/s over the last 3 seconds */
} FRAMES_STATISTICS;

/* The DSP clock (Card_SetupDateTime); the two reserved words are not used. */
typedef struct DATETIME_PARAM {
  UINT year;
  UINT month;
  UINT day;
  UINT unused1;
  UINT hour;
  UINT minute;
  UINT second;
  UINT unused2;
} DATETIME_PARAM;

#pragma pack(pop)

MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, type) == 0, "DS_BOARD_DETAIL.type");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, sn) == 4, "DS_BOARD_DETAIL.sn");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, dspCount) == 20, "DS_BOARD_DETAIL.dspCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstDspIndex) == 24, "DS_BOARD_DETAIL.firstDspIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, encodeChannelCount) == 28, "DS_BOARD_DETAIL.encodeChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstEncodeChannelIndex) == 32, "DS_BOARD_DETAIL.firstEncodeChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, decodeChannelCount) == 36, "DS_BOARD_DETAIL.decodeChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstDecodeChannelIndex) == 40, "DS_BOARD_DETAIL.firstDecodeChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, displayChannelCount) == 44, "DS_BOARD_DETAIL.displayChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstDisplayChannelIndex) == 48, "DS_BOARD_DETAIL.firstDisplayChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, capabilities) == 52, "DS_BOARD_DETAIL.capabilities");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, reserved1) == 56, "DS_BOARD_DETAIL.reserved1");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, reserved3) == 64, "DS_BOARD_DETAIL.reserved3");
MARVANE_STATIC_ASSERT(sizeof(DS_BOARD_DETAIL) == 68, "DS_BOARD_DETAIL size");
MARVANE_STATIC_ASSERT(offsetof(CHANNEL_CAPABILITY, bAlarmIO) == 1, "CHANNEL_CAPABILITY.bAlarmIO");
MARVANE_STATIC_ASSERT(offsetof(CHANNEL_CAPABILITY, bWatchDog) == 2, "CHANNEL_CAPABILITY.bWatchDog");
MARVANE_STATIC_ASSERT(sizeof(CHANNEL_CAPABILITY) == 3, "CHANNEL_CAPABILITY size");
MARVANE_STATIC_ASSERT(offsetof(RECT, top) == 4, "RECT.top");
MARVANE_STATIC_ASSERT(offsetof(RECT, right) == 8, "RECT.right");
MARVANE_STATIC_ASSERT(offsetof(RECT, bottom) == 12, "RECT.bottom");
MARVANE_STATIC_ASSERT(sizeof(RECT) == 16, "RECT size");

MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, r) == 16, "REGION_PARAM.r");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, param) == 28, "REGION_PARAM.param");
MARVANE_STATIC_ASSERT(sizeof(REGION_PARAM) == 32, "REGION_PARAM size");
MARVANE_STATIC_ASSERT(offsetof(FRAMES_STATISTICS, ByteRate) == 16, "FRAMES_STATISTICS.ByteRate");
MARVANE_STATIC_ASSERT(sizeof(FRAMES_STATISTICS) == 20, "FRAMES_STATISTICS size");
MARVANE_STATIC_ASSERT(offsetof(DATETIME_PARAM, hour) == 16, "DATETIME_PARAM.hour");
MARVANE_STATIC_ASSERT(sizeof(DATETIME_PARAM) == 32, "DATETIME_PARAM size");

#ifdef __cplusplus
}
#endif
#undef MARVANE_STATIC_ASSERT

#endif
