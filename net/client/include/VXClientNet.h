/* Network preview client library libqueltan: the exported C interface.
 *
 * An application starts the library once (Net_ClientStartup), opens previews of server channels
 * (Net_ClientStart returns a handle 0..127, which is also the player port that shows it), controls
 * their sound, buffering, recording and data delivery, talks to servers with user messages and
 * requests, and learns about events through one message callback.
 * Results: 0 success, -1 failure (cause in Net_ClientGetLastErrorNum), queries their value. */
#ifndef VXCLIENTNET_H
#define VXCLIENTNET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUELTAN_BUILD)
#define QUELTAN_API __attribute__((visibility("default")))
#else
#define QUELTAN_API
#endif

#define NET_CLIENT_MAX_PREVIEW 128

/* Media connection modes. */
enum { NET_MODE_UDP = 0, NET_MODE_TCP = 1, NET_MODE_MULTICAST = 2, NET_MODE_DIAL = 3 };

/* Last-error numbers (Net_ClientGetLastErrorNum). 11 is not used. */
enum {
  NET_ERR_STATE = 1,
  NET_ERR_PARAM = 2,
  NET_ERR_CONNECT = 3,
  NET_ERR_CONNECT_TIMEOUT = 4,
  NET_ERR_DATA = 5,
  NET_ERR_THREAD = 6,
  NET_ERR_SOCKET = 7,
  NET_ERR_MEMORY = 8,
  NET_ERR_REFUSED = 9,
  NET_ERR_FILE = 10,
  NET_ERR_SEND = 12
};

/* Preview states (Net_ClientGetState). */
enum {
  CLIENT_STATE_STARTING = 1,
  CLIENT_STATE_RUNNING = 2,
  CLIENT_STATE_ERROR = 3,
  CLIENT_STATE_STOPPED = 4,
  CLIENT_STATE_IDLE = 7
};

/* Message callback types and event codes. */
enum { NET_MSGTYPE_USER_CMD = 0, NET_MSGTYPE_USER_DATA = 1, NET_MSGTYPE_EVENT = 2 };
enum { NET_EVENT_SERVER_LOST = 1, NET_EVENT_PREVIEW_END = 2 };

/* Start parameters of one preview; read only during Net_ClientStart. Natural alignment. */
typedef struct CLIENT_START_PARAM {
  int8_t channel;   /* server channel 0..127 */
  int8_t mode;      /* NET_MODE_* */
  int8_t subStream; /* 0 main, 1 sub */
  char* serverIp;   /* dotted-decimal IPv4 address */
  char* user;       /* at most 50 characters; read only with useAuth */
  char* password;   /* at most 50 characters; read only with useAuth */
  int useAuth;
  int rect[4]; /* render rectangle left, top, right, bottom */
} CLIENT_START_PARAM;

typedef void (*ClientMessageCallBack)(int type, int code, const char* data, int len, const char* ip);
/* The preview's received bytes (the server's frames with their heads, back to back, in the blocks
 * they arrived in), called only while capture is on for the preview (Net_ClientStartCapture). */
typedef void (*ClientDataCallBack)(int channel, char* data, int len);

/* Library start and end */
/* width, height: the size of the one display window the previews are drawn in; each preview's
 * CLIENT_START_PARAM.rect lies within it. They are not a picture size, and not used when
 * Net_ClientSetSdlUse(0) came before. */
QUELTAN_API int Net_ClientStartup(int width, int height, ClientMessageCallBack callback);
QUELTAN_API int Net_ClientCleanup(void);

/* Previews */
QUELTAN_API int Net_ClientStart(CLIENT_START_PARAM* param, ClientDataCallBack callback);
QUELTAN_API int Net_ClientStop(int handle);
QUELTAN_API int Net_ClientShut(const char* ip, int channel);
QUELTAN_API int Net_ClientGetState(int handle);
/* Capture gates the data callback given to Net_ClientStart: off until this call, off again after
 * Net_ClientStopCapture. */
