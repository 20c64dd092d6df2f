// Sixteen CIF ports at normal speed, run by hand:
//
//   player_ports_bench [REPEAT]
//
// Plays a record file of the generated CIF clip repeated REPEAT times (default 4) on 16 ports
// at once, through the renderer's back end (x11 when DISPLAY is set, null otherwise;
// VXRENDER_BACKEND=x11|null chooses), each port in a 320 x 256 rectangle, and prints the
// memory the open, idle ports hold, the frames each port showed (none may be missing) and the
// player's CPU per shown picture in steady state: from the moment every port has shown 10
// pictures to the moment the first one is 48 pictures short of its end, so that opening the
// files and the decoders, starting the threads, the file's end (read to its end by then, which
// the play thread looks at every 10 ms until the decoder has shown it all) and closing are not
// counted; the least of three plays, as the anchors are the least of three runs. Each play is
// followed by one run of each anchor, so that a slow stretch of a shared machine falls on both
// sides alike. The record holds no sound: the player decodes sound only for a port whose sound
// is on, and no anchor has any.
//
// The headline anchors run in this process, over libavcodec's H.264 decoder on one thread fed
// the clip's access units one by one (with the X back end each picture also converted to the
// port's rectangle in the window's pixel format, as the back end converts it):
// - the paced loop (PacedAnchor): sixteen threads, each decoding in runs of four pictures (the
//   player's picture buffers) and letting each go at its tick of the clip's rate. It holds
//   nothing of the player, so the player's ratio to it is the player's own cost;
// - the plain loop (LibavcodecAnchor): the same decoding back to back on one thread. The paced
//   loop's ratio to it is what this machine charges for decoding in short runs between sleeps,
//   and the player's ratio to it is the player's cost and that charge together.
// For the player and the paced loop the bench prints the context switches and the futex calls
// per shown picture in their steady states, counted for the whole process (the futex calls by
// the kernel's syscalls:sys_enter_futex tracepoint through perf_event_open, which needs the
// right to trace and tracefs mounted; without them they are not printed). With the X back end
// the X server's CPU per shown picture (the player's puts and the server's copies; the paced
// loop sends nothing to it) is printed beside, and the player's ratio with it added.
//
// The reference is ffmpeg's decoding of the same H.264 stream, alone: `ffmpeg -threads 1` over
// the stream repeated until it holds 4000 frames, minus a run that decodes one frame (which is
// the process's start-up), divided by the frames between them; the least CPU of three runs each.
// It includes ffmpeg's reading, demuxing and parsing of the raw stream, which neither the player
// (the framer is the player's own) nor the loops share, so its ratio follows the tool. With the
// X back end the reference also converts each picture once to the port's rectangle and the
// window's pixel format (`-vf scale=320:256:flags=bilinear,format=bgr0`), as the back end must;
// the bench then prints how many conversions the back end made per shown picture, and how many
// passes over its slots it made for them.
//
// The checks that make the bench fail (exit 2): a port that showed fewer pictures than the
// file holds, and with the X back end a picture the back end replaced by the port's next one
// before it drew it (counted as missing), or conversions per shown picture outside 0.995..1.05.
#include "clipgen.h"
#include "recgen.h"
#include "strell.h"

#include <vxrender_null.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPorts = 16;
constexpr int kPortW = 320, kPortH = 256;
// The pictures left out at the start of a port's play and at its end. By the end's the play
// thread has read the file to its end (the decoder's queue holds eight runs of four pictures,
// and a run of pictures besides) and looks every 10 ms whether the decoder has shown it all: the
// end of a file, not its play.
constexpr uint32_t kSteadyMargin = 10, kEndMargin = 48;
constexpr uint32_t kAnchorFrames = 4000;
constexpr int kPlays = 3;  // the player's figure is the least of three plays, as ffmpeg's is
std::atomic<uint32_t> g_shown[RENDER_MAX_SLOTS];
std::atomic<int> g_ends{0};
// The steady state's bounds are told to the main thread when a port crosses them, so that it
// waits without waking up: its wake-ups would count as the player's CPU.
uint32_t g_lastSteady = 0;  // the picture after which a port nears its end
uint32_t g_frames = 0;      // the pictures of the file
std::atomic<int> g_steady{0}, g_nearEnd{0}, g_complete{0};
std::mutex g_marksLock;
std::condition_variable g_marks;

