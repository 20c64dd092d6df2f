#include "x11window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

int Width(const int16_t* r) { return r[2] - r[0] > 0 ? r[2] - r[0] : 1; }
int Height(const int16_t* r) { return r[3] - r[1] > 0 ? r[3] - r[1] : 1; }

// The scaler reads chroma planes of ((w + 1) / 2) x ((h + 1) / 2).
int Half(int n) { return (n + 1) / 2; }

// Passes that put new pictures start at most this often: the pictures of all slots that came
// within it go out together, so that sixteen ports at 25 pictures a second wake the back end's
// thread and flush to the server about a hundred times a second instead of four hundred. A
// picture goes out at most this much later; a screen shows one picture per refresh anyway.
constexpr auto kPassInterval = std::chrono::milliseconds(10);
// How often events are looked at while nothing is asked of the back end.
constexpr auto kEventLook = std::chrono::milliseconds(50);

}  // namespace

struct X11Window::Slot {
  // Requested by the renderer's calls, under m_lock.
  bool open = false;
  int16_t rect[4] = {};
  bool moved = false;
  std::vector<uint8_t> picture;  // I420, chroma planes Half(pw) x Half(ph)
  std::vector<uint8_t> spare;    // the buffer the next picture is copied into
  int pw = 0, ph = 0;
  bool fresh = false;
  bool reopened = false;  // an Open since the last pass: nothing the slot showed before stays
  // The back end's thread only.
  Window window = 0;
  int ww = 0, wh = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};  // shmaddr set while the server holds the segment
  std::vector<uint8_t> drawing;
  int dw = 0, dh = 0;
  bool exposed = false;         // the server lost what the window showed: put the image again
  bool reading = false;         // the server may still read the shared image of the last put
  unsigned long putSerial = 0;  // the request number of that put, which its completion carries
};

struct X11Window::Connection {
  Display* dpy = nullptr;
  int screen = 0;
  Window top = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  Atom protocols = 0, deleteWindow = 0;
  int shmCompletion = -1;    // the event that says the server has read a shared image
  unsigned long errors = 0;  // X errors reported on this connection
  bool lost = false;         // the server dropped it: no more Xlib calls but the close
};

namespace {

// Xlib has one error handler and one broken-connection handler per process, and the default
// ones end it. Errors on a back end's own connection (a request on a window someone else
// destroyed, a segment the server cannot attach) are counted there and otherwise ignored, and
// its loss is left to the connection's exit handler; other connections go to the handlers that
// were there before.
struct ErrorTrap {
  std::mutex lock;
  std::vector<std::pair<Display*, unsigned long*>> ours;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previousIo = nullptr;
};

// Never destroyed: a back end's thread may still trap or release its connection's errors while
// a program that left without closing its players runs its exit handlers.
ErrorTrap& Trap() {
  static ErrorTrap* t = new ErrorTrap;
  return *t;
}

int OnXError(Display* dpy, XErrorEvent* e) {
  ErrorTrap& t = Trap();
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& [d, errors] : t.ours)
      if (d == dpy) {
        ++*errors;
        return 0;
      }
    previous = t.previous;
  }
  return previous ? previous(dpy, e) : 0;
}

int OnXIoError(Display* dpy) {
  ErrorTrap& t = Trap();
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& o : t.ours)
      if (o.first == dpy) return 0;
    previous = t.previousIo;
  }
  return previous ? previous(dpy) : 0;
}

void TrapErrors(Display* dpy, unsigned long* errors) {
  ErrorTrap& t = Trap();
  std::lock_guard<std::mutex> g(t.lock);
  static std::once_flag installed;
  std::call_once(installed, [&] {
    t.previous = XSetErrorHandler(OnXError);
    t.previousIo = XSetIOErrorHandler(OnXIoError);
  });
  t.ours.emplace_back(dpy, errors);
}

