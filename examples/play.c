/* Plays a record file on player port 0 to its end and reports what was shown.
 *   play FILE
 * Exits 0 when the file played to its end with every frame shown, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L /* nanosleep, sigwait */

#include <strell.h>

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static atomic_int pictures;
static atomic_int ended;

/* Every decoded picture, on the port's play thread, before the renderer draws it. */
static void on_picture(int port, char* yuv, long size, long width, long height, long stamp, long type,
                       long reserved) {
  (void)port, (void)yuv, (void)size, (void)width, (void)height, (void)stamp, (void)type, (void)reserved;
  atomic_fetch_add(&pictures, 1);
}

static void on_end(int port) {
  (void)port;
  atomic_store(&ended, 1);
}

/* Waits up to 20 s for *counter to reach at least target. */
static int wait_for(atomic_int* counter, int target) {
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (int waited = 0; atomic_load(counter) < target && waited < 2000; ++waited) nanosleep(&tick, NULL);
  return atomic_load(counter) >= target;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: play FILE\n");
    return 1;
  }
  const int port = 0;
  if (Strell_Init(352, 288, 1) != 0 || Strell_SetDisplayCallBack(port, on_picture) != 0 ||
      Strell_SetFileEndCallBack(port, on_end) != 0 || Strell_OpenFile(port, argv[1]) != 0) {
    fprintf(stderr, "play: cannot open %s (error %d)\n", argv[1], Strell_GetLastErrorCode());
    return 1;
  }
  const tagRect rect = {0, 0, 352, 288};
  int ok = Strell_Play(port, rect) == 0 && wait_for(&ended, 1);
  /* The frame count is 0 until the file's index is built; by the file's end it is complete.
   * The end is reported while the decoder may still hold the last picture. */
  const int frames = Strell_GetFileFrames(port);
  ok = ok && frames > 0 && wait_for(&pictures, frames);
  long width = 0, height = 0;
  Strell_GetPictureSize(port, &width, &height);
  printf("played %d of %d frames at %ldx%ld\n", atomic_load(&pictures), frames, width, height);
  Strell_Stop(port);
  Strell_CloseFile(port);
  Strell_DeInit();
  return ok ? 0 : 1;
}
