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

typedef void (*FileEndCallBack)(int port);
typedef void (*FileRefCallBack)(int port);

/* Library */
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
STRELL_API int Strell_GetFileFrames(int port);
STRELL_API int Strell_GetKeyFramePos(int port, unsigned long value, unsigned long type,
                                     FRAME_POS* pos);
STRELL_API int Strell_GetNextKeyFramePos(int port, unsigned long value, unsigned long type,
                                         FRAME_POS* pos);
/* Index blob: 16 + 20 x entries bytes. Strell_GetRefValue with a null buffer reports the size
 * in *len; with a buffer, *len must hold the buffer's size. */
STRELL_API int Strell_SetRefValue(int port, unsigned char* blob, unsigned long len);
STRELL_API int Strell_GetRefValue(int port, unsigned char* buf, unsigned long* len);

/* Streams. A stream port holds a ring of bufSize bytes (51,200..102,400,000) that the input
 * exports fill while the port plays. A block is taken whole or refused whole (-1) when it does
 * not fit; the caller retries or drops it. Strell_OpenStream and Strell_CloseStream return 1
 * when the port's media source refuses. head and headLen are accepted and not used. */
STRELL_API int Strell_OpenStream(int port, unsigned char* head, unsigned long headLen,
                                 unsigned long bufSize);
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
STRELL_API int Strell_Play(int port, tagRect rect);
STRELL_API int Strell_Stop(int port);
STRELL_API int Strell_Pause(int port, unsigned long pause);
STRELL_API int Strell_Fast(int port);
STRELL_API int Strell_Slow(int port);
STRELL_API int Strell_OneByOne(int port);
STRELL_API int Strell_OneByOneBack(int port);
STRELL_API int Strell_SetPlayPos(int port, float pos);
STRELL_API float Strell_GetPlayPos(int port);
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
STRELL_API int Strell_GetColor(int port, int* brightness, int* contrast, int* saturation,
                               int* hue);
STRELL_API int Strell_GetOSDTime(int port, FRAME_TIME* time);
STRELL_API int Strell_SetDecCtrlMode(int port, int mode);

/* Callbacks */
STRELL_API int Strell_SetFileEndCallBack(int port, FileEndCallBack callback);
STRELL_API int Strell_SetFileRefCallBack(int port, FileRefCallBack callback);

#ifdef __cplusplus
}

/* Exported with C++ linkage: its symbol carries the type of its empty parameter list. */
STRELL_API int Strell_GetAbsFrameNum();
#endif

#endif
