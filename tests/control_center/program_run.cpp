#include "program_run.h"

#include "log_entries.h"
#include "screenshot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <thread>

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FolderOf(std::string path) { return dirname(&path[0]); }

// Where the SDK works, and so where its monitor block and event queue are keyed.
std::string ProgramFolder() { return FolderOf(ProgramPath()); }

int SdkEventQueue(const std::string& folder = ProgramFolder()) {
  const key_t events = ftok(folder.c_str(), 'a');
  return events == -1 ? -1 : msgget(events, 0);
}

int SdkMonitorBlock(const std::string& folder) {
  const key_t block = ftok(folder.c_str(), 255);
  return block == -1 ? -1 : shmget(block, 0, 0);
}

// True while no process holds a System V object under the keys a program in folder would use:
// the monitor block and its lock, and the SDK's event queue. A key keeps only the low 16 bits of
// the folder's inode, so a new folder may be keyed like a folder of a suite that runs meanwhile,
// or like a removed one whose block outlived it (its module killed and its run's clean-up never
// reached). A program there would join that block, give back its own slot at its end and rightly
// leave the block to the other's slots, and a case would read what it finds there as the
// program's.
bool KeysAreFree(const std::string& folder) {
  for (int project : {255, static_cast<int>('a')}) {
    const key_t key = ftok(folder.c_str(), project);
    if (key == -1) return false;
    if (shmget(key, 0, 0) != -1 || errno != ENOENT) return false;
    if (semget(key, 0, 0) != -1 || errno != ENOENT) return false;
    if (msgget(key, 0) != -1 || errno != ENOENT) return false;
  }
  return true;
}

constexpr int kFolderAttempts = 64;  // a few keys are taken at most; every attempt keeps a new inode

// A program killed in a case never unloads the SDK's library, so its monitor slot and event queue
// stay behind, keyed by the program's folder (where the SDK works). They are removed once the
// program is gone, so that one case's leftovers do not meet the next case.
void RemoveIpcLeftInProgramFolder(const std::string& folder) {
  const int shm = SdkMonitorBlock(folder);
  shmid_ds info{};
  if (shm != -1 && shmctl(shm, IPC_STAT, &info) == 0 && info.shm_nattch == 0) {
    shmctl(shm, IPC_RMID, nullptr);
    const int sem = semget(ftok(folder.c_str(), 255), 0, 0);
    if (sem != -1) semctl(sem, 0, IPC_RMID);
  }
  const int queue = SdkEventQueue(folder);
  if (queue != -1) msgctl(queue, IPC_RMID, nullptr);
}

// The visible windows whose window type is one of types (names after "_NET_WM_WINDOW_TYPE_").
std::vector<unsigned long> WindowsOfType(std::initializer_list<const char*> types) {
  std::vector<unsigned long> found;
  for (unsigned long id : FindWindows("")) {
    const std::string type =
        CommandOutput("xprop -id " + std::to_string(id) + " _NET_WM_WINDOW_TYPE 2>/dev/null");
    for (const char* wanted : types)
      if (type.find(std::string("_NET_WM_WINDOW_TYPE_") + wanted) != std::string::npos) {
        found.push_back(id);
        break;
      }
  }
  return found;
}

}  // namespace

std::string ProgramPath() {
  // Made at the first run and removed at the process's end: the suite's processes each run a copy
  // of their own, so that ctest runs parts of the suite side by side.
  static const ProgramCopy own(VEXLOCC_PROGRAM);
  return own.program.empty() ? VEXLOCC_PROGRAM : own.program;
}

std::string LeftBehind() {
  std::string left;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      char exe[4096];
      const std::string link = std::string("/proc/") + entry->d_name + "/exe";
      const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
      if (n <= 0) continue;
      exe[n] = '\0';
      if (std::string(exe).rfind(ProgramPath(), 0) == 0) left += std::string("process ") + entry->d_name + "; ";
    }
    closedir(proc);
  }
  if (SdkEventQueue() != -1) left += "the SDK's event queue; ";
  return left;
}
std::string WmClosePath() { return VEXLOCC_WM_CLOSE; }

std::string IpcLeftIn(const std::string& folder) {
  std::string left;
  if (SdkMonitorBlock(folder) != -1) left += "the SDK's monitor block; ";
  if (SdkEventQueue(folder) != -1) left += "the SDK's event queue; ";
  return left;
}