void ReleaseErrors(Display* dpy) {
  ErrorTrap& t = Trap();
  std::lock_guard<std::mutex> g(t.lock);
  t.ours.erase(std::remove_if(t.ours.begin(), t.ours.end(), [&](const auto& o) { return o.first == dpy; }),
               t.ours.end());
}

void FreeImage(Display* dpy, bool lost, XImage*& image, XShmSegmentInfo& shm) {
  if (!image) return;
  if (shm.shmaddr) {
    if (!lost) {
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
    }
    shmdt(shm.shmaddr);
    shm = XShmSegmentInfo{};
    image->data = nullptr;
  }
  XDestroyImage(image);
  image = nullptr;
}

// Copies planes whose chroma is (w / 2) x (h / 2), as the decoder lays a picture out (rows
// strides apart), into the scaler's layout without gaps: an odd width or height gets a last
// chroma column or row repeated from its neighbour, so that nothing is read past the caller's
// picture.
void CopyPicture(std::vector<uint8_t>& out, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                 const int strides[3], int w, int h) {
  const size_t luma = size_t(w) * size_t(h);
  const int sw = w / 2, sh = h / 2, cw = Half(w), ch = Half(h);
  const size_t chroma = size_t(cw) * size_t(ch);
  out.resize(luma + 2 * chroma);
  for (int r = 0; r < h; ++r)
    std::memcpy(out.data() + size_t(r) * size_t(w), y + size_t(r) * size_t(strides[0]), size_t(w));
  const uint8_t* planes[2] = {u, v};
  for (int p = 0; p < 2; ++p) {
    uint8_t* dst = out.data() + luma + size_t(p) * chroma;
    if (sw == 0 || sh == 0) {  // one pixel wide or high: no chroma sent, grey
      std::memset(dst, 128, chroma);
      continue;
    }
    for (int r = 0; r < ch; ++r) {
      const uint8_t* src = planes[p] + size_t(std::min(r, sh - 1)) * size_t(strides[1 + p]);
      uint8_t* row = dst + size_t(r) * size_t(cw);
      std::memcpy(row, src, size_t(sw));
      if (cw > sw) row[sw] = src[sw - 1];
    }
  }
}

}  // namespace

X11Window::X11Window() = default;
X11Window::~X11Window() { Stop(); }

bool X11Window::Start(int slots, const int16_t* rect) {
  Stop();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_slots.clear();
    for (int i = 0; i < slots; ++i) m_slots.push_back(std::make_unique<Slot>());
    std::memcpy(m_rect, rect, sizeof m_rect);
    m_requested = m_applied = 0;
    m_pictures = false;
  }
  return Launch();
}

bool X11Window::Launch() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = false;
    m_running = false;
    m_answered = false;
  }
  m_thread = std::thread(&X11Window::Run, this);
  std::unique_lock<std::mutex> g(m_lock);
  m_cv.wait(g, [&] { return m_answered; });
  if (!m_running) {
    // A lost connection stays lost until one is made again.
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
  if (slot < 0 || slot >= static_cast<int>(m_slots.size())) return false;
  Slot& s = *m_slots[static_cast<size_t>(slot)];
  s.open = true;
  std::memcpy(s.rect, rect, sizeof s.rect);
  s.moved = true;
  s.fresh = false;
  s.reopened = true;
  m_reshow = true;
  // A connection the server dropped is made again, tried once per Open. While the server
  // cannot be reached the slot is open without a window: its pictures are dropped.
  if (m_lost) {
    g.unlock();
    if (m_thread.joinable()) m_thread.join();
    Launch();
    g.lock();
  }
  if (!m_running) return true;
  // The window exists once the back end's thread has applied this request.
  const uint64_t gen = ++m_requested;
  m_cv.notify_all();
  m_cv.wait(g, [&] { return m_applied >= gen || !m_running; });
  return true;
}

