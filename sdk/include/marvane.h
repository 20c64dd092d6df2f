/* Board SDK for the capture and encoder boards: everything an application needs to call
 * libmarvane.so. Plain C11 and C++; include it as <marvane.h> and link with libmarvane.so.
 *
 * Records without pointers are packed exactly as laid out, so the caller's compiler and the
 * SDK agree byte for byte on every build; the preview buffer descriptor holds native pointers
 * and keeps natural alignment (24 bytes on i386, 40 on x86_64). Every layout is checked below.
 *
 * Results: 0 for success, -1 for a refused argument or call order or a missing object, otherwise
 * the failing operation's own code (CARD_ERR_*). Getters return their value. The code of the
 * last failure inside the SDK stays readable through Card_GetLastErrorNum. */
#ifndef MARVANE_H
#define MARVANE_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <vexlo/StreamDataTypes.h>

#ifdef __cplusplus
extern "C" {
#define MARVANE_STATIC_ASSERT static_assert
#else
#define MARVANE_STATIC_ASSERT _Static_assert
#endif

/* ---- Basic types ---------------------------------------------------------------------------- */

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint16_t WORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;

/* A channel handle: the global channel number 0..255, or CARD_INVALID_HANDLE. */
typedef uint32_t HANDLE;
#define CARD_INVALID_HANDLE 0xFFFFFFFFu

/* ---- Error codes ---------------------------------------------------------------------------- */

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

/* ---- Enumerations --------------------------------------------------------------------------- */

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
  INVALID_CARD_TYPE = -1 /* 0xFFFFFFFF in the record's 32-bit field */
} BOARD_TYPE_DS;

/* Date and time placeholders of an OSD line: replaced by the host's local time when the line
 * is drawn. */
enum {
  OSD_CODE_YEAR = 0x9000,       /* "%04d" */
  OSD_CODE_YEAR2 = 0x9001,      /* year - 2000, "%02d" */
  OSD_CODE_MONTH_NAME = 0x9002, /* "Jan" .. "Dec" */
  OSD_CODE_MONTH = 0x9003,      /* 1..12, "%02d" */
  OSD_CODE_DAY = 0x9004,        /* "%02d" */
  OSD_CODE_WEEKDAY = 0x9005,    /* "Sun" .. "Sat" */
  OSD_CODE_WEEKDAY_CN = 0x9006, /* GB2312 weekday name */
  OSD_CODE_HOUR = 0x9007,       /* 0..23, "%02d" */
  OSD_CODE_HOUR12 = 0x9008,     /* "AM"/"PM" and 1..12 */
  OSD_CODE_MINUTE = 0x9009,     /* "%02d" */
  OSD_CODE_SECOND = 0x900A      /* "%02d" */
};

/* ---- Records -------------------------------------------------------------------------------- */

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
  /* inputStandard bits 0-7, encodeFormat 8-15, imageFormat 16-19, countOSD 20-23,
     imgstmFormat 24-31 */
  UINT capabilities;
  UINT reserved1;
  UINT reserved2;
  UINT reserved3;
} DS_BOARD_DETAIL;

/* One DSP, filled by Card_GetDspDetail (24 bytes). */
typedef struct DS_DSP_DETAIL {
  UINT encodeChannelCount;
  UINT firstEncodeChannelIndex;
  UINT decodeChannelCount;
  UINT firstDecodeChannelIndex;
  UINT displayChannelCount;
  UINT firstDisplayChannelIndex;
} DS_DSP_DETAIL;

/* Versions, filled by Card_GetSDKVersion (24 bytes).
 * SDKVersion: 0x00010001, major in the high 16 bits, minor in the low 16 bits.
 * SDKBuildNum, DriverVersion, DriverBuildNum: build dates written in hex digits as 0x02YYMMDD,
 * the year 20YY (0x02110920 is 20 September 2011).
 * DspVersion, DspBuildNum: both the version word of the DSP image library once an image was
 * loaded from DSPIMG.LIB; before that the first DSP's own version and hardware version words. */
