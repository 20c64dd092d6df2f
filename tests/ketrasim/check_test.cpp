// The check program against the simulated boards through libketrasim.so, as a technician runs it
// on a machine with boards: the default two boards of different chip families come up and show
// stream records after a capture start; board and fault settings come from the environment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The outcome of one ketracheck run. status is the exit code, or -1 when the shell could not be
// started or did not end by a normal exit, so a comparison with 0, 1 or 2 fails in those cases
// too.
struct CheckRun {
  int status = -1;
  std::string out;
};

// Runs ketracheck with libketrasim.so preloaded, the default bus and firmware unless env
// sets KETRASIM_BOARDS or KETRASIM_FAULTS.
CheckRun Check(const std::string& env, const std::string& args, const std::string& dir = ".") {
  // AddressSanitizer stops a program at start when its runtime is not the first library loaded,
  // which preloading causes. The caller's own options follow after a colon; an empty variable
  // counts as unset so that no stray colon is left.
  std::string asan = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given) asan += std::string(":") + given;
  // env removes the caller's two settings before it applies its assignments, so the values in env
  // survive. The shell parses the whole line, which is why a value with a semicolon needs quotes
  // of its own. stderr joins stdout because the cases search both as one text.
  const std::string command =
      "cd '" + dir +
      "' && env -u KETRASIM_BOARDS -u KETRASIM_FAULTS LD_PRELOAD=" KETRASIM_LIBRARY " ASAN_OPTIONS=" + asan +
      " " + env + " " KETRACHECK_PROGRAM " " + args + " 2>&1";
  CheckRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.out += buffer;
  // pclose waits for the shell, so it comes after the loop has met end of file; closing earlier
  // could cut ketracheck off in mid-output.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(KetrasimCheck, TwoBoardsOfDifferentFamiliesComeUpAndStream) {
  const CheckRun run = Check("", "-c");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("chip DM642"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("chip Hi3520"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ketra2: capture: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3 node(s) checked, 0 failed"), std::string::npos) << run.out;
  // The two DSPs of the DM642 board report one serial field, the Hi3520 board another.
  const auto serialOf = [&](int node) {
    const std::string tag = "ketra" + std::to_string(node) + ": DSP running";
    const size_t line = run.out.find(tag);
    if (line == std::string::npos) return std::string();
    // The search starts at the node's own line so that an earlier node's serial is not picked up.
    // The 8 is the length of the searched text, which puts open on the first character inside the
    // quotes.
    const size_t open = run.out.find("serial \"", line) + 8;
    return run.out.substr(open, run.out.find('"', open) - open);
  };
  // serialOf returns an empty string for a node that did not come up, and two empty strings would
  // satisfy the next comparison.
  EXPECT_FALSE(serialOf(0).empty());
  EXPECT_EQ(serialOf(0), serialOf(1));
  EXPECT_NE(serialOf(0), serialOf(2));
}

TEST(KetrasimCheck, BoardsComeFromTheEnvironment) {
  const CheckRun run = Check("KETRASIM_BOARDS='dm648;vs2801;hi3511'", "-c");
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* chip : {"chip DM648", "chip vs2801", "chip Hi3511"})
    EXPECT_NE(run.out.find(chip), std::string::npos) << chip << "\n" << run.out;
}

