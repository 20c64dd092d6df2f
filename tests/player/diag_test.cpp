// The player's answers to the monitoring tool: every debug command sent with vx-pelmon from its
// own process, the answer's size and fields, and the effect on the player.
#include "player_fixture.h"

#include "apimon.h"
#include "callback.h"
#include "data.h"
#include "display.h"
#include "playmanage.h"
#include "plcallback.h"
#include "vxzorplay.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxtest {
namespace {

// One request through the tool: the answer's bytes, or nullopt-like failure flag.
struct Reply {
  bool ok = false;
  std::vector<uint8_t> bytes;
  // Returns 0 when fewer than four bytes are left at `at`, so the size of an answer is checked
  // separately. The copy avoids an unaligned read.
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, &bytes[at], 4);
    return v;
  }
};

Reply Ask(uint8_t command, uint8_t index = 0, uint8_t selector = 0, uint8_t value = 0,
          unsigned outLen = 1024) {
  // Command, index, selector and value fill the word from the top byte down: Ask(138, 5, 0, 0x11)
  // gives 0x8A050011, which is passed to the tool in decimal.
  const uint32_t word = uint32_t{command} << 24 | uint32_t{index} << 16 | uint32_t{selector} << 8 | value;
  // exec puts the tool in the shell's place, so the status pclose returns is the tool's own.
  const std::string cmd = "exec '" VX_PELMON "' -n 0 -r strell.so -c " + std::to_string(word) + " -o " +
                          std::to_string(outLen) + " 2>&1";
  Reply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  // Reads until the tool closes its output, so it can't block on a full pipe before pclose waits
  // for it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  r.ok = pclose(p) == 0;
  // The hex dump follows the "answer: N bytes" line.
  const size_t answer = out.find("answer: ");
  // With no answer line the bytes stay empty, while ok still tells how the tool exited.
  if (answer == std::string::npos) return r;
  std::istringstream lines(out.substr(answer));
  // Drops the rest of the "answer:" line. Writing into `out` is harmless because the stream holds
  // its own copy.
  std::getline(lines, out);
  for (std::string line; std::getline(lines, line);) {
    // The first line that is short or doesn't begin with two spaces ends the dump. The length
    // check also keeps substr(7) below in range.
    if (line.size() < 8 || line[0] != ' ' || line[1] != ' ') break;
    // Skips the seven leading columns and takes 48 characters, room for 16 bytes of two digits and
    // a space. Anything to the right is not parsed as hex.
    std::istringstream hex(line.substr(7, 48));
    for (std::string b; hex >> b;) r.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  }
  return r;
}

// Looks through this process's own descriptors, since the player runs inside the test. Backslashes
// are ordinary characters in a Linux file name, so "C:\playport5.264" is one file in the working
// directory, and the absolute link target is compared with that.
bool HoldsOpen(const std::string& name) {
  DIR* d = opendir("/proc/self/fd");
  bool found = false;
  char cwd[4096];
  const std::string want = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + name;
  while (dirent* e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the string is built from the returned length. Entries
    // that are no links, such as "." and "..", give -1 and are skipped.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) found = true;
  }
  closedir(d);
  return found;
}

// Does nothing: registering it is what makes the CB_FILEEND status read 1 below.
void OnEnd(int) {}

class DiagTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    path_ = WriteRecord("diag.rec", vxrec::Options{});
  }
  void TearDown() override {
    // Command 138 and 139 change records that outlive a single test, so they are put back first.
    ResetFunctionRecords();
    for (int port = 0; port < 6; ++port) {
      char name[32];
      std::snprintf(name, sizeof name, "C:\\playport%d.264", port);
      // Removing a name works while the file is still open, and removes a link rather than its
      // target. Names that were not created just fail.
      std::remove(name);
    }
    // Results are ignored: a test may have closed the stream itself or never opened it.
    Strell_Stop(kStream);
    Strell_CloseStream(kStream);
    PlayerTest::TearDown();
  }
  static constexpr int kFile = 3, kStream = 5;
  std::string path_;
  RenderLog log_;
};

