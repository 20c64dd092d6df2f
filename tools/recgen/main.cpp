// vx-recgen: writes a record file from a clip file (vx-clipgen) or a freshly generated clip.
#include "recgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: vx-recgen -o FILE [-i CLIP] [--layout startcode|vxav|ave0|packet|standard] "
               "[--no-head] [--audio]\n"
               "                 [--channels N] [--repeat N] [--garbage-middle BYTES@FRAME]\n"
               "                 [--garbage-tail BYTES] [--truncate] [--bad-checksum FRAME]\n"
               "                 [--oversize FRAME] [--leading-p FRAMES]\n"
               "Without -i a 352x288 clip of 50 frames at 25 fps (key frame every 25) is generated.\n");
}

bool U32(const char* s, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  enum {
    kLayout = 256,
    kNoHead,
    kAudio,
    kChannels,
    kRepeat,
    kGarbageMiddle,
    kGarbageTail,
    kTruncate,
    kBadChecksum,
    kOversize,
    kLeadingP
  };
  const option longOptions[] = {{"layout", required_argument, nullptr, kLayout},
                                {"no-head", no_argument, nullptr, kNoHead},
                                {"audio", no_argument, nullptr, kAudio},
                                {"channels", required_argument, nullptr, kChannels},
                                {"repeat", required_argument, nullptr, kRepeat},
                                {"garbage-middle", required_argument, nullptr, kGarbageMiddle},
                                {"garbage-tail", required_argument, nullptr, kGarbageTail},
                                {"truncate", no_argument, nullptr, kTruncate},
                                {"bad-checksum", required_argument, nullptr, kBadChecksum},
                                {"oversize", required_argument, nullptr, kOversize},
                                {"leading-p", required_argument, nullptr, kLeadingP},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  vxrec::Options o;
  const char* in = nullptr;
  const char* outPath = nullptr;
  for (int c; (c = getopt_long(argc, argv, "i:o:h", longOptions, nullptr)) != -1;) {
    bool ok = true;
    switch (c) {
      case 'i':
        in = optarg;
        break;
      case 'o':
        outPath = optarg;
        break;
      case 'h':
        Usage(stdout);
        return 0;
      case kLayout:
        if (!std::strcmp(optarg, "startcode"))
          o.layout = vxrec::Layout::kStartCode;
        else if (!std::strcmp(optarg, "vxav"))
          o.layout = vxrec::Layout::kVxStd, o.fileHead = false;
        else if (!std::strcmp(optarg, "ave0"))
          o.layout = vxrec::Layout::kAve0, o.fileHead = false;
        else if (!std::strcmp(optarg, "packet"))
          o.layout = vxrec::Layout::kPacket, o.fileHead = false;
        else if (!std::strcmp(optarg, "standard"))
          o.layout = vxrec::Layout::kStandard, o.fileHead = false;
        else
          ok = false;
        break;
      case kNoHead:
        o.fileHead = false;
        break;
      case kAudio:
        o.audio = true;
        break;
      case kChannels:
        ok = U32(optarg, &o.channels);
        break;
      case kRepeat:
        ok = U32(optarg, &o.repeat) && o.repeat > 0;
        break;
      case kGarbageMiddle: {
        const char* at = std::strchr(optarg, '@');
        ok = at &&
             U32(std::string(optarg, static_cast<size_t>(at - optarg)).c_str(), &o.damage.garbageMiddle) &&
             U32(at + 1, &o.damage.garbageAfterFrame);
        break;
      }
      case kGarbageTail:
        ok = U32(optarg, &o.damage.garbageTail);
        break;
      case kTruncate:
        o.damage.truncateLast = true;
        break;
      case kBadChecksum:
        ok = U32(optarg, &o.damage.badChecksumFrame);
        break;
      case kOversize:
        ok = U32(optarg, &o.damage.oversizeFrame);
        break;
      case kLeadingP:
        ok = U32(optarg, &o.damage.leadingFrames);
        break;
      default:
        ok = false;
    }
    if (!ok) {
      Usage(stderr);
      return 2;
    }
  }
  if (!outPath || optind != argc) {
    Usage(stderr);
    return 2;
  }
  vx_clip clip;
  if (in) {
    if (vx_clip_load(in, &clip) != 0) {
      std::fprintf(stderr, "vx-recgen: %s\n", vx_clip_error());
      return 1;
    }
  } else {
    vx_clip_params p;
    vx_clip_params_default(&p);
    if (vx_clip_generate(&p, &clip) != 0) {
      std::fprintf(stderr, "vx-recgen: %s\n", vx_clip_error());
      return 1;
    }
  }
  vxrec::Record rec;
  std::string error;
  int rc = 0;
  if (!vxrec::Build(clip, o, &rec, &error)) {
    std::fprintf(stderr, "vx-recgen: %s\n", error.c_str());
    rc = 1;
  } else if (!vxrec::WriteFile(outPath, rec.bytes)) {
    std::fprintf(stderr, "vx-recgen: cannot write %s\n", outPath);
    rc = 1;
  }
  vx_clip_free(&clip);
  return rc;
}
