/* A recorder that serves its channel 0 to network clients: it brings the boards up, captures
 * channel 0 and hands every frame the SDK delivers to the preview server, until SIGINT or
 * SIGTERM.
 *   preview_server [control-port data-port]   (default 5050 6050)
 * Exits 0 after a clean stop, 1 on any failure. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, sigwait */

#include <VX_ZORNSERVER.h>
#include <marvane.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* The server copies the frame during the call; it takes the SDK's frame heads as they are. */
static int on_frame(UINT channel, BYTE* data, UINT type, UINT length, void* user) {
  (void)user;
  if (type == STREAMDATA_I || type == STREAMDATA_P || type == STREAMDATA_AUDIO)
    Net_ServerWriteDataEx((int)channel, (const char*)data, length, (int)type, 0, 0);
  return 0;
}

int main(int argc, char** argv) {
  const int control = argc > 2 ? atoi(argv[1]) : 5050, data = argc > 2 ? atoi(argv[2]) : 6050;
  /* Block the stop signals before any library starts a thread, so that only sigwait sees them. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  Card_SetDefaultVideoStandard(STANDARD_PAL);
  const int boards = Card_InitDSPs();
  if (boards <= 0 || (UINT)boards == CARD_ERR_INIT) {
    fprintf(stderr, "preview_server: no board came up; see the SDK log in /etc/ketra\n");
    Card_DeInitDSPs(); /* closes what the failed bring-up opened */
    return 1;
  }
  SERVER_START_PARAM start = {.channelCount = 1, .idleTimeoutMinutes = 1};
  const HANDLE channel = Card_ChannelOpen(0);
  int ok = channel != CARD_INVALID_HANDLE && Net_ServerSetNetPort(control, data) == 0 &&
           Net_ServerStart(&start) == 0;
  ok = ok && Card_RegisterStreamDirectReadCallback(on_frame, NULL) == 0 && Card_StartVideoCapture(channel) == 0;
  if (ok) {
    printf("serving channel 0 on ports %d and %d\n", control, data);
    fflush(stdout);
    int signal_number;
    sigwait(&stop, &signal_number);
  } else {
    fprintf(stderr, "preview_server: cannot serve channel 0 (SDK error 0x%08X)\n", Card_GetLastErrorNum());
  }
  if (channel != CARD_INVALID_HANDLE) {
    Card_StopVideoCapture(channel);
    Card_ChannelClose(channel);
  }
  Net_ServerStop();
  Card_DeInitDSPs();
  return ok ? 0 : 1;
}