TEST_F(DiagTest, EveryCommandThroughTheTool) {
  ASSERT_EQ(Strell_SetFileEndCallBack(kFile, OnEnd), 0);
  OpenIndexed(kFile, path_);
  ASSERT_EQ(Strell_Play(kFile, kRect), 0);
  ASSERT_TRUE(log_.WaitBeyond(0));
  ASSERT_EQ(Strell_OpenStream(kStream, nullptr, 0, 51200), 0);
  uint8_t junk[100] = {};
  EXPECT_EQ(Strell_InputData(kStream, junk, sizeof junk), -1);  // not playing: refused, counted

  // Reading commands: sizes and the fields that tell the objects apart.
  struct Read {
    const char* name;
    uint8_t command, index;
    size_t size;
  };
  // For commands 8, 9, 11 and 20 the index is the last port of a range starting at 0: index 4
  // gives 5 words, 20 bytes. Command 11 would need 128 x 12 = 1536 bytes and is cut to the 1024
  // asked for. The 240-byte tables hold one word for each of 60 functions, so record 60 is one
  // past the end. An index out of range still lets the tool exit with 0, with an empty answer.
  const Read reads[] = {
      {"engine", 2, kFile, 120},
      {"media source", 3, kFile, 644},
      {"display", 4, kFile, 356},
      {"callbacks", 5, kFile, 152},
      {"record", 6, kFile, 4},
      {"fluency", 7, kStream, 8},
      {"record 0..4", 8, 4, 20},
      {"fluency 0..127, cut", 9, 127, 1024},
      {"thread counters", 10, kFile, 12},
      {"thread counters 0..127, cut", 11, 127, 1024},
      {"function record", 12, 5, 56},
      {"function record 60", 12, 60, 0},
      {"flags", 13, 99, 240},
      {"parameter errors", 14, 0, 240},
      {"ok counts", 15, 0, 240},
      {"fail counts", 16, 0, 240},
      {"order errors", 17, 0, 240},
      {"last results", 18, 0, 240},
      {"port state", 19, kFile, 4},
      {"port states 0..5", 20, kStream, 24},
      {"engine of an empty port", 2, 9, 0},
      {"port 128", 6, 128, 0},
      {"unknown command", 99, 0, 0},
  };
  for (const Read& r : reads) {
    const Reply a = Ask(r.command, r.index);
    EXPECT_TRUE(a.ok) << r.name;
    EXPECT_EQ(a.bytes.size(), r.size) << r.name;
  }
  EXPECT_EQ(Ask(2, kFile).U32(0), uint32_t{kFile});
  const Reply data = Ask(3, kFile);
  EXPECT_EQ(data.U32(12), uint32_t{FILE_FORMAT_NEW});
  EXPECT_EQ(data.U32(120), uint32_t{OPEN_MODE_FILE});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data.bytes[312])), path_);
  const Reply ring = Ask(3, kStream);
  EXPECT_EQ(ring.U32(92), 51200u);
  EXPECT_EQ(ring.U32(120), uint32_t{OPEN_MODE_STREAM});
  const Reply display = Ask(4, kFile);
  EXPECT_EQ(display.U32(28), 352u);
  EXPECT_EQ(display.U32(32), 288u);
  EXPECT_EQ(display.U32(80) & 0xFFFF, 100u);
  // Kept for the end of the test: once command 132 has redirected the port, this field shows the
  // other slot.
  const int ownSlot = static_cast<int>(display.U32(4));
  EXPECT_GE(ownSlot, 0);
  // The statuses are 4-byte words in CALLBACK_TYPE order, starting at offset 8.
  EXPECT_EQ(Ask(5, kFile).U32(8 + 4 * CB_FILEEND), 1u);
  // The 100 bytes of `junk` refused above.
  EXPECT_EQ(Ask(7, kStream).U32(0), 100u);
  EXPECT_GT(Ask(10, kFile).U32(4), 0u) << "play-loop rounds";
  EXPECT_GT(Ask(10, kFile).U32(8), 0u) << "decoder callbacks";
  EXPECT_EQ(Ask(12, 5).U32(0), uint32_t{APIMON_DEFAULT});
  EXPECT_EQ(Ask(13).U32(4 * 59), uint32_t{APIMON_DEFAULT});
  EXPECT_EQ(Ask(19, kFile).U32(0), uint32_t{PORT_FILE_PLAYING});
  EXPECT_EQ(Ask(20, kStream).U32(4 * kStream), uint32_t{PORT_STREAM_OPENED});
  EXPECT_EQ(Ask(13, 0, 0, 0, 8).bytes.size(), 8u) << "the tool's length limits the answer";

  // Acting commands and their effects.
  Ask(135, kStream);
  EXPECT_EQ(g_DataFluency[kStream][0].load(), 0u);
  // Set on a port no command names, to show that 137 clears more than the port in its index.
  g_DataFluency[1][1] = 7;
  Ask(137);
  EXPECT_EQ(g_DataFluency[1][1].load(), 0u);
  Ask(138, 5, 0, 0x11);
  EXPECT_EQ(RecordWord(5, offsetof(FUN_DEBUG_CTRL, dwFlags)), 0x11u);
  Ask(139, 0, 0x08, 0x00);
  // Record 5, just set to 0x11, must be back at the default with the rest.
  for (uint32_t i = 0; i < kMonitoredFunctions; ++i)
    ASSERT_EQ(RecordWord(i, offsetof(FUN_DEBUG_CTRL, dwFlags)), uint32_t{APIMON_DEFAULT}) << i;

  // Read directly in the player, so the effects are not judged by the tool's own answers.
  CCallback* cb = g_cVXPlayManage.Callback(kFile);
  ASSERT_NE(cb, nullptr);
  Ask(140, kFile, CB_FILEEND, 0);
  EXPECT_EQ(cb->GetCBStatus(CB_FILEEND), 0);
  Ask(140, kFile, 8, 1);  // no such callback
  for (int k = 0; k < kCallbackKinds; ++k) EXPECT_EQ(cb->GetCBStatus(static_cast<CALLBACK_TYPE>(k)), 0) << k;
  // Unlike 140, command 141 switches every kind of the port, although the selector sent is 0.
  Ask(141, kFile, 0, 1);
  for (int k = 0; k < kCallbackKinds; ++k) EXPECT_EQ(cb->GetCBStatus(static_cast<CALLBACK_TYPE>(k)), 1) << k;
  // Sent with the stream port's index but checked on the file port: 142 and 143 reach beyond the
  // port named, as do 145 and 147 below.
  Ask(142, kStream, CB_DISPLAY, 0);
  EXPECT_EQ(cb->GetCBStatus(CB_DISPLAY), 0);
  Ask(143, kStream, 0, 0);
  for (int k = 0; k < kCallbackKinds; ++k) EXPECT_EQ(cb->GetCBStatus(static_cast<CALLBACK_TYPE>(k)), 0) << k;

  Ask(144, kFile, 0, 1);
  EXPECT_EQ(g_bDecCBR[kFile].load(), 1);
  Ask(145, kStream, 0, 0);
  EXPECT_EQ(g_bDecCBR[kFile].load(), 0);
  Ask(146, kFile, 0, 1);
  EXPECT_EQ(g_bDecPDR[kFile].load(), 1);
  Ask(147, kStream, 0, 0);
  EXPECT_EQ(g_bDecPDR[kFile].load(), 0);

  // Record files: created empty, closed by the switch and by CloseStream.
  Ask(134, kStream, 0, 1);
  EXPECT_EQ(Ask(6, kStream).U32(0), 1u);
  EXPECT_TRUE(HoldsOpen("C:\\playport5.264"));
  Ask(134, 4, 0, 0);  // no file: the flag keeps its value
  Ask(136, 2, 0, 1);
  // Command 8 with index 2 answers ports 0 to 2, so port 2's flag is the third word, at offset 8.
  EXPECT_EQ(Ask(8, 2).U32(8), 1u);
  Ask(136, 2, 0, 0);
  EXPECT_EQ(Ask(8, 2).U32(8), 0u);
  EXPECT_FALSE(HoldsOpen("C:\\playport2.264"));
  EXPECT_EQ(Strell_CloseStream(kStream), 0);
  EXPECT_FALSE(HoldsOpen("C:\\playport5.264"));
  EXPECT_EQ(g_bRecord[kStream].load(), 1) << "CloseStream leaves the flag";

  // A record file name that is a link is not followed.
  { std::ofstream("victim.txt") << "keep"; }
  // The link is in place before the command. A truncating open that followed it would leave
  // victim.txt empty, and "keep" could not be read back.
  ASSERT_EQ(symlink("victim.txt", "C:\\playport4.264"), 0);
  Ask(134, 4, 0, 1);
  EXPECT_EQ(g_bRecord[4].load(), 1);
  std::ifstream victim("victim.txt");
  std::string kept;
  victim >> kept;
  EXPECT_EQ(kept, "keep");
  std::remove("victim.txt");

  // Redirected pictures: the port's own window is the one Stop closes.
  Ask(132, kFile, 0, 30);
  // The 30 asked for is limited to slot 23.
  EXPECT_EQ(Ask(4, kFile).U32(4), 23u);
  ASSERT_EQ(Strell_Stop(kFile), 0);
  EXPECT_EQ(render_null_is_open(ownSlot), 0);
}

