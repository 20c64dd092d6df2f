/* The renderer library: windows ("slots") that show planar YUV 4:2:0 pictures and play PCM
 * sound. Rectangles are four signed 16-bit values left, top, right, bottom. Results: 0 success,
 * anything else failure, unless noted. */
#ifndef VXRENDER_H
#define VXRENDER_H

#include <stdint.h>

#if defined(VXRENDER_BUILD)
#define VXRENDER_API __attribute__((visibility("default")))
#else
#define VXRENDER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define RENDER_MAX_SLOTS 128

/* Starts the renderer with room for slots windows inside the screen area rect. */
VXRENDER_API int render_init(int slots, const int16_t* rect);
/* Opens window slot at rect for pictures of width x height. */
VXRENDER_API int render_open(int slot, const int16_t* rect, int width, int height);
/* Shows one picture (its size may differ from the one given at open) in rect: planes of
 * width x height and (width / 2) x (height / 2). */
VXRENDER_API int render_video(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                              int height, const int16_t* rect);
/* The same with rows of strides[0] bytes for Y and strides[1], strides[2] for U and V, as a
 * decoder lays its planes out: nothing is read past the picture of each row. */
VXRENDER_API int render_video_strided(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      const int strides[3], int width, int height, const int16_t* rect);
/* Plays one PCM block. */
VXRENDER_API int render_audio(int slot, const uint8_t* data, int length, int bitsPerSample, int sampleRate);
VXRENDER_API int render_changeRect(int slot, const int16_t* rect);
VXRENDER_API int render_set_volume(int slot, uint16_t volume);
/* Why the sound device could not be opened at render_init (busy, absent, refused), or null when
 * it was, or the back end plays no sound; the text stays valid until render_close_all. */
VXRENDER_API const char* render_sound_error(void);
/* The output volume 0..100, or -1 when there is none to report. */
VXRENDER_API int render_get_volume(void);
VXRENDER_API int render_close(int slot);
VXRENDER_API void render_close_all(void);
VXRENDER_API int render_setDisplay(int first, int second);

#ifdef __cplusplus
}
#endif

#endif
