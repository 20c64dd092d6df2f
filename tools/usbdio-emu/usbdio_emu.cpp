// vx-usbdio-emu: hosts emulated USB I/O modules as USB devices in a umockdev testbed and runs a
// command as its child under umockdev's preload library, so that the command's USB I/O library
// finds, opens and drives them over its real libusb path.
//
//   vx-usbdio-emu [--module SERIAL[:INPUTS[:OUTPUTS]]]... [--fifo PATH] -- command [args...]
//
// Without --module one module "EMU0001" with 8 inputs and 8 outputs. Commands, one a line, are
// read from standard input or, with --fifo, from that FIFO (made when missing):
//   input SERIAL INDEX 1|0    makes an input (indices from 0) active or inactive; reported at once
//   unplug SERIAL             removes the module as a pulled cable does
//   hold SERIAL 1|0           another process holds the module (opens find it busy) or lets go
//   error SERIAL CODE         the module sends an error message with that status
//   flood SERIAL 1|0          the module sends an event whenever the host's queue runs empty
// Commands already waiting when the emulator starts are carried out before the child runs, so a
// module can be held or unplugged before the program first looks for it.
// Standard output gets "ready" once the child runs, "output SERIAL INDEX 1|0" whenever an output's
// state is seen to change (the states at start included), "exit STATUS" when the child ends; the
// emulator then ends with the child's status. The outputs are looked at every 10 ms: the host's
// worker writes its whole image on every pass, so a line is a change of state, and a change
// undone within one look is not seen. SIGTERM, SIGINT, SIGHUP and SIGQUIT are passed on to the
// child. The module's bit lines idle high and are active low; commands and reports speak of
// active and on as the host library does. --help prints the usage and ends with status 0; a
// bad option or module prints it on standard error and ends with status 2.
#include "sim_module.h"
#include "umockdev_bed.h"
#include "usbdio/usbdio_types.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A signal meant for the emulated setup goes to the child, which ends as it would alone; the
// emulator waits for it and keeps its modules until then.
void forward(int signal) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal);
}

struct Emulated {
  std::shared_ptr<SimModule> module;
  std::vector<int> printed;  // the output states last printed, -1 before the first
};

// The usage line: on standard output and status 0 when asked for, else on standard error and 2.
int usage(bool asked = false) {
  fprintf(
      asked ? stdout : stderr,
      "usage: vx-usbdio-emu [--module SERIAL[:INPUTS[:OUTPUTS]]]... [--fifo PATH] -- command [args...]\n");
  return asked ? 0 : 2;
}

bool parseModule(const std::string& spec, SimModuleConfig& config) {
  std::istringstream in(spec);
  std::string serial, inputs = "8", outputs = "8";
  std::getline(in, serial, ':');
  std::getline(in, inputs, ':');
  std::getline(in, outputs, ':');
  char* end = nullptr;
  const long ni = strtol(inputs.c_str(), &end, 10);
  if (*end || ni < 0 || ni > 64) return false;
  const long no = strtol(outputs.c_str(), &end, 10);
  if (*end || no < 0 || no > 64 || serial.empty()) return false;
  config.serial = serial;
  config.codes.assign(static_cast<size_t>(ni), 0);
  config.codes.insert(config.codes.end(), static_cast<size_t>(no), 1);
  return true;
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
    fprintf(stderr, "vx-usbdio-emu: no module \"%s\": %s\n", serial.c_str(), line.c_str());
    return false;
  }
  const std::shared_ptr<SimModule>& module = it->second.module;
  long a = 0, b = 0;
  if (verb == "input" && in >> a >> b && a >= 0) {
    const size_t point = module->pointOf(UsbDioTypes::IO_INPUT, static_cast<size_t>(a));
    module->setLevel(point, b != 0 ? 0 : 1);
  } else if (verb == "unplug") {
    bed.unplug(module);
  } else if (verb == "hold" && in >> a) {
    if (!bed.holdElsewhere(module, a != 0))
      fprintf(stderr, "vx-usbdio-emu: cannot hold %s: an opener has it\n", serial.c_str());
  } else if (verb == "error" && in >> a && a >= -128 && a <= 127) {
    module->sendError(static_cast<int8_t>(a));
  } else if (verb == "flood" && in >> a) {
    module->flood(a != 0);
  } else {
    fprintf(stderr, "vx-usbdio-emu: bad command: %s\n", line.c_str());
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
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return usage(true);
    if (strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      SimModuleConfig config;
      if (!parseModule(argv[++i], config)) {
        fprintf(stderr, "vx-usbdio-emu: bad module %s\n", argv[i]);
        return usage();
      }
      configs.push_back(config);
    } else if (strcmp(argv[i], "--fifo") == 0 && i + 1 < argc) {
      fifo = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  if (configs.empty()) {
    SimModuleConfig config;
    parseModule("EMU0001", config);
    configs.push_back(config);
  }

  int input = STDIN_FILENO;
  if (!fifo.empty()) {
    if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
      perror(fifo.c_str());
      return 1;
    }
    // Opened for writing as well, so that a writer closing it is no end of input.
    input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (input < 0) {
      perror(fifo.c_str());
      return 1;
    }
  }

  UmockdevBed bed;  // sets UMOCKDEV_DIR for the child
  std::map<std::string, Emulated> modules;
  int address = 2;
  for (const SimModuleConfig& config : configs) {
    auto module = std::make_shared<SimModule>(config);
    size_t outputs = 0;
    for (uint8_t code : config.codes) outputs += code == 1;
    modules[config.serial] = Emulated{module, std::vector<int>(outputs, -1)};
    bed.add(module, 1, std::to_string(address - 1), address);
    ++address;
  }

  std::string pending;
  ssize_t got;
  do got = readCommands(input, timeval{0, 0}, pending, bed, modules);
  while (got > 0);
  bool inputOpen = got == 0;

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
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    timeval look{0, 10000};  // how often output levels are looked at
    if (!inputOpen) {
      select(0, nullptr, nullptr, nullptr, &look);
      continue;
    }
    inputOpen = readCommands(input, look, pending, bed, modules) >= 0;  // its end: the child runs on
  }
  for (auto& [serial, e] : modules) printOutputs(serial, e);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("exit %d\n", code);
  fflush(stdout);
  if (!fifo.empty()) ::close(input);
  return code;
}