// Command 132 sends a playing port's pictures to another slot while its sound stays on its own;
// command 144 drops its decoded frames until it is switched off again.
TEST_F(DiagTest, RedirectedPicturesAndDroppedFrames) {
  vxrec::Options o;
  o.audio = true;
  o.repeat = 20;  // 20 s of play: longer than any wait below
  const std::string sounding = WriteRecord("diag-sound.rec", o);
  // Without sound of its own, the other slot can only receive audio that went astray from the
  // first port, which makes the check for 0 bytes below meaningful.
  o.audio = false;
  const std::string silent = WriteRecord("diag-silent.rec", o);
  constexpr int kOther = 4;
  OpenIndexed(kFile, sounding);
  OpenIndexed(kOther, silent);
  ASSERT_EQ(Strell_Play(kFile, kRect), 0);
  ASSERT_EQ(Strell_Play(kOther, kRect), 0);
  ASSERT_EQ(Strell_PlaySound(kFile), 0);
  const int own = g_cVXPlayManage.Display(kFile)->GetSlot();
  const int other = g_cVXPlayManage.Display(kOther)->GetSlot();
  ASSERT_GE(own, 0);
  ASSERT_GE(other, 0);
  // Command 132 limits a higher number to 23, which would send the pictures to a different slot.
  ASSERT_LE(other, 23) << "a slot the command can name";
  ASSERT_TRUE(WaitFor([&] { return render_null_audio_bytes(own) > 0 && render_null_video_count(own) > 0; }));

  Ask(132, kFile, 0, static_cast<uint8_t>(other));
  EXPECT_EQ(Ask(4, kFile).U32(4), static_cast<uint32_t>(other));
  // The baselines are taken after the tool has returned, so pictures shown before the redirection
  // don't count.
  uint32_t ownPictures = render_null_video_count(own);
  const uint64_t ownSound = render_null_audio_bytes(own);
  const uint32_t otherPictures = render_null_video_count(other);
  // Both ports' pictures now reach the other slot: it gains more than its own 50 a second.
  ASSERT_TRUE(WaitFor([&] {
    // Two ports at 50 pictures a second gain 151 in about a second and a half. The own slot's
    // sound must have grown too, so the redirection has not stopped it.
    return render_null_video_count(other) > otherPictures + 150 && render_null_audio_bytes(own) > ownSound;
  }));
  EXPECT_LE(render_null_video_count(own), ownPictures + 1) << "one picture may have been under way";
  EXPECT_EQ(render_null_audio_bytes(other), 0u) << "the sound stays on the port's own slot";

  // Dropped: the decoder keeps calling back, nothing reaches the renderer.
  Ask(132, kFile, 0, static_cast<uint8_t>(own));
  // The pictures were first sent back to the port's own slot; otherwise its count would stand
  // still because of the redirection, not the drop.
  Ask(144, kFile, 0, 1);
  // The same counter that command 10 answers at offset 8.
  const uint32_t calls = g_dwThreadIndex[kFile][2];
  ownPictures = render_null_video_count(own);
  ASSERT_TRUE(WaitFor([&] { return g_dwThreadIndex[kFile][2] > calls + 50; }));
  EXPECT_LE(render_null_video_count(own), ownPictures + 1);
  Ask(144, kFile, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return render_null_video_count(own) > ownPictures + 10; })) << "shown again";
  // DiagTest's own TearDown names only kStream, so the second port is closed here.
  Strell_Stop(kOther);
  Strell_CloseFile(kOther);
}

