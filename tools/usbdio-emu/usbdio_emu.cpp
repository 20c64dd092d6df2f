// vx-usbdio-emu: hosts emulated USB I/O modules as USB devices in a umockdev testbed and runs a
// command as its child under umockdev's preload library, so that the command's USB I/O library
// finds, opens and drives them over its real libusb path. The options, the command language and
// the report lines are in kUsage (--help).
//
// The outputs are looked at each time the host has sent a module its reports: the host's worker
// writes its whole image on every pass, so a report line is a change of state. Between commands,
// the host's reports and the child's end the emulator sleeps. The module's bit lines idle high
// and are active low; commands and reports speak of active and on as the host library does.
#include "sim_module.h"
#include "tool_cli.h"
#include "umockdev_bed.h"
#include "usbdio/usbdio_types.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

volatile sig_atomic_t g_child = 0;
// The main loop's wake-up: a byte in it tells that the host sent a report or the child ended.
int g_wake[2] = {-1, -1};

// A signal meant for the emulated setup goes to the child, which ends as it would alone; the
// emulator waits for it and keeps its modules until then.
void forward(int signal) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal);
}

// Safe in a signal handler. A full pipe already holds a wake-up.
void wake(int = 0) {
  const char byte = 0;
  if (write(g_wake[1], &byte, 1) < 0) return;
}

struct Emulated {
  std::shared_ptr<SimModule> module;
  size_t inputs;
  std::vector<int> printed;  // the output states last printed, -1 before the first
};

constexpr int kMaxPoints = 64;  // inputs, and outputs, of one module

constexpr char kSynopsis[] =
    "usage: vx-usbdio-emu [--module SERIAL[:INPUTS[:OUTPUTS]]]... [--fifo PATH] -- COMMAND [ARG...]\n";
constexpr char kUsage[] =
    "\n"
    "Runs COMMAND with emulated USB I/O modules plugged in, driven by commands read from standard\n"
    "input (or from --fifo PATH), and reports what the program does to their outputs.\n"
    "\n"
    "Options:\n"
    "  --module SERIAL[:INPUTS[:OUTPUTS]]\n"
    "                 a module with this serial number and 0 to 64 inputs and 0 to 64 outputs\n"
    "                 (8 each when left out); repeat for more modules. Without --module one\n"
    "                 module EMU0001:8:8\n"
    "  --fifo PATH    read the commands from the FIFO PATH (made when missing) instead of\n"
    "                 standard input; the FIFO's writers may come and go\n"
    "  -h, --help     this text\n"
    "  --             ends the options; COMMAND and its arguments follow\n"
    "\n"
    "Commands, one a line (INDEX counts from 0; 1 means active, on or held):\n"
    "  input SERIAL INDEX 1|0   make an input active or inactive; reported to the host at once\n"
    "  unplug SERIAL            remove the module as a pulled cable does\n"
    "  plug SERIAL              plug an unplugged module in again on its port, at the bus's next\n"
    "                           address, its outputs at rest as after a power-up\n"
    "  hold SERIAL 1|0          another process holds the module (opens find it busy), or lets go\n"
    "  error SERIAL CODE        the module sends an error message with status CODE (-128 to 127)\n"
    "  flood SERIAL 1|0         the module sends an event whenever the host's queue runs empty\n"
    "Commands already waiting when the emulator starts are carried out before COMMAND runs, so a\n"
    "module can be held or unplugged before the program first looks for it. A command that does\n"
    "not parse is reported on standard error and skipped.\n"
    "\n"
    "Standard output:\n"
    "  ready                      COMMAND runs\n"
    "  output SERIAL INDEX 1|0    an output was seen to change (the states at start included;\n"
    "                             outputs are looked at after the host's reports)\n"
    "  exit STATUS                COMMAND ended with STATUS\n"
    "SIGTERM, SIGINT, SIGHUP and SIGQUIT are passed on to COMMAND.\n"
    "\n"
    "Exit status: COMMAND's status (128 + signal when a signal ended it); 1 when the emulator\n"
    "cannot start it; 2 for a bad command line.\n";

int refuse(const std::string& what) { return vxtool::Refuse("vx-usbdio-emu", kSynopsis, what); }

// A count of inputs or outputs of a --module argument, 0 to kMaxPoints.
bool parseCount(const std::string& text, long& count) {
  char* end = nullptr;
  count = strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && count >= 0 && count <= kMaxPoints;
}

