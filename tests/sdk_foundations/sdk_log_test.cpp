// The SDK log files: which file continues, the switch at 1 MiB, the banners and time stamps, the
// copy into the monitor's debug-string ring, and silence while the log is closed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "marvane/SdkLog.h"
#include "marvane/SdkState.h"
#include "pelmor.h"
#include "pelmor_block.h"

namespace {

// Drives the SDK log through its public calls and then reads the two log files back from disk to
// see what was written and where. The fixture gives the log a directory of its own below the
// working directory and removes it afterwards. Tests that care which file continues prepare both
// files with fixed modification times before OpenSdkLog, because that call makes the choice.
// StampAt and LineAt compare only the shape of a time stamp, so no result depends on the clock.
// The monitor fixture adds a registered handle and reads the newest string out of its ring.
std::string Slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Sets access and modification time explicitly, so which file counts as newer does not depend on
// how fast the test wrote them.
void SetModified(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SdkLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // An absolute path keeps the checks and the log on the same files.
    dir_ = std::string(here) + "/ketra";
    SetSdkLogDirectory(dir_.c_str());
    a_ = dir_ + "/ketra_sdka.log";
    b_ = dir_ + "/ketra_sdkb.log";
  }
  // The log is closed before its files are unlinked, and the files go before rmdir, which removes
  // only an empty directory.
  void TearDown() override {
    CloseSdkLog();
    unlink(a_.c_str());
    unlink(b_.c_str());
    rmdir(dir_.c_str());
  }
  // Creates both files with the given contents and modification times.
  void Prepare(const std::string& textA, time_t timeA, const std::string& textB, time_t timeB) {
    mkdir(dir_.c_str(), 0755);
    std::ofstream(a_, std::ios::binary) << textA;
    std::ofstream(b_, std::ios::binary) << textB;
    SetModified(a_, timeA);
    SetModified(b_, timeB);
  }
  // Opens the log on two empty files of equal age: file A continues.
  void OpenOnEmptyFiles() {
    Prepare("", 36000, "", 36000);
    OpenSdkLog();
  }
  std::string dir_, a_, b_;
};