void Tell(std::atomic<int>& count) {
  std::lock_guard<std::mutex> g(g_marksLock);
  ++count;
  g_marks.notify_all();
}
void OnPicture(int slot, const uint8_t*, const uint8_t*, const uint8_t*, const int*, int, int, void*) {
  if (slot < 0 || slot >= RENDER_MAX_SLOTS) return;
  const uint32_t n = ++g_shown[slot];
  if (n == kSteadyMargin) Tell(g_steady);
  if (n == g_lastSteady) Tell(g_nearEnd);
  if (n == g_frames) Tell(g_complete);
}
void OnEnd(int) { Tell(g_ends); }
// Waits until pred holds or a port has ended.
template <class P>
void WaitMark(P pred) {
  std::unique_lock<std::mutex> g(g_marksLock);
  g_marks.wait(g, [&] { return pred() || g_ends > 0; });
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The context switches of this process so far, voluntary and not.
uint64_t ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

// The futex calls of this process's threads, those started after it was made included: the
// kernel's syscalls:sys_enter_futex tracepoint counted through perf_event_open, inherited by new
// threads (the count of a thread that ended stays in the total). Made before any thread starts.
class FutexCounter {
 public:
  FutexCounter() {
    for (const char* tracefs : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(tracefs) + "/events/syscalls/sys_enter_futex/id");
      uint64_t id = 0;
      if (!(in >> id)) continue;
      perf_event_attr a{};
      a.type = PERF_TYPE_TRACEPOINT;
      a.size = sizeof a;
      a.config = id;
      a.inherit = 1;
      m_fd = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
      if (m_fd >= 0) break;
    }
  }
  ~FutexCounter() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  uint64_t Count() const {
    uint64_t n = 0;
    return m_fd >= 0 && read(m_fd, &n, sizeof n) == sizeof n ? n : 0;
  }

 private:
  int m_fd = -1;
};
FutexCounter* g_futex = nullptr;

// The X server of DISPLAY (a local one): the process holding the display's socket,
// /tmp/.X11-unix/X<n> or its abstract twin, found by the socket's inode among the processes'
// open files; 0 when none is found.
pid_t XServer() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return 0;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(std::atoi(display + 1));
  std::vector<std::string> sockets;
  std::ifstream unix("/proc/net/unix");
  for (std::string line; std::getline(unix, line);) {
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    if (f.size() == 8 && (f[7] == path || f[7] == "@" + path)) sockets.push_back("socket:[" + f[6] + "]");
  }
  pid_t found = 0;
  DIR* proc = opendir("/proc");
  for (dirent* e; proc && !sockets.empty() && !found && (e = readdir(proc));) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* dir = opendir(fds.c_str());
    for (dirent* fd; dir && !found && (fd = readdir(dir));) {
      char target[64] = {};
      const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::find(sockets.begin(), sockets.end(), std::string(target, size_t(n))) != sockets.end())
        found = pid;
    }
    if (dir) closedir(dir);
  }
  if (proc) closedir(proc);
  return found;
}

// The CPU seconds a process has spent, by its /proc record (in clock ticks); 0 for no process.
double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command in parentheses: state, then fields 4..13, then utime and stime.
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream rest(stat.substr(close + 2)); rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a stretch of steady state cost the whole process beside its CPU: context switches and
// futex calls, and the X server's CPU.
struct Counts {
  uint64_t switches = 0, futex = 0;
  double xCpu = 0;
  static Counts Now(pid_t xServer) {
    return Counts{ContextSwitches(), g_futex ? g_futex->Count() : 0, ProcessCpuSeconds(xServer)};
  }
  Counts Since(const Counts& start) const {
    return Counts{switches - start.switches, futex - start.futex, xCpu - start.xCpu};
  }
};

