// The X window back end under Xvfb: two ports in one window, one at its native size and one
// scaled, with and without MIT-SHM, on a server that refuses to attach the segment and on one
// without the extension. Each port's rectangle of a screenshot is compared with the reference
// decode of the frame it shows. The window closed by the user, by another client and by the
// server while a port plays; pictures of odd sizes; no conversion into a shared image the server
// may still be reading. Its sound: a port's decoded G.711 in an ALSA file sink, two ports'
// weighted saturating sum there, and the counted null sink.
#include "player_fixture.h"

#include "soundmix.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// When a connection breaks, Xlib unlocks the display inside its I/O error path, and once the
// exit handler returns (instead of ending the process) the call that found the break unlocks it
// again: ThreadSanitizer sees an unlock of an unlocked mutex, made by that Xlib call right
// above pthread_mutex_unlock. Only the back end's thread uses that connection. Hidden are the
// mutex reports whose stack passes through one of the calls that thread makes on a live
// connection; every other mutex report and every data race, in Xlib or behind it, is reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "mutex:^XSync$\n"
         "mutex:^XEventsQueued$\n"
         "mutex:^XPending$\n"
         "mutex:^XNextEvent$\n"
         "mutex:^XPutImage$\n"
         "mutex:^XShmPutImage$\n"
         "mutex:^XShmAttach$\n"
         "mutex:^XShmDetach$\n"
         "mutex:^XCreateSimpleWindow$\n"
         "mutex:^XMapWindow$\n"
         "mutex:^XMoveResizeWindow$\n"
         "mutex:^XDestroyWindow$\n"
         "mutex:^XStoreName$\n"
         "mutex:^XSetWMProtocols$\n"
         "mutex:^XSelectInput$\n"
         "mutex:^XFreeGC$\n"
         "mutex:^XCreateGC$\n"
         "mutex:^XInternAtom$\n"
         "mutex:^XShmQueryExtension$\n";
}

// Every put of a shared image and every conversion into one, seen on their way to Xlib and
// libswscale: a conversion into an image whose last put the server has not answered yet (by the
// put's completion or by the reply to a later request) writes into memory the server may still
// be reading. Only the back end's thread calls either, on its own connection; the case that
// watches arms it, and disarms it before the connection goes.
namespace putwatch {
std::atomic<bool> armed{false};
std::mutex lock;
std::map<const void*, std::pair<Display*, unsigned long>> lastPut;  // image memory -> request
std::atomic<uint64_t> early{0};
struct Armed {
  Armed() { early = 0, armed = true; }
  ~Armed() {
    armed = false;
    std::lock_guard<std::mutex> g(lock);
    lastPut.clear();
  }
};
}  // namespace putwatch

struct SwsContext;
extern "C" {
__attribute__((visibility("default"))) Bool XShmPutImage(Display* dpy, Drawable d, GC gc, XImage* image,
                                                         int sx, int sy, int dx, int dy, unsigned w,
                                                         unsigned h, Bool sendEvent) {
  using Real = Bool (*)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned, Bool);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XShmPutImage"));
  if (putwatch::armed) {
    std::lock_guard<std::mutex> g(putwatch::lock);
    putwatch::lastPut[image->data] = {dpy, NextRequest(dpy)};
  }
  return real(dpy, d, gc, image, sx, sy, dx, dy, w, h, sendEvent);
}

__attribute__((visibility("default"))) int sws_scale(SwsContext* c, const uint8_t* const src[],
                                                     const int srcStride[], int y, int h,
                                                     uint8_t* const dst[], const int dstStride[]) {
  using Real =
      int (*)(SwsContext*, const uint8_t* const[], const int[], int, int, uint8_t* const[], const int[]);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sws_scale"));
  if (putwatch::armed) {
    std::lock_guard<std::mutex> g(putwatch::lock);
    const auto put = putwatch::lastPut.find(dst[0]);
    if (put != putwatch::lastPut.end() && LastKnownRequestProcessed(put->second.first) < put->second.second)
      ++putwatch::early;
  }
  return real(c, src, srcStride, y, h, dst, dstStride);
}
}  // extern "C"

