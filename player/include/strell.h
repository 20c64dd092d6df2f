/* libstrell: the stream player library.
 *
 * Plays record files (and, through the stream exports, live streams) on ports 0..127 through
 * the outside decoder and renderer libraries. Every export returns 0 on success and -1 on
 * failure, queries return their value; the cause of the last failure is read with
 * Strell_GetLastErrorCode. */
#ifndef STRELL_H
#define STRELL_H

#include <stdint.h>

#if defined(STRELL_BUILD)
#define STRELL_API __attribute__((visibility("default")))
#else
#define STRELL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define STRELL_MAX_PORT 128

/* Last-error codes. */
enum {
  STRELL_ERR_RENDER_INIT = 1, /* the renderer failed to start */
  STRELL_ERR_PARA = 7,        /* a parameter is out of range */
  STRELL_ERR_NOT_INIT = 8,    /* the library is not initialised */
  STRELL_ERR_OPEN_FILE = 9,   /* the file cannot be opened as a record file */
  STRELL_ERR_NO_PORT = 10,    /* the port has nothing open that the call needs */
  STRELL_ERR_DECODER = 16     /* the decoder failed to open or start */
};

/* Key-frame search types. */
enum { KEYFRAME_BY_FRAME = 1, KEYFRAME_BY_TIME = 2 };

/* Strell_DoCustomCmd: the port's channel filter for 24-byte-head files. */
#define CUSTOM_CMD_SET_CHANNEL 129

typedef struct tagRect {
  int32_t left, top, right, bottom;
} tagRect;

/* A key frame: file offset, frame number, milliseconds from the file's start, frame length. */
typedef struct FRAME_POS {
  uint32_t dwFilePos;
  uint32_t dwFrameNum;
  uint32_t dwFrameTime;
  uint32_t dwFrameLen;
} FRAME_POS;

/* The on-screen time of the current frame, as the decoder reports it. */
typedef struct FRAME_TIME {
  uint32_t dwYear, dwMonth, dwDay, dwHour, dwMinute, dwSecond;
} FRAME_TIME;

/* What a DecCallBack is told about its block, valid during the call. */
typedef struct FRAME_INFO {
  int32_t nWidth;     /* picture width; 0 for audio */
  int32_t nHeight;    /* picture height; 0 for audio */
  int32_t nStamp;     /* the port's played time in milliseconds */
  int32_t nType;      /* FRAME_TYPE_* */
  int32_t nFrameRate; /* the decoder's frame rate; 0 for audio */
} FRAME_INFO;

enum { FRAME_TYPE_YUV420 = 3, FRAME_TYPE_PCM8 = 100, FRAME_TYPE_PCM16 = 101 };

/* Decoded pictures (planar YUV 4:2:0, size bytes) and PCM blocks instead of the renderer, while
 * the port's decode-callback stream type (Strell_SetDecCBStream) asks for them. */
typedef void (*DecCallBack)(int port, char* data, int size, FRAME_INFO* info, long reserved1, long reserved2);
/* Every decoded picture before it is drawn: size = width x height x 3/2, type 3. */
typedef void (*DisplayCallBack)(int port, char* yuv, long size, long width, long height, long stamp,
                                long type, long reserved);
typedef void (*FileEndCallBack)(int port);
typedef void (*FileRefCallBack)(int port);
/* The decoded picture size changed; user is the value given when it was installed. */
typedef void (*EncChangeCallBack)(int port, long user);

/* Library */
/* useRender 1: starts the renderer with the player's one window, width x height pixels (each cut
 * to 16 bits), at the screen's top left corner; which back end shows it (an X window, or the null
 * back end, which shows nothing) is the renderer's choice, by DISPLAY and VXRENDER_BACKEND. Any
 * other useRender: no window, and the ports' pictures reach only their callbacks. -1 when the
 * library is already started (call Strell_DeInit first) or the renderer does not start
 * (STRELL_ERR_RENDER_INIT). */