// The CPU of one run of an ffmpeg command line; negative when it fails.
double FfmpegCpu(const std::string& args) {
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -threads 1 -filter_threads 1 " + args + " < /dev/null";
  const double c0 = CpuSeconds(RUSAGE_CHILDREN);
  if (std::system(cmd.c_str()) != 0) return -1;
  return CpuSeconds(RUSAGE_CHILDREN) - c0;
}

// ffmpeg's decoding of the stream in path (and its filtering when filter is not empty): the
// least CPU of the runs over all frames and of the runs that stop after one, so that the
// difference leaves out the process's start-up.
class FfmpegAnchor {
 public:
  FfmpegAnchor(const std::string& path, const std::string& filter)
      : m_in("-f h264 -i " + path + (filter.empty() ? "" : " -vf " + filter)) {}
  // One run of each; false when ffmpeg fails.
  bool Run() {
    const double all = FfmpegCpu(m_in + " -f null -"), one = FfmpegCpu(m_in + " -frames:v 1 -f null -");
    if (all < 0 || one < 0) return false;
    m_all = std::min(m_all, all), m_one = std::min(m_one, one);
    return true;
  }
  // CPU seconds per frame beyond the first.
  double PerFrame(uint32_t frames) const { return (m_all - m_one) / (frames - 1); }

 private:
  std::string m_in;
  double m_all = 1e9, m_one = 1e9;
};

// The anchors' decoding: libavcodec's H.264 decoder on one thread, fed the clip's access units
// one by one, and the conversion of a picture to the port's rectangle in the window's pixel
// format, as the X back end makes it.
class LoopDecoder {
 public:
  LoopDecoder() : m_image(size_t{kPortW} * kPortH * 4) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    m_ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    m_packet = av_packet_alloc();
    m_ok = m_ctx && m_packet;
    if (m_ok) m_ctx->thread_count = 1;
    m_ok = m_ok && avcodec_open2(m_ctx, codec, nullptr) == 0;
  }
  ~LoopDecoder() {
    sws_freeContext(m_sws);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_ctx);
  }
  bool ok() const { return m_ok; }
  AVCodecContext* ctx() { return m_ctx; }
  // Sends one access unit, or the end of the stream when f is null.
  bool Send(const vx_clip_frame* f) {
    if (!m_ok) return false;
    if (!f) return m_ok = avcodec_send_packet(m_ctx, nullptr) == 0;
    m_ok = av_new_packet(m_packet, static_cast<int>(f->length)) == 0;
    if (!m_ok) return false;
    std::memcpy(m_packet->data, f->data, f->length);
    m_ok = avcodec_send_packet(m_ctx, m_packet) == 0;
    av_packet_unref(m_packet);
    return m_ok;
  }
  bool Convert(const AVFrame& frame) {
    uint8_t* dst[1] = {m_image.data()};
    const int dstStride[1] = {kPortW * 4};
    m_sws = sws_getCachedContext(m_sws, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), kPortW,
                                 kPortH, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
    return m_ok = m_ok && m_sws && sws_scale(m_sws, frame.data, frame.linesize, 0, frame.height, dst, dstStride) > 0;
  }

 private:
  AVCodecContext* m_ctx = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_sws = nullptr;
  std::vector<uint8_t> m_image;
  bool m_ok = false;
};

