/*
 * Gives a monitor test a fresh working directory whose System V key is unused, and lets it inspect
 * or remove what modules leave under that key. The scratch directory becomes the current one, so
 * children started from the test inherit it and work on the same key. Helpers that end a process
 * run it in a fork, which keeps the test itself alive.
 */
#include "monitor_support.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace monitor_test {

ScratchDir::ScratchDir() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) abort();
  previous_ = cwd;
  // The key comes from the directory's inode, which the system reuses: a block left behind by a
  // crashed process elsewhere may already own it. Such directories are kept until we are done,
  // so that the next one gets another inode.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string pattern = previous_ + "/case.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    key_ = ftok(pattern.c_str(), PELMOR_FTOK_PROJ);
    // A failed count (-1) is treated like a key in use; after 20 such directories path_ stays
    // empty and the run aborts.
    if (ipc_objects(key_) == 0) {
      path_ = pattern;
      break;
    }
    taken_.push_back(pattern);
  }
  if (path_.empty() || chdir(path_.c_str()) != 0) abort();
}

ScratchDir::~ScratchDir() {
  if (chdir(previous_.c_str()) != 0) return;
  // rmdir removes only an empty directory, so a test has to unlink its own files first.
  rmdir(path_.c_str());
  for (const std::string& dir : taken_) rmdir(dir.c_str());
}

int ipc_objects(key_t key) {
  char wanted[16];
  // ipcs prints the key first on the line as eight hex digits, so key 0x1234 is sought as
  // "0x00001234".
  snprintf(wanted, sizeof wanted, "0x%08x", static_cast<unsigned>(key));
  FILE* p = popen("ipcs -m; ipcs -s", "r");
  if (p == nullptr) return -1;
  int found = 0;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    if (strncmp(line, wanted, strlen(wanted)) == 0) ++found;
  }
  pclose(p);
  return found;
}

void remove_as_administrator(key_t key) {
  const int block = shmget(key, 0, 0);
  // The segment itself lasts until its last attached process detaches.
  if (block >= 0) shmctl(block, IPC_RMID, nullptr);
  const int lock = semget(key, 0, 0);
  if (lock >= 0) semctl(lock, 0, IPC_RMID);
}

int run_in_child(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A signal death maps to 128 plus its number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void register_and_die(const std::string& name) {
  EXPECT_EQ(run_in_child([&name] {
              const uint32_t handle = pelmor_Init(name.c_str());
              if (handle == PELMOR_FAIL) return 1;
              pelmor_OutputDebugString(handle, ("last words of " + name).c_str());
              // SIGKILL cannot be caught, so no exit handler or destructor runs to give the slot
              // back.
              raise(SIGKILL);
              return 2;
            }),
            128 + SIGKILL)
      << name;
}

bool has_attached_block() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Linux names System V mappings /SYSV plus the key; a segment of any key counts here.
    if (line.find("/SYSV") != std::string::npos) return true;
  }
  return false;
}

ShareData* attach_live_block(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return nullptr;
  void* p = shmat(id, nullptr, 0);
  // shmat reports failure as -1, not null; on success the caller must shmdt the block.
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<ShareData*>(p);
}

std::unique_ptr<DllItem> snapshot(uint32_t handle) {
  // The item starts zeroed, and a failed read is recorded without stopping the test.
  auto item = std::make_unique<DllItem>();
  EXPECT_EQ(pelmor_GetMonitorInfo(handle, item.get(), sizeof(DllItem)), 0u);
  return item;
}

}  // namespace monitor_test