namespace vxtest {
namespace {

struct Rgb {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // r, g, b
};

// Red in limited-range BT.601, and how a screenshot's pixel is told to be red or light grey.
constexpr uint8_t kRedY = 81, kRedU = 90, kRedV = 240;
bool IsRed(const Rgb& s, int x, int y) {
  const uint8_t* p = &s.px[(size_t(y) * s.w + x) * 3];
  return p[0] > 200 && p[1] < 40 && p[2] < 40;
}
bool IsLight(const Rgb& s, int x, int y) {
  const uint8_t* p = &s.px[(size_t(y) * s.w + x) * 3];
  return p[0] > 180 && p[1] > 180 && p[2] > 180;
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// The picture as a display shows it: limited-range BT.601.
Rgb ToRgb(const Picture& p) {
  Rgb out{static_cast<int>(p.width), static_cast<int>(p.height), {}};
  out.px.resize(size_t{p.width} * p.height * 3);
  for (uint32_t r = 0; r < p.height; ++r)
    for (uint32_t k = 0; k < p.width; ++k) {
      const double y = 1.164 * (p.luma[size_t{r} * p.width + k] - 16);
      const size_t c = size_t{r / 2} * (p.width / 2) + k / 2;
      const double u = p.u[c] - 128.0, v = p.v[c] - 128.0;
      uint8_t* o = &out.px[(size_t{r} * p.width + k) * 3];
      o[0] = Clamp(y + 1.596 * v);
      o[1] = Clamp(y - 0.813 * v - 0.391 * u);
      o[2] = Clamp(y + 2.018 * u);
    }
  return out;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The back end's top-level window, 0 while it shows none.
unsigned long RenderWindow() {
  return std::strtoul(Output("xdotool search --onlyvisible --name '^vxrender$' 2>/dev/null").c_str(), nullptr,
                      10);
}

// An X server of the caller's own, on display (empty: one it finds free), with more arguments.
// *number is the display number it serves, empty when it did not start. Its output goes to a
// file of its own and is shown only when it does not serve: a server that looks for a free
// number writes a few lines for each one taken, and on a busy machine those would bury the
// suite's own output.
pid_t StartXvfb(const std::string& display, const std::vector<std::string>& more, std::string* number) {
  static int started = 0;
  const std::string log = TempPath("xvfb-" + std::to_string(++started) + ".log");
  number->clear();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<std::string> args = {"Xvfb"};
  if (!display.empty()) args.push_back(display);
  args.insert(args.end(), {"-displayfd", std::to_string(fds[1])});
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {"-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  char c;
  while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') *number += c;
  close(fds[0]);
  if (number->empty()) {
    const std::vector<uint8_t> said = ReadAll(log);
    const std::string which = display.empty() ? "Xvfb" : "Xvfb on " + display;
    std::fprintf(stderr, "%s did not serve; its output:\n%.*s\n", which.c_str(), static_cast<int>(said.size()),
                 reinterpret_cast<const char*>(said.data()));
  }
  return pid;
}

void StopXvfb(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Runs one case of this suite again in a child process, the command in front of it.
bool RunSelf(const std::string& prefix, const std::string& filter) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  return Shell(prefix + " " + self + " --gtest_filter='" + filter + "'");
}

Rgb Resize(const Rgb& in, int w, int h) {
  const std::string a = TempPath("in.rgb"), b = TempPath("out.rgb");
  std::ofstream(a, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.px.data()), static_cast<std::streamsize>(in.px.size()));
  Rgb out{w, h, {}};
  if (Shell("convert -size " + std::to_string(in.w) + "x" + std::to_string(in.h) + " -depth 8 rgb:" + a +
            " -resize " + std::to_string(w) + "x" + std::to_string(h) + "! -depth 8 rgb:" + b))
    out.px = ReadAll(b);
  std::remove(a.c_str());
  std::remove(b.c_str());
  return out;
}

Rgb Screenshot(const std::string& png) {
  const std::string raw = TempPath("screen.rgb");
  Rgb s{1280, 1024, {}};
  if (Shell("import -window root -depth 8 rgb:" + raw + " 2>/dev/null")) s.px = ReadAll(raw);
  if (!png.empty()) Shell("convert -size 1280x1024 -depth 8 rgb:" + raw + " " + png);
  std::remove(raw.c_str());
  return s;
}

// Copies a screenshot to VX_KEEP_SCREENSHOT, the suffix after it, when that is set.
void Keep(const std::string& png, const std::string& suffix) {
  if (const char* keep = std::getenv("VX_KEEP_SCREENSHOT")) Shell("cp " + png + " " + keep + suffix);
}

double Psnr(const Rgb& screen, int x, int y, const Rgb& ref) {
  if (screen.px.size() != size_t(screen.w) * screen.h * 3 || ref.px.size() != size_t(ref.w) * ref.h * 3)
    return 0;
  double se = 0;
  for (int r = 0; r < ref.h; ++r)
    for (int k = 0; k < ref.w * 3; ++k) {
      const double d =
          double(screen.px[(size_t(y + r) * screen.w + x) * 3 + k]) - ref.px[size_t(r) * ref.w * 3 + k];
      se += d * d;
    }
  const double mse = se / (double(ref.w) * ref.h * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class WindowTest : public PlayerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    setenv("VXRENDER_BACKEND", "x11", 1);
    if (GetParam())
      unsetenv("VXRENDER_NO_SHM");
    else
      setenv("VXRENDER_NO_SHM", "1", 1);
    TestClip();
    render_null_reset();
    ASSERT_EQ(Strell_Init(800, 400, 1), 0) << "cannot open the X display";
    vxrec::Options o;
    o.audio = true;
    path_ = WriteRecord("window.rec", o);
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) return;
    PlayerTest::TearDown();
    unsetenv("VXRENDER_BACKEND");
    unsetenv("VXRENDER_NO_SHM");
  }
  std::string path_;
  RenderLog log_;
};

TEST_P(WindowTest, TwoPortsNativeAndScaled) {
  struct Port {
    int port;
    tagRect rect;
    unsigned long frame;
    double minPsnr;
  };
  const Port ports[] = {{1, tagRect{0, 0, 352, 288}, 12, 35.0}, {2, tagRect{400, 50, 576, 194}, 37, 30.0}};
  for (const Port& p : ports) {
    OpenIndexed(p.port, path_);
    ASSERT_EQ(Strell_Play(p.port, p.rect), 0);
  }
  ASSERT_TRUE(log_.WaitBeyond(1));
  for (const Port& p : ports) {
    ASSERT_EQ(Strell_Pause(p.port, 1), 0);
    const size_t at = log_.Count();
    ASSERT_EQ(Strell_SetCurrentFrameNum(p.port, p.frame), 0);
    ASSERT_TRUE(log_.WaitBeyond(at));
  }
  const std::string png = TempPath(GetParam() ? "shm.png" : "noshm.png");
  std::vector<double> psnr(2);
  // The back end draws on its own thread: look until both rectangles show their frames.
  const bool shown = WaitFor(
      [&] {
        const Rgb screen = Screenshot("");
        for (size_t i = 0; i < 2; ++i) {
          const Port& p = ports[i];
          Rgb ref = ToRgb(TestClip().reference[p.frame]);
          const int w = p.rect.right - p.rect.left, h = p.rect.bottom - p.rect.top;
          if (w != ref.w || h != ref.h) ref = Resize(ref, w, h);
          psnr[i] = Psnr(screen, p.rect.left, p.rect.top, ref);
        }
        return psnr[0] >= ports[0].minPsnr && psnr[1] >= ports[1].minPsnr;
      },
      std::chrono::seconds(20));
  Screenshot(png);
  EXPECT_TRUE(shown) << "PSNR native " << psnr[0] << " dB, scaled " << psnr[1] << " dB; see " << png;
  Keep(png, "");
  std::remove(png.c_str());
  // How the pictures must have reached the window: plain images without shared memory, and as
  // the cases below that run this one say.
  if (const char* expect = GetParam() ? std::getenv("VX_EXPECT_IMAGES") : "plain") {
    render_null_window_stats stats{};
    render_null_get_window_stats(&stats);
    EXPECT_GT(stats.plain_images, 0u);
    EXPECT_EQ(stats.shm_images, 0u);
    EXPECT_EQ(stats.refused_attaches > 0, std::strcmp(expect, "after-a-refused-attach") == 0)
        << stats.refused_attaches << " refused attaches";
  }
}

INSTANTIATE_TEST_SUITE_P(Shm, WindowTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "MitShm" : "PutImage";
                         });

// A server that cannot reach the program's shared memory (here: the program in an IPC namespace
// of its own) refuses the attach; the pictures come as plain images.
TEST(WindowShm, AnAttachTheServerRefusesFallsBackToPlainImages) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  if (!Shell("unshare -r -i true 2>/dev/null")) GTEST_SKIP() << "no IPC namespace to be had";
  EXPECT_TRUE(
      RunSelf("VX_EXPECT_IMAGES=after-a-refused-attach unshare -r -i", "Shm/WindowTest.TwoPortsNativeAndScaled/MitShm"));
}

// A server without the extension, of this case's own.
TEST(WindowShm, AServerWithoutTheExtensionGetsPlainImages) {
  std::string number;
  const pid_t xvfb = StartXvfb("", {"-extension", "MIT-SHM"}, &number);
  ASSERT_GT(xvfb, 0);
  if (!number.empty()) {
    EXPECT_EQ(Output("DISPLAY=:" + number + " xdpyinfo -queryExtensions | grep -c MIT-SHM"), "0\n");
    EXPECT_TRUE(
        RunSelf("VX_EXPECT_IMAGES=plain DISPLAY=:" + number, "Shm/WindowTest.TwoPortsNativeAndScaled/MitShm"));
  }
  StopXvfb(xvfb);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
}

// Clients that come and go one after another, each gone before the next connects, as a suite's
// cases and the tools they run do: the server takes every connection. One that resets when its
// last client leaves refuses those made while it resets, and a window then fails to open. On the
// suite's display and on one of StartXvfb's.
TEST(XServer, TakesEveryConnectionOfClientsThatComeAndGo) {
  const char* env = std::getenv("DISPLAY");
  if (!env) GTEST_SKIP() << "no X display";
  std::string number;
  const pid_t xvfb = StartXvfb("", {}, &number);
  for (const std::string& display : {std::string(env), ":" + number}) {
    if (display == ":") continue;
    SCOPED_TRACE("display " + display);
    int taken = 0;
    for (; taken < 500; ++taken) {
      Display* dpy = XOpenDisplay(display.c_str());
      if (!dpy) break;
      XSync(dpy, False);
      XCloseDisplay(dpy);
    }
    EXPECT_EQ(taken, 500) << "connection " << taken + 1 << " refused";
  }
  StopXvfb(xvfb);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
}

// Asks the window to close, as a window manager's close button does.
void RequestClose(unsigned long window) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &e);
  XCloseDisplay(dpy);
}