// True when `text` at `at` holds a time stamp "YYYY-MM-DD hh:mm:ss".
bool StampAt(const std::string& text, size_t at) {
  // A 'd' in the shape stands for one digit and the other characters must match exactly. The
  // length test below comes first so that a text ending inside the stamp gives false instead of an
  // exception or a read past the end.
  const char* shape = "dddd-dd-dd dd:dd:dd";
  if (at + strlen(shape) > text.size()) return false;
  for (size_t i = 0; shape[i] != '\0'; ++i) {
    const char c = text[at + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

// Length of the shape in StampAt: 10 for the date, 1 for the space and 8 for the time. The two
// must change together.
constexpr size_t kStampLength = 19;
// The leading space is what separates the stamp from the text, so the banner can be passed to
// LineAt as the rest of the line.
const std::string kStart = " " + std::string(28, '*') + "Corbex Start" + std::string(26, '*') + "  \r\n";
const std::string kStop = " " + std::string(28, '*') + "Corbex Stop" + std::string(26, '*') + "  \r\n";

// A time-stamped line: stamp, then `rest`, starting at `at`.
bool LineAt(const std::string& text, size_t at, const std::string& rest) {
  return StampAt(text, at) && text.compare(at + kStampLength, rest.size(), rest) == 0;
}

TEST_F(SdkLogTest, OpenCreatesSearchableDirectoryAndWritesStartBanner) {
  OpenSdkLog();
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the log directory must be searchable";
  // Both files are new; the banner goes to one of them (A, unless a second began in between).
  const std::string a = Slurp(a_), b = Slurp(b_);
  // Exactly one file may hold the banner, at its very start, and the other must be empty. The
  // first LineAt decides which of the two files the remaining check applies to.
  EXPECT_TRUE(LineAt(a, 0, kStart) ? b.empty() : LineAt(b, 0, kStart) && a.empty()) << a << b;
}

struct CurrentFileCase {
  const char* name;
  time_t timeA, timeB;
  bool bContinues;
};

// Inherits the fixture for its directory and helpers, and adds the parameter that each case
// supplies.
class SdkLogCurrentFile : public SdkLogTest, public ::testing::WithParamInterface<CurrentFileCase> {};

TEST_P(SdkLogCurrentFile, TheFileModifiedLastContinues) {
  const CurrentFileCase& c = GetParam();
  Prepare("old A\r\n", c.timeA, "old B\r\n", c.timeB);
  OpenSdkLog();
  WriteSdkLog("hello\r\n", SDKLOG_FILE);
  const std::string current = Slurp(c.bContinues ? b_ : a_);
  const std::string other = Slurp(c.bContinues ? a_ : b_);
  // rfind with position 0 can match only at the start of the text, so this passes only if the old
  // content is still in front of the new lines.
  EXPECT_EQ(current.rfind(c.bContinues ? "old B\r\n" : "old A\r\n", 0), 0u) << "appended, not replaced";
  EXPECT_NE(current.find("Corbex Start"), std::string::npos);
  EXPECT_NE(current.find(" hello\r\n"), std::string::npos);
  // The file that was not chosen must be byte for byte what Prepare wrote: no banner and no
  // truncation.
  EXPECT_EQ(other, c.bContinues ? "old A\r\n" : "old B\r\n");
}

// The times lie one hour apart (39600 - 36000 = 3600 s), far more than any file system's time
// resolution. On a tie the log stays with A.
INSTANTIATE_TEST_SUITE_P(Times, SdkLogCurrentFile,
                         ::testing::Values(CurrentFileCase{"AOlder", 36000, 39600, true},
                                           CurrentFileCase{"Equal", 36000, 36000, false},
                                           CurrentFileCase{"ANewer", 39600, 36000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwitchCase {
  const char* name;
  long sizeA;
  bool bSwitches;
};

class SdkLogSwitch : public SdkLogTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SdkLogSwitch, SwitchesToTheEmptiedOtherFileAtOneMebibyte) {
  const SwitchCase& c = GetParam();
  Prepare("", 39600, "stale lines of B\r\n", 36000);
  OpenSdkLog();  // A continues; its banner is part of its size
  // The banner already counts towards the size of A, so it is measured here and subtracted from
  // the filling. A is then exactly sizeA bytes long when the next line is written.
  const long banner = static_cast<long>(Slurp(a_).size());
  {
    std::ofstream fill(a_, std::ios::binary | std::ios::app);
    fill << std::string(static_cast<size_t>(c.sizeA - banner), 'x');
  }
  WriteSdkLog("the line\r\n", SDKLOG_FILE);
  const std::string a = Slurp(a_), b = Slurp(b_);
  if (c.bSwitches) {
    // At the limit A gets nothing more, so the size is tested before the line is written and not
    // after it.
    EXPECT_EQ(static_cast<long>(a.size()), c.sizeA);
    // B must hold the new line alone: 19 bytes of stamp plus 11 for the space, the eight
    // characters and the line end, 30 in total. A longer file would mean that its stale text was
    // kept.
    EXPECT_TRUE(LineAt(b, 0, " the line\r\n") && b.size() == kStampLength + 11) << b;
  } else {
    EXPECT_EQ(b, "stale lines of B\r\n");
    // The search starts at sizeA, behind the filling, so the line has to be appended after it. One
    // byte below the limit is still enough for a whole line to go to A, which then ends up larger
    // than the limit.
    EXPECT_NE(a.find(" the line\r\n", static_cast<size_t>(c.sizeA)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SdkLogSwitch,
                         ::testing::Values(SwitchCase{"OneByteShort", kSdkLogSwitchSize - 1, false},
                                           SwitchCase{"Exactly", kSdkLogSwitchSize, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdkLogTest, StopBannerAndNothingAfterClose) {
  OpenOnEmptyFiles();
  WriteSdkLog("one\r\n", SDKLOG_FILE);
  CloseSdkLog();
  WriteSdkLog("after close\r\n", SDKLOG_FILE);
  const std::string a = Slurp(a_);
  // Counted back from the end of the file: the stop banner must be the last thing in it, with the
  // line "one" directly before it.
  const size_t stop = a.size() - kStampLength - kStop.size();
  EXPECT_TRUE(LineAt(a, stop, kStop)) << a;
  EXPECT_EQ(a.compare(stop - 5, 5, "one\r\n"), 0) << a;
  EXPECT_EQ(a.find("after close"), std::string::npos);
}

TEST_F(SdkLogTest, OpeningAgainClosesTheOpenLogFirst) {
  OpenOnEmptyFiles();
  // The first log's stop banner and the second start banner both land in A, because A has just
  // been written while B still carries its old time from Prepare.
  OpenSdkLog();
  WriteSdkLog("two\r\n", SDKLOG_FILE);
  CloseSdkLog();
  const std::string a = Slurp(a_);
  size_t starts = 0, stops = 0;
  for (size_t at = a.find("Corbex Start"); at != std::string::npos; at = a.find("Corbex Start", at + 1))
    ++starts;
  for (size_t at = a.find("Corbex Stop"); at != std::string::npos; at = a.find("Corbex Stop", at + 1))
    ++stops;
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(stops, 2u);
  EXPECT_NE(a.find(" two\r\n"), std::string::npos);
}

TEST_F(SdkLogTest, ConcurrentWritersKeepWholeLines) {
  OpenOnEmptyFiles();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each writer repeats its own letter 40 times (writer 2 writes c), so a line mixed from two
      // writers shows up in its tail even if its beginning looks right.
      for (int i = 0; i < kLines; ++i)
        WriteSdkLogF(SDKLOG_FILE, "writer %d line %03d %s\r\n", t, i, std::string(40, 'a' + t).c_str());
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::istringstream lines(Slurp(a_));
  std::string line;
  int whole = 0;
  while (std::getline(lines, line)) {
    // The start banner is in the same file and is skipped, so that the total counts the writers'
    // lines alone.
    if (line.find("writer") == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + kStampLength, " writer %d line %d", &t, &i), 2) << line;
    EXPECT_TRUE(StampAt(line, 0)) << line;
    // getline removes the '\n' but leaves the '\r', so the tail is 40 letters plus one character,
    // 41 in all.
    EXPECT_EQ(line.substr(line.size() - 41), std::string(40, static_cast<char>('a' + t)) + "\r") << line;
    ++whole;
  }
  // 4 * 200 = 800 lines; a smaller count means that lines were lost or ran into each other.
  EXPECT_EQ(whole, kThreads * kLines);
}

TEST_F(SdkLogTest, LongLinesAreWrittenWhole) {
  OpenOnEmptyFiles();
  // 302 characters with the line end. They go through the formatting call, which must not cut them
  // to a shorter buffer.
  const std::string text = std::string(300, 'q') + "\r\n";
  WriteSdkLogF(SDKLOG_FILE, "%s", text.c_str());
  EXPECT_NE(Slurp(a_).find(" " + text), std::string::npos);
}

TEST_F(SdkLogTest, ADirectoryThatCannotBeUsedLeavesTheLogClosed) {
  // A regular file takes the place of the directory, so no log file can be opened below it. The
  // write and the close that follow must cope with a log that never opened, and the file must keep
  // its text.
  const std::string file = dir_ + "-file";
  std::ofstream(file) << "not a directory";
  SetSdkLogDirectory(file.c_str());
  OpenSdkLog();
  WriteSdkLog("lost\r\n", SDKLOG_FILE);
  CloseSdkLog();
  EXPECT_EQ(Slurp(file), "not a directory");
  unlink(file.c_str());
}

// The monitor copy: registered the way the SDK registers, in this test's own directory.
class SdkLogMonitorTest : public SdkLogTest {
 protected:
  void SetUp() override {
    SdkLogTest::SetUp();
    g_hMonitor = pelmor_Init("marvane.so");
    ASSERT_NE(g_hMonitor, PELMOR_FAIL);
  }
  void TearDown() override {
    // The log is closed while the monitor handle is still registered, so nothing written during
    // the close can meet a released handle.
    SdkLogTest::TearDown();
    pelmor_DeInit(g_hMonitor);
    g_hMonitor = PELMOR_FAIL;
  }
  // Number of debug strings written so far and the latest one.
  std::pair<uint32_t, std::string> LatestDebugString() {
    DllItem item;
    EXPECT_EQ(pelmor_GetMonitorInfo(g_hMonitor, &item, sizeof item), 0u);
    const uint32_t next = item.dwShowPos1;
    // The position names the entry to be written next, so the latest is the one before it. Adding
    // the ring size first keeps the unsigned value from wrapping: position 0 gives the last entry,
    // PELMOR_RING_TEXTS - 1.
    const uint32_t latest = (next + PELMOR_RING_TEXTS - 1) % PELMOR_RING_TEXTS;
    return {next, std::string(item.dbgString[latest].cDebugString)};
  }
};

TEST_F(SdkLogMonitorTest, NothingReachesTheMonitorBeforeTheLogIsOpen) {
  const uint32_t before = LatestDebugString().first;
  WriteSdkLog("too early\r\n", SDKLOG_MONITOR);
  EXPECT_EQ(LatestDebugString().first, before);
}

TEST_F(SdkLogMonitorTest, MonitorKeepsTheFirst59CharactersWithoutTimeStamp) {
  OpenOnEmptyFiles();
  // The first 100 characters are all 'm', so 59 of them prove that the copy starts at the text
  // itself, without a stamp, and is cut there. The file gets all 302 characters.
  const std::string text = std::string(100, 'm') + std::string(200, 'n') + "\r\n";
  WriteSdkLog(text.c_str(), SDKLOG_FILE | SDKLOG_MONITOR);
  EXPECT_EQ(LatestDebugString().second, std::string(59, 'm'));
  EXPECT_NE(Slurp(a_).find(" " + text), std::string::npos) << "the file keeps the whole line";
}

TEST_F(SdkLogMonitorTest, MonitorOnlyFlagWritesNoFileLine) {
  OpenOnEmptyFiles();
  // Measured after opening, so the start banner is already included and growth could come only
  // from the write below.
  const size_t before = Slurp(a_).size();
  WriteSdkLog("monitor only\r\n", SDKLOG_MONITOR);
  EXPECT_EQ(Slurp(a_).size(), before);
  EXPECT_EQ(LatestDebugString().second, "monitor only\r\n");
}

}  // namespace