typedef struct tagVersion {
  ULONG DspVersion;
  ULONG DspBuildNum;
  ULONG DriverVersion;
  ULONG DriverBuildNum;
  ULONG SDKVersion;
  ULONG SDKBuildNum;
} VERSION_INFO;

/* What a channel offers beside video (3 bytes). */
typedef struct tagChannelCapability {
  UCHAR bAudioPreview;
  UCHAR bAlarmIO;
  UCHAR bWatchDog;
} CHANNEL_CAPABILITY;

/* One region of a display output (32 bytes); colours 0..255 each. */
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

/* A rectangle in pixels; right and bottom are inclusive (16 bytes). */
typedef struct _RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} RECT;

/* Frame counts of a channel's main stream, filled by Card_GetFramesStatistics (20 bytes).
 * VideoFrames and AudioFrames count the frames the DSP wrote for the stream callback, less those
 * the SDK lost. FramesLost counts the video and audio frames the DSP could not write, and those the
 * SDK lost: written over by the board before they were read (a stream callback that held its
 * thread too long) or cleared by a restart of the DSP. While the stream runs the SDK's losses show
 * as far as they are known, never more; all of them once the capture stopped. A restart of the DSP
 * starts the DSP's own counts again from 0. */
typedef struct FRAMES_STATISTICS {
  UINT VideoFrames;
  UINT AudioFrames;
  UINT FramesLost;
  UINT Reserved;
  UINT ByteRate; /* KiB/s over the last seconds */
} FRAMES_STATISTICS;

/* The DSP clock, read by Card_SetupDateTime (32 bytes). */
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

/* Buffer descriptor of Card_StartVideoPreviewEx. The caller fills width and height (each at
 * least 2), frameReady and userWord; the SDK writes back frameSize (width * height * 3 / 2), the
 * width and height it chose and frameAddress, where each new planar 4:2:0 frame lies. frameReady
 * is posted once per new frame. Descriptor and semaphore must outlive the preview.
 * The order of the chroma planes depends on the DSP family: Hi3520 boards deliver their
 * semi-planar frames converted to Y, U, V (the Y plane, then the U plane, then the V plane);
 * every other family (DM642, DM648, VS2801, Hi3511) hands out its frames as the DSP wrote them,
 * Y, V, U. The same holds for the pictures of Card_SetImageStream. */
typedef struct PREVIEW_BUFFER_DESC {
  UINT frameSize;
  UINT width;
  UINT height;
  BYTE* frameAddress;
  sem_t* frameReady;
  UINT userWord; /* copied, not used */
} PREVIEW_BUFFER_DESC;

/* ---- Callbacks ------------------------------------------------------------------------------ */

/* Every encoded frame, on the device's stream thread. data points into the stream ring the
 * board writes and is valid during the call only: the board does not wait for the callback, so
 * while a slow callback still reads a frame the board may already be writing later frames over
 * it (the ring holds a few seconds of the DSP's channels). Copy what is kept beyond the call, or
 * hand it on at once, and return quickly: the ring is not read while a callback runs, and frames
 * the board writes over before they are read are lost (FRAMES_STATISTICS.FramesLost counts them).
 * type: a STREAMDATA_* code (<vexlo/StreamDataTypes.h>). data: the frame as the board wrote it,
 * a frame head and the payload (H.264 access unit, G.711 audio or motion map). Key frames carry
 * the 16-byte NEW_FRAME_HEAD, P and audio frames the 8-byte NEW_SHORT_HEAD (both 00 00 01 and a
 * type byte); other boards (the simulated Hi3520) write the 24-byte "VXAV" VXSTD_FRAME_HEAD and an
 * 8-byte trailer. STREAMDATA_HEADER and STREAMDATA_SUB_HEADER bring the 128-byte STREAM_FILE_HEAD
 * before a capture's first frame. All layouts: <vexlo/MediaFormats.h>. */
typedef int (*STREAM_DIRECT_READ_CALLBACK)(UINT channel, BYTE* data, UINT type, UINT length, void* user);
/* A picture of the image stream was copied into the buffer given to Card_SetImageStream (planar
 * 4:2:0; the chroma order per DSP family as under PREVIEW_BUFFER_DESC). */
