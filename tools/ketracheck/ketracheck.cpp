// ketracheck: brings the DSP behind each "/dev/ketra%d" up the way the SDK does and prints what
// it found. For a technician on a machine with boards, and for the suites with libketrasim.so
// preloaded. The options and the exit status are in kUsage (--help).
//
// Sequence per node: driver version, DMA close, reset, download (the test image: three
// sections of a counting pattern in the DSP's DDR), start, wait for the running state, board
// information, DSP version, DMA addresses to the DSP, mapping of all five buffers; at the end
// the DMA close the SDK sends at tear-down.
#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ketra_ioctl.h"
#include "ketra_msg.h"
#include "tool_cli.h"
#ifdef KETRACHECK_IMAGE_LIBRARY
#include "marvane/DspImage.h"
#endif

namespace {

constexpr uint32_t kSdkVersion = 0x02010000;
constexpr uint32_t kSdkCaps = 0x3;  // full Ev ring, DSP capability word
// Bytes offered for a reply. As words this gives 128 / 4 = 32 entries, more than the code below
// reads from any reply.
constexpr uint32_t kReplyRoom = 128;
// Pattern bytes in one section. The 8-byte section head comes on top, so each download request
// carries 4104 bytes.
constexpr uint32_t kSectionBytes = 4096;
constexpr uint32_t kSections = 3;
constexpr uint32_t kTestChannel = 0;
constexpr uint32_t kMinRecords = 10;

// A record of the stream ring: 8-byte head, then the frame.
struct __attribute__((packed)) StreamRingHead {
  uint32_t length;
  uint8_t flags;
  uint8_t check;
  uint16_t sequence;
};
static_assert(offsetof(StreamRingHead, length) == 0, "length");
static_assert(offsetof(StreamRingHead, flags) == 4, "flags");
static_assert(offsetof(StreamRingHead, check) == 5, "check");
static_assert(offsetof(StreamRingHead, sequence) == 6, "sequence");
static_assert(sizeof(StreamRingHead) == 8, "StreamRingHead");

struct Family {
  uint32_t dspType;
  const char* name;
  uint32_t ddr;  // where the test image goes: 1 MiB into the DSP's DDR
};
constexpr Family kFamilies[] = {
    {0x104C, "DM642", 0x80100000},  {0xB003, "DM648", 0xE0100000},  {0x2801, "vs2801", 0xC0100000},
    {0x3511, "Hi3511", 0xE0100000}, {0x3520, "Hi3520", 0xC0100000},
};

// The chip type is the upper half of word 6 of the driver's version reply. A word of 0x35200010
// gives 0x3520, thus Hi3520, and its low byte gives 16 channels. A null result means that the
// address for the test image is not known, and Check stops there.
const Family* FamilyOf(uint32_t dspType) {
  for (const Family& f : kFamilies)
    if (f.dspType == dspType) return &f;
  return nullptr;
}

// Owns one open device and the buffers mapped from it. Open must succeed before Check, since the
// requests go to fd_. The object lives for one pass of the loop in main, so a node is released
// before the next one is opened.
class Node {
 public:
  explicit Node(int number) : number_(number) {}
  ~Node() {
    // A mapping keeps its own hold on the open device, so close alone would not let go of it. This
    // also cleans up after a MapBuffers that stopped halfway.
    for (auto& m : maps_)
      if (m.first) munmap(m.first, m.second);
    if (fd_ >= 0) close(fd_);
  }

  bool Open() {
    const std::string path = "/dev/ketra" + std::to_string(number_);
    fd_ = open(path.c_str(), O_RDWR);
    // errno is saved at once because later library calls may change it. main reads it to tell an
    // absent node from one that cannot be opened.
    openErrno_ = fd_ < 0 ? errno : 0;
    return fd_ >= 0;
  }
  int OpenErrno() const { return openErrno_; }

  // One request; false (with the failure printed) when the driver refused it.
  bool Request(const char* what, uint32_t nr, const void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t* retSize = nullptr) {
    S_IRP irp{};
    irp.inBuffer = const_cast<void*>(in);
    irp.inSize = inSize;
    irp.outBuffer = out;
    irp.outSize = outSize;
    if (ioctl(fd_, KETRA_SDK_CODE(nr), &irp) != 0) {
      Fail("%s refused: %s", what, std::strerror(errno));
      return false;
    }
    // Written after a successful request and left alone otherwise, which is why callers start
    // their count at 0.
    if (retSize) *retSize = irp.retSize;
    return true;
  }

