// vx-clipgen: writes a test clip file (format in clipgen.h). The options and the exit status are
// in kUsage (--help).
#include "clipgen.h"
#include "tool_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

// Command-line front end that goes from options to parameters to a clip in memory to a file.
// Options overwrite the library's defaults, ranges are checked once the options are read, and only
// then is the clip generated and saved. Bad input and a failed save leave through Refuse with
// status 2; a failed generation returns 1.
const char kSynopsis[] =
    "usage: vx-clipgen -o FILE [-s WIDTHxHEIGHT] [-r FPS] [-n FRAMES] [-g KEYINT] [-c FIRST_COUNTER]\n";
const char kUsage[] =
    "\n"
    "Writes a test clip: H.264 of a moving pattern whose pictures show their frame counter, with\n"
    "G.711 mu-law audio, in the clip file format the simulated boards and vx-recgen read.\n"
    "\n"
    "Options:\n"
    "  -o FILE             the clip file to write (required)\n"
    "  -s WIDTHxHEIGHT     picture size, even and at least 160x96 (default 352x288)\n"
    "  -r FPS              frame rate, 1 to 60 (default 25)\n"
    "  -n FRAMES           number of frames, at least 1 (default 50)\n"
    "  -g KEYINT           a key frame every KEYINT frames, at least 1 (default 25)\n"
    "  -c FIRST_COUNTER    the counter of the first frame (default 0); the last frame's counter\n"
    "                      must stay within 65535\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 written; 1 the clip could not be encoded; 2 a bad command line, values out\n"
    "of range, or a FILE that cannot be written (the system's reason is given).\n";

int Refuse(const std::string& what) { return vxtool::Refuse("vx-clipgen", kSynopsis, what); }

// Accepts zero, leaving ranges to vx_clip_params_check. strtoul would take "-5" and wrap it, hence
// the test for a minus; *end rejects trailing text such as "25x".
bool ParseU32(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *text == '-' || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vx_clip_params params;
  vx_clip_params_default(&params);
  const char* out = nullptr;
  const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the refusals below name the option themselves
  // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for an
  // unknown option.
  for (int opt; (opt = getopt_long(argc, argv, ":o:s:r:n:g:c:h", longOptions, nullptr)) != -1;) {
    bool ok = true;
    const char* allowed = "a whole number";
    switch (opt) {
      case 'h':
        return vxtool::Help(kSynopsis, kUsage);
      case 'o':
        out = optarg;
        break;
      case 's': {
        unsigned w = 0, h = 0;
        char tail = 0;
        // Exactly two conversions must succeed: "352" yields one, and "352x288p" yields three
        // because %c picks up the extra character.
        ok = optarg[0] != '-' && std::sscanf(optarg, "%ux%u%c", &w, &h, &tail) == 2;
        allowed = "WIDTHxHEIGHT, for example 352x288";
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
      case ':':
        return Refuse(std::string(argv[optind - 1]) + " needs a value");
      default:
        return Refuse("unknown option " + vxtool::Refused(argv) + " (see --help)");
    }
    if (!ok) return Refuse(std::string("-") + static_cast<char>(opt) + " " + optarg + ": not " + allowed);
  }
  if (optind != argc) return Refuse(std::string("unexpected argument \"") + argv[optind] + "\"");
  if (!out) return Refuse("no -o FILE to write");
  // Checked before generating, which makes the same check, so that bad values end with status 2
  // and not 1.
  if (vx_clip_params_check(&params) != 0) return Refuse(vx_clip_error());
  // Left uninitialised because vx_clip_generate clears it first; when that fails there is nothing
  // to free.
  vx_clip clip;
  if (vx_clip_generate(&params, &clip) != 0) {
    std::fprintf(stderr, "vx-clipgen: %s\n", vx_clip_error());
    return 1;
  }
  // Keeps the status so the clip is freed after a failed save too.
  const int rc = vx_clip_save(&clip, out) == 0 ? 0 : Refuse(vx_clip_error());
  vx_clip_free(&clip);
  return rc;
}