// The first three faults keep the DSP from running, so they share one message. With stuck the DSP
// does come up, and the failure shows only in the capture check, which counts no records.
TEST(KetrasimCheck, FirmwareFaultsReachTheTechnician) {
  struct {
    const char* faults;
    const char* message;
  } const cases[] = {
      {"0:silent", "ketra0: FAILED: DSP did not reach the running state"},
      {"0:refuse", "ketra0: FAILED: DSP did not reach the running state"},
      {"0:malformed", "ketra0: FAILED: DSP did not reach the running state"},
      {"0:stuck", "ketra0: FAILED: 0 stream record(s) of channel 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    const CheckRun run =
        Check(std::string("KETRASIM_BOARDS=dm648 KETRASIM_FAULTS=") + c.faults, "-c -t 500 0");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
  }
}

#ifdef VX_TEST_DSPIMG
// A scratch folder for one test, removed with what it holds however the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X characters, so path_ must be a writable array.
    // After a failure the empty string means there is no folder: the destructor removes nothing
    // and the test stops at its first assertion.
    if (!mkdtemp(path_)) path_[0] = '\0';
  }
  ~ScratchDir() {
    if (*path_) std::system((std::string("rm -rf '") + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/ketracheck-lib-XXXXXX";
};

// Three runs in one folder, each getting further than the last: without a library file no node is
// tried and the status is 2, an empty file fails in the download with status 1, and the real
// library brings the nodes up.
TEST(KetrasimCheck, ImagesFromTheLibraryAsTheSdkLoadsThem) {
  const ScratchDir scratch;
  ASSERT_NE(*scratch.path(), '\0');
  const char* dir = scratch.path();
  const CheckRun missing = Check("", "-l 0", dir);
  EXPECT_EQ(missing.status, 2) << missing.out;
  EXPECT_NE(missing.out.find(std::string("-l reads DSPIMG.LIB from ") + dir + ": No such file or directory"),
            std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("ketra0"), std::string::npos) << "no node is tried\n" << missing.out;
  ASSERT_EQ(std::system((std::string("touch '") + dir + "/DSPIMG.LIB'").c_str()), 0);
  const CheckRun empty = Check("", "-l 0", dir);
  EXPECT_EQ(empty.status, 1) << empty.out;
  EXPECT_NE(empty.out.find("ketra0: FAILED: download of the chip type 0 image from ./DSPIMG.LIB failed"),
            std::string::npos)
      << empty.out;
  const std::string copy = std::string("cp '") + VX_TEST_DSPIMG + "' '" + dir + "/DSPIMG.LIB'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  const CheckRun run = Check("", "-l -c", dir);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("ketra0: image of chip type 0 downloaded"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ketra2: image of chip type 7 downloaded"), std::string::npos) << run.out;
}
#endif

TEST(KetrasimCheck, WrongSettingsAreRefusedBeforeAnyBoardRuns) {
  struct {
    const char* env;
    const char* message;
  } const cases[] = {
      {"KETRASIM_BOARDS='dm648;hi3521'", "ketrasim: KETRASIM_BOARDS: board \"hi3521\": unknown chip family"},
      {"KETRASIM_BOARDS=dm648::9", "ketrasim: KETRASIM_BOARDS: board \"dm648::9\": dsps must be a number from 1 to 8"},
      {"KETRASIM_FAULTS='0:silent,slient'",
       "ketrasim: KETRASIM_FAULTS: entry \"0:silent,slient\": unknown knob \"slient\""},
      {"KETRASIM_FAULTS='0:nosignal=x3'", "ketrasim: KETRASIM_FAULTS: entry \"0:nosignal=x3\": knob"},
      {"KETRASIM_FAULTS='silent'", "ketrasim: KETRASIM_FAULTS: entry \"silent\": must be node:knob"},
      {"KETRASIM_FAULTS='0:stuck;3:silent'",
       "ketrasim: KETRASIM_FAULTS: node 3 is beyond the bus (nodes 0 to 2)"},
      {"KETRASIM_CLIP_DIR=/nonexistent/clips",
       "ketrasim: KETRASIM_CLIP_DIR: no folder \"/nonexistent/clips\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // Node 0 is asked for even where the wrong entry concerns another node. One bad entry refuses
    // the whole setting: with 0:stuck;3:silent the valid first half does not take effect either,
    // and ketra0 cannot be opened.
    const CheckRun run = Check(c.env, "-c 0");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ketra0: FAILED: cannot open /dev/ketra0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("DSP running"), std::string::npos) << run.out;
  }
}

// Set and empty, the bus holds no board: the scan finds no node, and a fault for any node names
// the empty bus.
TEST(KetrasimCheck, AnEmptyBoardListMeansNoBoards) {
  const CheckRun none = Check("KETRASIM_BOARDS=''", "-c");
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_NE(none.out.find("ketracheck: no device node /dev/ketra0 to /dev/ketra31 found"), std::string::npos)
      << none.out;
  EXPECT_EQ(none.out.find("ketrasim:"), std::string::npos) << none.out;  // not a refused setting
  EXPECT_EQ(none.out.find("DSP running"), std::string::npos) << none.out;
  const CheckRun fault = Check("KETRASIM_BOARDS='' KETRASIM_FAULTS=0:silent", "-c 0");
  EXPECT_NE(fault.out.find("ketrasim: KETRASIM_FAULTS: node 0 is beyond the bus (no board)"), std::string::npos)
      << fault.out;
}

TEST(KetrasimCheck, MissingNodesAreReported) {
  // A node named on the command line counts as failed when it is absent; it is not skipped.
  const CheckRun run = Check("KETRASIM_BOARDS=dm648", "5");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("ketra5: FAILED: cannot open /dev/ketra5"), std::string::npos) << run.out;
}

}  // namespace
