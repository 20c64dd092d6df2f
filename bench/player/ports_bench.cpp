// Sixteen CIF ports at normal speed, run by hand:
//
//   player_ports_bench [REPEAT]
//
// Plays a record file of the generated CIF clip repeated REPEAT times (default 4) on 16 ports
// at once, through the renderer's back end (x11 when DISPLAY is set, null otherwise;
// VXRENDER_BACKEND=x11|null chooses), and prints the process's CPU time per port and per frame and the frames each port
// showed (none may be missing). Then decodes the same H.264 stream 16 times with
// `ffmpeg -threads 1 -f null` and prints its CPU per frame beside the player's.
#include "clipgen.h"
#include "recgen.h"
#include "strell.h"

#include <vxrender_null.h>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPorts = 16;
std::atomic<uint32_t> g_shown[RENDER_MAX_SLOTS];
std::atomic<int> g_ends{0};

void OnPicture(int slot, const uint8_t*, const uint8_t*, const uint8_t*, int, int, void*) {
  if (slot >= 0 && slot < RENDER_MAX_SLOTS) ++g_shown[slot];
}
void OnEnd(int) { ++g_ends; }

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t repeat = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4;
  av_log_set_level(AV_LOG_ERROR);
  vx_clip_params p{352, 288, 25, 50, 25, 0};
  vx_clip clip;
  if (vx_clip_generate(&p, &clip) != 0) return 1;
  vxrec::Options o;
  o.audio = true;
  o.repeat = repeat;
  vxrec::Record rec;
  std::string error;
  char dir[] = "/tmp/vxportsXXXXXX";
  if (!mkdtemp(dir) || !vxrec::Build(clip, o, &rec, &error)) return 1;
  const std::string recPath = std::string(dir) + "/ports.rec", rawPath = std::string(dir) + "/ports.h264";
  std::vector<uint8_t> raw;
  for (uint32_t r = 0; r < repeat; ++r)
    for (uint32_t i = 0; i < clip.frame_count; ++i)
      raw.insert(raw.end(), clip.frames[i].data, clip.frames[i].data + clip.frames[i].length);
  vxrec::WriteFile(recPath, rec.bytes);
  vxrec::WriteFile(rawPath, raw);
  const uint32_t frames = clip.frame_count * repeat;

  render_null_set_video_hook(OnPicture, nullptr);
  if (Strell_Init(1280, 1024, 1) != 0) return 1;
  std::vector<char> path(recPath.begin(), recPath.end());
  path.push_back(0);
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  for (int port = 0; port < kPorts; ++port) {
    Strell_SetFileEndCallBack(port, OnEnd);
    Strell_OpenFile(port, path.data());
  }
  for (int port = 0; port < kPorts; ++port) {
    const int16_t x = static_cast<int16_t>(port % 4 * 320), y = static_cast<int16_t>(port / 4 * 256);
    Strell_Play(port, tagRect{x, y, x + 320, y + 256});
  }
  while (g_ends < kPorts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  uint32_t missing = 0;
  for (int slot = 0; slot < kPorts; ++slot) missing += frames > g_shown[slot] ? frames - g_shown[slot] : 0;
  for (int port = 0; port < kPorts; ++port) {
    Strell_Stop(port);
    Strell_CloseFile(port);
  }
  Strell_DeInit();

  const double ff0 = CpuSeconds(RUSAGE_CHILDREN);
  for (int i = 0; i < kPorts; ++i) {
    const std::string cmd =
        "ffmpeg -loglevel error -threads 1 -f h264 -i " + rawPath + " -f null - < /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed\n");
  }
  const double ff = CpuSeconds(RUSAGE_CHILDREN) - ff0;
  const double perFrame = cpu / (kPorts * frames) * 1e3, ffPerFrame = ff / (kPorts * frames) * 1e3;
  std::printf("backend %s, %d ports x %u frames at %u fps, %.1f s wall (%.1f s of play)\n",
              std::getenv("VXRENDER_BACKEND")  ? std::getenv("VXRENDER_BACKEND")
              : std::getenv("DISPLAY") ? "x11"
                                       : "null",
              kPorts, frames,
              clip.fps, wall, double(frames) / clip.fps);
  std::printf("player: %.1f%% CPU per port, %.3f ms CPU per frame, %u frames missing\n",
              cpu / wall / kPorts * 100, perFrame, missing);
  std::printf("ffmpeg -threads 1: %.3f ms CPU per frame; player / ffmpeg = %.2f\n", ffPerFrame,
              perFrame / ffPerFrame);
  std::remove(recPath.c_str());
  std::remove(rawPath.c_str());
  rmdir(dir);
  vx_clip_free(&clip);
  return missing == 0 ? 0 : 2;
}
