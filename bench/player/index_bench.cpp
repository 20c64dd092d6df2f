// Index building and seek latency, run by hand:
//
//   player_bench [REPEAT]
//
// Builds a record file of the generated clip repeated REPEAT times (default 400, about 60 MB),
// times the start-code reader's index build over it (MB/s), times ffprobe listing the packets
// of the same H.264 stream, and times seeks through Strell_* from the request to the picture at
// the null renderer. The index build reads each frame's head and jumps over its payload by the
// length the head gives; it scans for a start code only past damage. The like-for-like anchor is
// ffprobe on the same stream remuxed (not re-encoded) into MP4 and Matroska, which store each
// packet's length too: there it reads each packet's place and length from the container, and
// about half its time is the text it writes for each packet (-show_packets; -count_packets took
// half as long on a 40000-frame CIF stream), which the index build does not write but keeps as an
// entry. On the raw H.264 stream ffprobe must also parse the stream byte by byte for its start
// codes, which the index build does not: that line is printed last, as a reference, not as the
// index's lead.
#include "clipgen.h"
#include "newstreamfileopr.h"
#include "recgen.h"
#include "strell.h"

#include <vxrender_null.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::atomic<uint32_t> g_shown{0};
void OnPicture(int, const uint8_t*, const uint8_t*, const uint8_t*, const int*, int, int, void*) { ++g_shown; }

}  // namespace

int main(int argc, char** argv) {
  const uint32_t repeat = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 400;
  av_log_set_level(AV_LOG_ERROR);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vx_clip_params p;
  vx_clip_params_default(&p);
  p.frames = 100;
  vx_clip clip;
  if (vx_clip_generate(&p, &clip) != 0) {
    std::fprintf(stderr, "%s\n", vx_clip_error());
    return 1;
  }
  char dir[] = "/tmp/vxbenchXXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string rec = std::string(dir) + "/bench.rec";
  const std::string raw = std::string(dir) + "/bench.h264";

  vxrec::Options o;
  o.audio = true;
  o.repeat = repeat;
  vxrec::Record record;
  std::string error;
  if (!vxrec::Build(clip, o, &record, &error) || !vxrec::WriteFile(rec, record.bytes)) {
    std::fprintf(stderr, "cannot build the record file: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> h264;
  for (uint32_t r = 0; r < repeat; ++r)
    for (uint32_t i = 0; i < clip.frame_count; ++i)
      h264.insert(h264.end(), clip.frames[i].data, clip.frames[i].data + clip.frames[i].length);
  vxrec::WriteFile(raw, h264);
  const double mb = static_cast<double>(record.bytes.size()) / 1e6;
  std::printf("record file: %.1f MB, %zu frames; H.264 stream %.1f MB\n", mb, record.frames.size(),
              static_cast<double>(h264.size()) / 1e6);

  // Index build, warm cache, best of three.
  double best = 1e9;
  uint32_t total = 0;
  for (int run = 0; run < 3; ++run) {
    NewStreamFileOpr reader;
    IndexVector entries;
    _VXTIME start = 0, end = 0;
    int64_t dataEnd = static_cast<int64_t>(record.bytes.size());
    const auto t0 = Clock::now();
    reader.CreateIndex(rec.c_str(), 128, entries, total, start, end, dataEnd);
    best = std::min(best, Seconds(Clock::now() - t0));
    for (_INDEX_INFO* e : entries) delete e;
  }
  std::printf("index build:   %8.3f s  %9.1f MB/s  (%u frames)\n", best, mb / best, total);

  // ffprobe, warm cache, best of three, on the raw stream and on its remuxed copies.
  const std::string mp4 = std::string(dir) + "/bench.mp4", mkv = std::string(dir) + "/bench.mkv";
  for (const std::string& to : {mp4, mkv}) {
    const std::string remux = "ffmpeg -v error -y -f h264 -framerate " + std::to_string(p.fps) + " -i '" +
                              raw + "' -c copy '" + to + "'";
    if (std::system(remux.c_str()) != 0) std::printf("cannot remux into %s\n", to.c_str());
  }
  struct Anchor {
    const char* what;
    std::string input;
    const char* measures;
  };
  const Anchor anchors[] = {
      {"MP4", "'" + mp4 + "'", "packets' lengths from the container, a text line each"},
      {"Matroska", "'" + mkv + "'", "packets' lengths from the container, a text line each"},
      {"raw H.264", "-f h264 '" + raw + "'", "reference: a byte-by-byte parse for start codes besides"}};
  for (const Anchor& a : anchors) {
    const std::string probe = "ffprobe -v error -show_packets " + a.input + " > /dev/null";
    double probeTime = 1e9;
    int rc = 0;
    for (int run = 0; run < 3 && rc == 0; ++run) {
      const auto t0 = Clock::now();
      rc = std::system(probe.c_str());
      probeTime = std::min(probeTime, Seconds(Clock::now() - t0));
    }
    if (rc == 0)
      std::printf("ffprobe %-9s %8.3f s  index build %5.1fx faster  (%s)\n", a.what, probeTime,
                  probeTime / best, a.measures);
    else
      std::printf("ffprobe %s: not run (exit %d)\n", a.what, rc);
  }
  std::remove(mp4.c_str());
  std::remove(mkv.c_str());

  // Seek latency: request to picture, paused, random frames, measured without a window.
  setenv("VXRENDER_BACKEND", "null", 1);
  if (chdir(dir) != 0 || Strell_Init(352, 288, 1) != 0) return 1;
  render_null_set_video_hook(OnPicture, nullptr);
  std::vector<char> path(rec.begin(), rec.end());
  path.push_back(0);
  if (Strell_OpenFile(0, path.data()) != 0) {
    std::printf("cannot open the record file (error %d)\n", Strell_GetLastErrorCode());
    return 1;
  }
  unsigned long len = 0;
  while (Strell_GetRefValue(0, nullptr, &len) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Strell_Play(0, tagRect{0, 0, 352, 288});
  while (g_shown == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Strell_Pause(0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::mt19937 rng(3);
  std::uniform_int_distribution<unsigned long> frame(0, total - 1);
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    const uint32_t before = g_shown;
    const auto s0 = Clock::now();
    if (Strell_SetCurrentFrameNum(0, frame(rng)) != 0) {
      std::printf("seek refused (error %d)\n", Strell_GetLastErrorCode());
      break;
    }
    while (g_shown == before) std::this_thread::yield();
    ms.push_back(Seconds(Clock::now() - s0) * 1000);
  }
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("seek latency:  median %.2f ms, 95th %.2f ms, max %.2f ms (key frame every %u)\n",
              ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), p.gop);
  Strell_Stop(0);
  Strell_CloseFile(0);
  Strell_DeInit();
  std::remove(rec.c_str());
  std::remove(raw.c_str());
  std::remove((std::string(dir) + "/StrellkitError.LOG").c_str());
  rmdir(dir);
  vx_clip_free(&clip);
  return 0;
}