// A --module argument; the empty string, or what is wrong with it.
std::string parseModule(const std::string& argument, SimModuleConfig& config) {
  std::istringstream in(argument);
  std::string serial, inputs = "8", outputs = "8", rest;
  std::getline(in, serial, ':');
  std::getline(in, inputs, ':');
  std::getline(in, outputs, ':');
  const std::string bad = "bad module \"" + argument + "\": ";
  if (serial.empty()) return bad + "SERIAL is empty";
  if (std::getline(in, rest)) return bad + "more than SERIAL:INPUTS:OUTPUTS";
  long ni = 0, no = 0;
  if (!parseCount(inputs, ni)) return bad + "INPUTS \"" + inputs + "\" is not a number from 0 to 64";
  if (!parseCount(outputs, no)) return bad + "OUTPUTS \"" + outputs + "\" is not a number from 0 to 64";
  config.serial = serial;
  config.codes.assign(static_cast<size_t>(ni), 0);
  config.codes.insert(config.codes.end(), static_cast<size_t>(no), 1);
  return "";
}

// The child's library list: whatever was preloaded before, then umockdev's. Its library dlopens
// libc and calls it directly, so a library listed after it would never see the calls it routes.
std::string childPreload() {
  std::string list;
  const char* current = getenv("LD_PRELOAD");
  std::string entries = current ? current : "";
  for (char& c : entries)
    if (c == ' ') c = ':';  // the loader takes either separator
  std::istringstream in(entries);
  std::string one;
  while (std::getline(in, one, ':')) {
    if (!one.empty() && one.find("libumockdev-preload") == std::string::npos) list += one + ":";
  }
  return list + kPreload;
}

void printOutputs(const std::string& serial, Emulated& e) {
  const size_t outputs = e.printed.size();
  for (size_t i = 0; i < outputs; ++i) {
    const int level = e.module->level(e.module->pointOf(UsbDioTypes::IO_OUTPUT, i)) == 0 ? 1 : 0;
    if (level != e.printed[i]) {
      e.printed[i] = level;
      printf("output %s %zu %d\n", serial.c_str(), i, level);
      fflush(stdout);
    }
  }
}

// One command line; false with a message on standard error when it does not parse.
bool command(const std::string& line, UmockdevBed& bed, std::map<std::string, Emulated>& modules) {
  std::istringstream in(line);
  std::string verb, serial;
  if (!(in >> verb)) return true;  // blank
  in >> serial;
  const auto it = modules.find(serial);
  if (it == modules.end()) {
    std::string known;
    for (const auto& [name, e] : modules) known += " " + name;
    fprintf(stderr, "vx-usbdio-emu: no module \"%s\" (modules:%s): %s\n", serial.c_str(), known.c_str(),
            line.c_str());
    return false;
  }
  const std::shared_ptr<SimModule>& module = it->second.module;
  const size_t inputCount = it->second.inputs;
  long a = 0, b = 0;
  if (verb == "input" && in >> a >> b && a >= 0 && static_cast<size_t>(a) < inputCount) {
    const size_t point = module->pointOf(UsbDioTypes::IO_INPUT, static_cast<size_t>(a));
    module->setLevel(point, b != 0 ? 0 : 1);
  } else if (verb == "input") {
    fprintf(stderr, "vx-usbdio-emu: bad command: %s (input SERIAL INDEX 1|0, INDEX 0 to %zu of %s)\n",
            line.c_str(), inputCount == 0 ? 0 : inputCount - 1, serial.c_str());
    return false;
  } else if (verb == "unplug") {
    if (!bed.unplug(module))
      fprintf(stderr, "vx-usbdio-emu: cannot unplug %s: it is unplugged\n", serial.c_str());
  } else if (verb == "plug") {
    if (!bed.plug(module))
      fprintf(stderr, "vx-usbdio-emu: cannot plug %s in: it is plugged in\n", serial.c_str());
    else  // the outputs went to rest: said now, before the program can reach the module and set them
      printOutputs(serial, it->second);
  } else if (verb == "hold" && in >> a) {
    if (!bed.holdElsewhere(module, a != 0))
      fprintf(stderr, "vx-usbdio-emu: cannot hold %s: an opener has it\n", serial.c_str());
  } else if (verb == "error" && in >> a && a >= -128 && a <= 127) {
    module->sendError(static_cast<int8_t>(a));
  } else if (verb == "flood" && in >> a) {
    module->flood(a != 0);
  } else {
    fprintf(stderr,
            "vx-usbdio-emu: bad command: %s (commands: input SERIAL INDEX 1|0, unplug SERIAL, "
            "plug SERIAL, hold SERIAL 1|0, error SERIAL CODE with CODE -128 to 127, flood SERIAL 1|0)\n",
            line.c_str());
    return false;
  }
  return true;
}