STRELL_API int Strell_Init(int width, int height, int useRender);
STRELL_API int Strell_DeInit(void);
STRELL_API int Strell_GetLastErrorCode(void);
STRELL_API int Strell_GetSdkVersion(void);
STRELL_API int Strell_GetFileHeadLength(void);
STRELL_API int Strell_ThrowBFrameNum(void);
STRELL_API int Strell_SetPicQuality(int port, int quality);
STRELL_API int Strell_GetPicQuality(int port, int* quality);
STRELL_API int Strell_DoCustomCmd(int port, int cmd, int* data, int size);

/* Record files */
STRELL_API int Strell_OpenFile(int port, char* path);
STRELL_API int Strell_CloseFile(int port);
STRELL_API int Strell_GetFileTime(int port);
/* The file's index is built on a thread of its own after Strell_OpenFile: until it is complete
 * the frame count is 0, then it is the file's count (a FileRefCallBack is called at that moment). */
STRELL_API int Strell_GetFileFrames(int port);
STRELL_API int Strell_GetKeyFramePos(int port, unsigned long value, unsigned long type, FRAME_POS* pos);
STRELL_API int Strell_GetNextKeyFramePos(int port, unsigned long value, unsigned long type, FRAME_POS* pos);
/* Index blob: 16 + 20 x entries bytes. Strell_GetRefValue with a null buffer reports the size
 * in *len; with a buffer, *len must hold the buffer's size. */
STRELL_API int Strell_SetRefValue(int port, unsigned char* blob, unsigned long len);
STRELL_API int Strell_GetRefValue(int port, unsigned char* buf, unsigned long* len);

/* Streams. A stream port holds a ring of bufSize bytes (51,200..102,400,000) that the input
 * exports fill while the port plays. A block is taken whole or refused whole (-1) when it does
 * not fit; the caller retries or drops it. Strell_OpenStream and Strell_CloseStream return 1
 * when the port's media source refuses. head and headLen are accepted and not used. */
STRELL_API int Strell_OpenStream(int port, unsigned char* head, unsigned long headLen, unsigned long bufSize);
STRELL_API int Strell_OpenStreamEx(int port, unsigned char* head, unsigned long headLen,
                                   unsigned long bufSize);
STRELL_API int Strell_CloseStream(int port);
STRELL_API int Strell_CloseStreamEx(int port);
STRELL_API int Strell_InputData(int port, unsigned char* buf, unsigned long len);
STRELL_API int Strell_InputVideoData(int port, unsigned char* buf, unsigned long len);
STRELL_API int Strell_InputAudioData(int port, unsigned char* buf, unsigned long len);
STRELL_API int Strell_ResetSourceBuffer(int port);
/* Bytes waiting in the ring. */
STRELL_API int Strell_GetSourceBufferRemain(int port);

/* Play control */
/* rect: the port's part of the player's window (Strell_Init), left, top, right and bottom in the
 * window's pixels, 0, 0 being its top left corner; the port's pictures are scaled to fill it,
 * whatever their size. With the renderer started, a right or bottom edge of 0 fails; without it
 * the rectangle is not used. A port that is already playing keeps its rectangle
 * (Strell_SetPlayRect moves it). */
STRELL_API int Strell_Play(int port, tagRect rect);
STRELL_API int Strell_Stop(int port);
STRELL_API int Strell_Pause(int port, unsigned long pause);
STRELL_API int Strell_Fast(int port);
STRELL_API int Strell_Slow(int port);
STRELL_API int Strell_OneByOne(int port);
STRELL_API int Strell_OneByOneBack(int port);
STRELL_API int Strell_SetPlayPos(int port, float pos);
STRELL_API float Strell_GetPlayPos(int port);
/* Frame numbers count the file's video frames from 0: the first is 0, the last
 * Strell_GetFileFrames - 1, and Strell_GetCurrentFrameNum reports the shown picture's number on
 * the same scale. Strell_SetCurrentFrameNum jumps there on a port that plays a file; -1 before
 * the file's index is complete and for a frame at or beyond the file's count. */
