/* Network preview server library libhoxen: the exported C interface.
 *
 * A recorder application registers its callbacks, sets ports, multicast groups and queue sizes,
 * starts the server, pushes every encoded frame of every channel with Net_ServerWriteDataEx and
 * stops the server. Channel c owns stream 2c (main) and 2c + 1 (sub); at most 128 channels.
 * Results: 0 success, -1 failure, unless an export says otherwise.
 * Clients behind one address (one machine, or a NAT) wait for each other's TCP data connections,
 * in the order they asked for their previews: the server waits up to 4 s for each connection. */
#ifndef VX_ZORNSERVER_H
#define VX_ZORNSERVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HOXEN_BUILD)
#define HOXEN_API __attribute__((visibility("default")))
#else
#define HOXEN_API
#endif

#define NET_SERVER_MAX_CHANNELS 128

/* Start parameters; a public record, laid out byte for byte (133 bytes). */
#pragma pack(push, 1)
typedef struct SERVER_START_PARAM {
  uint8_t connectionType[NET_SERVER_MAX_CHANNELS]; /* '3' (0x33) marks a dial-up channel */
  uint8_t channelCount;                            /* 0..128 */
  int32_t idleTimeoutMinutes;                      /* idle time after which a session ends */
} SERVER_START_PARAM;
#pragma pack(pop)

typedef void (*ServerStartCallBack)(int stream);
typedef void (*ServerStopCallBack)(int stream);
typedef void (*CapIFrameCallBack)(int stream);
typedef void (*IBPModeCallBack)(int stream, int mode);
typedef int (*CheckIPCallBack)(int channel, const char* ip);
typedef int (*CheckPasswordCallBack)(const char* user, int userLen, const char* password, int passwordLen);
typedef int (*CheckIPandPasswordCallBack)(int channel, const char* user, int userLen, const char* password,
                                          int passwordLen, const char* ip);
typedef void (*ServerMessageCallBack)(const char* data, int len, const char* ip);
typedef void (*DisconnectEventCallBack)(int channel, const char* ip);

HOXEN_API int Net_ServerStart(SERVER_START_PARAM* param);
/* From inside one of the callbacks the stop is refused (-1) and the server goes on: it would have
 * to end the thread that runs the callback. */
HOXEN_API int Net_ServerStop(void);
HOXEN_API int Net_ServerGetState(void);
HOXEN_API int Net_ServerCommandToClient(int channel, int value);
HOXEN_API int Net_ServerSetMessage(ServerMessageCallBack callback);
HOXEN_API int Net_ServerCheckIP(CheckIPCallBack callback);
HOXEN_API int Net_ServerCheckPassword(CheckPasswordCallBack callback);
HOXEN_API int Net_ServerWriteData(int channel, const char* data, unsigned int len, int frameType,
                                  int reserved);
HOXEN_API int Net_ServerSetStart(ServerStartCallBack callback);
HOXEN_API int Net_ServerSetStop(ServerStopCallBack callback);
HOXEN_API int Net_ServerStringToClient(const char* ip, const char* data, unsigned int len);
HOXEN_API int Net_ServerResetChannel(int channel);
HOXEN_API int Net_ServerSetNetPort(int controlPort, int dataPort);
HOXEN_API int Net_ServerSetTTL(int ttl);
HOXEN_API int Net_ServerSetBufNum(int channel, int units);
HOXEN_API void Net_ServerSetIBPMode(IBPModeCallBack callback);
HOXEN_API int Net_ServerStringToClient_other(int channel, const char* data, unsigned int len);
HOXEN_API void Net_ServerSetCapIFrame(CapIFrameCallBack callback);
HOXEN_API unsigned int Net_ServerGetSdkVersion(void);
HOXEN_API int Net_ServerGetTotalPreviewNum(int* out);
HOXEN_API int Net_ServerGetChannelPreviewNum(int channel, unsigned int type, int* out);
HOXEN_API int Net_ServerMaxUser(int channel, int max);
/* One frame of a channel, copied during the call. channel: the server's channel, 0 to
 * SERVER_START_PARAM.channelCount - 1, the number clients ask for; the server does not
 * translate the SDK's channel numbers, so the stream callback's channel can be passed as it is
 * only when the server's channels are numbered like the SDK's (as in examples/preview_server.c,
 * which serves channel 0). data as the SDK's stream callback delivers it
 * (frame head and payload), frameType its STREAMDATA_* code (<vexlo/StreamDataTypes.h>): the main
 * codes with subStream 0, the sub-stream codes with subStream 1. Other codes (stream heads, merged
 * motion maps) are not sent and return 0. A frame the channel's queue has no room for returns -1;
 * the stream then drops the frames up to its next key frame (P-frames return 0 meanwhile). The
 * monitor's debug requests read every frame lost on the way, by cause, per stream and per client. */
HOXEN_API int Net_ServerWriteDataEx(int channel, const char* data, unsigned int len, int frameType,
                                    int reserved, int subStream);
HOXEN_API int Net_ServerDisconnectEvent(DisconnectEventCallBack callback);
HOXEN_API int Net_ServerDisconnectClient(int channel, const char* ip);
HOXEN_API int Net_ServerCheckIPandPassword(CheckIPandPasswordCallBack callback);
HOXEN_API int Net_ServerSetMultiCast(int channel, const char* group, int port);

#ifdef __cplusplus
}
#endif

#endif