void X11Window::Show(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3],
                     int width, int height) {
  std::unique_lock<std::mutex> g(m_lock);
  if (!m_running || slot < 0 || slot >= static_cast<int>(m_slots.size())) return;
  Slot& s = *m_slots[static_cast<size_t>(slot)];
  if (!s.open) return;
  // Copied without the lock, so that the back end's passes do not wait for it.
  std::vector<uint8_t> picture;
  picture.swap(s.spare);
  g.unlock();
  CopyPicture(picture, y, u, v, strides, width, height);
  g.lock();
  if (!m_running || !s.open) return;
  s.picture.swap(picture);
  s.spare.swap(picture);
  s.pw = width, s.ph = height;
  if (s.fresh) ++m_stats.replaced;
  s.fresh = true;
  // The back end's thread is woken by the first picture since its last pass when it waits for
  // work; while pictures keep coming it takes them at its next pass's time.
  if (!m_pictures) {
    m_pictures = true;
    if (m_idle) m_cv.notify_all();
  }
}

void X11Window::Move(int slot, const int16_t* rect) {
  std::lock_guard<std::mutex> g(m_lock);
  if (slot < 0 || slot >= static_cast<int>(m_slots.size())) return;
  Slot& s = *m_slots[static_cast<size_t>(slot)];
  std::memcpy(s.rect, rect, sizeof s.rect);
  s.moved = true;
  ++m_requested;
  m_cv.notify_all();
}

void X11Window::Close(int slot) {
  std::unique_lock<std::mutex> g(m_lock);
  if (slot < 0 || slot >= static_cast<int>(m_slots.size())) return;
  m_slots[static_cast<size_t>(slot)]->open = false;
  if (!m_running) return;
  const uint64_t gen = ++m_requested;
  m_cv.notify_all();
  m_cv.wait(g, [&] { return m_applied >= gen || !m_running; });
}

bool X11Window::MakeShmImage(Connection& c, Slot& s, int w, int h) {
  s.image = XShmCreateImage(c.dpy, c.visual, static_cast<unsigned>(c.depth), ZPixmap, nullptr, &s.shm,
                            static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (!s.image) return false;
  const int id = shmget(IPC_PRIVATE, static_cast<size_t>(s.image->bytes_per_line) * h, IPC_CREAT | 0600);
  char* addr = id >= 0 ? static_cast<char*>(shmat(id, nullptr, 0)) : reinterpret_cast<char*>(-1);
  bool attached = false;
  if (addr != reinterpret_cast<char*>(-1)) {
    s.shm.shmid = id;
    s.shm.shmaddr = s.image->data = addr;
    s.shm.readOnly = False;
    // Errors of requests made before (on a window destroyed meanwhile) are not the attach's.
    XSync(c.dpy, False);
    const unsigned long before = c.errors;
    XShmAttach(c.dpy, &s.shm);
    XSync(c.dpy, False);
    attached = c.errors == before && !c.lost;
    if (!attached) {
      shmdt(addr);
      ++m_stats.refusedAttaches;
    }
  }
  // Both sides hold it now: it goes when the last one detaches, also after a crash.
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  if (attached) return true;
  s.shm = XShmSegmentInfo{};
  s.image->data = nullptr;
  XDestroyImage(s.image);
  s.image = nullptr;
  return false;
}

bool X11Window::MakeImage(Connection& c, Slot& s, int w, int h) {
  if (m_bShm) {
    if (MakeShmImage(c, s, w, h)) return true;
    // The server cannot reach the segment (another host, another IPC namespace): plain images
    // from now on.
    m_bShm = false;
  }
  s.image = XCreateImage(c.dpy, c.visual, static_cast<unsigned>(c.depth), ZPixmap, 0, nullptr,
                         static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!s.image) return false;
  s.image->data = static_cast<char*>(std::malloc(static_cast<size_t>(s.image->bytes_per_line) * h));
  if (s.image->data) return true;
  XDestroyImage(s.image);
  s.image = nullptr;
  return false;
}

void X11Window::Draw(Connection& c, Slot& s, bool fresh) {
  if (!s.window || s.drawing.empty()) return;
  const int w = s.ww, h = s.wh;
  const bool sized = s.image && s.image->width == w && s.image->height == h;
  // The image holds the last conversion of the picture at the window's size: an old picture in
  // a window of the same size is only put again, and only when the server lost it.
  if (sized && !fresh) {
    if (!s.exposed) return;
    Put(c, s);
    return;
  }
  if (!sized) {
    FreeImage(c.dpy, c.lost, s.image, s.shm);
    s.reading = false;
    if (!MakeImage(c, s, w, h)) return;
  }
  SwsContext* sws = ScalerFor(s.dw, s.dh, w, h);
  if (!sws) {
    // No image without its picture: the next pass tries again.
    FreeImage(c.dpy, c.lost, s.image, s.shm);
    return;
  }
  // A shared image is converted into again only after the server has read it. The put a frame
  // time ago has long been read, and its completion (or the answer to a later request) is in
  // what has come from the server since the last look at the events: this waits with a sync only
  // when nothing that came answers the put.
  if (s.reading) {
    XEventsQueued(c.dpy, QueuedAfterReading);
    if (LastKnownRequestProcessed(c.dpy) < s.putSerial) XSync(c.dpy, False);
    s.reading = false;
  }
  const int cw = Half(s.dw);
  const size_t luma = size_t(s.dw) * size_t(s.dh), chroma = size_t(cw) * size_t(Half(s.dh));
  const uint8_t* src[3] = {s.drawing.data(), s.drawing.data() + luma, s.drawing.data() + luma + chroma};
  const int srcStride[3] = {s.dw, cw, cw};
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(s.image->data)};
  const int dstStride[1] = {s.image->bytes_per_line};
  sws_scale(sws, src, srcStride, 0, s.dh, dst, dstStride);
  ++m_stats.conversions;
  Put(c, s);
}