// Strell_DeInit closes every record file the tool opened.
TEST_F(DiagTest, DeInitClosesTheRecordFiles) {
  Ask(134, 2, 0, 1);
  Ask(134, 4, 0, 1);
  // Must hold before going on: if the files had not been open, the checks after Strell_DeInit
  // would prove nothing.
  ASSERT_TRUE(HoldsOpen("C:\\playport2.264"));
  ASSERT_TRUE(HoldsOpen("C:\\playport4.264"));
  Strell_DeInit();
  EXPECT_FALSE(HoldsOpen("C:\\playport2.264"));
  EXPECT_FALSE(HoldsOpen("C:\\playport4.264"));
  // Initialised again because TearDown still calls into the library.
  ASSERT_EQ(Strell_Init(352, 288, 1), 0);
}

// The tool copies and rewrites a function's record while exports on another thread count into
// it; after the rewrite the counts start again from 0 and none is lost.
TEST_F(DiagTest, RecordsCopiedAndRewrittenWhileExportsCount) {
  constexpr uint8_t kIndex = 24;  // Strell_GetPictureSize
  constexpr uint8_t kFlags = APIMON_KEEP_PARAMS | APIMON_COUNT_RESULT | APIMON_KEEP_RESULT;
  // Set before the thread starts, so its first call already counts under these flags.
  Ask(138, kIndex, 0, kFlags);
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    long w = 0, h = 0;
    while (!stop) Strell_GetPictureSize(kFile, &w, &h);  // nothing open: each call fails
  });
  for (int round = 0; round < 4; ++round) {
    const Reply record = Ask(12, kIndex);
    EXPECT_EQ(record.bytes.size(), sizeof(FUN_DEBUG_CTRL));
    // Holds in every round because both rewrites below install the same flags.
    EXPECT_EQ(record.U32(0), uint32_t{kFlags});
    EXPECT_EQ(Ask(16).bytes.size(), 4u * kMonitoredFunctions);
    Ask(138, kIndex, 0, kFlags);
    Ask(139, 0, 0, kFlags);
  }
  stop = true;
  caller.join();
  // Only after the join: a call still running could count between this rewrite and the read, and
  // the 0 below would not hold.
  Ask(138, kIndex, 0, kFlags);
  EXPECT_EQ(Ask(16).U32(4 * kIndex), 0u);
  long w = 0, h = 0;
  // With nothing open each of the 25 calls fails, so the fail count must be exactly 25.
  for (int i = 0; i < 25; ++i) Strell_GetPictureSize(kFile, &w, &h);
  const Reply record = Ask(12, kIndex);
  EXPECT_EQ(record.U32(offsetof(FUN_DEBUG_CTRL, dwFailCount)), 25u);
  // U32 returns the result unsigned; 0xFFFFFFFF cast back is -1.
  EXPECT_EQ(static_cast<int32_t>(record.U32(offsetof(FUN_DEBUG_CTRL, nLastResult))), -1);
}

}  // namespace
}  // namespace vxtest
