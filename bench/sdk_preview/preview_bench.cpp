// sdk_preview_bench [seconds]: what live preview costs.
//   1. 16 CIF channels of the simulated boards (two Hi3520 DSPs of 8 channels, 25 fps) previewed
//      into one 1280 x 960 window as a 4 x 4 grid of 320 x 240 cells, for `seconds` (60 by
//      default): frames shown per channel per second (from the event counters the SDK publishes
//      on its message queue once a second), CPU of the devices' state threads per channel and in
//      all, and the X server's CPU beside.
//   2. The overlay fills in MB/s of picture at CIF and 1920 x 1080, against libswscale's unscaled
//      conversion of the same layout into planar 4:2:0 ("ratio": fill / libswscale, goal at
//      least 0.95) and against memcpy of the same bytes.
// Needs DISPLAY and runs with libketrasim.so preloaded, from the directory of its DSPIMG.LIB.
#include <dirent.h>
#include <sys/msg.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "marvane/BoardManager.h"
#include "marvane/DeviceManager.h"
#include "marvane/DspDevice.h"
#include "marvane/PreviewFills.h"
#include "marvane/SdkMsgQueue.h"
#include "marvane/ShowMotor.h"
#include "runtime_fixture.h"
#include "screen.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 16;
constexpr int kGrid = 4;
constexpr int kCellWidth = 320, kCellHeight = 240;

// utime + stime of /proc/<pid>[/task/<tid>]/stat, in clock ticks; the policy field beside it.
struct CpuSample {
  unsigned long long ticks = 0;
  int policy = -1;
};

CpuSample ReadStat(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  CpuSample sample;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return sample;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  // Fields after the name start with field 3 (state): utime is 14, stime 15, policy 41.
  if (f.size() < 39) return sample;
  sample.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  sample.policy = std::stoi(f[38]);
  return sample;
}

// The device state threads: the process's only threads with the real-time round-robin policy.
std::vector<std::string> StateThreads() {
  std::vector<std::string> paths;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return paths;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    if (ReadStat(path).policy == SCHED_RR) paths.push_back(path);
  }
  closedir(dir);
  return paths;
}

// The X server of DISPLAY, found by its command line.
std::string XServerStat() {
  const char* display = getenv("DISPLAY");
  if (display == nullptr) return {};
  DIR* dir = opendir("/proc");
  std::string found;
  while (dir != nullptr && found.empty()) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::stringstream split(cmdline);
    for (std::string arg; std::getline(split, arg, '\0');) args.push_back(arg);
    if (args.size() >= 2 && args[0].find("Xvfb") != std::string::npos && args[1] == display) {
      found = std::string("/proc/") + entry->d_name + "/stat";
    }
  }
  if (dir != nullptr) closedir(dir);
  return found;
}

int RunGrid(int seconds) {
  pv::TestWindow window(kGrid * kCellWidth, kGrid * kCellHeight);
  if (!window.Open()) {
    fprintf(stderr, "no X display\n");
    return 1;
  }
  const RECT main = window.Rect();
  for (int c = 0; c < kChannels; ++c) {
    const int x = (c % kGrid) * kCellWidth, y = (c / kGrid) * kCellHeight;
    const RECT cell{x, y, x + kCellWidth - 1, y + kCellHeight - 1};
    CDspDevice* device = g_pDeviceManager->GetDevice(c / 8);
    if (device == nullptr || device->StartVideoPreview(c % 8, window.Id(), &main, &cell, 25) != 0) {
      fprintf(stderr, "preview %d did not start\n", c);
      return 1;
    }
  }
  const int queue = GetMsgQueueId();
  SdkQueueMessage message{};
  while (msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT) >= 0) {
  }
  // One second to settle, then the measured run.
  msgrcv(queue, &message, sizeof message.text, 0, 0);
  const std::vector<std::string> threads = StateThreads();
  const std::string xserver = XServerStat();
  std::vector<unsigned long long> before;
  for (const std::string& t : threads) before.push_back(ReadStat(t).ticks);
  const unsigned long long xBefore = xserver.empty() ? 0 : ReadStat(xserver).ticks;
  const Clock::time_point start = Clock::now();

  std::vector<double> shown(kChannels, 0);
  for (int s = 0; s < seconds; ++s) {
    if (msgrcv(queue, &message, sizeof message.text, 0, 0) < 0) break;
    for (int c = 0; c < kChannels; ++c) shown[c] += message.text[EVENT_PREVIEW_FRAME * kMaxSlots + c];
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double stateCpu = 0;
  for (size_t i = 0; i < threads.size(); ++i) stateCpu += (ReadStat(threads[i]).ticks - before[i]) / tick;
  const double xCpu = xserver.empty() ? -1 : (ReadStat(xserver).ticks - xBefore) / tick;
  window.Keep(window.Grab(), "bench_grid");

  double least = 1e9, sum = 0;
  printf("16 CIF channels into one %dx%d window, %d s\n", kGrid * kCellWidth, kGrid * kCellHeight, seconds);
  printf("frames shown per second:");
  for (int c = 0; c < kChannels; ++c) {
    const double rate = shown[c] / seconds;
    printf(" %.1f", rate);
    least = std::min(least, rate);
    sum += rate;
  }
  printf("\n  mean %.2f, least %.2f (goal >= 24)\n", sum / kChannels, least);
  printf("state threads: %zu, CPU %.3f core in all, %.4f core per channel (goal < 0.5 core)\n",
         threads.size(), stateCpu / elapsed, stateCpu / elapsed / kChannels);
  if (xCpu >= 0) printf("Xvfb CPU: %.3f core\n", xCpu / elapsed);
  for (int c = 0; c < kChannels; ++c) g_pDeviceManager->GetDevice(c / 8)->StopVideoPreview(c % 8);
  return 0;
}