SwsContext* X11Window::ScalerFor(int pw, int ph, int w, int h) {
  ++m_scalerUses;
  const std::array<int, 4> size = {pw, ph, w, h};
  for (Scaler& k : m_scalers)
    if (k.size == size) {
      k.used = m_scalerUses;
      return k.sws;
    }
  // The scaler's direct converter, taken when nothing is scaled, writes pixels in pairs and
  // leaves the last column of an odd width unwritten; accurate rounding takes the general one.
  const int flags = SWS_BILINEAR | (w % 2 ? SWS_ACCURATE_RND : 0);
  SwsContext* sws = sws_getContext(pw, ph, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR0, flags, nullptr, nullptr,
                                   nullptr);
  if (!sws) return nullptr;
  // No more sizes are kept than there are slots: the one used longest ago goes.
  if (m_scalers.size() >= m_slots.size()) {
    auto oldest = std::min_element(m_scalers.begin(), m_scalers.end(),
                                   [](const Scaler& a, const Scaler& b) { return a.used < b.used; });
    sws_freeContext(oldest->sws);
    m_scalers.erase(oldest);
  }
  m_scalers.push_back(Scaler{size, sws, m_scalerUses});
  return sws;
}

void X11Window::Put(Connection& c, Slot& s) {
  const unsigned w = static_cast<unsigned>(s.image->width), h = static_cast<unsigned>(s.image->height);
  s.exposed = false;
  if (s.shm.shmaddr) {
    s.putSerial = NextRequest(c.dpy);
    XShmPutImage(c.dpy, s.window, c.gc, s.image, 0, 0, 0, 0, w, h, c.shmCompletion >= 0);
    s.reading = c.shmCompletion >= 0;
    ++m_stats.shmImages;
  } else {
    XPutImage(c.dpy, s.window, c.gc, s.image, 0, 0, 0, 0, w, h);
    ++m_stats.plainImages;
  }
}