struct CloseWay {
  const char* name;
  void (*close)(unsigned long window);
};

// A port playing a clip of 200 frames in the window of the X back end.
class WindowPortTest : public PlayerTest {
 protected:
  // Starts the library on the X back end of the display in DISPLAY.
  void StartOnX(const std::string& record) {
    setenv("VXRENDER_BACKEND", "x11", 1);
    TestClip();
    render_null_reset();
    ASSERT_EQ(Strell_Init(800, 400, 1), 0);
    // 40 s of clip: the cases stop the port themselves, and a loaded machine must not reach
    // the file's end while they still count frames.
    vxrec::Options o;
    o.repeat = 20;
    path_ = WriteRecord(record, o);
  }
  void TearDown() override {
    PlayerTest::TearDown();
    unsetenv("VXRENDER_BACKEND");
  }
  // Plays the clip on port at rect; the back end's top-level window once it shows, 0 when none.
  unsigned long PlayInAWindow(int port, const tagRect& rect) {
    OpenIndexed(port, path_);
    EXPECT_EQ(Strell_Play(port, rect), 0);
    EXPECT_TRUE(log_.WaitBeyond(0)) << "nothing played";
    unsigned long window = 0;
    WaitFor([&] { return (window = RenderWindow()) != 0; });
    return window;
  }
  std::string path_;
  RenderLog log_;
};

