// vx-pelmon: the outside monitoring tool. It reads the diagnostic monitor block of a directory,
// lists the registered modules and can send one debug request to a module; only the request
// registers a slot of the tool's own, since the library answers only registered processes.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "block_view.h"
#include "marvane/MonitorSettings.h"
#include "pelmor_block.h"
#include "slot_report.h"

namespace {

const char kUsage[] =
    "Usage: vx-pelmon [-d DIR] [-m MODULE] [-n COUNT] [-r MODULE [-c WORD] [-i HEX] [-o LEN]]\n"
    "\n"
    "Shows the modules registered with the diagnostic monitor (libpelmor) by the processes whose\n"
    "working directory is DIR: per module its request channel and debug thread, each named\n"
    "function with its call counters per state (entry, ok, badarg, fail; 8-bit counters that\n"
    "wrap at 256), its most recent calls and its debug texts. With -r it then sends one debug\n"
    "request to a module and prints the answer in hex and as text; for the board SDK's setting\n"
    "commands (18 and 34) it also says whether the SDK answered busy (setting not applied).\n"
    "\n"
    "  -d, --dir DIR         working directory of the watched processes (default: the current one);\n"
    "                        programs on the board SDK work in their executable's folder\n"
    "  -m, --module MODULE   show only this module: a slot number 0-15, or a module name (every\n"
    "                        slot registered under it)\n"
    "  -n, --recent COUNT    recent calls and debug texts shown per module (default 10; 0 hides them)\n"
    "  -r, --request MODULE  send one debug request to MODULE: a slot number 0-15, or a module name\n"
    "                        (its first slot whose process still runs)\n"
    "  -c, --command WORD    the request's command word, decimal or 0x hex (default 0): byte 3\n"
    "                        command, byte 2 index, byte 1 sub-index, byte 0 value; 0 asks the\n"
    "                        monitor itself for the slot's first 64 bytes\n"
    "  -i, --input HEX       request bytes after the command word, as hex digits (e.g. 68656c6c6f)\n"
    "  -o, --out-len LEN     answer bytes wanted, 1 to 1024 (default 1024)\n"
    "  -h, --help            show this text\n"
    "\n"
    "Each slot shows the process that registered it. A slot whose process ended without giving it\n"
    "back (a crash, a kill) is marked \"ended; slot left behind\": it keeps what that process wrote\n"
    "last and answers no request. It stays in use, and keeps the block, until an administrator\n"
    "removes the block (ipcrm). The mark is a guess: a process of another pid namespace looks ended.\n"
    "\n"
    "Listing takes no slot. A request registers a slot of the tool's own as \"vx-pelmon\" while it\n"
    "runs (about a second at most); when all 16 slots are in use the tool says so and sends nothing.\n"
    "A module whose debug thread does not answer within about a second keeps the request pending;\n"
    "later requests to it fail until it answers.\n"
    "\n"
    "Exit status: 0 success, 1 the request failed, 2 bad usage, no such module, or the block cannot\n"
    "be joined.\n";

constexpr int kExitRequestFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string dir = ".";
  std::string module;  // empty: all
  unsigned recent = 10;
  std::string request;  // empty: no request
  uint32_t command = 0;
  std::vector<uint8_t> input;
  uint32_t out_len = PELMOR_BUF;
};

// What is wrong (the option, the value given if any, and what is allowed), the usage line and
// where the rest is.
int usage_error(const char* what, const char* given, const char* allowed) {
  if (given)
    fprintf(stderr, "vx-pelmon: %s '%s': %s\n", what, given, allowed);
  else
    fprintf(stderr, "vx-pelmon: %s: %s\n", what, allowed);
  fprintf(stderr, "%.*s\nTry 'vx-pelmon --help'.\n", static_cast<int>(strchr(kUsage, '\n') - kUsage), kUsage);
  return kExitUsage;
}

