/* Watches channel 0 of a preview server over TCP until it has received and shown a number of
 * pictures.
 *   preview_client SERVER-IP [control-port [pictures]]   (default 5050, 10 pictures)
 * Exits 0 once they arrived, 1 on any failure. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, sigwait */

#include <VXClientNet.h>
#include <strell.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static atomic_long received_bytes;
static atomic_int shown_pictures;

/* The preview's bytes as the server sent them (frame heads and data), while capture is on. */
static void on_data(int channel, char* data, int len) {
  (void)channel, (void)data;
  atomic_fetch_add(&received_bytes, len);
}

/* The client plays each preview on the player port of the same number. */
static void on_picture(int port, char* yuv, long size, long width, long height, long stamp, long type,
                       long reserved) {
  (void)port, (void)yuv, (void)size, (void)width, (void)height, (void)stamp, (void)type, (void)reserved;
  atomic_fetch_add(&shown_pictures, 1);
}

static void on_message(int type, int code, const char* data, int len, const char* ip) {
  (void)data, (void)len;
  if (type == NET_MSGTYPE_EVENT) printf("event %d from %s\n", code, ip);
}

static void sleep_ms(long ms) {
  const struct timespec tick = {ms / 1000, ms % 1000 * 1000 * 1000};
  nanosleep(&tick, NULL);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: preview_client SERVER-IP [control-port [pictures]]\n");
    return 1;
  }
  const int control = argc > 2 ? atoi(argv[2]) : 5050;
  const int wanted = argc > 3 ? atoi(argv[3]) : 10;
  if (Net_ClientStartup(352, 288, on_message) != 0) {
    fprintf(stderr, "preview_client: cannot start (error %d)\n", Net_ClientGetLastErrorNum());
    return 1;
  }
  if (Net_ClientSetNetPort(control, 7050) != 0) {
    fprintf(stderr, "preview_client: bad control port %d (error %d)\n", control, Net_ClientGetLastErrorNum());
    Net_ClientCleanup();
    return 1;
  }
  CLIENT_START_PARAM param = {.channel = 0, .mode = NET_MODE_TCP, .subStream = 0, .serverIp = argv[1],
                              .rect = {0, 0, 352, 288}};
  /* The server may still be starting: try for up to 20 s. */
  int handle = -1;
  for (int tries = 0; handle < 0 && tries < 200; ++tries) {
    handle = Net_ClientStart(&param, on_data);
    if (handle < 0) sleep_ms(100);
  }
  if (handle < 0) {
    fprintf(stderr, "preview_client: no preview from %s (error %d)\n", argv[1], Net_ClientGetLastErrorNum());
    Net_ClientCleanup();
    return 1;
  }
  /* The data callback is called only while capture is on. */
  int ok = Net_ClientStartCapture(handle) == 0 && Strell_SetDisplayCallBack(handle, on_picture) == 0;
  for (int waited = 0; ok && atomic_load(&shown_pictures) < wanted && waited < 2000; ++waited) sleep_ms(10);
  ok = ok && atomic_load(&shown_pictures) >= wanted && atomic_load(&received_bytes) > 0;
  printf("received %ld bytes, shown %d pictures\n", atomic_load(&received_bytes), atomic_load(&shown_pictures));
  Net_ClientStopCapture(handle);
  Net_ClientStop(handle);
  Net_ClientCleanup();
  return ok ? 0 : 1;
}
