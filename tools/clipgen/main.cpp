// vx-clipgen: writes a test clip file (format in clipgen.h).
//
//   vx-clipgen -o FILE [-s WIDTHxHEIGHT] [-r FPS] [-n FRAMES] [-g KEYINT] [-c FIRST_COUNTER]
#include "clipgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: vx-clipgen -o FILE [-s WIDTHxHEIGHT] [-r FPS] [-n FRAMES] [-g KEYINT]"
               " [-c FIRST_COUNTER]\n");
}

bool ParseU32(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vx_clip_params params;
  vx_clip_params_default(&params);
  const char* out = nullptr;
  const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "o:s:r:n:g:c:h", longOptions, nullptr)) != -1;) {
    bool ok = true;
    switch (opt) {
      case 'h':
        Usage(stdout);
        return 0;
      case 'o':
        out = optarg;
        break;
      case 's': {
        unsigned w = 0, h = 0;
        char tail = 0;
        ok = std::sscanf(optarg, "%ux%u%c", &w, &h, &tail) == 2;
        params.width = w;
        params.height = h;
        break;
      }
      case 'r':
        ok = ParseU32(optarg, &params.fps);
        break;
      case 'n':
        ok = ParseU32(optarg, &params.frames);
        break;
      case 'g':
        ok = ParseU32(optarg, &params.gop);
        break;
      case 'c':
        ok = ParseU32(optarg, &params.first_counter);
        break;
      default:
        ok = false;
    }
    if (!ok) {
      Usage(stderr);
      return 2;
    }
  }
  if (!out || optind != argc) {
    Usage(stderr);
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);  // keep libx264's statistics off the terminal
  vx_clip clip;
  if (vx_clip_generate(&params, &clip) != 0) {
    std::fprintf(stderr, "vx-clipgen: %s\n", vx_clip_error());
    return 1;
  }
  const int r = vx_clip_save(&clip, out);
  if (r != 0) std::fprintf(stderr, "vx-clipgen: %s\n", vx_clip_error());
  vx_clip_free(&clip);
  return r == 0 ? 0 : 1;
}
