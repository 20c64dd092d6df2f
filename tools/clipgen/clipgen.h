/* Test clips: real H.264 video of a moving test pattern with a frame counter, and G.711 audio.
 *
 * Every picture carries its counter twice: as large seven-segment digits for a person looking at
 * the picture, and as a bar code along the top edge that vx_clip_read_counter reads back from a
 * decoded luma plane, so tests can tell which frame they are looking at after any number of
 * encode, transport and decode steps.
 *
 * Media payload: one H.264 Annex-B access unit per video frame (no B frames, so decode order is
 * display order), every key frame starting with its SPS and PPS; and per video frame the
 * G.711 mu-law 8 kHz mono samples of that frame's duration (8000 / fps bytes).
 *
 * Clip file (written by vx-clipgen, read by vx_clip_load), all integers little-endian:
 *
 *   offset  size  field
 *   0       8     magic "VXCLIP1\0"
 *   8       4     width
 *   12      4     height
 *   16      4     frame rate (frames per second)
 *   20      4     key-frame interval (frames)
 *   24      4     frame count N
 *   28      4     audio bytes per frame A
 *   32      ...   N frame records, each:
 *                   u32 video length L, u32 counter, u8 key flag (1 key frame, 0 P frame),
 *                   3 bytes 0, L bytes access unit, A bytes mu-law audio
 *
 * The library is plain C in its interface so C and C++ callers (the simulated firmware, the SDK's
 * and the player's tests) share it. Functions return 0 on success and -1 on failure, with a text
 * for the failure in vx_clip_error(). */
#ifndef VX_CLIPGEN_H
#define VX_CLIPGEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VX_CLIP_MAGIC "VXCLIP1"
#define VX_CLIP_COUNTER_MAX 0xFFFFu /* the bar code carries 16 bits */
#define VX_CLIP_MIN_WIDTH 160u
#define VX_CLIP_MIN_HEIGHT 96u

typedef struct vx_clip_params {
  uint32_t width;         /* even, at least VX_CLIP_MIN_WIDTH */
  uint32_t height;        /* even, at least VX_CLIP_MIN_HEIGHT */
  uint32_t fps;           /* 1..60 */
  uint32_t frames;        /* at least 1 */
  uint32_t gop;           /* key-frame interval, at least 1 */
  uint32_t first_counter; /* counter shown in frame 0; frame i shows first_counter + i */
} vx_clip_params;

typedef struct vx_clip_frame {
  const uint8_t* data; /* the access unit */
  uint32_t length;
  uint32_t counter;     /* the value drawn in the picture */
  int key;              /* 1: key frame (starts with SPS and PPS) */
  const uint8_t* audio; /* audio_bytes_per_frame mu-law bytes */
} vx_clip_frame;

typedef struct vx_clip {
  uint32_t width, height, fps, gop;
  uint32_t frame_count;
  uint32_t audio_bytes_per_frame;
  vx_clip_frame* frames;
  uint8_t* storage; /* owns every byte the frames point at */
} vx_clip;

/* 352 x 288, 25 fps, 50 frames, a key frame every 25, counters from 0. */
void vx_clip_params_default(vx_clip_params* params);

/* 0 when vx_clip_generate takes the parameters, else -1 with the first one out of range and its
 * limits in vx_clip_error(). */
int vx_clip_params_check(const vx_clip_params* params);
/* Encodes a clip with libx264 (which reports errors only). Takes about a millisecond per CIF
 * frame. */
int vx_clip_generate(const vx_clip_params* params, vx_clip* clip);

/* Draws picture number `counter` into YUV 4:2:0 planes, as vx_clip_draw does for the pattern. */
typedef void (*vx_clip_picture_fn)(uint8_t* y, size_t y_stride, uint8_t* u, uint8_t* v, size_t uv_stride,
                                   uint32_t width, uint32_t height, uint32_t counter, void* user);
/* The same clip of other pictures: draw gives each picture in place of the pattern. */
int vx_clip_generate_pictures(const vx_clip_params* params, vx_clip_picture_fn draw, void* user, vx_clip* clip);

/* Writes a clip file; a failure's text gives the system's reason. */
int vx_clip_save(const vx_clip* clip, const char* path);
/* Loads a clip file; every length is checked against the file before use. A failure to open it
 * gives the system's reason. */
int vx_clip_load(const char* path, vx_clip* clip);
void vx_clip_free(vx_clip* clip);

/* Reads the bar-code counter from a decoded luma plane of the clip's picture size (or any size
 * scaled from it). Returns the counter, or -1 when no valid code is found. */
int32_t vx_clip_read_counter(const uint8_t* luma, size_t stride, uint32_t width, uint32_t height);

/* Draws picture number counter of the pattern into caller-owned YUV 4:2:0 planes. */
void vx_clip_draw(uint8_t* y, size_t y_stride, uint8_t* u, uint8_t* v, size_t uv_stride, uint32_t width,
                  uint32_t height, uint32_t counter);

/* G.711 mu-law of one 16-bit PCM sample, and back. */
uint8_t vx_ulaw_encode(int16_t pcm);
int16_t vx_ulaw_decode(uint8_t ulaw);

/* Text of the calling thread's last failure. */
const char* vx_clip_error(void);

#ifdef __cplusplus
}
#endif

#endif