void X11Window::Apply(Connection& c) {
  bool windows = false;  // requests on windows made in this pass
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_reshow && !c.top) {
      CreateTop(c);
      windows = true;
    }
    m_reshow = false;
  }
  for (auto& slot : m_slots) {
    Slot& s = *slot;
    std::unique_lock<std::mutex> g(m_lock);
    const bool open = s.open;
    if (!open && s.window) {
      g.unlock();
      FreeImage(c.dpy, c.lost, s.image, s.shm);
      XDestroyWindow(c.dpy, s.window);
      s.window = 0;
      s.reading = false;
      windows = true;
      continue;
    }
    if (!open) continue;
    const bool moved = s.moved;
    int16_t rect[4];
    std::memcpy(rect, s.rect, sizeof rect);
    s.moved = false;
    // The picture of the slot's last open (or of before a lost connection) is not this open's:
    // the window shows nothing until a new picture comes.
    if (s.reopened) {
      s.reopened = false;
      s.drawing.clear();
    }
    const bool fresh = s.fresh;
    if (fresh) {
      s.drawing.swap(s.picture);
      s.dw = s.pw, s.dh = s.ph;
      s.fresh = false;
    }
    g.unlock();
    if (!c.top) continue;  // closed: nothing shows until the next Open
    const int x = rect[0] - m_rect[0], y = rect[1] - m_rect[1];
    if (!s.window) {
      s.ww = Width(rect), s.wh = Height(rect);
      s.window = XCreateSimpleWindow(c.dpy, c.top, x, y, static_cast<unsigned>(s.ww),
                                     static_cast<unsigned>(s.wh), 0, 0, 0);
      // Told when the window's content is lost, so that the picture is put again.
      XSelectInput(c.dpy, s.window, ExposureMask);
      XMapWindow(c.dpy, s.window);
      windows = true;
    } else if (moved) {
      s.ww = Width(rect), s.wh = Height(rect);
      XMoveResizeWindow(c.dpy, s.window, x, y, static_cast<unsigned>(s.ww), static_cast<unsigned>(s.wh));
      windows = true;
    }
    Draw(c, s, fresh);
  }
  // A pass that changed windows waits until the server has made them; pictures only go out, with
  // the events' look right after the pass (XPending sends what is buffered).
  if (windows) XSync(c.dpy, False);
}

void X11Window::CreateTop(Connection& c) {
  c.top = XCreateSimpleWindow(c.dpy, RootWindow(c.dpy, c.screen), m_rect[0], m_rect[1],
                              static_cast<unsigned>(Width(m_rect)), static_cast<unsigned>(Height(m_rect)), 0,
                              0, BlackPixel(c.dpy, c.screen));
  XStoreName(c.dpy, c.top, "vxrender");
  // The window manager's close button asks instead of killing the connection.
  XSetWMProtocols(c.dpy, c.top, &c.deleteWindow, 1);
  // Told when another client destroys it.
  XSelectInput(c.dpy, c.top, StructureNotifyMask);
  XMapWindow(c.dpy, c.top);
}

void X11Window::ForgetWindows(Connection& c) {
  for (auto& slot : m_slots) {
    Slot& s = *slot;
    FreeImage(c.dpy, c.lost, s.image, s.shm);
    s.window = 0;
    s.reading = false;
  }
  c.top = 0;
}

void X11Window::HandleEvents(Connection& c) {
  while (!c.lost && XPending(c.dpy)) {
    XEvent e;
    XNextEvent(c.dpy, &e);
    if (e.type == c.shmCompletion) {
      const auto& done = reinterpret_cast<const XShmCompletionEvent&>(e);
      // The completion of an earlier put of the segment says nothing of the last one: it comes
      // late when the conversion before the last put waited for the server with a sync, which
      // took the event into the queue.
      for (auto& slot : m_slots)
        if (slot->shm.shmaddr && slot->shm.shmseg == done.shmseg && done.serial >= slot->putSerial)
          slot->reading = false;
      continue;
    }
    if (!c.top) continue;
    if (e.type == ClientMessage && e.xclient.window == c.top && e.xclient.message_type == c.protocols &&
        static_cast<Atom>(e.xclient.data.l[0]) == c.deleteWindow) {
      XDestroyWindow(c.dpy, c.top);
      ForgetWindows(c);
    } else if (e.type == DestroyNotify && e.xdestroywindow.window == c.top) {
      ForgetWindows(c);
    } else if (e.type == Expose && e.xexpose.count == 0) {
      for (auto& slot : m_slots)
        if (slot->window == e.xexpose.window) slot->exposed = true;
    }
  }
}