// MB/s of picture through `fn`, run for about a fifth of a second.
template <typename Fn>
double Rate(size_t pictureBytes, Fn&& fn) {
  fn();
  int n = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  while (elapsed < 0.2) {
    for (int i = 0; i < 20; ++i) fn();
    n += 20;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return pictureBytes * n / elapsed / 1e6;
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void Fills(uint32_t width, uint32_t height) {
  const size_t bytes = size_t{width} * height * 3 / 2;
  std::vector<uint8_t> source(bytes), destination(bytes + 64);
  for (size_t i = 0; i < bytes; ++i) source[i] = static_cast<uint8_t>(i * 13);
  uint8_t* y = destination.data();
  uint8_t* v = y + size_t{width} * height;
  uint8_t* u = v + size_t{width} * height / 4;
  const OverlayPlanes overlay{{y, v, u}, {width, width / 2, width / 2}, width, height};

  struct Layout {
    const char* name;
    uint32_t yuvFormat;
    AVPixelFormat swsFormat;
  };
  for (const Layout& layout : {Layout{"planar", YUV_PLANAR_420_VU, AV_PIX_FMT_YUV420P},
                               Layout{"semi-planar", YUV_SEMIPLANAR_420, AV_PIX_FMT_NV21}}) {
    uint8_t *sy, *su, *sv;
    CShowMotor::GetPlanePointers(source.data(), width, height, layout.yuvFormat, &sy, &su, &sv);
    SwsContext* context = sws_getContext(static_cast<int>(width), static_cast<int>(height), layout.swsFormat,
                                         static_cast<int>(width), static_cast<int>(height),
                                         AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    const bool semi = layout.yuvFormat == YUV_SEMIPLANAR_420;
    const uint8_t* const planes[3] = {sy, semi ? sv : su, semi ? nullptr : sv};
    const int strides[3] = {static_cast<int>(width), static_cast<int>(semi ? width : width / 2),
                            static_cast<int>(width / 2)};
    uint8_t* const out[3] = {y, u, v};
    const int outStrides[3] = {static_cast<int>(width), static_cast<int>(width / 2),
                               static_cast<int>(width / 2)};
    // Rounds of the three interleaved, so that a change of load on a shared machine falls on all
    // of them alike; the medians are printed.
    std::vector<double> fill, sws, copy;
    for (int round = 0; round < 9; ++round) {
      fill.push_back(
          Rate(bytes, [&] { FillOverlayPlanes(overlay, layout.yuvFormat, sy, su, sv, width, height); }));
      sws.push_back(Rate(
          bytes, [&] { sws_scale(context, planes, strides, 0, static_cast<int>(height), out, outStrides); }));
      copy.push_back(Rate(bytes, [&] { memcpy(destination.data(), source.data(), bytes); }));
    }
    sws_freeContext(context);
    const double f = Median(fill), s = Median(sws);
    printf("fill %-11s %4ux%-4u  %8.0f MB/s   libswscale %8.0f MB/s   memcpy %8.0f MB/s   ratio %.2f\n",
           layout.name, width, height, f, s, Median(copy), f / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  Fills(352, 288);
  Fills(1920, 1080);
  rt::SetUpSdk("hi3520:0x70:2:8", "");
  int result = 1;
  if (g_cBoardManager.InitDSPs() == 1) {  // one board of two DSPs
    result = RunGrid(seconds > 0 ? seconds : 60);
    g_cBoardManager.DeInitDSPs();
  } else {
    fprintf(stderr, "the simulated boards did not come up\n");
  }
  rt::TearDownSdk();
  return result;
}