class WindowCloseTest : public WindowPortTest, public ::testing::WithParamInterface<CloseWay> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    StartOnX("close.rec");
  }
  void TearDown() override {
    if (std::getenv("DISPLAY")) WindowPortTest::TearDown();
  }
  // The rectangle shows a picture of the clip, not the black of an empty window.
  static bool Showing(const tagRect& r) {
    const Rgb screen = Screenshot("");
    if (screen.px.empty()) return false;
    long sum = 0;
    for (int y = r.top; y < r.bottom; y += 16)
      for (int x = r.left; x < r.right; x += 16) sum += screen.px[(size_t(y) * screen.w + x) * 3 + 1];
    return sum > 0;
  }
};

// The port plays on without a window; the next play shows one again, and stops as usual.
TEST_P(WindowCloseTest, ThePortPlaysOnAndTheNextPlayShowsTheWindow) {
  const int port = 1;
  const tagRect rect{0, 0, 352, 288};
  const unsigned long window = PlayInAWindow(port, rect);
  ASSERT_NE(window, 0u) << "no window shown";
  GetParam().close(window);
  ASSERT_TRUE(WaitFor([] { return RenderWindow() == 0; })) << "the window stays";
  const size_t after = log_.Count();
  ASSERT_TRUE(log_.WaitBeyond(after + 10)) << "the port stopped playing";
  ASSERT_EQ(Strell_Stop(port), 0);
  ASSERT_EQ(Strell_Play(port, rect), 0);
  ASSERT_TRUE(WaitFor([] { return RenderWindow() != 0; })) << "no window on the next play";
  EXPECT_TRUE(WaitFor([&] { return Showing(rect); })) << "the window shows no picture";
  const std::string png = TempPath(std::string("reopened-") + GetParam().name + ".png");
  Screenshot(png);
  Keep(png, std::string("-") + GetParam().name + ".png");
  ASSERT_EQ(Strell_Stop(port), 0);
  ASSERT_EQ(Strell_CloseFile(port), 0);
}

const CloseWay kCloseWays[] = {
    {"DeleteRequest", RequestClose},
    {"DestroyedByAnotherClient",
     [](unsigned long w) { ASSERT_TRUE(Shell("xdotool windowclose " + std::to_string(w))); }},
    {"ConnectionKilled", [](unsigned long w) { ASSERT_TRUE(Shell("xdotool windowkill " + std::to_string(w))); }},
};
INSTANTIATE_TEST_SUITE_P(Ways, WindowCloseTest, ::testing::ValuesIn(kCloseWays),
                         [](const ::testing::TestParamInfo<CloseWay>& i) { return i.param.name; });

// The X server goes away while a port plays, and comes back on its display. Its display number
// lies far above those a server that picks its own takes (the lowest free one), so that another
// suite's server, started while this one is down, does not take it.
class ServerLostTest : public WindowPortTest {
 protected:
  void SetUp() override {
    for (int tries = 0; tries < 50 && number_.empty(); ++tries) {
      StopXvfb(xvfb_);
      xvfb_ = StartXvfb(":" + std::to_string(600 + (getpid() + tries) % 300), {}, &number_);
    }
    ASSERT_FALSE(number_.empty()) << "Xvfb did not start";
    if (const char* d = std::getenv("DISPLAY")) display_ = d;
    setenv("DISPLAY", (":" + number_).c_str(), 1);
    StartOnX("lost.rec");
  }
  void TearDown() override {
    WindowPortTest::TearDown();
    StopXvfb(xvfb_);
    StopXvfb(other_);
    if (display_.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", display_.c_str(), 1);
  }
  pid_t xvfb_ = -1, other_ = -1;
  std::string number_, display_;
};

// The port plays on without a window, and so does every play while the server is down, and
// while another suite's server starts; the first play once it is back shows the window again.
TEST_F(ServerLostTest, PortsPlayWithoutAWindowUntilThePlayThatFindsTheServerBack) {
  const int port = 1;
  const tagRect rect{0, 0, 352, 288};
  ASSERT_NE(PlayInAWindow(port, rect), 0u) << "no window shown";
  StopXvfb(xvfb_);
  xvfb_ = -1;
  std::string other;
  other_ = StartXvfb("", {}, &other);
  ASSERT_TRUE(log_.WaitBeyond(log_.Count() + 10)) << "the port stopped playing";
  for (int play = 1; play <= 2; ++play) {
    SCOPED_TRACE("play " + std::to_string(play) + " while the server is down");
    ASSERT_EQ(Strell_Stop(port), 0);
    ASSERT_EQ(Strell_Play(port, rect), 0);
    ASSERT_TRUE(log_.WaitBeyond(log_.Count() + 10)) << "the port does not play";
  }
  std::string again;
  xvfb_ = StartXvfb(":" + number_, {}, &again);
  ASSERT_EQ(again, number_) << "Xvfb did not start again";
  ASSERT_EQ(Strell_Stop(port), 0);
  ASSERT_EQ(Strell_Play(port, rect), 0);
  EXPECT_TRUE(WaitFor([] { return RenderWindow() != 0; })) << "no window once the server is back";
  EXPECT_TRUE(log_.WaitBeyond(log_.Count() + 10));
}

// Which back end a program gets: the window where there is a display and nothing is chosen.
// The window is mapped before render_init returns, so its absence shows at once.
TEST(WindowBackEnd, ChosenByTheEnvironmentOrByTheDisplay) {
  const char* env = std::getenv("DISPLAY");
  if (!env) GTEST_SKIP() << "no X display";
  const std::string display = env;
  const struct {
    const char* backend;  // null: not set
    bool display;
    bool window;
  } cases[] = {{nullptr, true, true}, {"x11", true, true}, {"null", true, false}, {nullptr, false, false}};
  const int16_t area[4] = {0, 0, 64, 64};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend ? c.backend : "(none)") + (c.display ? " with" : " without") +
                 " DISPLAY");
    if (c.backend)
      setenv("VXRENDER_BACKEND", c.backend, 1);
    else
      unsetenv("VXRENDER_BACKEND");
    if (!c.display) unsetenv("DISPLAY");
    const int init = render_init(1, area);
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_EQ(init, 0);
    EXPECT_EQ(render_open(0, area, 64, 64), 0);
    EXPECT_EQ(RenderWindow() != 0, c.window);
    render_close_all();
  }
  unsetenv("VXRENDER_BACKEND");
}