STRELL_API int Strell_SetCurrentFrameNum(int port, unsigned long frame);
STRELL_API int Strell_GetCurrentFrameNum(int port);
STRELL_API int Strell_GetCurrentFrameRate(int port);
STRELL_API int Strell_GetPlayedTime(int port);
STRELL_API int Strell_GetPlayedTimeEx(int port);
STRELL_API int Strell_SetPlayedTimeEx(int port, unsigned long ms);
STRELL_API int Strell_GetPlayedFrames(int port);
STRELL_API int Strell_GetPictureSize(int port, long* width, long* height);
STRELL_API int Strell_SetDisplayFrames(int port, int count);
STRELL_API int Strell_SetOpenStreamMode(int port, unsigned long mode);
STRELL_API int Strell_GetStreamMode(int port);
STRELL_API int Strell_SetDecCBStream(int port, unsigned long type);
STRELL_API int Strell_SetColor(int port, int brightness, int contrast, int saturation, int hue);
STRELL_API int Strell_GetColor(int port, int* brightness, int* contrast, int* saturation, int* hue);
STRELL_API int Strell_GetOSDTime(int port, FRAME_TIME* time);
STRELL_API int Strell_SetDecCtrlMode(int port, int mode);

/* Callbacks, and the calls they may make.
 * - DisplayCallBack, DecCallBack and EncChangeCallBack run on the port's decoder thread (the
 *   picture shown at the end of a jump: on its play thread). Strell_Stop, Strell_CloseFile and
 *   Strell_CloseStream of the callback's own port are refused there with -1 and change nothing,
 *   since they wait for these threads to end; stop the port from another thread, for example
 *   one the callback wakes. Every other call may be made. While another thread stops or closes
 *   the port (it waits for the callback to return), the calls the callback makes that would
 *   wait for that thread are refused with -1 instead.
 * - FileEndCallBack runs on a thread of its own, made for that one call: it may make any call,
 *   Strell_Stop and Strell_CloseFile of its own port among them.
 * - FileRefCallBack runs on the file's index thread, or inside Strell_OpenFile when the index
 *   was given with Strell_SetRefValue first; it may make any call but Strell_CloseFile of its
 *   own port. */
STRELL_API int Strell_SetFileEndCallBack(int port, FileEndCallBack callback);
STRELL_API int Strell_SetFileRefCallBack(int port, FileRefCallBack callback);
STRELL_API int Strell_SetDecCallBack(int port, DecCallBack callback);
STRELL_API int Strell_SetDisplayCallBack(int port, DisplayCallBack callback);
STRELL_API int Strell_SetEncTypeChangeCallBack(int port, EncChangeCallBack callback, long user);

/* Snapshots. Strell_ConvertToBmpFile writes a planar YUV 4:2:0 picture of width x height
 * (1..2560 x 1..) as a 24-bit bottom-up BMP; size must hold width x height x 3/2 bytes; type is
 * not used. Strell_CatchPic writes the port's last decoded picture to path as such a BMP file
 * (not a JPEG, whatever the path's extension). */
STRELL_API int Strell_ConvertToBmpFile(unsigned char* yuv, long size, long width, long height, long type,
                                       char* path);
STRELL_API int Strell_CatchPic(int port, char* path);

/* Display and sound. One port owns the sound (Strell_PlaySound), or, between
 * Strell_BeginMixSound and Strell_StopMixSound, any ports switched on with Strell_OpenSound
 * sound together. Volumes are 0..100. */
STRELL_API int Strell_SetDisplay(int first, int second);
STRELL_API int Strell_SetPlayRect(int port, tagRect rect);
STRELL_API int Strell_PlaySound(int port);
STRELL_API int Strell_StopSound(void);
STRELL_API int Strell_SetVolume(int port, int volume);
STRELL_API int Strell_GetVolume(int port);
STRELL_API int Strell_BeginMixSound(void);
STRELL_API int Strell_OpenSound(int port);
STRELL_API int Strell_CloseSound(int port);
STRELL_API int Strell_StopMixSound(void);

#ifdef __cplusplus
}

/* Exported with C++ linkage: its symbol carries the type of its empty parameter list. */
STRELL_API int Strell_GetAbsFrameNum();
#endif

#endif