ProgramCopy::ProgramCopy() : ProgramCopy(ProgramPath()) {}

ProgramCopy::ProgramCopy(const std::string& of) {
  // Beside the copy it is made of, so that the program can be linked rather than copied. A folder
  // whose keys are taken is kept until a free one is found: removed at once, it would give its
  // inode, and so its keys, to the next folder made.
  const std::string from = FolderOf(of);
  std::vector<std::string> taken;
  for (int attempt = 0; attempt < kFolderAttempts && folder.empty(); ++attempt) {
    std::string scratch = from + ".XXXXXX";
    if (!mkdtemp(&scratch[0])) break;
    if (KeysAreFree(scratch))
      folder = scratch;
    else
      taken.push_back(scratch);
  }
  for (const std::string& t : taken) rmdir(t.c_str());
  if (folder.empty()) return;
  program = folder + of.substr(from.size());
  bool made = link(of.c_str(), program.c_str()) == 0;
  // The SDK finds its runtime files in the folder it works in; links to them serve.
  for (const char* file : {"DSPIMG.LIB", "asc16", "hzk16", "NoSignal.bmp"})
    made = made && symlink((from + "/" + file).c_str(), (folder + "/" + file).c_str()) == 0;
  if (!made) {
    std::system(("rm -rf '" + folder + "'").c_str());
    folder.clear();
    program.clear();
  }
}

ProgramCopy::~ProgramCopy() {
  if (folder.empty()) return;
  RemoveIpcLeftInProgramFolder(folder);
  std::system(("rm -rf '" + folder + "'").c_str());
}