typedef int (*IMAGE_STREAM_CALLBACK)(UINT channel, UINT length, void* user);

/* ---- Functions ------------------------------------------------------------------------------ */

/* The library's only exported names (the SDK builds with hidden visibility by default). */
#pragma GCC visibility push(default)

/* SDK and boards */
/* Needs "DSPIMG.LIB", "asc16", "hzk16" and "NoSignal.bmp" in the executable's folder (loading
 * the SDK changes the working directory there); without them no DSP comes up. The reason for a
 * failure is written to the SDK log, "/etc/ketra/ketra_sdka.log" or "ketra_sdkb.log" (the more
 * recently modified one), and nowhere else: CARD_ERR_INIT is a result, not a last error, and
 * Card_GetLastErrorNum tells nothing of it (it stays 0 when the runtime files or the boards are
 * missing; a DSP that refused its code download leaves CARD_ERR_FAILED). Card_DeInitDSPs closes
 * what a failed Card_InitDSPs opened. */
/* Both are refused with -1 on the SDK's own threads, that is inside the stream, image-stream and
 * other callbacks of the SDK: call them from a thread of the application. */
int Card_InitDSPs(void); /* board count, CARD_ERR_INIT, or -1 when refused */
int Card_DeInitDSPs(void);
int Card_ResetDSP(int dsp); /* 1 restarted, 0 no such device, -1 refused or failed */
int Card_GetBoardDetail(UINT board, DS_BOARD_DETAIL* detail);
int Card_GetDspDetail(UINT dsp, DS_DSP_DETAIL* detail);
int Card_GetSDKVersion(VERSION_INFO* version);
/* The CARD_ERR_* code of the last failure inside the SDK, 0 until one; never cleared. Refused
 * arguments and call orders leave it as it is; so does the CARD_ERR_INIT of Card_InitDSPs. */
UINT Card_GetLastErrorNum(void);
int Card_GetBoardCount(void);
int Card_GetEncodeChannelCount(void);
int Card_GetTotalDSPs(void);
int Card_GetTotalChannels(void);
/* The video standard the next Card_InitDSPs sets on every channel: STANDARD_PAL when this was
 * never called (the control center, by contrast, sets STANDARD_NTSC unless its settings name
 * another); STANDARD_AUTO has each channel's standard detected. */
int Card_SetDefaultVideoStandard(VideoStandard_t standard);
int Card_RegisterImageStreamCallback(IMAGE_STREAM_CALLBACK callback, void* user);
/* A record file the player plays is one channel's main stream as this callback delivers it: the
 * 128-byte STREAM_FILE_HEAD of STREAMDATA_HEADER first (it comes before the channel's first
 * frame after a capture start, so register before starting), then the STREAMDATA_I,
 * STREAMDATA_P and STREAMDATA_AUDIO frames as delivered, in order, from a key frame on; no
 * motion data (STREAMDATA_MOTION, STREAMDATA_MOTION_MAP) and no sub-stream frames. One file per
 * channel (the callback's channel argument). examples/record.c writes such files. */
int Card_RegisterStreamDirectReadCallback(STREAM_DIRECT_READ_CALLBACK callback, void* user);
int Card_DoCustomCmd(UINT command, void* inBuffer, UINT inSize, void* outBuffer, UINT outSize,
                     UINT* returned);

/* Channels */
HANDLE Card_ChannelOpen(UINT channel);
int Card_ChannelClose(HANDLE channel);
int Card_GetCapability(HANDLE channel, CHANNEL_CAPABILITY* capability);
int Card_GetBoardInfo(HANDLE channel, UINT* type, BYTE* serial);
/* Stream types: bit 0 video, bit 1 audio, so 1 video only, 2 audio only, 3 both (the default);
 * other values are refused. The same for the sub stream. */