// Pictures of odd widths and heights, their planes in buffers of exactly their size: the whole
// window shows the picture's one colour, to its last column and row.
TEST(WindowOddSize, PicturesOfOddSizesAreReadWithinThemAndFillTheWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  setenv("VXRENDER_BACKEND", "x11", 1);
  const int16_t area[4] = {0, 0, 400, 400};
  ASSERT_EQ(render_init(1, area), 0);
  const struct {
    int w, h;
  } sizes[] = {{353, 289}, {352, 289}, {353, 288}, {3, 3}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    const int16_t rect[4] = {0, 0, static_cast<int16_t>(sz.w), static_cast<int16_t>(sz.h)};
    ASSERT_EQ(render_open(0, rect, sz.w, sz.h), 0);
    const size_t luma = size_t(sz.w) * sz.h, chroma = size_t(sz.w / 2) * size_t(sz.h / 2);
    std::vector<uint8_t> y(luma, kRedY);
    std::vector<uint8_t> u(chroma, kRedU), v(chroma, kRedV);
    const bool shown = WaitFor(
        [&] {
          if (render_video(0, y.data(), u.data(), v.data(), sz.w, sz.h, rect) != 0) return false;
          const Rgb s = Screenshot("");
          return !s.px.empty() && IsRed(s, 0, 0) && IsRed(s, sz.w / 2, sz.h / 2) &&
                 IsRed(s, sz.w - 1, sz.h - 1);
        },
        std::chrono::seconds(20));
    const std::string png = TempPath("odd.png");
    Screenshot(png);
    Keep(png, "-odd-" + std::to_string(sz.w) + "x" + std::to_string(sz.h) + ".png");
    EXPECT_TRUE(shown);
    ASSERT_EQ(render_close(0), 0);
  }
  render_close_all();
  unsetenv("VXRENDER_BACKEND");
}

// Each new picture of a slot is converted once, whatever the other slots show; a slot whose
// picture stays (a paused port) costs no conversion, and when its window's content is lost
// under another window the converted image is only put again.
TEST(WindowConversions, OnePerNewPictureAndNoneForAnExpose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  setenv("VXRENDER_BACKEND", "x11", 1);
  const int16_t area[4] = {0, 0, 400, 200};
  ASSERT_EQ(render_init(2, area), 0);
  const int w = 160, h = 120;
  const int16_t still[4] = {0, 0, w, h}, playing[4] = {200, 0, 200 + w, h};
  ASSERT_EQ(render_open(0, still, w, h), 0);
  ASSERT_EQ(render_open(1, playing, w, h), 0);
  auto conversions = [] {
    render_null_window_stats stats{};
    render_null_get_window_stats(&stats);
    return stats.conversions;
  };
  // Slot 0 shows red and then nothing new, as a paused port.
  std::vector<uint8_t> y(size_t(w) * h, kRedY), u(y.size() / 4, kRedU), v(y.size() / 4, kRedV);
  ASSERT_EQ(render_video(0, y.data(), u.data(), v.data(), w, h, still), 0);
  ASSERT_TRUE(WaitFor([&] { return conversions() == 1; })) << conversions() << " conversions";
  // Slot 1 plays: each of its pictures is converted before the next one comes.
  constexpr uint64_t kPictures = 20;
  for (uint64_t i = 0; i < kPictures; ++i) {
    std::vector<uint8_t> grey(y.size(), static_cast<uint8_t>(40 + 8 * i)), c(u.size(), 128);
    const uint64_t before = conversions();
    ASSERT_EQ(render_video(1, grey.data(), c.data(), c.data(), w, h, playing), 0);
    ASSERT_TRUE(WaitFor([&] { return conversions() > before; })) << "picture " << i;
  }
  EXPECT_EQ(conversions(), 1 + kPictures) << "slot 0 was converted again for slot 1's pictures";
  render_null_window_stats stats{};
  render_null_get_window_stats(&stats);
  EXPECT_EQ(stats.replaced, 0u) << "pictures counted as replaced that each had their pass";

  auto showsRed = [&] {
    const Rgb s = Screenshot("");
    return !s.px.empty() && IsRed(s, 0, 0) && IsRed(s, w / 2, h / 2) && IsRed(s, w - 1, h - 1);
  };
  ASSERT_TRUE(WaitFor(showsRed)) << "slot 0 does not show its picture";
  // Another client's window over both slots, then gone: what slot 0 showed is lost and
  // exposed, and comes back without a conversion.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  const Window cover = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 400, 200, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, cover);
  XSync(dpy, False);
  EXPECT_TRUE(WaitFor([&] { return !showsRed(); })) << "the cover does not show";
  XDestroyWindow(dpy, cover);
  XCloseDisplay(dpy);
  const std::string png = TempPath("exposed.png");
  const bool back = WaitFor(showsRed);
  Screenshot(png);
  Keep(png, "-exposed.png");
  EXPECT_TRUE(back) << "slot 0 is not drawn again after the expose; see " << png;
  EXPECT_EQ(conversions(), 1 + kPictures) << "an expose converted again";
  std::remove(png.c_str());
  render_close_all();
  unsetenv("VXRENDER_BACKEND");
}
// Pictures that come at every pass: each conversion into the slot's shared image waits until
// the server has read the image's last put. The completion of the put before it, taken into the
// queue by the wait, must not count for the last one.
TEST(WindowConversions, NoneIntoASharedImageTheServerMayStillRead) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  setenv("VXRENDER_BACKEND", "x11", 1);
  unsetenv("VXRENDER_NO_SHM");
  const int16_t area[4] = {0, 0, 400, 200};
  ASSERT_EQ(render_init(1, area), 0);
  const int w = 320, h = 192;
  const int16_t rect[4] = {0, 0, w, h};
  ASSERT_EQ(render_open(0, rect, w, h), 0);
  auto stats = [] {
    render_null_window_stats s{};
    render_null_get_window_stats(&s);
    return s;
  };
  std::optional<putwatch::Armed> watch(std::in_place);
  constexpr uint64_t kPictures = 40;
  std::vector<uint8_t> c(size_t(w) * h / 4, 128);
  for (uint64_t i = 0; i < kPictures; ++i) {
    std::vector<uint8_t> grey(size_t(w) * h, static_cast<uint8_t>(40 + 4 * i));
    const uint64_t before = stats().conversions;
    ASSERT_EQ(render_video(0, grey.data(), c.data(), c.data(), w, h, rect), 0);
    ASSERT_TRUE(WaitFor([&] { return stats().conversions > before; })) << "picture " << i;
  }
  const uint64_t early = putwatch::early;
  watch.reset();
  EXPECT_GT(stats().shm_images, 0u) << "the server took no shared image";
  EXPECT_EQ(early, 0u) << "conversions into an image the server had not read, of " << kPictures;
  render_close_all();
  unsetenv("VXRENDER_BACKEND");
}


