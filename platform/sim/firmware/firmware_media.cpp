#include "firmware_media.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ketrasim {

namespace {

// Full picture of each video standard; the picture formats are fractions of it.
constexpr PictureSize kFullPicture[9] = {
    {704, 576},   {704, 576},   {704, 480},  {1280, 720}, {1920, 1080},
    {1920, 1080}, {1280, 1024}, {1024, 768}, {800, 600},
};

// The sizes the build generates clips for (platform/sim/firmware/CMakeLists.txt).
constexpr PictureSize kClipSizes[] = {
    {176, 144}, {352, 288}, {704, 288}, {352, 576}, {704, 576}, {176, 120},
    {352, 240}, {704, 240}, {352, 480}, {704, 480}, {1280, 720},
};

// The clip folder an installed library has beside itself (KETRASIM_INSTALLED_CLIP_DIR is the
// install layout's path from the library's folder to the clips), or "" when dladdr names no file.
std::string InstalledClipDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InstalledClipDir), &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string library = info.dli_fname;
  const size_t slash = library.rfind('/');
  return slash == std::string::npos ? "" : library.substr(0, slash + 1) + KETRASIM_INSTALLED_CLIP_DIR;
}

bool IsFolder(const std::string& dir) {
  struct stat info;
  return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const char* ClipDirSetting() {
  const char* dir = std::getenv("KETRASIM_CLIP_DIR");
  return dir && *dir ? dir : nullptr;
}

// Where the clips are: KETRASIM_CLIP_DIR when set; otherwise the installed clips beside the
// library, else the clips the build generated.
std::string ClipDir() {
  if (const char* dir = ClipDirSetting()) return dir;
  if (const std::string installed = InstalledClipDir(); !installed.empty() && IsFolder(installed)) return installed;
  return KETRASIM_DEFAULT_CLIP_DIR;
}

}  // namespace