int Card_SetStreamType(HANDLE channel, WORD type);
int Card_GetStreamType(HANDLE channel, UINT* type);
int Card_SetSubStreamType(HANDLE channel, WORD type);
int Card_GetSubStreamType(HANDLE channel, UINT* type);
int Card_GetSubChannelStreamType(void);
int Card_SetupSubChannel(HANDLE channel, UINT sub);
int Card_GetVideoSignal(HANDLE channel); /* 0 video present */
int Card_GetSoundLevel(HANDLE channel);
int Card_GetFramesStatistics(HANDLE channel, FRAMES_STATISTICS* statistics);
int Card_SetEncoderPictureFormat(HANDLE channel, UINT format);
int Card_SetSubEncoderPictureFormat(HANDLE channel, UINT format);
int Card_SetVideoStandard(HANDLE channel, VideoStandard_t standard);
int Card_SetVideoPara(HANDLE channel, int brightness, int contrast, int saturation, int hue);
int Card_GetVideoPara(HANDLE channel, VideoStandard_t* standard, int* brightness, int* contrast,
                      int* saturation, int* hue);
int Card_SetVideoDetectPrecision(HANDLE channel, UINT value);
int Card_SetAudioPreview(HANDLE channel, int on);
int Card_SetBitrateControlMode(HANDLE channel, UINT mode);
int Card_SetupBitrateControl(HANDLE channel, UINT bitrate);
int Card_SetDefaultQuant(HANDLE channel, UINT quantiser, UINT second, UINT third);
int Card_SetIBPMode(HANDLE channel, UINT keyFrameInterval, UINT second, UINT third, UINT fps);
int Card_SetInputVideoPosition(HANDLE channel, UINT x, UINT y);
int Card_CaptureIFrame(HANDLE channel);
int Card_StartVideoCapture(HANDLE channel);
int Card_StopVideoCapture(HANDLE channel);
int Card_StartSubVideoCapture(HANDLE channel);
int Card_StopSubVideoCapture(HANDLE channel);
int Card_SetupMotionDetection(HANDLE channel, RECT* rects, UINT count);
int Card_AdjustMotionDetectPrecision(HANDLE channel, UINT level, UINT sensitivity, UINT threshold);
int Card_StartMotionDetection(HANDLE channel);
int Card_StopMotionDetection(HANDLE channel);
int Card_MotionAnalyzer(HANDLE channel, BYTE* motionData, UINT threshold, UINT* results);
int Card_StartBlindDetection(HANDLE channel, UINT level, UINT a, UINT b, UINT c, UINT d);
int Card_StopBlindDetection(HANDLE channel);
int Card_StartIntelligentSearch(HANDLE channel);
int Card_StopIntelligentSearch(HANDLE channel);
int Card_SetupDateTime(HANDLE channel, DATETIME_PARAM* dateTime);

/* Preview, pictures, OSD, logo, masks */
int Card_StartVideoPreview(HANDLE channel, ULONG window, RECT* area, RECT* picture, UINT fps);
/* Frames at the descriptor's frameAddress: planar 4:2:0, Y, U, V on Hi3520 boards and Y, V, U on
 * every other family (PREVIEW_BUFFER_DESC). */
int Card_StartVideoPreviewEx(HANDLE channel, PREVIEW_BUFFER_DESC* descriptor, sem_t* semaphore, UINT mode,
                             UINT fps);
int Card_StopVideoPreview(HANDLE channel);
/* Pictures of width * height * 3 / 2 bytes, planar 4:2:0: Y, U, V on Hi3520 boards, Y, V, U on every
 * other family (as for Card_StartVideoPreviewEx). */