// A slot opened again, for another port or the same one, shows nothing until its first new
// picture: what the slot showed before its close never comes back as this open's picture.
TEST(WindowReopen, ASlotOpenedAgainShowsNoPictureOfItsLastOpen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  setenv("VXRENDER_BACKEND", "x11", 1);
  const int16_t area[4] = {0, 0, 400, 200};
  ASSERT_EQ(render_init(2, area), 0);
  const int w = 160, h = 120;
  const int16_t reopened[4] = {0, 0, w, h}, marker[4] = {200, 0, 200 + w, h};
  std::vector<uint8_t> y(size_t(w) * h, kRedY), u(y.size() / 4, kRedU), v(y.size() / 4, kRedV);
  std::vector<uint8_t> grey(y.size(), 200), c(u.size(), 128);
  ASSERT_EQ(render_open(0, reopened, w, h), 0);
  ASSERT_EQ(render_video(0, y.data(), u.data(), v.data(), w, h, reopened), 0);
  ASSERT_TRUE(WaitFor([&] {
    const Rgb s = Screenshot("");
    return !s.px.empty() && IsRed(s, w / 2, h / 2);
  })) << "the first open does not show its picture";
  ASSERT_EQ(render_close(0), 0);
  ASSERT_EQ(render_open(0, reopened, w, h), 0);
  // The other slot's picture goes out after everything the back end sent for the open: once the
  // screen shows it, the server has drawn whatever the open put into slot 0's window.
  ASSERT_EQ(render_open(1, marker, w, h), 0);
  ASSERT_EQ(render_video(1, grey.data(), c.data(), c.data(), w, h, marker), 0);
  const std::string png = TempPath("reopened.png");
  Rgb s;
  ASSERT_TRUE(WaitFor([&] {
    s = Screenshot("");
    return !s.px.empty() && IsLight(s, 200 + w / 2, h / 2);
  })) << "the other slot does not show its picture";
  Screenshot(png);
  Keep(png, "-reopened.png");
  EXPECT_FALSE(IsRed(s, w / 2, h / 2)) << "the slot shows its last open's picture again; see " << png;
  std::remove(png.c_str());
  render_close_all();
  unsetenv("VXRENDER_BACKEND");
}

TEST(SoundMix, WeightedSaturatingSum) {
  struct Case {
    int16_t a, b;
    uint16_t va, vb;
    int16_t out;
  };
  const Case cases[] = {
      {1000, 2000, 100, 100, 3000},       {1000, 2000, 100, 50, 2000},
      {1000, 2000, 0, 100, 2000},         {30000, 30000, 100, 100, 32767},
      {-30000, -30000, 100, 100, -32768}, {-32768, 0, 100, 0, -32768},
      {32767, -32768, 100, 100, -1},      {201, 0, 50, 0, 100},
  };
  for (const Case& c : cases) {
    int32_t acc[1] = {};
    MixAdd(acc, &c.a, 1, c.va);
    MixAdd(acc, &c.b, 1, c.vb);
    EXPECT_EQ(Saturate(acc[0]), c.out) << c.a << "x" << c.va << " + " << c.b << "x" << c.vb;
  }
}

// Voluntary context switches of this process's thread named name so far; -1 when none is.
long WakeUpsOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    if (!status) continue;
    std::string key, value;
    long voluntary = -1;
    bool named = false;
    while (status >> key) {
      if (key == "Name:" && status >> value) named = value == name;
      if (key == "voluntary_ctxt_switches:") status >> voluntary;
    }
    if (named) return voluntary;
  }
  return -1;
}

