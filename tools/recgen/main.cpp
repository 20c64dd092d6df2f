// vx-recgen: writes a record file from a clip file (vx-clipgen) or a freshly generated clip. The
// options and the exit status are in kUsage (--help).
#include "recgen.h"
#include "tool_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

// Kept apart from kUsage because a refusal passes this text alone, while --help passes both.
const char kSynopsis[] =
    "usage: vx-recgen -o FILE [-i CLIP] [--layout startcode|vxav|ave0|packet|standard] [--no-head]\n"
    "                 [--audio] [--channels N] [--repeat N] [--garbage-middle BYTES@FRAME]\n"
    "                 [--garbage-tail BYTES] [--truncate] [--bad-checksum FRAME]\n"
    "                 [--oversize FRAME] [--leading-p FRAMES]\n";
// The layout names also stand in kSynopsis, in kLayouts and in the refusal text of --layout. They
// are separate copies, so a new layout has to be added to each.
const char kUsage[] =
    "\n"
    "Writes a record file in one of the layouts the player reads, optionally damaged as\n"
    "recorders' files are in the field.\n"
    "\n"
    "Options:\n"
    "  -o FILE                   the record file to write (required)\n"
    "  -i CLIP                   the clip to record, a file of vx-clipgen; without -i a 352x288\n"
    "                            clip of 50 frames at 25 fps (key frame every 25) is generated\n"
    "  --layout LAYOUT           the frame layout (default startcode):\n"
    "                              startcode  the recorder's frame heads before start-code frames,\n"
    "                                         with a stream file head in front\n"
    "                              vxav       24-byte \"VXAV\" heads with a trailer\n"
    "                              ave0       24-byte \"AVE0\" heads with a trailer\n"
    "                              packet     1040-byte data packets (and audio packets)\n"
    "                              standard   an ASF header object, then start-code frames\n"
    "  --no-head                 leave out the stream file head (startcode layout)\n"
    "  --audio                   an audio frame after every video frame\n"
    "  --channels N              frames of channels 0 to N-1, interleaved (N at least 1; more\n"
    "                            than 1 in the 24-byte layouts vxav and ave0 only)\n"
    "  --repeat N                the clip N times in a row (N at least 1)\n"
    "  --garbage-middle BYTES@FRAME\n"
    "                            BYTES of garbage after written video frame FRAME\n"
    "  --garbage-tail BYTES      BYTES of garbage after the last frame\n"
    "  --truncate                the last frame loses its second half\n"
    "  --bad-checksum FRAME      the 24-byte head of clip frame FRAME gets a wrong checksum\n"
    "  --oversize FRAME          the head of clip frame FRAME declares 600000 payload bytes\n"
    "  --leading-p FRAMES        leave out the first FRAMES clip frames (P frames come first)\n"
    "  -h, --help                this text\n"
    "BYTES, FRAME and FRAMES are whole numbers from 0.\n"
    "\n"
    "Exit status: 0 written; 1 the clip could not be generated; 2 a bad command line, a CLIP\n"
    "that cannot be read, options the layout cannot carry, or a FILE that cannot be written\n"
    "(the system's reason is given).\n";

// Returns the exit status for a refusal, so main can report a problem and leave in one return
// statement.
int Refuse(const std::string& what) { return vxtool::Refuse("vx-recgen", kSynopsis, what); }