int Card_SetImageStream(HANDLE channel, UINT enable, UINT fps, UINT width, UINT height, BYTE* buffer);
/* *size: in, the room in buffer; out, the picture's length. A picture longer than the room is not
 * written: -1, with *size set to the length needed. Where the SDK knows the picture's size (the
 * size the board reports with it; else the one picture size of the channel's video standard, or
 * else the one of 352 x 288, 352 x 240, 704 x 576 and 704 x 480, whose 4:2:0 or 4:2:2 amount is
 * the length delivered) the picture is planar 4:2:0 on every board: the Y plane (width x height
 * bytes), then the V plane, then the U plane (width/2 x height/2 bytes each). Its size then
 * follows from its length: width x height = length x 2/3 (704 x 576: 608256 bytes), and of the
 * sizes of one standard only 2CIF and its half-width twin share a pixel count (704 x 288 and
 * 352 x 576 under PAL). Where the SDK does not know the size, or the board's layout has no
 * conversion for it, the picture is handed over as the board delivered it, in the board's own
 * layout. The simulated boards deliver their whole input picture (704 x 576 under PAL, 704 x 480
 * under NTSC) and report its size. */
int Card_GetOriginalImage(HANDLE channel, BYTE* buffer, UINT* size);
/* One picture of the channel as a baseline JPEG, at the size the DSP delivers the picture: the
 * simulated boards deliver their whole input picture whatever the channel encodes, 704 x 576
 * under PAL and 704 x 480 under NTSC (so 704 x 576 from a CIF stream); raw pictures of 352 x 288
 * and 352 x 240 are coded at that size. quality: 0..100 on libjpeg's scale, above 100 refused
 * with -1; a DSP that codes the picture itself (the simulated Hi3520, for a quality above 0) is
 * given it in tens, 1..9 counting as 10. *size: in, the room in buffer; out, the JPEG's length.
 * The length is known only once coded; no JPEG of this call is longer than 4,147,200 bytes
 * (1920 x 1080 x 2, the work buffer the picture is fetched into). A JPEG longer than the room is
 * not written: -1 and *size 0 (nothing tells the length needed). */
int Card_GetJpegImage(HANDLE channel, BYTE* buffer, UINT* size, UINT quality);
/* yuv: a 4:2:0 picture in the layout of Card_GetOriginalImage (Y, then V, then U), written as a
 * standard 24-bit BMP file: a 54-byte head, rows bottom-up, each row padded with zero bytes to a
 * whole number of 4-byte words. Needs Card_InitDSPs first (the conversion belongs to the display
 * engine the bring-up makes): before it, and after Card_DeInitDSPs, -1 and no file. */
int Card_SaveYUVToBmpFile(const char* path, BYTE* yuv, int width, int height);
/* Reads a 24-bit BMP file with a 54-byte head into yuv (size bytes of room) in the same layout,
 * width x height x 3/2 bytes: standard files with rows padded to 4-byte words, and files whose
 * rows are not padded, as versions of this SDK before this one wrote them; the file's length
 * tells which (up to 8 bytes after the rows are allowed). Needs Card_InitDSPs first, as
 * Card_SaveYUVToBmpFile. */
int Card_LoadYUVFromBmpFile(const char* path, BYTE* yuv, UINT size, UINT* width, UINT* height);
int Card_SetOsd(HANDLE channel, UINT on);
/* Each line: x, y, then up to 44 character codes or OSD_CODE_* placeholders, ended by 0. */
int Card_SetOsdDisplayMode(HANDLE channel, UINT brightness, UINT flags, UINT flags2, WORD* line1,
                           WORD* line2);
int Card_SetOsdDisplayModeEx(HANDLE channel, UINT brightness, BYTE flag, UINT flags2, UINT count,
                             WORD** lines);
/* Colour key red, green, blue 0..255 each. */
int Card_SetLogoDisplayMode(HANDLE channel, WORD red, WORD green, WORD blue, WORD translucency, int flash);
int Card_SetLogo(HANDLE channel, UINT x, UINT y, UINT width, UINT height, BYTE* bitmap);
int Card_StopLogo(HANDLE channel);
int Card_SetupMask(HANDLE channel, RECT* rects, int count);
int Card_StopMask(HANDLE channel);

/* Display outputs (spot monitors) */
int Card_SetEncoderVideoExtOutput(HANDLE channel, UINT mode, BYTE enable, UINT display, UINT region,
                                  UINT reserved);