bool parse_number(const char* text, unsigned long max, unsigned long* value) {
  // Decimal, or hex after 0x; never octal, so that a leading zero changes nothing.
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, hex ? 16 : 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

bool parse_hex(const char* text, std::vector<uint8_t>* bytes) {
  size_t n = strlen(text);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char* end = nullptr;
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    bytes->push_back(static_cast<uint8_t>(strtoul(pair, &end, 16)));
  }
  return true;
}

// 0 when parsed, else the exit status.
int parse_options(int argc, char** argv, Options* o, bool* help) {
  static const option kLong[] = {{"dir", required_argument, nullptr, 'd'},
                                 {"module", required_argument, nullptr, 'm'},
                                 {"recent", required_argument, nullptr, 'n'},
                                 {"request", required_argument, nullptr, 'r'},
                                 {"command", required_argument, nullptr, 'c'},
                                 {"input", required_argument, nullptr, 'i'},
                                 {"out-len", required_argument, nullptr, 'o'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  bool request_part = false;
  int c;
  opterr = 0;  // its messages name the tool by its path; ours say what is allowed
  while ((c = getopt_long(argc, argv, ":d:m:n:r:c:i:o:h", kLong, nullptr)) != -1) {
    unsigned long v = 0;
    switch (c) {
      case 'd':
        o->dir = optarg;
        break;
      case 'm':
        o->module = optarg;
        break;
      case 'n':
        if (!parse_number(optarg, 1024, &v)) return usage_error("-n", optarg, "the count runs from 0 to 1024");
        o->recent = static_cast<unsigned>(v);
        break;
      case 'r':
        o->request = optarg;
        break;
      case 'c':
        if (!parse_number(optarg, 0xFFFFFFFFul, &v))
          return usage_error("-c", optarg, "the command word is a number from 0 to 0xffffffff, decimal or 0x hex");
        o->command = static_cast<uint32_t>(v);
        request_part = true;
        break;
      case 'i':
        o->input.clear();
        if (!parse_hex(optarg, &o->input))
          return usage_error("-i", optarg, "the input is pairs of hex digits, e.g. 68656c6c6f");
        if (o->input.size() > PELMOR_BUF - 4) {
          const std::string size = std::to_string(o->input.size()) + " bytes given, at most 1020 fit after the command word";
          return usage_error("-i", nullptr, size.c_str());
        }
        request_part = true;
        break;
      case 'o':
        if (!parse_number(optarg, PELMOR_BUF, &v) || v == 0)
          return usage_error("-o", optarg, "the answer length runs from 1 to 1024");
        o->out_len = static_cast<uint32_t>(v);
        request_part = true;
        break;
      case 'h':
        *help = true;
        return 0;
      case ':':
        return usage_error(argv[optind - 1], nullptr, "the option needs a value");
      default: {
        const std::string given = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        return usage_error("unknown option", given.c_str(), "the options are listed by vx-pelmon --help");
      }
    }
  }
  if (optind < argc) return usage_error("unexpected argument", argv[optind], "the tool takes options only");
  if (request_part && o->request.empty()) return usage_error("-c, -i and -o", nullptr, "they shape a request and need -r MODULE");
  return 0;
}

// A slot number is all decimal digits (a module name never is); its value, or PELMOR_SLOTS for
// one beyond the last slot.
bool slot_number(const std::string& which, uint32_t* h) {
  if (which.empty() ||
      !std::all_of(which.begin(), which.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
    return false;
  unsigned long value;
  *h = parse_number(which.c_str(), PELMOR_SLOTS - 1, &value) ? static_cast<uint32_t>(value) : PELMOR_SLOTS;
  return true;
}

bool registered(const std::vector<DllItem>& slots, uint32_t h) { return slots[h].dwInitiated == 1; }

// The slots -m shows, or what is wrong with MODULE. A free slot number shows nothing.
bool shown_slots(const std::string& which, const std::vector<DllItem>& slots, std::vector<uint32_t>* shown,
                 std::string* error) {
  uint32_t only = PELMOR_SLOTS;
  if (which.empty() || slot_number(which, &only)) {
    if (!which.empty() && only == PELMOR_SLOTS) {
      *error = "slot numbers run from 0 to 15";
      return false;
    }
    for (uint32_t h = 0; h < PELMOR_SLOTS; ++h) {
      if (registered(slots, h) && (only == PELMOR_SLOTS || h == only)) shown->push_back(h);
    }
    return true;
  }
  for (uint32_t h = 0; h < PELMOR_SLOTS; ++h) {
    if (registered(slots, h) && pelmon::module_name(slots[h]) == which) shown->push_back(h);
  }
  if (shown->empty()) *error = "no module of that name is registered (vx-pelmon without -m lists them)";
  return !shown->empty();
}

// The slot -r sends to, or what is wrong with MODULE: a name picks its
// first slot whose process still runs; a slot left behind by an ended process answers nobody.
bool request_slot(const std::string& which, const std::vector<DllItem>& slots, uint32_t* target,
                  std::string* error) {
  uint32_t h;
  if (slot_number(which, &h)) {
    if (h == PELMOR_SLOTS) {
      *error = "slot numbers run from 0 to 15";
    } else if (!registered(slots, h)) {
      *error = "slot " + which + " is free: no module is registered there";
    } else if (pelmon::left_behind(slots[h])) {
      *error = "slot " + which + " (" + pelmon::module_name(slots[h]) + ") was left behind by process " +
               std::to_string(slots[h].owner.dwProcessId) + ", which has ended: nobody answers there";
    } else {
      *target = h;
      return true;
    }
    return false;
  }
  std::string ended;
  for (h = 0; h < PELMOR_SLOTS; ++h) {
    if (!registered(slots, h) || pelmon::module_name(slots[h]) != which) continue;
    if (!pelmon::left_behind(slots[h])) {
      *target = h;
      return true;
    }
    ended += (ended.empty() ? "" : ", ") + std::to_string(h);
  }
  if (ended.empty())
    *error = "no module of that name is registered (vx-pelmon without -r lists them)";
  else
    *error = "only slots left behind by ended processes carry that name (" + ended + "): nobody answers there";
  return false;
}

// What an answer of the board SDK to one of its setting commands tells, or null for any other
// answer. The SDK replies nothing whether or not the setting reached a device or the display
// engine (neither may exist), so an empty reply tells only that the SDK was not busy;
// CARDDBG_RESULT_BUSY tells that it was bringing its boards up or down and did not apply it.
const char* setting_outcome(const std::string& module, uint32_t command, const DebugInfo& info) {
  if (module != kMarvaneMonitorModule || !IsCarddbgSetting(command >> 24)) return nullptr;
  if (info.dwRetNum == 0)
    return "no busy answer: the SDK took the setting; its reply does not tell whether the device or "
           "display engine it names exists";
  if (info.dwRetNum == sizeof CARDDBG_RESULT_BUSY &&
      memcmp(info.pcOutBuf, &CARDDBG_RESULT_BUSY, sizeof CARDDBG_RESULT_BUSY) == 0)
    return "setting not applied: the SDK is busy bringing its boards up or down; send it again later";
  return nullptr;
}

int send_request(const Options& o, uint32_t handle, const DllItem& before) {
  printf("request to slot %u (%s): command 0x%08x, %zu input bytes\n", handle,
         pelmon::module_name(before).c_str(), o.command, o.input.size());
  DebugInfo info;
  memcpy(info.pcInBuf, &o.command, 4);  // little-endian: byte 0 is the value
  if (!o.input.empty()) memcpy(info.pcInBuf + 4, o.input.data(), o.input.size());
  info.dwInLen = static_cast<uint32_t>(4 + o.input.size());
  info.dwOutLen = o.out_len;
  info.dwRetNum = 0;
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint32_t result = pelmor_DebugIOCtl(handle, &info);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (result != 0) {
    DllItem after;
    pelmor_GetMonitorInfo(handle, &after, sizeof after);
    double waited = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    if (waited < 0.5)  // refused at once: the slot was not idle
      printf("request failed: the slot is busy with another request\n");
    else if (after.dwFsn == FSN_PENDING)
      printf("request failed: no answer within about a second; the request stays pending\n");
    else
      printf("request failed: the answer was taken over by another request\n");
    return kExitRequestFailed;
  }
  printf("answer: %u bytes\n", info.dwRetNum);
  fputs(pelmon::hex_dump(reinterpret_cast<const uint8_t*>(info.pcOutBuf), info.dwRetNum).c_str(), stdout);
  if (const char* outcome = setting_outcome(pelmon::module_name(before), o.command, info))
    printf("%s\n", outcome);
  return 0;
}

// Registers the tool's own slot for a request. While it is registered, an interrupt waits until
// it is given back, so that the tool never leaves a slot (and with it the block) behind; the debug
// thread inherits the mask.
class OwnSlot {
 public:
  OwnSlot() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&interrupts, s);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
    handle_ = pelmor_Init("vx-pelmon");
  }
  ~OwnSlot() {
    fflush(stdout);
    if (handle_ != PELMOR_FAIL) pelmor_DeInit(handle_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  OwnSlot(const OwnSlot&) = delete;
  OwnSlot& operator=(const OwnSlot&) = delete;
  bool registered() const { return handle_ != PELMOR_FAIL; }

 private:
  sigset_t previous_;
  uint32_t handle_ = PELMOR_FAIL;
};

// Why the tool's own registration failed: every slot in use, or a block it cannot join.
void report_no_own_slot(const Options& o) {
  std::vector<DllItem> now;
  std::string error;
  const bool full = pelmon::read_slots(&now, &error) &&
                    std::all_of(now.begin(), now.end(), [](const DllItem& slot) { return slot.dwInitiated == 1; });
  if (full)
    fprintf(stderr,
            "vx-pelmon: -r %s: a request needs a slot of the tool's own and all 16 slots are in use; slots left "
            "behind by ended processes stay until an administrator removes the block\n",
            o.request.c_str());
  else
    fprintf(stderr, "vx-pelmon: cannot join the monitor block of %s\n", o.dir.c_str());
}

int run(const Options& o) {
  std::vector<DllItem> slots;
  std::string error;
  if (!pelmon::read_slots(&slots, &error)) {
    fprintf(stderr, "vx-pelmon: the monitor block of %s: %s\n", o.dir.c_str(), error.c_str());
    return kExitUsage;
  }

  // What the options name is settled before anything is listed, so that a mistake shows alone.
  std::vector<uint32_t> shown;
  uint32_t target = PELMOR_SLOTS;
  if (!shown_slots(o.module, slots, &shown, &error)) {
    fprintf(stderr, "vx-pelmon: -m %s: %s\n", o.module.c_str(), error.c_str());
    return kExitUsage;
  }
  if (!o.request.empty() && !request_slot(o.request, slots, &target, &error)) {
    fprintf(stderr, "vx-pelmon: -r %s: %s\n", o.request.c_str(), error.c_str());
    return kExitUsage;
  }
  std::optional<OwnSlot> own;
  if (target != PELMOR_SLOTS) {
    own.emplace();
    if (!own->registered()) {
      report_no_own_slot(o);
      return kExitUsage;
    }
  }

  char cwd[PATH_MAX];
  printf("monitor block of %s (key 0x%08x)\n", getcwd(cwd, sizeof cwd) ? cwd : o.dir.c_str(),
         static_cast<unsigned>(ftok(".", PELMOR_FTOK_PROJ)));
  for (uint32_t h : shown) fputs(pelmon::slot_report(h, slots[h], o.recent).c_str(), stdout);
  if (shown.empty()) printf("no modules registered\n");

  if (target == PELMOR_SLOTS) return 0;
  return send_request(o, target, slots[target]);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (int rc = parse_options(argc, argv, &options, &help)) return rc;
  if (help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (chdir(options.dir.c_str()) != 0) {
    fprintf(stderr, "vx-pelmon: cannot enter %s: %s\n", options.dir.c_str(), strerror(errno));
    return kExitUsage;
  }
  const int rc = run(options);
  fflush(stdout);
  return rc;
}
