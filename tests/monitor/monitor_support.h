// Helpers of the monitor suites: a scratch working directory per case (the block's key follows
// it), a check that no System V object of that key is left, forked children, and direct views
// of the block.
#ifndef MONITOR_SUPPORT_H
#define MONITOR_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmor_block.h"

namespace monitor_test {

// Creates a fresh directory below the current one, whose key no IPC object has yet, and makes
// it the working directory until destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  key_t key() const { return key_; }

 private:
  std::string previous_;
  std::string path_;
  std::vector<std::string> taken_;  // directories whose key a leftover block already owns
  key_t key_ = -1;
};

// Shared-memory segments and semaphore sets with this key, as ipcs lists them.
int ipc_objects(key_t key);

// Removes the block of key and its registration lock, as an administrator does (ipcrm) to free
// the slots that ended processes left behind.
void remove_as_administrator(key_t key);

// Runs body in a forked child and returns its exit status (128 + signal when killed).
int run_in_child(const std::function<int()>& body);

// Registers name in a forked child that leaves the debug text "last words of NAME" and is then
// killed, leaving its slot behind.
void register_and_die(const std::string& name);

// True when this process has a System V segment mapped (it attached a block before).
bool has_attached_block();

// The live block of key attached read-write, or null when there is none; detach with shmdt.
ShareData* attach_live_block(key_t key);

// A snapshot of slot handle through pelmor_GetMonitorInfo.
std::unique_ptr<DllItem> snapshot(uint32_t handle);

// A case in its own scratch directory that must leave no IPC object behind.
class MonitorCase : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(ipc_objects(dir_.key()), 0) << "IPC objects left"; }
  ScratchDir dir_;
};

}  // namespace monitor_test

#endif