// libavcodec's decoding of the clip's access units repeated copies times, single-threaded on the
// calling thread, each picture converted to the port's rectangle in the window's pixel format when
// scale is set: the least CPU per frame of the runs, the decoder's opening left out.
class LibavcodecAnchor {
 public:
  LibavcodecAnchor(const vx_clip& clip, uint32_t copies, bool scale)
      : m_clip(clip), m_copies(copies), m_scale(scale) {}
  bool Run() {
    LoopDecoder d;
    AVFrame* frame = av_frame_alloc();
    bool ok = d.ok() && frame;
    uint32_t decoded = 0;
    const double c0 = ThreadCpuSeconds();
    auto receive = [&] {
      while (ok && avcodec_receive_frame(d.ctx(), frame) == 0) {
        ++decoded;
        if (m_scale) ok = d.Convert(*frame);
        av_frame_unref(frame);
      }
    };
    for (uint32_t r = 0; ok && r < m_copies; ++r)
      for (uint32_t i = 0; ok && i < m_clip.frame_count; ++i) {
        ok = d.Send(&m_clip.frames[i]);
        receive();
      }
    if (ok) ok = d.Send(nullptr);
    receive();
    const double cpu = ThreadCpuSeconds() - c0;
    av_frame_free(&frame);
    ok = ok && decoded == m_copies * m_clip.frame_count;
    if (ok) m_best = std::min(m_best, cpu / decoded);
    return ok;
  }
  double PerFrame() const { return m_best; }

 private:
  const vx_clip& m_clip;
  uint32_t m_copies;
  bool m_scale;
  double m_best = 1e9;
};

// The decode loop paced as a player must pace it: kPorts threads, each decoding the clip's
// access units repeated copies times in runs of kRun pictures, held until their turn, and letting
// each picture go (converted first when scale is set) at its tick of a grid at the clip's rate,
// the same grid for every thread. Nothing of the player is in it: what it costs beyond the
// unpaced loop is what this machine charges for decoding in short runs between sleeps (caches
// gone cold, cores woken from idle). The figure is the CPU of the threads per picture between
// each thread's kSteadyMargin-th picture and its kEndMargin-th before its end, the least of
// the runs. The context switches and futex calls per picture are the whole process's, counted
// as the player's are: from the moment every thread has let kSteadyMargin pictures go to the
// moment the first one is kEndMargin short of its end; those of the run of least CPU.
class PacedAnchor {
 public:
  static constexpr uint32_t kRun = 4;  // the player's picture buffers
  PacedAnchor(const vx_clip& clip, uint32_t copies, bool scale) : m_clip(clip), m_copies(copies), m_scale(scale) {}
  bool Run() {
    std::vector<std::thread> threads;
    std::vector<double> cpu(kPorts, 0);
    std::atomic<bool> ok{true};
    m_steady = m_nearEnd = m_ended = 0;
    m_shown = 0;
    const auto interval = std::chrono::microseconds(1000000 / m_clip.fps);
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (int t = 0; t < kPorts; ++t)
      threads.emplace_back([&, t] {
        cpu[t] = Decode(start, interval, &ok);
        Tell(m_ended);
      });
    Wait([&] { return m_steady == kPorts; });
    const Counts c0 = Counts::Now(0);
    const uint64_t shown0 = m_shown;
    Wait([&] { return m_nearEnd > 0; });
    const Counts counts = Counts::Now(0).Since(c0);
    const uint64_t shown = m_shown - shown0;
    for (std::thread& t : threads) t.join();
    const uint32_t counted = m_copies * m_clip.frame_count - kSteadyMargin - kEndMargin;
    double sum = 0;
    for (double c : cpu) sum += c;
    const double perFrame = sum / (static_cast<double>(counted) * kPorts);
    if (ok && perFrame < m_best) m_best = perFrame, m_counts = counts, m_countedShown = shown;
    return ok;
  }
  double PerFrame() const { return m_best; }
  double SwitchesPerPicture() const { return PerPicture(m_counts.switches); }
  double FutexPerPicture() const { return PerPicture(m_counts.futex); }

