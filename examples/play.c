/* Plays record files to their ends, each on its own player port, side by side in the player's
 * window, and reports what was shown.
 *   play FILE...   (one to four files)
 * Exits 0 when every file played to its end with every frame shown, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <strell.h>

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#define MAX_FILES 4
#define CELL_WIDTH 352 /* each port's part of the window */
#define CELL_HEIGHT 288

static atomic_int pictures[MAX_FILES];
static atomic_int ended[MAX_FILES];

/* Every decoded picture, on the port's play thread, before the renderer draws it. */
static void on_picture(int port, char* yuv, long size, long width, long height, long stamp, long type,
                       long reserved) {
  (void)yuv, (void)size, (void)width, (void)height, (void)stamp, (void)type, (void)reserved;
  atomic_fetch_add(&pictures[port], 1);
}

static void on_end(int port) { atomic_store(&ended[port], 1); }

/* Waits up to 20 s for *counter to reach at least target. */
static int wait_for(atomic_int* counter, int target) {
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (int waited = 0; atomic_load(counter) < target && waited < 2000; ++waited) nanosleep(&tick, NULL);
  return atomic_load(counter) >= target;
}

int main(int argc, char** argv) {
  const int files = argc - 1;
  if (files < 1 || files > MAX_FILES) {
    fprintf(stderr, "usage: play FILE...   (one to four files)\n");
    return 1;
  }
  /* The player's one window, a cell per file; without a display it shows nothing. */
  if (Strell_Init(files * CELL_WIDTH, CELL_HEIGHT, 1) != 0) {
    fprintf(stderr, "play: cannot start the player (error %d)\n", Strell_GetLastErrorCode());
    return 1;
  }
  int opened[MAX_FILES] = {0};
  int ok = 1;
  for (int port = 0; port < files; ++port) {
    char* path = argv[port + 1];
    opened[port] = Strell_SetDisplayCallBack(port, on_picture) == 0 &&
                   Strell_SetFileEndCallBack(port, on_end) == 0 && Strell_OpenFile(port, path) == 0;
    /* The port's rectangle in the window's pixels; its pictures are scaled to fill it. */
    const tagRect cell = {port * CELL_WIDTH, 0, (port + 1) * CELL_WIDTH, CELL_HEIGHT};
    if (!opened[port] || Strell_Play(port, cell) != 0) {
      fprintf(stderr, "play: cannot play %s (error %d)\n", path, Strell_GetLastErrorCode());
      ok = 0;
    }
  }
  for (int port = 0; port < files; ++port) {
    if (!opened[port]) continue;
    ok = ok && wait_for(&ended[port], 1);
    /* The frame count is 0 until the file's index is built; by the file's end it is complete.
     * The end is reported while the decoder may still hold the last picture. */
    const int frames = Strell_GetFileFrames(port);
    ok = ok && frames > 0 && wait_for(&pictures[port], frames);
    long width = 0, height = 0;
    Strell_GetPictureSize(port, &width, &height);
    printf("%s: played %d of %d frames at %ldx%ld\n", argv[port + 1], atomic_load(&pictures[port]), frames,
           width, height);
    Strell_Stop(port);
    Strell_CloseFile(port);
  }
  Strell_DeInit();
  return ok ? 0 : 1;
}