void X11Window::Run() {
  Connection c;
  c.dpy = XOpenDisplay(nullptr);
  if (!c.dpy) {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = true;
    m_answered = true;
    m_cv.notify_all();
    return;
  }
  TrapErrors(c.dpy, &c.errors);
  // Called inside the Xlib call that found the connection broken; returning (instead of the
  // default exit) leaves the display marked dead, and this thread winds down.
  XSetIOErrorExitHandler(
      c.dpy, [](Display*, void* connection) { static_cast<Connection*>(connection)->lost = true; }, &c);
  c.screen = DefaultScreen(c.dpy);
  c.visual = DefaultVisual(c.dpy, c.screen);
  c.depth = DefaultDepth(c.dpy, c.screen);
  c.protocols = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  c.deleteWindow = XInternAtom(c.dpy, "WM_DELETE_WINDOW", False);
  const char* noShm = std::getenv("VXRENDER_NO_SHM");
  m_bShm = XShmQueryExtension(c.dpy) && !(noShm && *noShm && std::strcmp(noShm, "0") != 0);
  if (m_bShm) c.shmCompletion = XShmGetEventBase(c.dpy) + ShmCompletion;
  // On the root window, so that it outlives a closed top-level window.
  c.gc = XCreateGC(c.dpy, RootWindow(c.dpy, c.screen), 0, nullptr);
  CreateTop(c);
  XSync(c.dpy, False);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_reshow = false;
    m_running = !c.lost;
    m_answered = true;
    if (m_running) m_lost = false;
    if (c.lost) m_quit = true;
  }
  m_cv.notify_all();

  bool flowing = false;  // the last pass took new pictures
  while (!c.lost) {
    uint64_t gen;
    {
      std::unique_lock<std::mutex> g(m_lock);
      // While pictures keep coming the thread sleeps once per pass, until the pass's time, and
      // the pictures wake nobody; after a pass without any it waits to be woken.
      if (!flowing && !m_pictures) {
        m_idle = true;
        m_cv.wait_for(g, kEventLook, [&] { return m_quit || m_requested != m_applied || m_pictures; });
        m_idle = false;
      }
      // New pictures alone wait for the pass interval to run out; a call of the renderer that
      // waits for its request (an open, a move, a close) is served at once.
      if (m_requested == m_applied && (m_pictures || flowing))
        m_cv.wait_until(g, m_lastPass + kPassInterval, [&] { return m_quit || m_requested != m_applied; });
      if (m_quit) break;
      gen = m_requested;
      flowing = m_pictures;
      if (m_pictures) ++m_stats.picturePasses;
      m_pictures = false;
      m_lastPass = std::chrono::steady_clock::now();
    }
    Apply(c);
    HandleEvents(c);
    if (c.lost) break;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_applied = gen;
    }
    m_cv.notify_all();
  }

  for (auto& slot : m_slots) {
    Slot& s = *slot;
    FreeImage(c.dpy, c.lost, s.image, s.shm);
    if (s.window && c.top && !c.lost) XDestroyWindow(c.dpy, s.window);
    s.window = 0;
    s.drawing.clear();
  }
  for (Scaler& k : m_scalers) sws_freeContext(k.sws);
  m_scalers.clear();
  // On a lost connection Xlib sends nothing more: the GC's memory is freed all the same.
  XFreeGC(c.dpy, c.gc);
  if (c.top && !c.lost) XDestroyWindow(c.dpy, c.top);
  ReleaseErrors(c.dpy);
  XCloseDisplay(c.dpy);
  std::lock_guard<std::mutex> g(m_lock);
  m_running = false;
  m_lost = c.lost;
  m_cv.notify_all();
}