// Reads a whole decimal number into *out. On failure *out keeps its earlier value, and the caller
// has to look at the result.
bool U32(const char* s, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  // strtoul alone would take an empty string as 0, wrap a negative number to a large one and stop
  // quietly at the first letter of 12abc. Where unsigned long has 64 bits, 4294967296 parses and
  // is then refused here instead of being cut to 0.
  if (!*s || *s == '-' || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Ties a --layout name to its layout and to whether that layout starts with a stream file head by
// default.
struct LayoutName {
  const char* name;
  vxrec::Layout layout;
  bool fileHead;
};
// Only startcode has a file head by default. Build refuses one for packet and standard, so setting
// true there would make those layouts fail.
constexpr LayoutName kLayouts[] = {{"startcode", vxrec::Layout::kStartCode, true},
                                   {"vxav", vxrec::Layout::kVxStd, false},
                                   {"ave0", vxrec::Layout::kAve0, false},
                                   {"packet", vxrec::Layout::kPacket, false},
                                   {"standard", vxrec::Layout::kStandard, false}};

}  // namespace

int main(int argc, char** argv) {
  // The values start at 256, above any character code, so a long option cannot be mistaken for
  // 'i', 'o', 'h', ':' or '?' in the switch.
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
  // getopt_long finds the end of this table by the entry of zeros, which has to stay last. --help
  // returns 'h' and so shares the case of -h.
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
  bool noHead = false;
  opterr = 0;  // the refusals below name the option themselves
  // getopt_long sets the index for long options only. It is put back to -1 after each round, or a
  // short option following a long one would be reported under the long one's name.
  int longIndex = -1;
  // The leading colon in the option string makes a missing value come back as ':' rather than '?',
  // which lets the two cases below give different messages.
  for (int c; (c = getopt_long(argc, argv, ":i:o:h", longOptions, &longIndex)) != -1; longIndex = -1) {
    // The option's name, for the messages.
    const std::string option = longIndex >= 0 ? std::string("--") + longOptions[longIndex].name
                                              : std::string("-") + static_cast<char>(c);
    // optarg is null for options that take no value, and a std::string must not be built from
    // null.
    const std::string given = optarg ? optarg : "";
    // A case that parses a value sets ok and describes in allowed what it accepts; the one check
    // after the switch then writes the refusal.
    bool ok = true;
    std::string allowed;
    switch (c) {
      case 'i':
        in = optarg;
        break;
      case 'o':
        outPath = optarg;
        break;
      case 'h':
        return vxtool::Help(kSynopsis, kUsage);
      case kLayout: {
        // Stays false unless a name in the table matches exactly.
        ok = false;
        allowed = "a layout (startcode, vxav, ave0, packet, standard)";
        for (const LayoutName& l : kLayouts) {
          if (given != l.name) continue;
          o.layout = l.layout;
          o.fileHead = l.fileHead;
          ok = true;
        }
        break;
      }
      case kNoHead:
        // Only noted here and applied after the loop, because a later --layout would set fileHead
        // again. This way --no-head works on either side of --layout.
        noHead = true;
        break;
      case kAudio:
        o.audio = true;
        break;
      case kChannels:
        // The number is parsed first and then compared, so 0 is refused although U32 accepts it.
        ok = U32(optarg, &o.channels) && o.channels > 0;
        allowed = "a whole number from 1";
        break;
      case kRepeat:
        ok = U32(optarg, &o.repeat) && o.repeat > 0;
        allowed = "a whole number from 1";
        break;
      case kGarbageMiddle: {
        // Splits at the first @. For 100@5 the left part gives 100 bytes and the right part frame
        // 5. A missing @ fails at once, and a second @ fails because U32 does not accept it in a
        // number.
        const char* at = std::strchr(optarg, '@');
        ok = at &&
             U32(std::string(optarg, static_cast<size_t>(at - optarg)).c_str(), &o.damage.garbageMiddle) &&
             U32(at + 1, &o.damage.garbageAfterFrame);
        allowed = "BYTES@FRAME, two whole numbers";
        break;
      }
      case kGarbageTail:
        ok = U32(optarg, &o.damage.garbageTail);
        allowed = "a whole number of bytes";
        break;
      case kTruncate:
        o.damage.truncateLast = true;
        break;
      case kBadChecksum:
        ok = U32(optarg, &o.damage.badChecksumFrame);
        allowed = "a frame number";
        break;
      case kOversize:
        ok = U32(optarg, &o.damage.oversizeFrame);
        allowed = "a frame number";
        break;
      case kLeadingP:
        ok = U32(optarg, &o.damage.leadingFrames);
        allowed = "a whole number of frames";
        break;
      case ':':
        // When the value is missing, optind has already moved past the option, so the option as
        // typed is the argument before it.
        return Refuse(std::string(argv[optind - 1]) + " needs a value");
      default:
        return Refuse("unknown option " + vxtool::Refused(argv) + " (see --help)");
    }
    if (!ok) return Refuse(option + " " + given + ": not " + allowed);
  }
  if (noHead) o.fileHead = false;
  // Once the options are used up, optind is at the first argument that is not one; this tool takes
  // none.
  if (optind != argc) return Refuse(std::string("unexpected argument \"") + argv[optind] + "\"");
  if (!outPath) return Refuse("no -o FILE to write");
  vx_clip clip;
  if (in) {
    // A clip that cannot be read is refused like a bad option, whereas a failed generation below
    // ends with status 1. Scripts can tell the two apart.
    if (vx_clip_load(in, &clip) != 0) return Refuse(std::string("-i ") + in + ": " + vx_clip_error());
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
  // From here on, failures are kept in rc instead of returned, so that the clip is freed on each
  // of these paths.
  int rc = 0;
  // Build comes before WriteFile, so a combination of options it refuses leaves an existing output
  // file untouched.
  if (!vxrec::Build(clip, o, &rec, &error)) {
    rc = Refuse(error);
  } else if (!vxrec::WriteFile(outPath, rec.bytes)) {
    rc = Refuse(std::string("cannot write ") + outPath + ": " + std::strerror(errno));
  }
  vx_clip_free(&clip);
  return rc;
}
