/* Records the main streams of channels 0 and 1 for a few seconds, one record file per channel
 * ("channel0.rec", "channel1.rec" in the working directory), which the player plays.
 *   record [seconds]   (default 3)
 * Exits 0 when both files hold their stream from a key frame on, 1 on any failure.
 *
 * A record file is one channel's main stream as the stream callback delivers it: first the
 * 128-byte STREAM_FILE_HEAD of STREAMDATA_HEADER, which comes once per capture start before the
 * channel's first frame, then the STREAMDATA_I, STREAMDATA_P and STREAMDATA_AUDIO frames in the
 * order they come, each as delivered (frame head and payload). The file starts at a key frame:
 * anything before the first one is left out. Motion data (STREAMDATA_MOTION,
 * STREAMDATA_MOTION_MAP) and the sub stream do not go into it. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <marvane.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define CHANNELS 2

struct recording {
  pthread_mutex_t lock; /* the stream thread writes, the main thread closes */
  FILE* file;
  int has_head;
  int has_key_frame;
  unsigned long frames;
};

static struct recording recordings[CHANNELS] = {
    {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0, 0},
    {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0, 0},
};

/* Runs on the SDK's stream thread of the channel's DSP; data is valid during the call only. */
static int on_frame(UINT channel, BYTE* data, UINT type, UINT length, void* user) {
  (void)user;
  if (channel >= CHANNELS) return 0;
  struct recording* r = &recordings[channel];
  pthread_mutex_lock(&r->lock);
  int keep = 0;
  if (type == STREAMDATA_HEADER) {
    keep = !r->has_head;
    r->has_head = 1;
  } else if (r->has_head && (type == STREAMDATA_I || type == STREAMDATA_P || type == STREAMDATA_AUDIO)) {
    if (type == STREAMDATA_I) r->has_key_frame = 1;
    keep = r->has_key_frame;
    r->frames += keep;
  }
  if (keep && r->file != NULL && fwrite(data, 1, length, r->file) != length) {
    fclose(r->file);
    r->file = NULL; /* the file is incomplete: counted as failed below */
    r->has_key_frame = 0;
  }
  pthread_mutex_unlock(&r->lock);
  return 0;
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;
  Card_SetDefaultVideoStandard(STANDARD_PAL);
  const int boards = Card_InitDSPs();
  if (boards <= 0 || (UINT)boards == CARD_ERR_INIT) {
    fprintf(stderr, "record: no board came up (0x%08X); see the SDK log in /etc/ketra\n", (unsigned)boards);
    Card_DeInitDSPs(); /* closes what the failed bring-up opened */
    return 1;
  }
  int ok = Card_GetTotalChannels() >= CHANNELS;
  HANDLE channels[CHANNELS];
  for (UINT c = 0; c < CHANNELS; ++c) {
    char path[32];
    snprintf(path, sizeof path, "channel%u.rec", c);
    recordings[c].file = fopen(path, "wb");
    channels[c] = Card_ChannelOpen(c);
    ok = ok && recordings[c].file != NULL && channels[c] != CARD_INVALID_HANDLE;
  }
  /* The callback is registered before the captures start, so that it gets their heads. */
  ok = ok && Card_RegisterStreamDirectReadCallback(on_frame, NULL) == 0;
  for (int c = 0; ok && c < CHANNELS; ++c) ok = Card_StartVideoCapture(channels[c]) == 0;
  if (ok) {
    const struct timespec length = {seconds, 0};
    nanosleep(&length, NULL);
  }
  for (int c = 0; c < CHANNELS; ++c) {
    if (channels[c] == CARD_INVALID_HANDLE) continue;
    Card_StopVideoCapture(channels[c]);
    Card_ChannelClose(channels[c]);
  }
  for (int c = 0; c < CHANNELS; ++c) {
    struct recording* r = &recordings[c];
    pthread_mutex_lock(&r->lock);
    ok = ok && r->file != NULL && r->has_key_frame;
    if (r->file != NULL && fclose(r->file) != 0) ok = 0;
    r->file = NULL;
    printf("channel %d: %lu frames\n", c, r->frames);
    pthread_mutex_unlock(&r->lock);
  }
  Card_DeInitDSPs();
  return ok ? 0 : 1;
}