 private:
  double PerPicture(uint64_t n) const { return m_countedShown ? double(n) / double(m_countedShown) : 0; }
  // One thread's play; returns its CPU over the counted pictures.
  double Decode(std::chrono::steady_clock::time_point tick, std::chrono::microseconds interval,
                std::atomic<bool>* ok) {
    LoopDecoder d;
    std::vector<AVFrame*> held;
    bool good = d.ok();
    const uint32_t total = m_copies * m_clip.frame_count;
    uint32_t sent = 0, shown = 0;
    double c0 = 0, cpu = 0;
    while (good && shown < total) {
      // A run: pictures decoded back to back until kRun are held.
      while (good && held.size() < kRun && sent < total) {
        good = d.Send(&m_clip.frames[sent++ % m_clip.frame_count]) && (sent < total || d.Send(nullptr));
        for (AVFrame* frame = av_frame_alloc(); good && frame; frame = av_frame_alloc()) {
          if (avcodec_receive_frame(d.ctx(), frame) != 0) {
            av_frame_free(&frame);
            break;
          }
          held.push_back(frame);
        }
      }
      if (held.empty()) break;
      // Each held picture at its tick.
      for (AVFrame*& frame : held) {
        std::this_thread::sleep_until(tick);
        tick += interval;
        if (m_scale) good = d.Convert(*frame) && good;
        av_frame_free(&frame);
        ++shown;
        ++m_shown;
        if (shown == kSteadyMargin) c0 = ThreadCpuSeconds(), Tell(m_steady);
        if (shown == total - kEndMargin) cpu = ThreadCpuSeconds() - c0, Tell(m_nearEnd);
      }
      held.clear();
    }
    for (AVFrame*& frame : held) av_frame_free(&frame);
    if (!good || shown != total) *ok = false;
    return cpu;
  }
  // The marks are told to the main thread, which waits for them without waking up, as the
  // player's are (a thread that fails ends early, which ends every wait).
  void Tell(int& count) {
    std::lock_guard<std::mutex> g(m_lock);
    ++count;
    m_marks.notify_all();
  }
  template <class P>
  void Wait(P pred) {
    std::unique_lock<std::mutex> g(m_lock);
    m_marks.wait(g, [&] { return pred() || m_ended > 0; });
  }

  const vx_clip& m_clip;
  uint32_t m_copies;
  bool m_scale;
  double m_best = 1e9;
  Counts m_counts;
  uint64_t m_countedShown = 0;
  std::mutex m_lock;
  std::condition_variable m_marks;
  int m_steady = 0, m_nearEnd = 0, m_ended = 0;
  std::atomic<uint64_t> m_shown{0};
};

// The process's resident memory in MB.
double ResidentMb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

uint64_t SumShown() {
  uint64_t n = 0;
  for (int slot = 0; slot < kPorts; ++slot) n += g_shown[slot];
  return n;
}

// What one play of the record on every port cost.
struct Play {
  double cpu = 0, steadyWall = 0, wall = 0, idleMb = 0;
  uint64_t steadyShown = 0, shown = 0;
  Counts counts;
  uint32_t missing = 0;
  double PerPicture() const { return steadyShown ? cpu / static_cast<double>(steadyShown) : 1e9; }
};