std::string ClipDirProblem() {
  const std::string dir = ClipDir();
  struct stat info;
  if (stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? "" : "\"" + dir + "\" is not a folder";
  const std::string why = std::strerror(errno);
  if (ClipDirSetting()) return "no folder \"" + dir + "\" (" + why + ")";
  // Unset: both folders it looks in are named.
  const std::string installed = InstalledClipDir();
  return "no folder \"" + (installed.empty() ? dir : installed + "\" beside the library, nor \"" + dir) +
         "\" of the build (" + why + "); KETRASIM_CLIP_DIR may name one";
}

const char* ClipDirSource() { return ClipDirSetting() ? "KETRASIM_CLIP_DIR" : "clips"; }

namespace {

// Loaded clips by size (null: no clip file for that size).
std::mutex g_clipMutex;
std::map<std::pair<uint32_t, uint32_t>, vx_clip*> g_clips;

const vx_clip* LoadClip(uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> lock(g_clipMutex);
  auto it = g_clips.find({width, height});
  if (it != g_clips.end()) return it->second;
  const std::string path =
      ClipDir() + "/ketrasim_" + std::to_string(width) + "x" + std::to_string(height) + ".clip";
  auto* clip = new vx_clip{};
  if (vx_clip_load(path.c_str(), clip) != 0 || clip->frame_count == 0) {
    vx_clip_free(clip);
    delete clip;
    clip = nullptr;
  }
  g_clips[{width, height}] = clip;
  return clip;
}

}  // namespace

PictureSize PictureSizeOf(uint32_t standard, uint32_t format) {
  if (standard > 8) standard = 1;
  const PictureSize full = kFullPicture[standard];
  switch (format) {
    case 1:
      return {full.width / 4, full.height / 4};
    case 2:
      return {full.width / 2, full.height / 2};
    case 5:
      return {full.width, full.height / 2};
    case 6:
      return {full.width / 2, full.height};
    case 7:
    case 8:
      return full;
    default:
      return {0, 0};
  }
}

const vx_clip* ClipFor(uint32_t width, uint32_t height) {
  if (const vx_clip* exact = LoadClip(width, height)) return exact;
  // Another size of the same line family (PAL 144/288/576, NTSC 120/240/480, high definition),
  // the one closest in width.
  auto family = [](uint32_t h) { return h > 576 ? 2 : (h % 120 == 0 && h % 144 != 0 ? 1 : 0); };
  const PictureSize* best = nullptr;
  for (const PictureSize& size : kClipSizes) {
    if (family(size.height) != family(height)) continue;
    if (!best || std::labs(long{size.width} - long{width}) < std::labs(long{best->width} - long{width}))
      best = &size;
  }
  return best ? LoadClip(best->width, best->height) : nullptr;
}

ClipLoop LoopOf(const vx_clip& clip, uint32_t channel) {
  constexpr uint32_t kLoops = 8;  // the DSP channels
  const uint32_t count = clip.frame_count / kLoops;
  if (clip.frame_count % kLoops != 0 || clip.gop == 0 || count % clip.gop != 0)
    return {0, clip.frame_count};
  return {channel % kLoops * count, count};
}

void ReleaseClips() {
  std::lock_guard<std::mutex> lock(g_clipMutex);
  for (auto& entry : g_clips) {
    if (!entry.second) continue;
    vx_clip_free(entry.second);
    delete entry.second;
  }
  g_clips.clear();
}

void DrawPicture(uint8_t* dst, uint32_t width, uint32_t height, uint32_t yuvCode, uint32_t counter) {
  const size_t luma = size_t{width} * height;
  const size_t chroma = luma / 4;
  uint8_t* y = dst;
  if (yuvCode == kYuvSemiPlanar420) {
    // Draw planar, then interleave V and U row by row (V first).
    std::vector<uint8_t> u(chroma), v(chroma);
    vx_clip_draw(y, width, u.data(), v.data(), width / 2, width, height, counter);
    uint8_t* vu = dst + luma;
    for (size_t i = 0; i < chroma; ++i) {
      vu[2 * i] = v[i];
      vu[2 * i + 1] = u[i];
    }
    return;
  }
  uint8_t* v = dst + luma;
  uint8_t* u = v + chroma;
  vx_clip_draw(y, width, u, v, width / 2, width, height, counter);
}

namespace {

// A studio-range sample (luma 16 to 235, chroma 128 +- 112) on the full range 0 to 255: the
// span of `span` steps from `zero` becomes 255 steps from `to`, rounded and clipped.
uint8_t Stretched(int sample, int zero, int span, int to) {
  const long v = std::lround((sample - zero) * 255.0 / span) + to;
  return static_cast<uint8_t>(std::clamp(v, 0l, 255l));
}

}  // namespace

std::vector<uint8_t> EncodeJpegPicture(const uint8_t* picture, uint32_t width, uint32_t height,
                                       uint32_t yuvCode, uint32_t quality) {
  // The pictures are BT.601 studio range; the YCbCr of a JPEG (JFIF) is full range, so a decoder
  // would show the studio range's black as grey and its red as a dull one. The DSP's coder
  // stretches the samples first.
  uint8_t fullLuma[256], fullChroma[256];
  for (int s = 0; s < 256; ++s) {
    fullLuma[s] = Stretched(s, 16, 219, 0);
    fullChroma[s] = Stretched(s, 128, 224, 128);
  }
  const size_t luma = size_t{width} * height;
  const size_t chroma = luma / 4;
  std::vector<uint8_t> planes(luma * 3 / 2);
  for (size_t i = 0; i < luma; ++i) planes[i] = fullLuma[picture[i]];
  uint8_t* u = planes.data() + luma;
  uint8_t* v = u + chroma;
  const uint8_t* source = picture + luma;
  for (size_t i = 0; i < chroma; ++i) {
    if (yuvCode == kYuvSemiPlanar420) {
      v[i] = fullChroma[source[2 * i]];
      u[i] = fullChroma[source[2 * i + 1]];
    } else {  // planar, V first
      v[i] = fullChroma[source[i]];
      u[i] = fullChroma[source[chroma + i]];
    }
  }
  std::vector<uint8_t> jpeg;
  tjhandle coder = tjInitCompress();
  if (coder == nullptr) return jpeg;
  unsigned char* out = nullptr;
  unsigned long length = 0;
  if (tjCompressFromYUV(coder, planes.data(), static_cast<int>(width), 1, static_cast<int>(height),
                        TJSAMP_420, &out, &length, static_cast<int>(quality), 0) == 0) {
    jpeg.assign(out, out + length);
  }
  tjFree(out);
  tjDestroy(coder);
  return jpeg;
}

}  // namespace ketrasim