  bool Check(bool capture, bool library, int timeoutMs);

 private:
  // The format positions are 2 and 3 because the hidden object pointer counts as argument 1.
  void Fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, fmt);
    std::printf("ketra%d: FAILED: ", number_);
    std::vprintf(fmt, args);
    std::printf("\n");
    va_end(args);
  }

  bool BringUp(const Family& family, uint32_t chipType, bool library, int timeoutMs);
  bool DownloadTestImage(const Family& family);
  bool DownloadLibrary(uint32_t chipType);
  bool MapBuffers();
  bool CheckCapture(int timeoutMs);

  int number_;
  int fd_ = -1;
  int openErrno_ = 0;
  std::vector<_DIRECTADDR> regions_;
  std::vector<std::pair<void*, size_t>> maps_;
};

// Runs the whole check in an order that later steps depend on: the version reply names the chip
// family, the family gives the download address, and CheckCapture reads the ring that MapBuffers
// mapped. The && chain stops at the first step that fails, and that step has already printed its
// reason.
bool Node::Check(bool capture, bool library, int timeoutMs) {
  uint32_t version[4] = {kSdkVersion, 0, kSdkCaps, 0};
  uint32_t reply[kReplyRoom / 4] = {};
  uint32_t got = 0;
  if (!Request("driver version", IOCTL_GET_WDM_VER, version, sizeof version, reply, kReplyRoom, &got))
    return false;
  // The size is tested first, so that word 7 is judged only when the driver really filled a whole
  // version record.
  if (got < sizeof(WDM_VERSION_INFO) || !(reply[7] & WDM_FEATURE_INTERFACE)) {
    Fail("driver %08X does not offer this interface", reply[0]);
    return false;
  }
  const Family* family = FamilyOf(reply[6] >> 16);
  std::printf("ketra%d: driver %08X, chip %s (%04X), board type %u, bus %u slot %u, %u channel(s)\n", number_,
              reply[0], family ? family->name : "unknown", reply[6] >> 16, reply[2], reply[4], reply[5],
              reply[6] & 0xFF);
  if (!family) {
    Fail("unknown chip family %04X", reply[6] >> 16);
    return false;
  }
  const bool passed =
      BringUp(*family, reply[2], library, timeoutMs) && MapBuffers() && (!capture || CheckCapture(timeoutMs));
  // Leave the DSP as the SDK does at tear-down: no more writes into the host's buffers.
  const uint32_t stop = 0xFFFFFFFF;
  uint32_t state = 0;
  // Sent whether the bring-up passed or failed, because a failure may come after the DSP was given
  // its addresses. Its own result does not change the verdict; a refusal is just printed.
  Request("DMA close", IOCTL_SET_DMA_CLOSE, &stop, sizeof stop, &state, sizeof state);
  return passed;
}

bool Node::DownloadTestImage(const Family& family) {
  // Sections of a counting pattern, one per 64 KiB page.
  std::vector<uint8_t> section(8 + kSectionBytes);
  for (uint32_t s = 0; s < kSections; ++s) {
    // The head is the section number and its DSP address. On a DM642, section 2 goes to 0x80100000
    // + 2 * 0x10000 = 0x80120000.
    const uint32_t head[2] = {s, family.ddr + s * 0x10000};
    std::memcpy(section.data(), head, sizeof head);
    // The cast keeps the low byte: byte 40 of section 1 is 40 * 7 + 1 = 281, stored as 25. Adding
    // s makes the sections differ, so one cannot pass for another.
    for (uint32_t i = 0; i < kSectionBytes; ++i) section[8 + i] = static_cast<uint8_t>(i * 7 + s);
    uint32_t echo[2] = {};
    uint32_t got = 0;
    if (!Request("download", IOCTL_DOWNLOAD_DSP, section.data(), static_cast<uint32_t>(section.size()), echo,
                 sizeof echo, &got))
      return false;
    // The driver confirms a section by returning its number and the full request size, head
    // included: 4104, not 4096.
    if (got != 8 || echo[0] != s || echo[1] != section.size()) {
      Fail("download of section %u not confirmed (echo %u, %u)", s, echo[0], echo[1]);
      return false;
    }
  }
  return true;
}

