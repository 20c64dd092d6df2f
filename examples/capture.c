/* Brings the boards up, captures channel 0's main stream and reports the frames it received.
 *   capture [frames]   (default 10 video frames)
 * Exits 0 once that many video frames arrived, 1 on any failure. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, sigwait */

#include <marvane.h>
#include <vexlo/MediaFormats.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_uint video_frames;

/* Runs on the SDK's stream thread; data is valid during the call only. A video frame starts
 * with its frame head, the H.264 access unit follows it. */
static int on_frame(UINT channel, BYTE* data, UINT type, UINT length, void* user) {
  (void)user;
  if (type != STREAMDATA_I && type != STREAMDATA_P) return 0;
  size_t head = 0;
  if (length >= sizeof(VXSTD_FRAME_HEAD) && memcmp(data, VXSTD_MAGIC, 4) == 0)
    head = sizeof(VXSTD_FRAME_HEAD);
  else if (length >= sizeof(NEW_SHORT_HEAD) && data[0] == 0 && data[1] == 0 && data[2] == 1)
    head = data[3] == I_Frame ? sizeof(NEW_FRAME_HEAD) : sizeof(NEW_SHORT_HEAD);
  if (head == 0 || length < head + 4) return 0;
  atomic_fetch_add(&video_frames, 1);
  printf("channel %u %s frame: %u-byte head, %u bytes of H.264\n", channel,
         type == STREAMDATA_I ? "key" : "P", (unsigned)head, (unsigned)(length - head));
  return 0;
}

int main(int argc, char** argv) {
  const unsigned wanted = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 10;
  Card_SetDefaultVideoStandard(STANDARD_PAL);
  const int boards = Card_InitDSPs();
  if (boards <= 0 || (UINT)boards == CARD_ERR_INIT) {
    fprintf(stderr, "capture: no board came up (0x%08X); see the SDK log in /etc/ketra\n",
            (unsigned)boards);
    Card_DeInitDSPs(); /* closes what the failed bring-up opened */
    return 1;
  }
  VERSION_INFO version;
  Card_GetSDKVersion(&version);
  printf("%d boards, %d channels, SDK %u.%u\n", boards, Card_GetTotalChannels(),
         (unsigned)(version.SDKVersion >> 16), (unsigned)(version.SDKVersion & 0xFFFF));

  const HANDLE channel = Card_ChannelOpen(0);
  int ok = channel != CARD_INVALID_HANDLE &&
           Card_RegisterStreamDirectReadCallback(on_frame, NULL) == 0 &&
           Card_StartVideoCapture(channel) == 0;
  /* Wait up to 20 s for the frames. */
  for (int waited = 0; ok && atomic_load(&video_frames) < wanted && waited < 2000; ++waited) {
    const struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
  }
  ok = ok && atomic_load(&video_frames) >= wanted;
  if (channel != CARD_INVALID_HANDLE) {
    Card_StopVideoCapture(channel);
    Card_ChannelClose(channel);
  }
  Card_DeInitDSPs();
  printf("captured %u video frames\n", atomic_load(&video_frames));
  return ok ? 0 : 1;
}