// The window back end's mixer sleeps while no slot has sound; sound that comes then is still
// mixed and played.
TEST(SoundMix, AMixerWithoutSoundSleepsUntilASlotGetsSome) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  setenv("VXRENDER_BACKEND", "x11", 1);
  setenv("VXRENDER_ALSA_DEVICE", "vx-no-such-device", 1);  // the null sink counts what is played
  const int16_t area[4] = {0, 0, 200, 200};
  ASSERT_EQ(render_init(2, area), 0);
  ASSERT_EQ(render_open(1, area, 160, 120), 0);
  long before = -1;
  ASSERT_TRUE(WaitFor([&] { return (before = WakeUpsOfThread("vxsoundmix")) >= 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(WakeUpsOfThread("vxsoundmix") - before, 2) << "wake-ups of the idle mixer in 300 ms";
  const std::vector<int16_t> pcm(kSoundPeriod * 3, 1000);
  ASSERT_EQ(render_audio(1, reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), 16,
                         kSoundRate),
            0);
  EXPECT_TRUE(WaitFor([&] { return render_null_sound_frames() == pcm.size(); })) << render_null_sound_frames();
  EXPECT_EQ(render_null_sound_pending(), 0u);
  render_close_all();
  unsetenv("VXRENDER_ALSA_DEVICE");
  unsetenv("VXRENDER_BACKEND");
}

int16_t Ulaw(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

class SoundTest : public PlayerTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    setenv("VXRENDER_BACKEND", "x11", 1);
    sink_ = TempPath("sound.raw");
    std::remove(sink_.c_str());
  }
  void Start(const std::string& device) {
    setenv("VXRENDER_ALSA_DEVICE", device.c_str(), 1);
    TestClip();
    render_null_reset();
    ASSERT_EQ(Strell_Init(800, 400, 1), 0);
    vxrec::Options o;
    o.audio = true;
    path_ = WriteRecord("sound.rec", o);
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) return;
    PlayerTest::TearDown();
    unsetenv("VXRENDER_BACKEND");
    unsetenv("VXRENDER_ALSA_DEVICE");
    std::remove(sink_.c_str());
  }
  static void OnEnd(int) { ++s_ends; }
  void PlayWithSound(int port, tagRect rect) {
    OpenIndexed(port, path_);
    ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
    ASSERT_EQ(Strell_Play(port, rect), 0);
  }
  // The clip's audio as the decoder gives it.
  static std::vector<int16_t> Reference() {
    std::vector<int16_t> ref;
    const vx_clip& c = TestClip().clip;
    for (uint32_t i = 0; i < c.frame_count; ++i)
      for (uint32_t k = 0; k < c.audio_bytes_per_frame; ++k) ref.push_back(Ulaw(c.frames[i].audio[k]));
    return ref;
  }
  std::vector<int16_t> Sink() {
    const std::vector<uint8_t> raw = ReadAll(sink_);
    std::vector<int16_t> out(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
  }
  static std::atomic<int> s_ends;
  std::string path_, sink_;
};
std::atomic<int> SoundTest::s_ends{0};

// The sound switched on just after the start: the sink holds the rest of the clip's audio from
// there on, sample for sample.
TEST_F(SoundTest, OnePortsDecodeInAFileSink) {
  Start("file:FILE=" + sink_ + ",FORMAT=raw");
  s_ends = 0;
  const auto start = std::chrono::steady_clock::now();
  PlayWithSound(1, tagRect{0, 0, 352, 288});
  ASSERT_EQ(Strell_PlaySound(1), 0);
  // Not in the sink: what played before the sound came on, which on a loaded machine can be a
  // good part of the clip, and the half second or so the sound takes to start sounding.
  const std::chrono::duration<double> late = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WaitFor([] { return s_ends > 0; }, std::chrono::seconds(30)));
  const std::vector<int16_t> ref = Reference();
  // The mixer runs at 8 kHz: wait until the clip's last sample has sounded.
  std::vector<int16_t> out;
  const auto holdsTheEnd = [&] {
    return !out.empty() && out.size() <= ref.size() &&
           std::equal(out.begin(), out.end(), ref.end() - static_cast<std::ptrdiff_t>(out.size()));
  };
  WaitFor([&] {
    out = Sink();
    return holdsTheEnd();
  });
  ASSERT_LE(out.size(), ref.size());
  const vx_clip& clip = TestClip().clip;
  constexpr size_t kStartFrames = 13;
  const size_t silentFrames = kStartFrames + static_cast<size_t>(std::ceil(late.count() * clip.fps));
  EXPECT_GE(out.size() + silentFrames * clip.audio_bytes_per_frame, ref.size())
      << "the clip sounds from the switch on, " << late.count() << " s after the start";
  EXPECT_TRUE(holdsTheEnd()) << "the sink holds the end of the clip's audio";
  EXPECT_EQ(render_null_sound_frames(), 0u);
}

// A record of the test clip whose audio is a loud square wave, its phase moved by one sample
// per frame so that the frames differ: what each frame decodes to is kept in *pcm.
std::string LoudRecord(const std::string& name, int16_t level, uint32_t halfPeriod,
                       std::vector<std::vector<int16_t>>* pcm) {
  const vx_clip& c = TestClip().clip;
  std::vector<vx_clip_frame> frames(c.frames, c.frames + c.frame_count);
  std::vector<uint8_t> audio(size_t{c.frame_count} * c.audio_bytes_per_frame);
  pcm->assign(c.frame_count, {});
  for (uint32_t f = 0; f < c.frame_count; ++f) {
    uint8_t* a = &audio[size_t{f} * c.audio_bytes_per_frame];
    for (uint32_t k = 0; k < c.audio_bytes_per_frame; ++k) {
      a[k] = vx_ulaw_encode((k + f) / halfPeriod % 2 ? static_cast<int16_t>(-level) : level);
      (*pcm)[f].push_back(Ulaw(a[k]));
    }
    frames[f].audio = a;
  }
  vx_clip loud = c;
  loud.frames = frames.data();
  vxrec::Options o;
  o.audio = true;
  vxrec::Record rec;
  std::string error;
  if (!vxrec::Build(loud, o, &rec, &error)) ADD_FAILURE() << error;
  const std::string path = TempPath(name);
  if (!vxrec::WriteFile(path, rec.bytes)) ADD_FAILURE() << "cannot write " << path;
  return path;
}

