// vx-pelmon-demo: a small module for trying the monitoring tool. It registers as "demo.so" in
// the monitor block of its working directory, names four functions, reports calls of them every
// 100 ms, writes a debug text every second and answers two debug commands.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pelmor.h"
#include "tool_cli.h"

namespace {

const char kSynopsis[] = "Usage: vx-pelmon-demo [-d DIR] [-t SECONDS]\n";
const char kUsage[] =
    "\n"
    "Registers the module \"demo.so\" with the diagnostic monitor in DIR (default: the current\n"
    "directory), names the functions Demo_Open, Demo_Read, Demo_Write and Demo_Close, reports\n"
    "calls of them every 100 ms, writes a debug text every second, and answers debug requests:\n"
    "  command 1 (word 0x01000000): echoes the request bytes after the command word\n"
    "  command 2 (word 0x02000000): the number of calls reported so far, as text\n"
    "Other commands get an empty answer. Runs until interrupted (SIGINT or SIGTERM) or for\n"
    "SECONDS, then unregisters. Watch it with: vx-pelmon -d DIR\n"
    "\n"
    "Options:\n"
    "  -d, --dir DIR          the directory whose monitor block to register in (default .)\n"
    "  -t, --seconds SECONDS  end after SECONDS, a whole number above 0 (default: run until\n"
    "                         interrupted)\n"
    "  -h, --help             this text\n"
    "\n"
    "Exit status: 0 after unregistering, 1 when the monitor refused the registration, 2 for a\n"
    "bad command line or a DIR it cannot enter.\n";

// A bad command line, in the words of a printf format.
__attribute__((format(printf, 1, 2))) int refuse(const char* format, ...) {
  // Longer messages are cut to fit, still terminated.
  char what[512];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  return vxtool::Refuse("vx-pelmon-demo", kSynopsis, what);
}

// The values are the function numbers given to the monitor and the indexes of kNames, so both
// lists must keep the same order. kFunctions is their count.
enum { kOpen, kRead, kWrite, kClose, kFunctions };
const char* const kNames[kFunctions] = {"Demo_Open", "Demo_Read", "Demo_Write", "Demo_Close"};

enum : uint8_t { kCommandEcho = 1, kCommandCalls = 2 };

// Of this type because a signal handler sets it while the main loop reads it. The handler does
// nothing else; unregistering is left to main.
volatile sig_atomic_t g_stop = 0;
unsigned g_calls = 0;  // atomic: read by the callback on the debug thread

void on_signal(int) { g_stop = 1; }

// Handles one debug request. The command is byte 3, the top byte of a little-endian word:
// 0x01000000 arrives as 0, 0, 0, 1.
void answer(DebugInfo* info) {
  uint8_t command = static_cast<uint8_t>(info->pcInBuf[3]);
  uint32_t n = 0;
  // The length test comes before the subtraction, which would wrap for a request shorter than the
  // command word. Nine input bytes echo five, or three if dwOutLen is 3. A bare command word
  // leaves n at 0.
  if (command == kCommandEcho && info->dwInLen > 4) {
    n = info->dwInLen - 4;
    if (n > info->dwOutLen) n = info->dwOutLen;
    memcpy(info->pcOutBuf, info->pcInBuf + 4, n);
  } else if (command == kCommandCalls) {
    int len = snprintf(info->pcOutBuf, info->dwOutLen, "%u calls reported",
                       __atomic_load_n(&g_calls, __ATOMIC_RELAXED));
    // snprintf returns the length the whole text would need, not what it wrote, so n is capped at
    // the room given. "123 calls reported" needs 18; with dwOutLen 8 the answer is 8 bytes, the
    // closing zero among them.
    n = len < 0 ? 0 : static_cast<uint32_t>(len) < info->dwOutLen ? len : info->dwOutLen;
  }
  info->dwRetNum = n;
}

// One call of an API function: its entry, then its end state.
void call(uint32_t handle, uint32_t function, uint32_t end_state) {
  pelmor_SetFuncTime(handle, function, FUNC_STATE_ENTRY);
  pelmor_SetFuncTime(handle, function, end_state);
  // Relaxed order is enough, as the count stands alone and no other data is published through it.
  __atomic_fetch_add(&g_calls, 1u, __ATOMIC_RELAXED);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = ".";
  long seconds = 0;  // 0: until interrupted
  const option longOptions[] = {{"dir", required_argument, nullptr, 'd'},
                                {"seconds", required_argument, nullptr, 't'},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the refusals below name the option themselves
  int c;
  while ((c = getopt_long(argc, argv, ":d:t:h", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd':
        dir = optarg;
        break;
      case 't': {
        char* end = nullptr;
        seconds = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || seconds <= 0)
          return refuse("-t %s: SECONDS must be a whole number above 0", optarg);
        break;
      }
      case 'h':
        return vxtool::Help(kSynopsis, kUsage);
      case ':':
        return refuse("%s needs a value", argv[optind - 1]);
      default:
        return refuse("unknown option %s (options: -d DIR, -t SECONDS, -h)", vxtool::Refused(argv).c_str());
    }
  }
  if (optind < argc) return refuse("unexpected argument \"%s\": the tool takes only options", argv[optind]);
  // Must come before pelmor_Init, because the working directory decides which block is joined.
  if (chdir(dir) != 0) return refuse("cannot enter %s: %s", dir, strerror(errno));
  struct sigaction sa = {};
  // The handlers are in place before the registration, so an interrupt from then on ends the loop
  // and still reaches pelmor_DeInit instead of killing the process with its slot taken.
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  uint32_t handle = pelmor_Init("demo.so");
  if (handle == PELMOR_FAIL) {
    fprintf(stderr, "vx-pelmon-demo: cannot register with the monitor in %s\n", dir);
    return 1;
  }
  pelmor_SetShowSwitch(handle, 1);  // the recent-call ring shows every named function
  pelmor_SetThreadSwitch(handle, 1);
  for (uint32_t f = 0; f < kFunctions; ++f) pelmor_SetFuncName(handle, f, kNames[f]);
  pelmor_RegisterDebugCB(handle, answer);
  printf("demo.so registered as slot %u in %s\n", handle, dir);
  // Into a pipe or a file the line would otherwise sit in the buffer, and whoever started the demo
  // would not learn the slot number until the end.
  fflush(stdout);

  // Ten ticks make a second, so -t 2 runs ticks 0 to 19. A signal is noticed at the next test of
  // g_stop.
  for (unsigned tick = 0; !g_stop && (seconds == 0 || tick < seconds * 10); ++tick) {
    call(handle, kRead, FUNC_STATE_OK);
    // Gives the monitor a mix of end states: Demo_Write is reported every fifth tick and fails on
    // 0, 20, 40, while Demo_Close reports a bad argument on 0, 30, 60.
    if (tick % 5 == 0) call(handle, kWrite, tick % 20 == 0 ? FUNC_STATE_FAIL : FUNC_STATE_OK);
    if (tick % 10 == 0) {
      call(handle, kOpen, FUNC_STATE_OK);
      call(handle, kClose, tick % 30 == 0 ? FUNC_STATE_BADARG : FUNC_STATE_OK);
      char text[64];
      // A plain read is enough here, since this thread is the one that adds to g_calls. The first
      // text says 4 calls; the next, at tick 10, says 18: 11 reads, 3 writes, 2 opens and 2
      // closes.
      snprintf(text, sizeof text, "demo tick %u, %u calls", tick / 10, g_calls);
      pelmor_OutputDebugString(handle, text);
    }
    Sleep(100);
  }
  // Gives the slot back on both ways out of the loop, time up or signal; a process that ends
  // without this leaves its slot in use.
  pelmor_DeInit(handle);
  return 0;
}
