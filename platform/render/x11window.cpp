#include "x11window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

int Width(const int16_t* r) { return r[2] - r[0] > 0 ? r[2] - r[0] : 1; }
int Height(const int16_t* r) { return r[3] - r[1] > 0 ? r[3] - r[1] : 1; }

}  // namespace

struct X11Window::Slot {
  // Requested by the renderer's calls, under m_lock.
  bool open = false;
  int16_t rect[4] = {};
  bool moved = false;
  std::vector<uint8_t> picture;  // I420
  int pw = 0, ph = 0;
  bool fresh = false;
  // The back end's thread only.
  Window window = 0;
  int ww = 0, wh = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  SwsContext* sws = nullptr;
  std::vector<uint8_t> drawing;
  int dw = 0, dh = 0;
};

struct X11Window::Connection {
  Display* dpy = nullptr;
  Window top = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
};

X11Window::X11Window() = default;
X11Window::~X11Window() { Stop(); }

bool X11Window::Start(int slots, const int16_t* rect) {
  Stop();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_slots.clear();
    for (int i = 0; i < slots; ++i) m_slots.push_back(std::make_unique<Slot>());
    std::memcpy(m_rect, rect, sizeof m_rect);
    m_quit = false;
    m_requested = m_applied = 0;
    m_running = false;
  }
  m_thread = std::thread(&X11Window::Run, this);
  std::unique_lock<std::mutex> g(m_lock);
  m_cv.wait(g, [&] { return m_running || m_quit; });
  if (!m_running) {
    g.unlock();
    m_thread.join();
    return false;
  }
  return true;
}

void X11Window::Stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool X11Window::Open(int slot, const int16_t* rect) {
  std::unique_lock<std::mutex> g(m_lock);
  if (!m_running || slot < 0 || slot >= static_cast<int>(m_slots.size())) return false;
  Slot& s = *m_slots[static_cast<size_t>(slot)];
  s.open = true;
  std::memcpy(s.rect, rect, sizeof s.rect);
  s.moved = true;
  s.fresh = false;
  // The window exists once the back end's thread has applied this request.
  const uint64_t gen = ++m_requested;
  m_cv.notify_all();
  m_cv.wait(g, [&] { return m_applied >= gen || !m_running; });
  return m_running;
}

void X11Window::Show(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height) {
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_running || slot < 0 || slot >= static_cast<int>(m_slots.size())) return;
  Slot& s = *m_slots[static_cast<size_t>(slot)];
  if (!s.open) return;
  s.picture.resize(luma * 3 / 2);
  std::memcpy(s.picture.data(), y, luma);
  std::memcpy(s.picture.data() + luma, u, luma / 4);
  std::memcpy(s.picture.data() + luma * 5 / 4, v, luma / 4);
  s.pw = width, s.ph = height;
  s.fresh = true;
  ++m_requested;
  m_cv.notify_all();
}

void X11Window::Move(int slot, const int16_t* rect) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_running || slot < 0 || slot >= static_cast<int>(m_slots.size())) return;
  Slot& s = *m_slots[static_cast<size_t>(slot)];
  std::memcpy(s.rect, rect, sizeof s.rect);
  s.moved = true;
  ++m_requested;
  m_cv.notify_all();
}

void X11Window::Close(int slot) {
  std::unique_lock<std::mutex> g(m_lock);
  if (!m_running || slot < 0 || slot >= static_cast<int>(m_slots.size())) return;
  m_slots[static_cast<size_t>(slot)]->open = false;
  const uint64_t gen = ++m_requested;
  m_cv.notify_all();
  m_cv.wait(g, [&] { return m_applied >= gen || !m_running; });
}

namespace {

void FreeImage(Display* dpy, XImage*& image, XShmSegmentInfo& shm) {
  if (!image) return;
  if (shm.shmaddr) {
    XShmDetach(dpy, &shm);
    XSync(dpy, False);
    shmdt(shm.shmaddr);
    shm = XShmSegmentInfo{};
    image->data = nullptr;
  }
  XDestroyImage(image);
  image = nullptr;
}

}  // namespace

