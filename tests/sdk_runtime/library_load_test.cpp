// Loading libmarvane.so: the working directory becomes the executable's directory, the
// event-counter queue of that directory exists while the library is loaded, and unloading
// removes it again.
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

std::string ExecutableDirectory() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? static_cast<size_t>(n) : 0);
  return text.substr(0, text.rfind('/'));
}

std::string WorkingDirectory() {
  char path[PATH_MAX] = {};
  return getcwd(path, sizeof path) != nullptr ? path : "";
}

bool QueueExists() {
  const key_t key = ftok(".", 'a');
  return key != -1 && msgget(key, 0) != -1;
}

TEST(LibraryLoad, LoadingChangesIntoTheExecutableDirectoryAndCreatesTheQueue) {
  ASSERT_NE(WorkingDirectory(), ExecutableDirectory()) << "the suite starts elsewhere";
  void* sdk = dlopen(MARVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sdk, nullptr) << dlerror();
  EXPECT_EQ(WorkingDirectory(), ExecutableDirectory());
  EXPECT_TRUE(QueueExists());
  EXPECT_EQ(dlsym(sdk, "g_cBoardManager"), nullptr) << "only the Card_* API is exported";
  ASSERT_EQ(dlclose(sdk), 0);
  EXPECT_FALSE(QueueExists()) << "unloading removes the queue";
}

}  // namespace