// Two loud ports in mix mode at volumes 90 and 70: every period in the sink is one frame of
// each (or of one alone) weighted and summed, where the signs agree clipped to full scale.
TEST_F(SoundTest, TwoPortsWeightedAndSaturatedInMixMode) {
  Start("file:FILE=" + sink_ + ",FORMAT=raw");
  std::vector<std::vector<int16_t>> a, b;
  const std::string pathA = LoudRecord("loud-a.rec", 24000, 4, &a);
  const std::string pathB = LoudRecord("loud-b.rec", 20000, 5, &b);
  constexpr uint16_t kVolA = 90, kVolB = 70;
  s_ends = 0;
  // Both indexed first, so that the two plays start together however slow the build.
  OpenIndexed(1, pathA);
  OpenIndexed(2, pathB);
  for (const auto& [port, rect] : {std::pair{1, tagRect{0, 0, 352, 288}}, std::pair{2, tagRect{400, 0, 752, 288}}}) {
    ASSERT_EQ(Strell_SetFileEndCallBack(port, OnEnd), 0);
    ASSERT_EQ(Strell_Play(port, rect), 0);
  }
  ASSERT_EQ(Strell_SetVolume(1, kVolA), 0);
  ASSERT_EQ(Strell_SetVolume(2, kVolB), 0);
  ASSERT_EQ(Strell_BeginMixSound(), 0);
  ASSERT_EQ(Strell_OpenSound(1), 0);
  ASSERT_EQ(Strell_OpenSound(2), 0);
  ASSERT_TRUE(WaitFor([] { return s_ends > 1; }, std::chrono::seconds(30)));

  // Which frame of each port (or none) each whole period of the sink is made of; false at the
  // first period that is no weighted sum of the ports' frames.
  const size_t period = a[0].size();
  const int none = -1, frames = static_cast<int>(a.size());
  auto mix = [&](int fa, int fb, size_t i) {
    int32_t acc[1] = {};
    if (fa != none) MixAdd(acc, &a[static_cast<size_t>(fa)][i], 1, kVolA);
    if (fb != none) MixAdd(acc, &b[static_cast<size_t>(fb)][i], 1, kVolB);
    return Saturate(acc[0]);
  };
  std::vector<int16_t> out;
  std::vector<std::pair<int, int>> made;
  size_t bad = 0;
  auto parse = [&] {
    made.clear();
    for (size_t at = 0; at + period <= out.size(); at += period) {
      bool found = false;
      for (int fa = none; fa < frames && !found; ++fa)
        for (int fb = none; fb < frames && !found; ++fb) {
          if (fa == none && fb == none) continue;
          size_t i = 0;
          while (i < period && out[at + i] == mix(fa, fb, i)) ++i;
          if (i < period) continue;
          found = true;
          made.emplace_back(fa, fb);
        }
      if (!found) {
        bad = at;
        return false;
      }
    }
    return true;
  };
  // Once both ports are stopped no more sound comes; once the mixer has taken all it holds and
  // the library is down, the device is drained and closed: the sink is whole.
  for (int port : {1, 2}) {
    ASSERT_EQ(Strell_Stop(port), 0);
    ASSERT_EQ(Strell_CloseFile(port), 0);
  }
  ASSERT_TRUE(WaitFor([] { return render_null_sound_pending() == 0; }));
  ASSERT_EQ(Strell_StopMixSound(), 0);
  ASSERT_EQ(Strell_DeInit(), 0);
  out = Sink();
  ASSERT_TRUE(parse()) << "period at sample " << bad << " is no weighted sum of the ports' frames";
  ASSERT_EQ(out.size() % period, 0u);
  size_t both = 0, clipped = 0, weighted = 0;
  for (const auto& [fa, fb] : made) {
    if (fa == none || fb == none) continue;
    ++both;
    for (size_t k = 0; k < period; ++k) {
      const int32_t sum =
          a[static_cast<size_t>(fa)][k] * kVolA / 100 + b[static_cast<size_t>(fb)][k] * kVolB / 100;
      (sum > INT16_MAX || sum < INT16_MIN ? clipped : weighted) += 1;
    }
  }
  EXPECT_GT(both, 10u) << "periods holding both ports";
  EXPECT_GT(clipped, 0u) << "samples whose sum saturated";
  EXPECT_GT(weighted, 0u) << "samples whose weighted sum fits";
}

// The player's log says once why there is no sound, however many ports play.
TEST_F(SoundTest, ADeviceThatCannotBeOpenedGoesToACountedNullSinkAndTheLogSaysWhy) {
  std::remove("StrellkitError.LOG");
  Start("vx_no_such_device");
  s_ends = 0;
  PlayWithSound(1, tagRect{0, 0, 352, 288});
  PlayWithSound(2, tagRect{400, 0, 752, 288});
  ASSERT_EQ(Strell_PlaySound(1), 0);
  ASSERT_TRUE(WaitFor([] { return render_null_sound_frames() > 0; }, std::chrono::seconds(30)));
  const std::vector<uint8_t> log = ReadAll("StrellkitError.LOG");
  const std::string text(log.begin(), log.end());
  const std::string line = ": sound device \"vx_no_such_device\" cannot be opened: ";
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace vxtest