QUELTAN_API int Net_ClientStartCapture(int handle);
QUELTAN_API int Net_ClientStopCapture(int handle);
/* Records the preview's stream into a record file the player plays: a 128-byte STREAM_FILE_HEAD
 * ("VEXLO", 352 x 288, 25 frames a second, whatever the stream), then the server's frames as they
 * arrive, from the last key frame the preview holds; until Net_ClientStopCapture. An existing file
 * is replaced. A relative path is taken from the working directory, which a program that loads
 * the board SDK (libmarvane) finds changed to its own folder. */
QUELTAN_API int Net_ClientStartCaptureFile(int handle, char* path);
QUELTAN_API int Net_ClientSetBufferSize(int handle, int units);
QUELTAN_API int Net_ClientSetDelayBufferSize(int handle, int kb);
QUELTAN_API int Net_ClientSetMulticast(int handle, const char* group, int port);
QUELTAN_API int Net_ClientCleanBuffer(int handle, int type);

/* Sound */
QUELTAN_API int Net_ClientAudioStart(int handle);
QUELTAN_API int Net_ClientAudioStop(void);
QUELTAN_API int Net_ClientAudioVolume(int handle, int volume);
QUELTAN_API int Net_ClientBeginMix(void);
QUELTAN_API int Net_ClientStopMix(void);
QUELTAN_API int Net_ClientMixAudioStart(int handle);
QUELTAN_API int Net_ClientMixAudioStop(int handle);

/* Server requests and messages */
QUELTAN_API int Net_ClientConnectServer(char** server);
QUELTAN_API int Net_ClientDisconnectServer(const char* ip);
QUELTAN_API int Net_ClientGetServerChanNum(const char* ip);
QUELTAN_API int Net_ClientCommandToServer(const char* ip, char* data, unsigned int len);
QUELTAN_API int Net_ClientCommandToServer_Handle(int handle, char* data, unsigned int len);

/* Settings and diagnostics */
/* serverPort: the server's control (TCP) port, where the client connects. clientPort: the base of
 * the client's own UDP ports: the receiver of a preview binds clientPort + 10 + 2 x its receiver
 * slot, or one further on when that one is taken. Each 1024..65535; for later connections and
 * previews. */
QUELTAN_API int Net_ClientSetNetPort(int serverPort, int clientPort);
QUELTAN_API int Net_ClientSetTimeout(int seconds);
QUELTAN_API int Net_ClientSetTTL(int ttl);
QUELTAN_API void Net_ClientSetSdlUse(int use);
QUELTAN_API int Net_ClientSetDecoder(int on);
QUELTAN_API int Net_ClientGetSdkVersion(void);
QUELTAN_API int Net_ClientGetLastErrorNum(void);
QUELTAN_API int Net_ClientStartCaptureEx(void);
QUELTAN_API int Net_ClientSetDecodeQuality(void);

#ifdef __cplusplus
}

static_assert(sizeof(void*) != 8 ||
                  (offsetof(CLIENT_START_PARAM, serverIp) == 8 && offsetof(CLIENT_START_PARAM, user) == 16 &&
                   offsetof(CLIENT_START_PARAM, password) == 24 &&
                   offsetof(CLIENT_START_PARAM, useAuth) == 32 && offsetof(CLIENT_START_PARAM, rect) == 36 &&
                   sizeof(CLIENT_START_PARAM) == 56),
              "x86_64 layout of CLIENT_START_PARAM");
static_assert(sizeof(void*) != 4 ||
                  (offsetof(CLIENT_START_PARAM, serverIp) == 4 && offsetof(CLIENT_START_PARAM, user) == 8 &&
                   offsetof(CLIENT_START_PARAM, password) == 12 &&
                   offsetof(CLIENT_START_PARAM, useAuth) == 16 && offsetof(CLIENT_START_PARAM, rect) == 20 &&
                   sizeof(CLIENT_START_PARAM) == 36),
              "i386 layout of CLIENT_START_PARAM");
#endif

#endif