// Reads what input has within wait and carries out the complete lines: the bytes read, 0 when
// none came, -1 once the input has ended.
ssize_t readCommands(int input, timeval wait, std::string& pending, UmockdevBed& bed,
                     std::map<std::string, Emulated>& modules) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(input, &readable);
  if (select(input + 1, &readable, nullptr, nullptr, &wait) <= 0) return 0;
  char buffer[512];
  const ssize_t n = read(input, buffer, sizeof(buffer));
  if (n <= 0) return -1;
  pending.append(buffer, static_cast<size_t>(n));
  size_t eol;
  while ((eol = pending.find('\n')) != std::string::npos) {
    command(pending.substr(0, eol), bed, modules);
    pending.erase(0, eol + 1);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<SimModuleConfig> configs;
  std::string fifo;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--help" || option == "-h") return vxtool::Help(kSynopsis, kUsage);
    const bool takesValue = option == "--module" || option == "--fifo";
    if (takesValue && i + 1 >= argc) {
      return refuse(option + (option == "--module" ? " needs SERIAL[:INPUTS[:OUTPUTS]]" : " needs a PATH"));
    }
    if (option == "--module") {
      SimModuleConfig config;
      const std::string wrong = parseModule(argv[++i], config);
      if (!wrong.empty()) return refuse(wrong);
      for (const SimModuleConfig& other : configs)
        if (other.serial == config.serial) return refuse("module " + config.serial + " given twice");
      configs.push_back(config);
    } else if (option == "--fifo") {
      fifo = argv[++i];
    } else if (option.size() > 1 && option[0] == '-') {
      return refuse("unknown option " + option + " (options: --module, --fifo, --help, then --)");
    } else {
      return refuse("\"" + option + "\" before --: the command to run follows --");
    }
  }
  if (i >= argc) return refuse("no command to run after --");
  if (configs.empty()) {
    SimModuleConfig config;
    parseModule("EMU0001", config);
    configs.push_back(config);
  }

  if (!fifo.empty() && mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)
    return refuse("--fifo " + fifo + ": cannot make it: " + strerror(errno));
  // umockdev sends the uevents of an unplug and a plug through the sender's own libudev, which
  // finds the testbed's devices only under umockdev's preload library; without it they never
  // reach the child, whose libusb then keeps an unplugged module listed and never lists one
  // plugged in. Before the FIFO is opened, so that nothing is read from it and lost.
  if (!UmockdevBed::available()) {
    // By its own path rather than /proc/self/exe, so that it keeps its name in process lists.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
      perror("vx-usbdio-emu: /proc/self/exe");
      return 1;
    }
    self[length] = '\0';
    setenv("LD_PRELOAD", childPreload().c_str(), 1);
    execv(self, argv);
    perror(self);
    return 1;
  }

  int input = STDIN_FILENO;
  if (!fifo.empty()) {
    // Opened for writing as well, so that a writer closing it is no end of input.
    input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (input < 0) return refuse("--fifo " + fifo + ": cannot open it: " + strerror(errno));
  }

  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("pipe2");
    return 1;
  }
  UmockdevBed bed;  // sets UMOCKDEV_DIR for the child
  std::map<std::string, Emulated> modules;
  int address = 2;
  for (const SimModuleConfig& config : configs) {
    auto module = std::make_shared<SimModule>(config);
    size_t outputs = 0;
    for (uint8_t code : config.codes) outputs += code == 1;
    modules[config.serial] = Emulated{module, config.codes.size() - outputs, std::vector<int>(outputs, -1)};
    bed.add(module, 1, std::to_string(address - 1), address);
    bed.onHostReport(module, [] { wake(); });
    ++address;
  }

  std::string pending;
  ssize_t got;
  do got = readCommands(input, timeval{0, 0}, pending, bed, modules);
  while (got > 0);
  bool inputOpen = got == 0;

  // Before the fork: a child that ends at once still wakes the loop below.
  struct sigaction ended {};
  ended.sa_handler = wake;
  ended.sa_flags = SA_NOCLDSTOP;
  sigemptyset(&ended.sa_mask);
  sigaction(SIGCHLD, &ended, nullptr);

  const std::string preload = childPreload();
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execvp(argv[i], argv + i);
    perror(argv[i]);
    _exit(127);
  }
  g_child = child;
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  printf("ready\n");
  fflush(stdout);

  int status = 0;
  for (;;) {
    for (auto& [serial, e] : modules) printOutputs(serial, e);
    if (waitpid(child, &status, WNOHANG) == child) break;
    // Until a command comes, the host sends a report or the child ends.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_wake[0], &readable);
    if (inputOpen) FD_SET(input, &readable);
    if (select(std::max(input, g_wake[0]) + 1, &readable, nullptr, nullptr, nullptr) <= 0) continue;
    if (FD_ISSET(g_wake[0], &readable)) {
      char bytes[64];
      while (read(g_wake[0], bytes, sizeof(bytes)) > 0) {
      }
    }
    if (inputOpen && FD_ISSET(input, &readable))  // its end: the child runs on
      inputOpen = readCommands(input, timeval{0, 0}, pending, bed, modules) >= 0;
  }
  for (auto& [serial, e] : modules) printOutputs(serial, e);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("exit %d\n", code);
  fflush(stdout);
  if (!fifo.empty()) ::close(input);
  return code;
}
