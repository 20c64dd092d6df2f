/* The null back end of the renderer records what it is given instead of showing it, for
 * headless tests: per slot whether it is open, the pictures and sound it received, and a hook
 * that sees every picture while render_video runs. */
#ifndef VXRENDER_NULL_H
#define VXRENDER_NULL_H

#include "vxrender.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The planes' rows are strides[0] (Y) and strides[1], strides[2] (U, V) bytes apart. */
typedef void (*render_null_video_hook)(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                       const int strides[3], int width, int height, void* user);

/* Installs (or, with null, removes) the picture hook. */
VXRENDER_API void render_null_set_video_hook(render_null_video_hook hook, void* user);
VXRENDER_API int render_null_is_open(int slot);
VXRENDER_API uint32_t render_null_video_count(int slot);
VXRENDER_API uint64_t render_null_audio_bytes(int slot);
/* Sound frames the window back end's null sink took because its ALSA device could not be
 * opened. */
VXRENDER_API uint64_t render_null_sound_frames(void);
/* Sound samples the window back end's mixer holds, not yet taken for the output. */
VXRENDER_API uint64_t render_null_sound_pending(void);
/* How the window back end has put pictures into its window since render_init: through shared
 * memory or as plain images, the shared-memory segments the X server could not attach (after
 * which it sends plain images), how many pictures it converted to a window's size and pixel
 * format, how many passes over its slots put new pictures, and how many pictures a newer one of
 * their slot replaced before a pass took them (never shown). All 0 with the null back end. */
typedef struct render_null_window_stats {
  uint64_t shm_images;
  uint64_t plain_images;
  uint64_t refused_attaches;
  uint64_t conversions;
  uint64_t picture_passes;
  uint64_t replaced;
} render_null_window_stats;
VXRENDER_API void render_null_get_window_stats(render_null_window_stats* stats);
/* Makes the next render_init fail (refuse = 1) or succeed again (0). */
VXRENDER_API void render_null_refuse_init(int refuse);
/* Clears every slot's records. */
VXRENDER_API void render_null_reset(void);

#ifdef __cplusplus
}
#endif

#endif