/* colour 0x00BBGGRR */
int Card_SetDisplayStandard(UINT display, UINT mode, VideoStandard_t standard, UINT colour);
int Card_SetDisplayRegion(UINT display, UINT count, REGION_PARAM* regions, UINT reserved);
int Card_SetDisplayRegionPosition(UINT display, UINT region, int x, int y);
int Card_FillDisplayRegion(UINT display, UINT region, BYTE* data);

#pragma GCC visibility pop

/* ---- Layout checks -------------------------------------------------------------------------- */

MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, type) == 0, "DS_BOARD_DETAIL.type");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, sn) == 4, "DS_BOARD_DETAIL.sn");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, dspCount) == 20, "DS_BOARD_DETAIL.dspCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstDspIndex) == 24, "DS_BOARD_DETAIL.firstDspIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, encodeChannelCount) == 28,
                      "DS_BOARD_DETAIL.encodeChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstEncodeChannelIndex) == 32,
                      "DS_BOARD_DETAIL.firstEncodeChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, decodeChannelCount) == 36,
                      "DS_BOARD_DETAIL.decodeChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstDecodeChannelIndex) == 40,
                      "DS_BOARD_DETAIL.firstDecodeChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, displayChannelCount) == 44,
                      "DS_BOARD_DETAIL.displayChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, firstDisplayChannelIndex) == 48,
                      "DS_BOARD_DETAIL.firstDisplayChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, capabilities) == 52, "DS_BOARD_DETAIL.capabilities");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, reserved1) == 56, "DS_BOARD_DETAIL.reserved1");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, reserved2) == 60, "DS_BOARD_DETAIL.reserved2");
MARVANE_STATIC_ASSERT(offsetof(DS_BOARD_DETAIL, reserved3) == 64, "DS_BOARD_DETAIL.reserved3");
MARVANE_STATIC_ASSERT(sizeof(DS_BOARD_DETAIL) == 68, "DS_BOARD_DETAIL size");

MARVANE_STATIC_ASSERT(offsetof(DS_DSP_DETAIL, firstEncodeChannelIndex) == 4,
                      "DS_DSP_DETAIL.firstEncodeChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_DSP_DETAIL, decodeChannelCount) == 8, "DS_DSP_DETAIL.decodeChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_DSP_DETAIL, firstDecodeChannelIndex) == 12,
                      "DS_DSP_DETAIL.firstDecodeChannelIndex");
MARVANE_STATIC_ASSERT(offsetof(DS_DSP_DETAIL, displayChannelCount) == 16,
                      "DS_DSP_DETAIL.displayChannelCount");
MARVANE_STATIC_ASSERT(offsetof(DS_DSP_DETAIL, firstDisplayChannelIndex) == 20,
                      "DS_DSP_DETAIL.firstDisplayChannelIndex");
MARVANE_STATIC_ASSERT(sizeof(DS_DSP_DETAIL) == 24, "DS_DSP_DETAIL size");

MARVANE_STATIC_ASSERT(offsetof(VERSION_INFO, DspBuildNum) == 4, "VERSION_INFO.DspBuildNum");
MARVANE_STATIC_ASSERT(offsetof(VERSION_INFO, DriverVersion) == 8, "VERSION_INFO.DriverVersion");
MARVANE_STATIC_ASSERT(offsetof(VERSION_INFO, DriverBuildNum) == 12, "VERSION_INFO.DriverBuildNum");
MARVANE_STATIC_ASSERT(offsetof(VERSION_INFO, SDKVersion) == 16, "VERSION_INFO.SDKVersion");
MARVANE_STATIC_ASSERT(offsetof(VERSION_INFO, SDKBuildNum) == 20, "VERSION_INFO.SDKBuildNum");
MARVANE_STATIC_ASSERT(sizeof(VERSION_INFO) == 24, "VERSION_INFO size");

MARVANE_STATIC_ASSERT(offsetof(CHANNEL_CAPABILITY, bAlarmIO) == 1, "CHANNEL_CAPABILITY.bAlarmIO");
MARVANE_STATIC_ASSERT(offsetof(CHANNEL_CAPABILITY, bWatchDog) == 2, "CHANNEL_CAPABILITY.bWatchDog");
MARVANE_STATIC_ASSERT(sizeof(CHANNEL_CAPABILITY) == 3, "CHANNEL_CAPABILITY size");

MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, top) == 4, "REGION_PARAM.top");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, width) == 8, "REGION_PARAM.width");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, height) == 12, "REGION_PARAM.height");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, r) == 16, "REGION_PARAM.r");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, g) == 20, "REGION_PARAM.g");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, b) == 24, "REGION_PARAM.b");
MARVANE_STATIC_ASSERT(offsetof(REGION_PARAM, param) == 28, "REGION_PARAM.param");
MARVANE_STATIC_ASSERT(sizeof(REGION_PARAM) == 32, "REGION_PARAM size");

MARVANE_STATIC_ASSERT(offsetof(RECT, top) == 4, "RECT.top");
MARVANE_STATIC_ASSERT(offsetof(RECT, right) == 8, "RECT.right");
MARVANE_STATIC_ASSERT(offsetof(RECT, bottom) == 12, "RECT.bottom");
MARVANE_STATIC_ASSERT(sizeof(RECT) == 16, "RECT size");

MARVANE_STATIC_ASSERT(offsetof(FRAMES_STATISTICS, AudioFrames) == 4, "FRAMES_STATISTICS.AudioFrames");
MARVANE_STATIC_ASSERT(offsetof(FRAMES_STATISTICS, FramesLost) == 8, "FRAMES_STATISTICS.FramesLost");
MARVANE_STATIC_ASSERT(offsetof(FRAMES_STATISTICS, Reserved) == 12, "FRAMES_STATISTICS.Reserved");
MARVANE_STATIC_ASSERT(offsetof(FRAMES_STATISTICS, ByteRate) == 16, "FRAMES_STATISTICS.ByteRate");
MARVANE_STATIC_ASSERT(sizeof(FRAMES_STATISTICS) == 20, "FRAMES_STATISTICS size");

MARVANE_STATIC_ASSERT(offsetof(DATETIME_PARAM, month) == 4, "DATETIME_PARAM.month");
MARVANE_STATIC_ASSERT(offsetof(DATETIME_PARAM, day) == 8, "DATETIME_PARAM.day");
MARVANE_STATIC_ASSERT(offsetof(DATETIME_PARAM, hour) == 16, "DATETIME_PARAM.hour");
MARVANE_STATIC_ASSERT(offsetof(DATETIME_PARAM, minute) == 20, "DATETIME_PARAM.minute");
MARVANE_STATIC_ASSERT(offsetof(DATETIME_PARAM, second) == 24, "DATETIME_PARAM.second");
MARVANE_STATIC_ASSERT(sizeof(DATETIME_PARAM) == 32, "DATETIME_PARAM size");

MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, width) == 4, "PREVIEW_BUFFER_DESC.width");
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, height) == 8, "PREVIEW_BUFFER_DESC.height");
#if UINTPTR_MAX == 0xFFFFFFFFu
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, frameAddress) == 12,
                      "PREVIEW_BUFFER_DESC.frameAddress (i386)");
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, frameReady) == 16,
                      "PREVIEW_BUFFER_DESC.frameReady (i386)");
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, userWord) == 20, "PREVIEW_BUFFER_DESC.userWord (i386)");
MARVANE_STATIC_ASSERT(sizeof(PREVIEW_BUFFER_DESC) == 24, "PREVIEW_BUFFER_DESC size (i386)");
#else
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, frameAddress) == 16,
                      "PREVIEW_BUFFER_DESC.frameAddress (x86_64)");
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, frameReady) == 24,
                      "PREVIEW_BUFFER_DESC.frameReady (x86_64)");
MARVANE_STATIC_ASSERT(offsetof(PREVIEW_BUFFER_DESC, userWord) == 32, "PREVIEW_BUFFER_DESC.userWord (x86_64)");
MARVANE_STATIC_ASSERT(sizeof(PREVIEW_BUFFER_DESC) == 40, "PREVIEW_BUFFER_DESC size (x86_64)");
#endif

#undef MARVANE_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
