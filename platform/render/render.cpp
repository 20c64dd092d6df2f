// The renderer: it keeps, per slot, whether the window is open and what it was given, and
// hands each picture to the test's hook, whatever the back end. The back end is chosen at
// render_init: VXRENDER_BACKEND=x11 shows the pictures in an X window (x11window.h) and plays
// the sound through ALSA (soundmix.h); VXRENDER_BACKEND=null shows and plays nothing. Without a
// choice a program gets the X back end when DISPLAY names a display it can open, and the null
// back end otherwise.
#include "soundmix.h"
#include "vxrender_null.h"
#include "x11window.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct Slot {
  bool open = false;
  uint32_t pictures = 0;
  uint64_t audioBytes = 0;
  int16_t rect[4] = {};
};

struct Renderer {
  std::mutex lock;
  bool started = false;
  int slots = 0;
  std::array<Slot, RENDER_MAX_SLOTS> slot{};
  render_null_video_hook hook = nullptr;
  void* hookUser = nullptr;
  bool refuseInit = false;
  // Shared with a picture being copied into it outside the lock: the back end goes when the last
  // of them is done.
  std::shared_ptr<X11Window> x11;
  std::unique_ptr<SoundMixer> sound;
  pid_t backEndsOf = 0;  // the process whose threads serve x11 and sound

  ~Renderer() { DropBackEnds(); }

  // The back ends go with their threads. A forked child inherits them but not those threads:
  // destroying them there would wait for ever on what the parent's threads held at the fork (a
  // condition variable one of them waited on, a lock) and close the parent's X connection from
  // the child. The child leaves them as they are, for its end to free.
  void DropBackEnds() {
    if (getpid() != backEndsOf) {
      static_cast<void>(sound.release());
      if (x11) static_cast<void>(new std::shared_ptr<X11Window>(std::move(x11)));
    }
    x11.reset();
    sound.reset();
  }

  Slot* Get(int n) { return started && n >= 0 && n < slots ? &slot[static_cast<size_t>(n)] : nullptr; }
};

Renderer& R() {
  static Renderer r;
  return r;
}

}  // namespace

extern "C" {

int render_init(int slots, const int16_t* rect) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  if (r.refuseInit || slots < 1 || slots > RENDER_MAX_SLOTS || !rect) return -1;
  r.DropBackEnds();
  r.backEndsOf = getpid();
  const char* backend = std::getenv("VXRENDER_BACKEND");
  const char* display = std::getenv("DISPLAY");
  const bool chosen = backend && *backend;
  if (chosen ? std::strcmp(backend, "x11") == 0 : display && *display) {
    r.x11 = std::make_shared<X11Window>();
    if (!r.x11->Start(slots, rect)) {
      r.x11.reset();
      // A display asked for must be there; one only found in the environment may be gone.
      if (chosen) return -1;
    }
  }
  if (r.x11) r.sound = std::make_unique<SoundMixer>(slots);
  r.started = true;
  r.slots = slots;
  return 0;
}

int render_open(int n, const int16_t* rect, int width, int height) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || s->open || !rect || width <= 0 || height <= 0) return -1;
  if (r.x11 && !r.x11->Open(n, rect)) return -1;
  if (r.sound) r.sound->Reset(n);
  *s = Slot{};
  s->open = true;
  for (int i = 0; i < 4; ++i) s->rect[i] = rect[i];
  return 0;
}

int render_video(int n, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                 const int16_t* rect) {
  const int strides[3] = {width, width / 2, width / 2};
  return render_video_strided(n, y, u, v, strides, width, height, rect);
}

int render_video_strided(int n, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3],
                         int width, int height, const int16_t*) {
  Renderer& r = R();
  render_null_video_hook hook;
  void* user;
  std::shared_ptr<X11Window> x11;
  {
    std::lock_guard<std::mutex> g(r.lock);
    Slot* s = r.Get(n);
    if (!s || !s->open || !y || !u || !v || !strides || width <= 0 || height <= 0 || strides[0] < width ||
        strides[1] < width / 2 || strides[2] < width / 2)
      return -1;
    ++s->pictures;
    hook = r.hook;
    user = r.hookUser;
    x11 = r.x11;
  }
  // The window back end copies the picture without the renderer's lock: the other ports'
  // pictures do not wait for it.
  if (x11) x11->Show(n, y, u, v, strides, width, height);
  if (hook) hook(n, y, u, v, strides, width, height, user);
  return 0;
}

int render_audio(int n, const uint8_t* data, int length, int bits, int rate) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || !s->open || !data || length <= 0) return -1;
  s->audioBytes += static_cast<uint64_t>(length);
  if (r.sound && !r.sound->Push(n, data, length, bits, rate)) return -1;
  return 0;
}

int render_changeRect(int n, const int16_t* rect) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || !s->open || !rect) return -1;
  for (int i = 0; i < 4; ++i) s->rect[i] = rect[i];
  if (r.x11) r.x11->Move(n, rect);
  return 0;
}

int render_set_volume(int n, uint16_t volume) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.Get(n) || volume > 100) return -1;
  if (r.sound) r.sound->SetVolume(n, volume);
  return 0;
}

const char* render_sound_error(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  return r.sound ? r.sound->OpenError() : nullptr;
}

// The output has no volume of its own to report; the player keeps each port's.
int render_get_volume(void) { return -1; }

int render_close(int n) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || !s->open) return -1;
  s->open = false;
  if (r.x11) r.x11->Close(n);
  if (r.sound) r.sound->Reset(n);
  return 0;
}

void render_close_all(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  for (Slot& s : r.slot) s.open = false;
  r.DropBackEnds();
  r.started = false;
}

int render_setDisplay(int first, int second) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  return r.started && first > 0 && second > 0 ? 0 : -1;
}

void render_null_set_video_hook(render_null_video_hook hook, void* user) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  r.hook = hook;
  r.hookUser = user;
}

int render_null_is_open(int n) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  const Slot* s = r.Get(n);
  return s && s->open;
}

uint32_t render_null_video_count(int n) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  const Slot* s = r.Get(n);
  return s ? s->pictures : 0;
}

uint64_t render_null_audio_bytes(int n) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  const Slot* s = r.Get(n);
  return s ? s->audioBytes : 0;
}

uint64_t render_null_sound_frames(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  return r.sound ? r.sound->NullFrames() : 0;
}

uint64_t render_null_sound_pending(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  return r.sound ? r.sound->Pending() : 0;
}

void render_null_get_window_stats(render_null_window_stats* stats) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  *stats = render_null_window_stats{};
  if (!r.x11) return;
  const X11Window::Stats& s = r.x11->GetStats();
  stats->shm_images = s.shmImages;
  stats->plain_images = s.plainImages;
  stats->refused_attaches = s.refusedAttaches;
  stats->conversions = s.conversions;
  stats->picture_passes = s.picturePasses;
  stats->replaced = s.replaced;
}

void render_null_refuse_init(int refuse) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  r.refuseInit = refuse != 0;
}

void render_null_reset(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  for (Slot& s : r.slot) s = Slot{};
}

}  // extern "C"