ProgramRun::ProgramRun(const RunOptions& options, const std::string& program) {
  char scratch[] = "/tmp/vx-cc-run.XXXXXX";
  if (!mkdtemp(scratch)) std::abort();
  dir = scratch;
  std::vector<std::string> args = {VEXLOCC_SANDBOX};
  if (!options.ini.empty()) {
    std::ofstream(dir + "/vexlo.ini") << options.ini;
    args.insert(args.end(), {"--ini", dir + "/vexlo.ini"});
    if (options.iniReadOnly) args.push_back("--ini-readonly");
  }
  args.push_back("--");
  if (!options.usbModules.empty()) {
    args.push_back(VXUSBDIO_EMU);
    for (const std::string& module : options.usbModules) args.insert(args.end(), {"--module", module});
    const std::string fifo = dir + "/usbdio.fifo";
    args.insert(args.end(), {"--fifo", fifo, "--"});
    if (!options.usbCommandsAtStart.empty()) {
      if (mkfifo(fifo.c_str(), 0600) != 0) std::abort();
      m_fifo = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      std::string lines;
      for (const std::string& command : options.usbCommandsAtStart) lines += command + "\n";
      if (m_fifo < 0 || write(m_fifo, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        std::abort();
    }
  }
  m_program = program.empty() ? ProgramPath() : program;
  args.push_back(m_program);
  pid = fork();
  if (pid == 0) {
    // The program takes termination signals as when a person starts it from a terminal, however
    // the suite was started (a shell's background job, for one, ignores SIGINT).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv("SANDBOX_DIR", dir.c_str(), 1);
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    setenv("VEXLOCC_LAYOUT", (dir + "/layout").c_str(), 1);
    if (options.simulatedBoards) {
      setenv("LD_PRELOAD", KETRASIM_LIBRARY, 1);
      if (options.boards.empty())
        unsetenv("KETRASIM_BOARDS");  // the default boards; set and empty would mean none
      else
        setenv("KETRASIM_BOARDS", options.boards.c_str(), 1);
      setenv("KETRASIM_FAULTS", options.faults.c_str(), 1);
    } else {
      unsetenv("LD_PRELOAD");
    }
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

ProgramRun::~ProgramRun() {
  // Ended as a person ends it where possible, so that the SDK removes its IPC objects.
  if (Running()) {
    kill(pid, SIGTERM);
    if (Wait(60) == -1) {
      kill(pid, SIGKILL);
      Wait(30);
    }
  }
  if (m_fifo >= 0) close(m_fifo);
  if (!Running()) RemoveIpcLeftInProgramFolder(FolderOf(m_program));
  std::system(("rm -rf '" + dir + "'").c_str());
}

bool ProgramRun::WaitFor(const std::function<bool()>& done, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string ProgramRun::ActionLog() const { return Read(dir + "/home/VexloCC_debug.log"); }

std::vector<std::string> ProgramRun::ActionLogLines() const { return LogEntries(ActionLog()); }

std::string ProgramRun::SdkLog() const {
  return Read(dir + "/upper/ketra/ketra_sdka.log") + Read(dir + "/upper/ketra/ketra_sdkb.log");
}

std::string ProgramRun::Settings() const { return Read(dir + "/upper/vexlo.ini"); }

std::map<std::string, Control> ProgramRun::Layout() const {
  std::map<std::string, Control> controls;
  std::istringstream in(Read(dir + "/layout"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Control c;
    int shown = 0;
    if (!(fields >> name >> c.x >> c.y >> c.width >> c.height >> shown)) continue;
    c.shown = shown != 0;
    std::getline(fields, c.label);
    if (!c.label.empty() && c.label[0] == ' ') c.label.erase(0, 1);
    controls[name] = c;
  }
  return controls;
}

std::string ProgramRun::Stderr() const { return Read(dir + "/stderr"); }

std::string ProgramRun::Stdout() const { return Read(dir + "/stdout"); }

void ProgramRun::UsbDio(const std::string& command) const {
  std::ofstream(dir + "/usbdio.fifo") << command << "\n";
}

int ProgramRun::Wait(double seconds) {
  if (m_status != -1 || pid <= 0) return m_status;
  int status = 0;
  const bool ended = WaitFor(
      [&] {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid;
      },
      seconds);
  if (!ended) return -1;
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m_status;
}

bool ProgramRun::Running() { return Wait(0) == -1; }

bool ProgramRun::WaitUntilTheProgramRuns(double seconds) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    char exe[4096];
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == m_program) return true;
    if (!Running() || std::chrono::steady_clock::now() > deadline) return false;
    // Finely, so that the moment is known to a millisecond.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void ProgramRun::Signal(int signal) const {
  // The sandbox execs into the program, so the child is the program itself (or the module
  // emulator, which passes the signal on).
  kill(pid, signal);
}

std::string Xdo(const std::string& args) { return CommandOutput("xdotool " + args + " 2>/dev/null"); }

std::vector<unsigned long> FindWindows(const std::string& name) {
  std::vector<unsigned long> ids;
  std::istringstream in(Xdo("search --onlyvisible --name '" + name + "'"));
  unsigned long id;
  while (in >> id) ids.push_back(id);
  return ids;
}

bool WaitForWindow(const std::string& name, unsigned long* window, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto ids = FindWindows(name);
    if (!ids.empty()) {
      *window = ids.front();
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::vector<unsigned long> Dialogs() { return WindowsOfType({"DIALOG"}); }

std::vector<unsigned long> Popups() { return WindowsOfType({"POPUP_MENU", "DROPDOWN_MENU", "COMBO"}); }

Control WindowRect(unsigned long window) {
  // "X=380\nY=463\nWIDTH=519\nHEIGHT=98\n..."
  std::istringstream in(Xdo("getwindowgeometry --shell " + std::to_string(window)));
  Control rect;
  rect.shown = true;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const int value = std::atoi(line.c_str() + eq + 1);
    const std::string key = line.substr(0, eq);
    if (key == "X") rect.x = value;
    if (key == "Y") rect.y = value;
    if (key == "WIDTH") rect.width = value;
    if (key == "HEIGHT") rect.height = value;
  }
  return rect;
}

unsigned long OwnerOf(unsigned long window) {
  // "WM_TRANSIENT_FOR(WINDOW): window id # 0x200015"
  const std::string owner =
      CommandOutput("xprop -id " + std::to_string(window) + " WM_TRANSIENT_FOR 2>/dev/null");
  const size_t at = owner.find("# ");
  return at == std::string::npos ? 0 : std::strtoul(owner.c_str() + at + 2, nullptr, 0);
}

void KeysTo(unsigned long window, const std::string& keys) {
  Xdo("windowfocus --sync " + std::to_string(window));
  Keys(keys);
}

void Keys(const std::string& keys) {
  std::istringstream in(keys);
  std::string key;
  while (in >> key) {
    Xdo("key " + key);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the menus open
  }
}

void ClickAt(int x, int y) {
  Xdo("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}