void X11Window::Draw(Connection& c, Slot& s) {
  if (!s.window || s.drawing.empty()) return;
  const int w = s.ww, h = s.wh;
  if (!s.image || s.image->width != w || s.image->height != h) {
    FreeImage(c.dpy, s.image, s.shm);
    if (m_bShm) {
      s.image = XShmCreateImage(c.dpy, c.visual, static_cast<unsigned>(c.depth), ZPixmap, nullptr, &s.shm,
                                static_cast<unsigned>(w), static_cast<unsigned>(h));
      if (s.image) {
        s.shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(s.image->bytes_per_line) * h, IPC_CREAT | 0600);
        s.shm.shmaddr = s.image->data =
            s.shm.shmid >= 0 ? static_cast<char*>(shmat(s.shm.shmid, nullptr, 0)) : nullptr;
        s.shm.readOnly = False;
        if (s.shm.shmid >= 0 && s.shm.shmaddr != reinterpret_cast<char*>(-1)) {
          XShmAttach(c.dpy, &s.shm);
          XSync(c.dpy, False);
        } else {
          s.shm.shmaddr = nullptr;
        }
        // Both sides hold it now: it goes when the last one detaches, also after a crash.
        if (s.shm.shmid >= 0) shmctl(s.shm.shmid, IPC_RMID, nullptr);
        if (!s.shm.shmaddr) {
          s.image->data = nullptr;
          XDestroyImage(s.image);
          s.image = nullptr;
        }
      }
    } else {
      s.image = XCreateImage(c.dpy, c.visual, static_cast<unsigned>(c.depth), ZPixmap, 0, nullptr,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
      if (s.image)
        s.image->data = static_cast<char*>(std::malloc(static_cast<size_t>(s.image->bytes_per_line) * h));
    }
    if (!s.image) return;
  }
  s.sws = sws_getCachedContext(s.sws, s.dw, s.dh, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR0, SWS_BILINEAR,
                               nullptr, nullptr, nullptr);
  if (!s.sws) return;
  const size_t luma = static_cast<size_t>(s.dw) * static_cast<size_t>(s.dh);
  const uint8_t* src[3] = {s.drawing.data(), s.drawing.data() + luma, s.drawing.data() + luma * 5 / 4};
  const int srcStride[3] = {s.dw, s.dw / 2, s.dw / 2};
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(s.image->data)};
  const int dstStride[1] = {s.image->bytes_per_line};
  sws_scale(s.sws, src, srcStride, 0, s.dh, dst, dstStride);
  if (s.shm.shmaddr)
    XShmPutImage(c.dpy, s.window, c.gc, s.image, 0, 0, 0, 0, static_cast<unsigned>(w),
                 static_cast<unsigned>(h), False);
  else
    XPutImage(c.dpy, s.window, c.gc, s.image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

void X11Window::Apply(Connection& c) {
  for (auto& slot : m_slots) {
    Slot& s = *slot;
    std::unique_lock<std::mutex> g(m_lock);
    const bool open = s.open;
    if (!open && s.window) {
      g.unlock();
      FreeImage(c.dpy, s.image, s.shm);
      XDestroyWindow(c.dpy, s.window);
      s.window = 0;
      continue;
    }
    if (!open) continue;
    const bool moved = s.moved;
    int16_t rect[4];
    std::memcpy(rect, s.rect, sizeof rect);
    s.moved = false;
    if (s.fresh) {
      s.drawing.swap(s.picture);
      s.dw = s.pw, s.dh = s.ph;
      s.fresh = false;
    }
    const bool draw = !s.drawing.empty();
    g.unlock();
    const int x = rect[0] - m_rect[0], y = rect[1] - m_rect[1];
    if (!s.window) {
      s.ww = Width(rect), s.wh = Height(rect);
      s.window = XCreateSimpleWindow(c.dpy, c.top, x, y, static_cast<unsigned>(s.ww),
                                     static_cast<unsigned>(s.wh), 0, 0, 0);
      XMapWindow(c.dpy, s.window);
    } else if (moved) {
      s.ww = Width(rect), s.wh = Height(rect);
      XMoveResizeWindow(c.dpy, s.window, x, y, static_cast<unsigned>(s.ww), static_cast<unsigned>(s.wh));
    }
    if (draw) Draw(c, s);
  }
  XSync(c.dpy, False);
}

void X11Window::Run() {
  Connection c;
  c.dpy = XOpenDisplay(nullptr);
  if (!c.dpy) {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = true;
    m_cv.notify_all();
    return;
  }
  const int screen = DefaultScreen(c.dpy);
  c.visual = DefaultVisual(c.dpy, screen);
  c.depth = DefaultDepth(c.dpy, screen);
  const char* noShm = std::getenv("VXRENDER_NO_SHM");
  m_bShm = XShmQueryExtension(c.dpy) && !(noShm && *noShm && std::strcmp(noShm, "0") != 0);
  c.top = XCreateSimpleWindow(c.dpy, RootWindow(c.dpy, screen), m_rect[0], m_rect[1],
                              static_cast<unsigned>(Width(m_rect)), static_cast<unsigned>(Height(m_rect)), 0,
                              0, BlackPixel(c.dpy, screen));
  XStoreName(c.dpy, c.top, "vxrender");
  XMapWindow(c.dpy, c.top);
  c.gc = XCreateGC(c.dpy, c.top, 0, nullptr);
  XSync(c.dpy, False);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_running = true;
  }
  m_cv.notify_all();

  for (;;) {
    uint64_t gen;
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_cv.wait_for(g, std::chrono::milliseconds(50), [&] { return m_quit || m_requested != m_applied; });
      if (m_quit) break;
      gen = m_requested;
    }
    Apply(c);
    // Drop the server's events: nothing here reacts to input.
    while (XPending(c.dpy)) {
      XEvent e;
      XNextEvent(c.dpy, &e);
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_applied = gen;
    }
    m_cv.notify_all();
  }

  for (auto& slot : m_slots) {
    Slot& s = *slot;
    FreeImage(c.dpy, s.image, s.shm);
    if (s.window) XDestroyWindow(c.dpy, s.window);
    s.window = 0;
    if (s.sws) sws_freeContext(s.sws);
    s.sws = nullptr;
  }
  XFreeGC(c.dpy, c.gc);
  XDestroyWindow(c.dpy, c.top);
  XCloseDisplay(c.dpy);
  std::lock_guard<std::mutex> g(m_lock);
  m_running = false;
  m_cv.notify_all();
}