// Opens the record of frames pictures on every port, plays it to its end and closes it again.
Play PlayAll(const std::string& recPath, uint32_t frames, pid_t xServer) {
  for (auto& n : g_shown) n = 0;
  g_ends = g_steady = g_nearEnd = g_complete = 0;
  Play play;
  std::vector<char> path(recPath.begin(), recPath.end());
  path.push_back(0);
  const auto t0 = std::chrono::steady_clock::now();
  const double rss0 = ResidentMb();
  for (int port = 0; port < kPorts; ++port) {
    Strell_SetFileEndCallBack(port, OnEnd);
    Strell_OpenFile(port, path.data());
  }
  play.idleMb = ResidentMb() - rss0;
  for (int port = 0; port < kPorts; ++port) {
    const int16_t x = static_cast<int16_t>(port % 4 * kPortW), y = static_cast<int16_t>(port / 4 * kPortH);
    Strell_Play(port, tagRect{x, y, static_cast<int16_t>(x + kPortW), static_cast<int16_t>(y + kPortH)});
  }
  WaitMark([] { return g_steady == kPorts; });
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const Counts counts0 = Counts::Now(xServer);
  const uint64_t shown0 = SumShown();
  const auto s0 = std::chrono::steady_clock::now();
  WaitMark([] { return g_nearEnd > 0; });
  play.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  play.counts = Counts::Now(xServer).Since(counts0);
  play.steadyShown = SumShown() - shown0;
  play.steadyWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  {
    // The end of a file is told while the decoder may still hold its last picture: it is given
    // its time to come before the ports stop.
    std::unique_lock<std::mutex> g(g_marksLock);
    g_marks.wait(g, [] { return g_ends == kPorts; });
    g_marks.wait_for(g, std::chrono::seconds(2), [] { return g_complete == kPorts; });
  }
  play.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int slot = 0; slot < kPorts; ++slot) play.missing += frames > g_shown[slot] ? frames - g_shown[slot] : 0;
  play.shown = SumShown();
  for (int port = 0; port < kPorts; ++port) {
    Strell_Stop(port);
    Strell_CloseFile(port);
  }
  return play;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t repeat = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4;
  av_log_set_level(AV_LOG_ERROR);
  FutexCounter futex;  // before any thread starts
  g_futex = &futex;
  vx_clip_params p{352, 288, 25, 50, 25, 0};
  vx_clip clip;
  if (vx_clip_generate(&p, &clip) != 0) return 1;
  vxrec::Options o;
  o.audio = false;
  o.repeat = repeat;
  vxrec::Record rec;
  std::string error;
  char dir[] = "/tmp/vxportsXXXXXX";
  if (!mkdtemp(dir) || !vxrec::Build(clip, o, &rec, &error)) return 1;
  const std::string recPath = std::string(dir) + "/ports.rec", rawPath = std::string(dir) + "/ports.h264";
  const uint32_t copies = (kAnchorFrames + clip.frame_count - 1) / clip.frame_count;
  std::vector<uint8_t> raw;
  for (uint32_t r = 0; r < copies; ++r)
    for (uint32_t i = 0; i < clip.frame_count; ++i)
      raw.insert(raw.end(), clip.frames[i].data, clip.frames[i].data + clip.frames[i].length);
  vxrec::WriteFile(recPath, rec.bytes);
  vxrec::WriteFile(rawPath, raw);
  const uint32_t frames = clip.frame_count * repeat, anchorFrames = clip.frame_count * copies;
  const uint32_t fps = clip.fps;
  if (frames <= 2 * (kSteadyMargin + kEndMargin)) {
    std::fprintf(stderr, "REPEAT %u leaves no steady state\n", repeat);
    return 1;
  }

  const char* backendEnv = std::getenv("VXRENDER_BACKEND");
  const char* backend = backendEnv && *backendEnv ? backendEnv : std::getenv("DISPLAY") ? "x11" : "null";
  const bool x11 = std::strcmp(backend, "x11") == 0;
  const pid_t xServer = x11 ? XServer() : 0;
  const std::string scale = "scale=" + std::to_string(kPortW) + ":" + std::to_string(kPortH) +
                            ":flags=bilinear,format=bgr0";
  FfmpegAnchor decoding(rawPath, ""), decodingScaled(rawPath, scale);
  LibavcodecAnchor loop(clip, copies, x11);
  PacedAnchor paced(clip, repeat, x11);

  g_lastSteady = frames - kEndMargin;
  g_frames = frames;
  render_null_set_video_hook(OnPicture, nullptr);
  if (Strell_Init(4 * kPortW, 4 * kPortH, 1) != 0) return 1;
  Play best;
  uint64_t shown = 0;
  uint32_t missing = 0;
  double idleMb = 0;
  bool anchored = true;
  for (int round = 0; round < kPlays; ++round) {
    const Play play = PlayAll(recPath, frames, xServer);
    if (round == 0) idleMb = play.idleMb;
    shown += play.shown;
    missing += play.missing;
    if (play.PerPicture() < best.PerPicture()) best = play;
    anchored = anchored && decoding.Run() && (!x11 || decodingScaled.Run()) && loop.Run() && paced.Run();
  }
  render_null_window_stats stats{};
  render_null_get_window_stats(&stats);
  Strell_DeInit();
  missing += static_cast<uint32_t>(stats.replaced);

  const double decode = decoding.PerFrame(anchorFrames);
  const double decodeScale = x11 ? decodingScaled.PerFrame(anchorFrames) : decode;
  const double decodeLoop = loop.PerFrame(), decodePaced = paced.PerFrame();
  std::remove(recPath.c_str());
  std::remove(rawPath.c_str());
  rmdir(dir);
  vx_clip_free(&clip);
  if (!anchored || decode <= 0 || decodeScale <= 0 || best.steadyShown == 0) {
    std::fprintf(stderr, "no figures: ffmpeg or libavcodec failed or nothing was shown in steady state\n");
    return 1;
  }

  const double perFrame = best.PerPicture() * 1e3;
  const double steadyShown = static_cast<double>(best.steadyShown);
  std::printf(
      "backend %s, %d ports x %u frames at %u fps (no sound), %d plays of %.1f s wall (%.1f s of play), "
      "%u frames missing (%llu replaced before they were drawn)\n",
      backend, kPorts, frames, fps, kPlays, best.wall, double(frames) / fps, missing,
      static_cast<unsigned long long>(stats.replaced));
  std::printf("player / paced libavcodec decode loop = %.2f\n", perFrame / (decodePaced * 1e3));
  std::printf("player / libavcodec decode loop = %.2f\n", perFrame / (decodeLoop * 1e3));
  std::printf("%d ports open and idle: %.1f MB resident\n", kPorts, idleMb);
  std::printf("player in steady state, least of %d plays: %.2f s, %.1f%% CPU per port, %.3f ms CPU per "
              "shown picture\n",
              kPlays, best.steadyWall, best.cpu / best.steadyWall / kPorts * 100, perFrame);
  std::printf(
      "libavcodec decode loop paced as the player, %d threads at %u fps in runs of %u%s: %.3f ms CPU "
      "per frame (%.2f x the loop's)\n",
      kPorts, fps, PacedAnchor::kRun, x11 ? ", with the conversion" : "", decodePaced * 1e3,
      decodePaced / decodeLoop);
  std::printf("libavcodec decode loop, one thread%s: %.3f ms CPU per frame\n", x11 ? ", with the conversion" : "",
              decodeLoop * 1e3);
  std::printf("context switches per shown picture: player %.2f, paced loop %.2f\n",
              static_cast<double>(best.counts.switches) / steadyShown, paced.SwitchesPerPicture());
  if (futex.ok())
    std::printf("futex calls per shown picture: player %.2f, paced loop %.2f\n",
                static_cast<double>(best.counts.futex) / steadyShown, paced.FutexPerPicture());
  else
    std::printf("futex calls: not counted (no syscalls:sys_enter_futex tracepoint to open)\n");
  const double conversions = static_cast<double>(stats.conversions) / static_cast<double>(shown);
  if (x11) {
    std::printf("conversions per shown picture = %.3f\n", conversions);
    std::printf("back end passes per shown picture: %.2f\n",
                static_cast<double>(stats.picture_passes) / static_cast<double>(shown));
    if (xServer > 0) {
      const double xPerFrame = best.counts.xCpu / steadyShown * 1e3;
      std::printf("X server (pid %d) CPU per shown picture: %.3f ms; player with it / paced loop = %.2f\n",
                  static_cast<int>(xServer), xPerFrame, (perFrame + xPerFrame) / (decodePaced * 1e3));
    } else {
      std::printf("X server CPU: not counted (no process holds the socket of DISPLAY)\n");
    }
  }
  std::printf(
      "reference, ffmpeg -threads 1 decoding%s (%u frames, less a one-frame run; with its reading, "
      "demuxing and parsing of the raw stream): %.3f ms CPU per frame; player / ffmpeg = %.2f\n",
      x11 ? (" and " + scale).c_str() : "", anchorFrames, decodeScale * 1e3, perFrame / (decodeScale * 1e3));
  if (x11 && (conversions < 0.995 || conversions > 1.05)) {
    std::fprintf(stderr, "conversions per shown picture outside 0.995..1.05\n");
    return 2;
  }
  return missing == 0 ? 0 : 2;
}