bool Node::DownloadLibrary(uint32_t chipType) {
#ifdef KETRACHECK_IMAGE_LIBRARY
  DspRecord record{};
  // The descriptor is lent: the node goes on using it for the start request and closes it itself.
  record.fd = fd_;
  record.chipType = chipType;
  uint32_t version = 0;
  if (DownLoadDspCode(record, &version) != 0) {
    Fail("download of the chip type %u image from ./DSPIMG.LIB failed", chipType);
    return false;
  }
  std::printf("ketra%d: image of chip type %u downloaded from DSPIMG.LIB version %08X\n", number_, chipType,
              version);
  return true;
#else
  (void)chipType;
  Fail("this ketracheck was built without the SDK's image library");
  return false;
#endif
}

// Order matters here: writes into host memory are stopped before the reset, the code is in place
// before the start, and the board and version questions wait until the DSP reports that it runs.
bool Node::BringUp(const Family& family, uint32_t chipType, bool library, int timeoutMs) {
  const uint32_t stop = 0xFFFFFFFF;
  uint32_t word = 0;
  if (!Request("DMA close", IOCTL_SET_DMA_CLOSE, &stop, 4, &word, 4) ||
      !Request("reset", IOCTL_RESET_DSP, nullptr, 0, nullptr, 0))
    return false;
  if (!(library ? DownloadLibrary(chipType) : DownloadTestImage(family))) return false;
  if (!Request("start", IOCTL_INT_TO_DSP, nullptr, 0, nullptr, 0)) return false;

  // A steady clock, so that setting the system time neither shortens nor stretches the wait. The
  // state is read before the deadline is looked at, so even a very short timeout gets one reading,
  // and the 10 ms pause can carry the wait slightly past the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint32_t state = 0;
  for (;;) {
    if (!Request("DSP state", IOCTL_GET_DSP_STATE, nullptr, 0, &state, 4)) return false;
    if (state == DSP_ST_RUNNING) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      Fail("DSP did not reach the running state within %d ms (state %u)", timeoutMs, state);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const uint32_t ask[2] = {0, 1};
  uint32_t info[kReplyRoom / 4] = {};
  uint32_t got = 0;
  if (!Request("board information", IOCTL_GET_DSP_VER, ask, sizeof ask, info, kReplyRoom, &got)) return false;
  // 32 bytes are words 0 to 7, which covers the words 2 to 5 printed below.
  if (got < 32) {
    Fail("board information too short (%u bytes)", got);
    return false;
  }
  DSP_VERSION_INFO version{};
  if (!Request("DSP version", IOCTL_GET_DSP_VER_EX, nullptr, 0, &version, sizeof version)) return false;
  // One byte longer than the field and zeroed, so the text is terminated even when the serial
  // fills the field. Copying stops at the first zero byte, and unprintable bytes become dots to
  // keep the output on one readable line.
  char serial[sizeof version.DSPSerial + 1] = {};
  for (size_t i = 0; i < sizeof version.DSPSerial && version.DSPSerial[i]; ++i)
    serial[i] = std::isprint(version.DSPSerial[i]) ? static_cast<char>(version.DSPSerial[i]) : '.';
  std::printf(
      "ketra%d: DSP running, program %08X, hardware %08X, serial \"%s\", YUV format %u/%u, "
      "channels %u/%u\n",
      number_, version.DspVersion, version.HwVersion, serial, info[2], info[3], info[4], info[5]);
  return Request("DMA addresses", IOCTL_SET_DMA_VADDR, nullptr, 0, nullptr, 0) &&
         Request("Ov address", IOCTL_SET_DMA_OADDR, nullptr, 0, nullptr, 0);
}

bool Node::MapBuffers() {
  _DIRECTADDR table[kReplyRoom / sizeof(_DIRECTADDR)] = {};
  uint32_t got = 0;
  if (!Request("buffer list", IOCTL_GET_MAP_ADDR, nullptr, 0, table, sizeof table, &got)) return false;
  const uint32_t count = got / sizeof(_DIRECTADDR);
  // An exact match is required before the loop, because the count also indexes kNames and a larger
  // one would run past its end.
  if (count != KETRA_MAP_ENTRIES) {
    Fail("driver lists %u buffers, expected %u", count, KETRA_MAP_ENTRIES);
    return false;
  }
  static const char* const kNames[] = {"Ev", "Ov", "CIF", "full-size", "capture"};
  for (uint32_t i = 0; i < count; ++i) {
    const _DIRECTADDR& entry = table[i];
    // The offset selects the buffer by its place in the list, counted from 1: Ev is at one
    // KETRA_MAP_PAGE, capture at five. The length comes from the driver's list.
    void* map = mmap(nullptr, entry.BufferLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                     static_cast<off_t>((i + 1) * KETRA_MAP_PAGE));
    if (map == MAP_FAILED) {
      Fail("mapping %s buffer (%u bytes) failed: %s", kNames[i], entry.BufferLength, std::strerror(errno));
      return false;
    }
    // maps_ and regions_ grow together, so one index means the same buffer in both. CheckCapture
    // relies on index 0 being the Ev ring.
    maps_.emplace_back(map, entry.BufferLength);
    regions_.push_back(entry);
    std::printf("ketra%d: buffer %u %-9s %8u bytes mapped\n", number_, entry.AddrType, kNames[i],
                entry.BufferLength);
  }
  return true;
}

bool Node::CheckCapture(int timeoutMs) {
  auto* ring = static_cast<uint8_t*>(maps_[0].first);
  const uint32_t size = regions_[0].BufferLength;
  // Clears what an earlier run left, so old records are not counted. A zeroed head has length 0
  // and reads as "nothing here yet".
  std::memset(ring, 0, size);
  const uint32_t on[2] = {kTestChannel, 1}, off[2] = {kTestChannel, 0};
  if (!Request("capture start", IOCTL_SET_CH_CAPTURE, on, sizeof on, nullptr, 0)) return false;

  // Walk the records from the start of the ring as they appear.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint32_t pos = 0, records = 0, bytes = 0;
  while (records < kMinRecords && std::chrono::steady_clock::now() < deadline) {
    StreamRingHead head;
    // Works on a copy, so the tests and the step below use the same values even if the ring is
    // being written meanwhile.
    std::memcpy(&head, ring + pos, sizeof head);
    // The low byte of the sum of the four length bytes and the flags; the sequence is not part of
    // it. Length 0x1234 with flags 0 gives 0x34 + 0x12 = 0x46.
    const uint8_t check = static_cast<uint8_t>((head.length & 0xFF) + (head.length >> 8 & 0xFF) +
                                               (head.length >> 16 & 0xFF) + (head.length >> 24) + head.flags);
    // A head that is not plausible yet is read again after a pause, at the same position. The
    // check byte alone is not enough, since an all-zero head passes it. The last test keeps a
    // record from reaching past the end of the ring.
    if (head.length <= 16 || head.check != check || head.length > size - pos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Records of other channels are stepped over and their bytes counted, but they do not bring
    // the check closer to passing.
    if ((head.flags & 0xF) == kTestChannel) ++records;
    bytes += head.length;
    // Heads start on 4-byte boundaries: a record of 1001 bytes at 0 puts the next head at 1004.
    pos = (pos + head.length + 3) & ~3u;
    // Going back to the start here keeps room for a whole head at pos, which the copy above needs,
    // and keeps size - pos from wrapping below zero.
    if (pos >= size - 8) pos = 0;
  }
  // Sent before the count is judged, so the capture is also stopped when too few records came.
  Request("capture stop", IOCTL_SET_CH_CAPTURE, off, sizeof off, nullptr, 0);
  if (records < kMinRecords) {
    Fail("%u stream record(s) of channel %u within %d ms", records, kTestChannel, timeoutMs);
    return false;
  }
  std::printf("ketra%d: capture: %u stream records, %u bytes in the ring\n", number_, records, bytes);
  return true;
}

}  // namespace

const char kSynopsis[] = "usage: ketracheck [-c] [-l] [-t MS] [NODE ...]\n";
const char kUsage[] =
    "\n"
    "Brings the DSP behind each /dev/ketraNODE up the way the SDK does (reset, download, start,\n"
    "running state, board information, DSP version, DMA addresses, the five mapped buffers) and\n"
    "prints what it found.\n"
    "\n"
    "  NODE           node numbers 0 to 31 to check (default: every node that opens)\n"
    "  -c             also start the capture of channel 0 and wait for stream records\n"
    "  -l             download the DSP's image from DSPIMG.LIB in the current directory, as the\n"
    "                 SDK does, instead of the built-in test image (on real boards only the\n"
    "                 boards' own firmware reaches the running state)\n"
    "  -t MS          how long to wait for the running state and for stream records, in\n"
    "                 milliseconds above 0 (default 3000)\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 every node passed, 1 one failed or none was found, 2 a bad command line or\n"
    "no DSPIMG.LIB for -l.\n";

int Refuse(const std::string& what) { return vxtool::Refuse("ketracheck", kSynopsis, what); }

int main(int argc, char** argv) {
  bool capture = false, library = false;
  int timeoutMs = 3000;
  const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the refusals below name the option themselves
  // The leading colon makes a missing value come back as ':' instead of '?', so the two mistakes
  // get different messages.
  for (int opt; (opt = getopt_long(argc, argv, ":clt:h", longOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'h':
        return vxtool::Help(kSynopsis, kUsage);
      case 'c':
        capture = true;
        break;
      case 'l':
        library = true;
        break;
      case 't': {
        char* end = nullptr;
        const long ms = std::strtol(optarg, &end, 10);
        // Refuses an empty value and trailing text such as "3000ms". A number too large for long
        // comes back as the largest long, which the upper bound catches; that bound also makes the
        // cast to int exact.
        if (!*optarg || *end || ms <= 0 || ms > 3600000)
          return Refuse(std::string("-t ") + optarg +
                        ": MS must be a whole number of milliseconds, 1 to 3600000");
        timeoutMs = static_cast<int>(ms);
        break;
      }
      case ':':
        return Refuse(std::string(argv[optind - 1]) + " needs a value");
      default:
        return Refuse("unknown option " + vxtool::Refused(argv) + " (options: -c, -l, -t MS, -h)");
    }
  }
  // The SDK's loader reads the library from the working directory; without it every download
  // would only fail.
  if (library && access("DSPIMG.LIB", R_OK) != 0) {
    // Kept before getcwd, which may set errno itself.
    const int reason = errno;
    char directory[4096];
    const char* where = getcwd(directory, sizeof directory) != nullptr ? directory : "the current directory";
    return Refuse(std::string("-l reads DSPIMG.LIB from ") + where + ": " + std::strerror(reason));
  }
  std::vector<int> nodes;
  for (int i = optind; i < argc; ++i) {
    char* end = nullptr;
    const long n = std::strtol(argv[i], &end, 10);
    if (!*argv[i] || *end || n < 0 || n > 31)
      return Refuse(std::string("node \"") + argv[i] + "\" is not a number from 0 to 31");
    nodes.push_back(static_cast<int>(n));
  }
  // Remembers whether the user named the nodes: an absent node is passed over in a scan but is a
  // failure when it was asked for.
  const bool scan = nodes.empty();
  if (scan)
    for (int n = 0; n < 32; ++n) nodes.push_back(n);

  int checked = 0, failed = 0;
  for (int n : nodes) {
    Node node(n);
    if (!node.Open()) {
      // These three codes mean that no device is there. Others, such as a missing permission,
      // count as failures even in a scan, because the node does exist.
      if (scan && (node.OpenErrno() == ENOENT || node.OpenErrno() == ENODEV || node.OpenErrno() == ENXIO))
        continue;
      std::printf("ketra%d: FAILED: cannot open /dev/ketra%d: %s\n", n, n, std::strerror(node.OpenErrno()));
      ++failed;
      continue;
    }
    ++checked;
    if (!node.Check(capture, library, timeoutMs)) ++failed;
  }
  // Both counts matter: a node that exists but could not be opened raises failed alone, and "none
  // found" would then be false.
  if (checked == 0 && failed == 0) {
    std::printf("ketracheck: no device node /dev/ketra0 to /dev/ketra31 found\n");
    return 1;
  }
  std::printf("ketracheck: %d node(s) checked, %d failed\n", checked, failed);
  return failed ? 1 : 0;
}
