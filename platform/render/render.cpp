// The renderer over its null back end: it keeps, per slot, whether the window is open and what
// it was given, and hands each picture to the test's hook.
#include "vxrender_null.h"

#include <array>
#include <atomic>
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
  int volume = -1;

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
  r.started = true;
  r.slots = slots;
  return 0;
}

int render_open(int n, const int16_t* rect, int width, int height) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || s->open || !rect || width <= 0 || height <= 0) return -1;
  *s = Slot{};
  s->open = true;
  for (int i = 0; i < 4; ++i) s->rect[i] = rect[i];
  return 0;
}

int render_video(int n, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                 int height, const int16_t*) {
  Renderer& r = R();
  render_null_video_hook hook;
  void* user;
  {
    std::lock_guard<std::mutex> g(r.lock);
    Slot* s = r.Get(n);
    if (!s || !s->open || !y || !u || !v || width <= 0 || height <= 0) return -1;
    ++s->pictures;
    hook = r.hook;
    user = r.hookUser;
  }
  if (hook) hook(n, y, u, v, width, height, user);
  return 0;
}

int render_audio(int n, const uint8_t* data, int length, int, int) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || !s->open || !data || length <= 0) return -1;
  s->audioBytes += static_cast<uint64_t>(length);
  return 0;
}

int render_changeRect(int n, const int16_t* rect) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || !s->open || !rect) return -1;
  for (int i = 0; i < 4; ++i) s->rect[i] = rect[i];
  return 0;
}

int render_set_volume(int n, uint16_t volume) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.Get(n) || volume > 100) return -1;
  r.volume = volume;
  return 0;
}

int render_get_volume(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  return r.volume;
}

int render_close(int n) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Slot* s = r.Get(n);
  if (!s || !s->open) return -1;
  s->open = false;
  return 0;
}

void render_close_all(void) {
  Renderer& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  for (Slot& s : r.slot) s.open = false;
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
