// The call checker of the exported API with the simulated boards up (the default machine: 3 DSPs,
// 16 channels): every checked function refusing its first bad argument, the monitor flags, the
// checker's dump and capture limits, and the debug commands, also as the monitoring tool sends
// them from another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <marvane.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "api_probe.h"
#include "marvane/ApiCall.h"
#include "marvane/SdkState.h"
#include "runtime_fixture.h"

// The cases measure the checker by difference: a snapshot of one function's counters, log and ring
// is taken, a call is made, and what was added is compared. The boards come up once for the suite,
// so the cases share the running SDK, its counters and its log, while the flags and the last error
// are put back around each case. Calls enter through the exported functions, through CheckApiParam
// with hand-built blocks, or as debug command words sent in this process or by the tool as a child
// process. A case that takes the boards down must bring them up again, because later cases rely on
// them.
RT_SDK_ENVIRONMENT("", "")

namespace {

// Planted in g_dwLastError before each case, so that a call which writes the last error is told
// apart from one which leaves it alone.
constexpr uint32_t kLastErrorMark = 0xC0DE0001;

class Checker : public ::testing::Test {
 protected:
  // Each DSP's firmware tells once that it runs, in its own time after the bring-up; the cases
  // count the lines the log gains, so they start once all three have told.
  static void SetUpTestSuite() {
    ASSERT_EQ(Card_InitDSPs(), 2);
    ASSERT_TRUE(api::WaitUntil([] {
      // The log is read afresh on each poll, since the firmware lines are still arriving while
      // this waits.
      const std::string log = rt::ReadSdkLog();
      size_t told = 0;
      for (size_t at = log.find(" running\r\n"); at != std::string::npos; at = log.find(" running\r\n", at + 1))
        ++told;
      // With fewer than three told, a late line could fall between a case's two looks at the log
      // and make, for example, three lines where exactly two are expected.
      return told >= 3;
    })) << rt::ReadSdkLog();
  }
  static void TearDownTestSuite() { Card_DeInitDSPs(); }
  void SetUp() override {
    api::SetAllFlags(kApiDefaultFlags);
    g_dwLastError = kLastErrorMark;
  }
  // Resets the flags after the case too, so that a dry-run setting is gone before the suite's
  // tear-down calls Card_DeInitDSPs.
  void TearDown() override { api::SetAllFlags(kApiDefaultFlags); }
};

// Counts finished lines by their "\r\n"; text after the last one is not counted, so "a\r\nb" gives
// 1. The search moves on by two because the pair is two characters long.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

// One refusal to provoke. The index is the position, counted from 1, of the argument the checker
// has to name: a zero width in SaveYUVToBmpFile is its third argument, so index 3.
struct BadCall {
  const char* what;
  ApiId id;
  uint32_t index;
  // Brings the different signatures down to one int result; Card_ChannelOpen returns a handle, so
  // its row casts 0xFFFFFFFF to -1.
  std::function<int()> call;
};

// The rows' lambdas capture nothing, so the buffers they pass need static storage.
uint8_t g_picture[32768];
CHANNEL_CAPABILITY g_capability;
UINT g_word;
BYTE g_serial[16];

int NoImage(UINT, UINT, void*) { return 0; }

// Each row spoils one argument and keeps the others usable, so the spoiled one is also the first
// bad one. The limits follow the default machine: DSPs 0 to 2 make 3 the first bad DSP, and
// handles 0 to 15 make 16 the first bad one for ChannelClose. GetCapability is given 256 instead,
// because a later case expects channel 16 to count there as a failed call.
const BadCall kBadCalls[] = {
    {"ResetDSP negative", API_ResetDSP, 1, [] { return Card_ResetDSP(-1); }},
    {"ResetDSP beyond the DSPs", API_ResetDSP, 1, [] { return Card_ResetDSP(3); }},
    {"GetCapability channel 256", API_GetCapability, 1,
     [] { return Card_GetCapability(256, &g_capability); }},
    {"GetCapability negative", API_GetCapability, 1,
     [] { return Card_GetCapability(0xFFFFFFFF, &g_capability); }},
    {"GetCapability null record", API_GetCapability, 2, [] { return Card_GetCapability(0, nullptr); }},
    {"GetBoardInfo channel 256", API_GetBoardInfo, 1,
     [] { return Card_GetBoardInfo(256, &g_word, g_serial); }},
    {"GetBoardInfo null type", API_GetBoardInfo, 2, [] { return Card_GetBoardInfo(0, nullptr, g_serial); }},
    {"GetBoardInfo null serial", API_GetBoardInfo, 3, [] { return Card_GetBoardInfo(0, &g_word, nullptr); }},
    {"ChannelOpen 256", API_ChannelOpen, 1, [] { return static_cast<int>(Card_ChannelOpen(256)); }},
    {"ChannelClose beyond", API_ChannelClose, 1, [] { return Card_ChannelClose(16); }},
    {"ChannelClose negative", API_ChannelClose, 1, [] { return Card_ChannelClose(0xFFFFFFFF); }},
    {"SaveYUVToBmpFile null path", API_SaveYUVToBmpFile, 1,
     [] { return Card_SaveYUVToBmpFile(nullptr, g_picture, 16, 16); }},
    {"SaveYUVToBmpFile null picture", API_SaveYUVToBmpFile, 2,
     [] { return Card_SaveYUVToBmpFile("a.bmp", nullptr, 16, 16); }},
    {"SaveYUVToBmpFile width 0", API_SaveYUVToBmpFile, 3,
     [] { return Card_SaveYUVToBmpFile("a.bmp", g_picture, 0, 16); }},
    {"SaveYUVToBmpFile negative height", API_SaveYUVToBmpFile, 4,
     [] { return Card_SaveYUVToBmpFile("a.bmp", g_picture, 16, -1); }},
    {"LoadYUVFromBmpFile null path", API_LoadYUVFromBmpFile, 1,
     [] { return Card_LoadYUVFromBmpFile(nullptr, g_picture, 100, &g_word, &g_word); }},
    {"LoadYUVFromBmpFile null buffer", API_LoadYUVFromBmpFile, 2,
     [] { return Card_LoadYUVFromBmpFile("a.bmp", nullptr, 100, &g_word, &g_word); }},
    {"LoadYUVFromBmpFile null width", API_LoadYUVFromBmpFile, 4,
     [] { return Card_LoadYUVFromBmpFile("a.bmp", g_picture, 100, nullptr, &g_word); }},
    {"LoadYUVFromBmpFile null height", API_LoadYUVFromBmpFile, 5,
     [] { return Card_LoadYUVFromBmpFile("a.bmp", g_picture, 100, &g_word, nullptr); }},
    {"RegisterImageStreamCallback null", API_RegisterImageStreamCallback, 1,
     [] { return Card_RegisterImageStreamCallback(nullptr, &g_word); }},
    {"RegisterStreamDirectReadCallback null", API_RegisterStreamDirectReadCallback, 1,
     [] { return Card_RegisterStreamDirectReadCallback(nullptr, &g_word); }},
};

TEST_F(Checker, EveryCheckedFunctionRefusesItsFirstBadArgument) {
  ASSERT_NE(&NoImage, nullptr);
  for (const BadCall& row : kBadCalls) {
    SCOPED_TRACE(row.what);
    // Taken anew for each row, since the counters only make sense as differences and several rows
    // use the same function.
    const api::Snapshot before = api::Take(row.id);
    EXPECT_EQ(row.call(), -1);
    const api::Snapshot after = api::Take(row.id);
    EXPECT_EQ(after.paramErrors, before.paramErrors + 1);
    // A refused call passes through two states, entry and bad argument; it must not show up as a
    // success or a failure as well.
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_ENTRY), 1);
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_BADARG), 1);
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_OK), 0);
    EXPECT_EQ(api::CallsSince(before, after, FUNC_STATE_FAIL), 0);
    EXPECT_EQ(after.successes, before.successes);
    EXPECT_EQ(after.failures, before.failures);
    EXPECT_EQ(after.orderErrors, before.orderErrors);
    EXPECT_EQ(after.lastError, kLastErrorMark) << "refusals leave the last error";
    // The log and the ring word the same report differently: the log has "Parameter 3 error
    // value:" with a line end, the ring "parameter 3 error:" without one.
    const std::string head = "Function " + std::to_string(row.id) + " Parameter " +
                             std::to_string(row.index) + " error value:\r\n";
    EXPECT_NE(api::LogSince(before).find(head), std::string::npos) << api::LogSince(before);
    const std::vector<std::string> ring = api::RingSince(before);
    // Stops the case on a wrong count, because the next check reads ring[0] and would run past an
    // empty vector.
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0],
              "Function " + std::to_string(row.id) + " parameter " + std::to_string(row.index) + " error:");
  }
}

TEST_F(Checker, DefaultFlagsLogTwoLinesSendTwoTextsAndCountOnce) {
  const api::Snapshot before = api::Take(API_SaveYUVToBmpFile);
  EXPECT_EQ(Card_SaveYUVToBmpFile("a.bmp", g_picture, 0, 16), -1);
  const api::Snapshot after = api::Take(API_SaveYUVToBmpFile);
  const std::string log = api::LogSince(before);
  EXPECT_EQ(Lines(log), 2u) << log;
  // 53 is the id of API_SaveYUVToBmpFile, written out here so that the exact text is pinned as
  // well as its pattern.
  EXPECT_NE(log.find("Function 53 Parameter 3 error value:\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 00 00 00 00 \r\n"), std::string::npos) << "the width's four bytes";
  // The dump in the ring starts with its first digit, while the one in the log follows a space.
  EXPECT_EQ(api::RingSince(before),
            (std::vector<std::string>{"Function 53 parameter 3 error:", "00 00 00 00 \r\n"}));
  EXPECT_EQ(after.paramErrors, before.paramErrors + 1);
  // A refusal belongs to the parameter errors alone, so the sum of the other three counters must
  // stand still.
  EXPECT_EQ(after.failures + after.successes + after.orderErrors,
            before.failures + before.successes + before.orderErrors);
}

// The flags decide what is reported, not the verdict: with none set the null path still gives -1,
// but no state, counter, log line or ring text records it.
TEST_F(Checker, FlagsZeroReportNothingAndStillRefuse) {
  api::SetFlags(API_SaveYUVToBmpFile, 0);
  const api::Snapshot before = api::Take(API_SaveYUVToBmpFile);
  EXPECT_EQ(Card_SaveYUVToBmpFile("a.bmp", nullptr, 16, 16), -1);
  const api::Snapshot after = api::Take(API_SaveYUVToBmpFile);
  for (uint32_t state = 0; state < PELMOR_CALL_STATES; ++state)
    EXPECT_EQ(api::CallsSince(before, after, state), 0);
  EXPECT_EQ(after.paramErrors, before.paramErrors);
  EXPECT_TRUE(api::LogSince(before).empty());
  EXPECT_TRUE(api::RingSince(before).empty());
}

// Under APIMON_SKIP_CALL a function returns a success value of its own without doing its work: 0
// for SaveYUVToBmpFile, 1 for GetCapability and GetBoardInfo, the channel number for ChannelOpen.
TEST_F(Checker, DryRunDoesNothingAndReportsItsResult) {
  api::SetAllFlags(APIMON_SKIP_CALL);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/sdk_api_dry.XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::string file = std::string(path) + "/picture.bmp";

  const api::Snapshot save = api::Take(API_SaveYUVToBmpFile);
  EXPECT_EQ(Card_SaveYUVToBmpFile(file.c_str(), g_picture, 16, 16), 0);
  EXPECT_EQ(access(file.c_str(), F_OK), -1) << "no file written";
  EXPECT_EQ(Card_SaveYUVToBmpFile(file.c_str(), nullptr, 16, 16), 0) << "a bad argument too";
  const api::Snapshot saved = api::Take(API_SaveYUVToBmpFile);
  // Both calls end as OK, the one with the null picture included, yet that one is still counted as
  // a parameter error.
  EXPECT_EQ(api::CallsSince(save, saved, FUNC_STATE_OK), 2);
  EXPECT_EQ(saved.paramErrors, save.paramErrors + 1);
  // rmdir removes only an empty directory, which is enough when the dry run wrote no file.
  rmdir(path);

  CHANNEL_CAPABILITY capability;
  // A fill pattern makes any write to the record visible; zeros could be mistaken for a result.
  memset(&capability, 0xEE, sizeof capability);
  EXPECT_EQ(Card_GetCapability(0, &capability), 1);
  EXPECT_EQ(capability.bAudioPreview, 0xEE) << "nothing written";
  UINT type = 0xEEEEEEEE;
  EXPECT_EQ(Card_GetBoardInfo(0, &type, g_serial), 1);
  EXPECT_EQ(type, 0xEEEEEEEEu);

  EXPECT_EQ(Card_ChannelOpen(5), 5u);
  EXPECT_EQ(g_iChannelState[5].load(), CHANNEL_STATE_CLOSED) << "nothing opened";
  EXPECT_EQ(Card_DoCustomCmd(1, nullptr, 0, nullptr, 0, nullptr), 0) << "an unknown command, not performed";
}

TEST_F(Checker, KeptParametersAreCutAt32Bytes) {
  api::SetFlags(API_LoadYUVFromBmpFile, kApiDefaultFlags | APIMON_KEEP_PARAMS);
  // The values run from 0xA0 to 0xDF without wrapping, so each kept byte tells which picture byte
  // it came from.
  for (size_t i = 0; i < 64; ++i) g_picture[i] = static_cast<uint8_t>(0xA0 + i);
  UINT width = 0, height = 0;
  // The result is ignored because the checker keeps the arguments whatever becomes of the load.
  Card_LoadYUVFromBmpFile("abcdefghij", g_picture, 77, &width, &height);
  // A command word carries the command in its top byte and the function id in the byte below it.
  const api::Answer kept = api::Command(CARDDBG_GET_PARAMS << 24 | API_LoadYUVFromBmpFile << 16);
  // The path gives its 10 characters without the terminating zero, the picture the next 22 bytes,
  // and that fills the 32; the size 77 and the two pointers after it no longer fit.
  ASSERT_EQ(kept.length, 32u);
  EXPECT_EQ(std::string(kept.bytes.begin(), kept.bytes.begin() + 10), "abcdefghij");
  for (size_t i = 10; i < 32; ++i) EXPECT_EQ(kept.bytes[i], 0xA0 + i - 10) << i;
}

TEST_F(Checker, CheckerDumpsAtMost64BytesAndCapturesEntryByEntry) {
  // The tables hold 90 records, ids 0 to 89, so 85 is a valid id for calling the checker directly.
  constexpr uint32_t kSpare = 85;
  uint8_t big[100];
  for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<uint8_t>(i);
  ApiParamBlock block;
  block.count = 1;
  // The block holds pointers to the values and not the values, so the array must live until the
  // checker has returned.
  block.value[0] = big;
  block.size[0] = sizeof big;
  const api::Snapshot before = api::Take(kSpare);
  // The second argument names the bad parameter, counted from 1; 0, as used further down, means
  // that none is bad.
  EXPECT_EQ(CheckApiParam(kSpare, 1, block), APIVERDICT_REFUSE);
  std::string dump;
  for (int i = 0; i < 64; ++i) {
    // Two hex digits, the space and the terminating zero that snprintf adds.
    char part[4];
    snprintf(part, sizeof part, "%02x ", i);
    dump += part;
  }
  dump += "\r\n";
  // 64 bytes at three characters each are 192, and the line end adds 2.
  EXPECT_EQ(dump.size(), 194u);
  const std::string log = api::LogSince(before);
  // The expected text has its line end straight after "3f ", so a dump that went on into bytes 64
  // to 99 would not match.
  EXPECT_NE(log.find(" " + dump), std::string::npos) << log;

  // Six entries of 8 bytes: 32 bytes in entry order; a null entry stands as four zero bytes and
  // bytes beyond the written ones keep their content.
  api::SetFlags(kSpare, APIMON_KEEP_PARAMS);
  uint64_t words[6];
  // All eight bytes of a word are alike (0x11 in the first, 0x22 in the second), so the comparison
  // does not depend on byte order.
  for (int i = 0; i < 6; ++i) words[i] = 0x1111111111111111ull * static_cast<uint64_t>(i + 1);
  ApiParamBlock six;
  six.count = 6;
  for (int i = 0; i < 6; ++i) {
    six.value[i] = &words[i];
    six.size[i] = 8;
  }
  EXPECT_EQ(CheckApiParam(kSpare, 0, six), APIVERDICT_GO);
  api::Answer kept = api::Command(CARDDBG_GET_PARAMS << 24 | kSpare << 16);
  // Four words of 8 bytes fill the 32, so the fifth and sixth are left out.
  ASSERT_EQ(kept.length, 32u);
  EXPECT_EQ(memcmp(kept.bytes.data(), words, 32), 0);

  ApiParamBlock nulls;
  nulls.count = 2;
  nulls.value[0] = nullptr;
  // The size given for a null entry is not used: it takes four bytes even though 8 is stated here.
  nulls.size[0] = 8;
  nulls.value[1] = &words[5];
  nulls.size[1] = 2;
  CheckApiParam(kSpare, 0, nulls);
  kept = api::Command(CARDDBG_GET_PARAMS << 24 | kSpare << 16);
  const uint8_t zeros[4] = {};
  EXPECT_EQ(memcmp(kept.bytes.data(), zeros, 4), 0);
  EXPECT_EQ(memcmp(kept.bytes.data() + 4, &words[5], 2), 0);
  // The second capture wrote 4 + 2 = 6 bytes, so the 26 from offset 6 on must still be those of
  // the first one.
  EXPECT_EQ(memcmp(kept.bytes.data() + 6, reinterpret_cast<uint8_t*>(words) + 6, 26), 0)
      << "older bytes kept";

  ApiParamBlock none;
  none.count = 1;
  // The same block and the same bad parameter give two verdicts: a refusal normally, a dry run
  // once the call is to be skipped.
  EXPECT_EQ(CheckApiParam(kSpare, 1, none), APIVERDICT_REFUSE);
  api::SetFlags(kSpare, APIMON_SKIP_CALL);
  EXPECT_EQ(CheckApiParam(kSpare, 1, none), APIVERDICT_DRY_RUN);
}

// Reads the i-th 32-bit word of an answer, through memcpy because the byte buffer promises no
// alignment. Nothing checks the length here, so the caller must know that the answer holds at
// least 4 * i + 4 bytes.
uint32_t Word(const api::Answer& answer, size_t i) {
  uint32_t word;
  memcpy(&word, answer.bytes.data() + 4 * i, 4);
  return word;
}

TEST_F(Checker, DebugCommandsAnswerFromTheRecordsAndTables) {
  // The 360-byte tables, one field of every record.
  api::SetFlags(85, 0x1234);
  const api::Answer flags = api::Command(CARDDBG_GET_FLAGS << 24);
  // 90 records with one 32-bit word each; the word's place is the function id, so id 85 sits at
  // byte 340.
  ASSERT_EQ(flags.length, 360u);
  EXPECT_EQ(Word(flags, 85), 0x1234u);
  EXPECT_EQ(Word(flags, 0), kApiDefaultFlags);
  // 90 is the first id past the table. Setting its flags must leave the whole table as it was,
  // while asking for its parameters still yields 32 bytes.
  api::Command(CARDDBG_SET_FLAGS << 24 | 90 << 16 | 0x55);
  EXPECT_EQ(api::Command(CARDDBG_GET_FLAGS << 24).bytes, flags.bytes) << "id 90 changes nothing";
  EXPECT_EQ(api::Command(CARDDBG_SET_FLAGS << 24 | 90 << 16 | 0x55).length, 0u);
  EXPECT_EQ(api::Command(CARDDBG_GET_PARAMS << 24 | 90 << 16).length, 32u);

  Card_ChannelOpen(256);
  const uint32_t errors = g_apiMonitor[API_ChannelOpen].paramErrors.load();
  // Walks the command codes by number, so it relies on the counter and result commands lying next
  // to each other.
  for (uint32_t command = CARDDBG_GET_PARAM_ERRORS; command <= CARDDBG_GET_RESULTS; ++command) {
    EXPECT_EQ(api::Command(command << 24).length, 360u) << command;
  }
  EXPECT_EQ(Word(api::Command(CARDDBG_GET_PARAM_ERRORS << 24), API_ChannelOpen), errors);
  api::SetFlags(API_GetCapability, APIMON_COUNT_RESULT | APIMON_KEEP_RESULT);
  CHANNEL_CAPABILITY capability;
  Card_GetCapability(0, &capability);
  Card_GetCapability(16, &capability);
  // Channel 0 succeeds and channel 16 fails, one of each. The counts are compared as totals with
  // no snapshot before them, so what earlier cases do with this function can matter here.
  EXPECT_EQ(Word(api::Command(CARDDBG_GET_OK_COUNTS << 24), API_GetCapability), 1u);
  EXPECT_EQ(Word(api::Command(CARDDBG_GET_FAIL_COUNTS << 24), API_GetCapability), 1u);
  // The result kept is the one of the latest call, the failed one: -1 read as an unsigned word.
  EXPECT_EQ(Word(api::Command(CARDDBG_GET_RESULTS << 24), API_GetCapability), 0xFFFFFFFFu);

  // Dump selectors.
  g_channelBytes[3] = 77;
  // The CARDDBG_BUF_ values are whole command words already, so they are sent without a shift.
  EXPECT_EQ(Word(api::Command(CARDDBG_BUF_CHANNEL_BYTES), 3), 77u);
  const api::Answer cleared = api::Command(CARDDBG_BUF_CLEAR_CHANNEL_BYTES);
  ASSERT_EQ(cleared.length, 1024u);
  // The table is cleared before it is copied out: channel 3 held 77 a moment ago, and the answer
  // shows zeros.
  EXPECT_EQ(cleared.bytes, std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(g_channelBytes[3].load(), 0u);
  const api::Answer reserved = api::Command(CARDDBG_BUF_RESERVED);
  EXPECT_EQ(reserved.bytes, std::vector<uint8_t>(1024, 0));
  // The device threads count their passes from bring-up on; on a loaded machine their first pass
  // may come after this point, so the counters are read until both have counted one.
  api::Answer loops;
  const auto passed = [&] {
    loops = api::Command(CARDDBG_BUF_THREAD_LOOPS);
    // The length is tested first so that Word never reads past a short answer. Each device has
    // four words, so word 2 of device 2 is number 4 * 2 + 2 = 10.
    return loops.length == 512u && Word(loops, 0) > 0 && Word(loops, 4 * 2 + 2) > 0;
  };
  // A timeout is not checked here; the expectations that follow then fail and tell which counter
  // stayed at zero.
  api::WaitUntil(passed);
  ASSERT_EQ(loops.length, 512u);
  EXPECT_GT(Word(loops, 0), 0u) << "stream passes of device 0";
  EXPECT_GT(Word(loops, 4 * 2 + 2), 0u) << "state passes of device 2";
  EXPECT_EQ(api::Command(CARDDBG_BUF_HANDLES).length, 1024u);
  EXPECT_EQ(api::Command(0x01000004).length, 0u);
  EXPECT_EQ(api::Command(0x01000006).length, 0u);

  // Memory views of objects that exist, cut to the room offered; objects that do not.
  EXPECT_GT(api::Command(CARDDBG_GET_DISPLAY_MEMORY << 24 | 9 << 8).length, 0u);
  // The same view as before with room for 16 bytes: it is cut to fit and not refused.
  EXPECT_EQ(api::Command(CARDDBG_GET_DISPLAY_MEMORY << 24 | 9 << 8, 16).length, 16u);
  EXPECT_EQ(api::Command(CARDDBG_GET_DISPLAY_MEMORY << 24 | 7 << 8).length, 0u) << "an unknown part";
  EXPECT_GT(api::Command(CARDDBG_GET_DEVICE_MEMORY << 24 | 2 << 16).length, 0u);
  EXPECT_EQ(api::Command(CARDDBG_GET_DEVICE_MEMORY << 24 | 2 << 16, 8).length, 8u);
  // A length of 0xFFFFFFFF stands for no answer at all, unlike the 0 of an empty one, which an
  // unknown display part or a missing board gets.
  EXPECT_EQ(api::Command(CARDDBG_GET_DEVICE_MEMORY << 24 | 3 << 16).length, 0xFFFFFFFFu) << "no device 3";
  EXPECT_GT(api::Command(CARDDBG_GET_CHANNEL_MEMORY << 24 | 1 << 20).length, 0u);
  EXPECT_EQ(api::Command(CARDDBG_GET_CHANNEL_MEMORY << 24 | 2 << 20).length, 0u) << "no board 2";
  EXPECT_EQ(api::Command(CARDDBG_SET_DISPLAY_DEBUG << 24 | 0x040001).length, 0u);
  EXPECT_EQ(api::Command(CARDDBG_SET_DEVICE_FLAG << 24 | 0 << 16 | 0x0100).length, 0u);
  // A device that does not exist gets the same empty answer as device 0 above, so the answer
  // cannot tell whether the flag was set.
  EXPECT_EQ(api::Command(CARDDBG_SET_DEVICE_FLAG << 24 | 9 << 16 | 0x0100).length, 0u);

  // Commands outside the set are not answered at all.
  for (uint32_t command : {0u, 11u, 16u, 19u, 32u, 35u, 48u, 50u, 255u}) {
    EXPECT_EQ(api::Command(command << 24 | 0x10203).length, 0xFFFFFFFFu) << command;
  }
}

// vx-pelmon -r marvane.so from its own process, in the SDK's directory.
struct ToolAnswer {
  // What pclose gives back: 0 when the tool exited with 0. It stays -1 when the tool could not be
  // started.
  int status;
  std::string output;
  int bytes;  // from "answer: N bytes", -1 without one
};

// Runs the tool once with one command word and collects what it prints. outLength is the room
// offered for the answer, which bounds how much of a view comes back.
ToolAnswer AskWithTool(uint32_t word, uint32_t outLength = PELMOR_BUF) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {-1, "", -1};
  char command[8192];
  // The quotes keep paths with spaces in one piece, and 2>&1 puts error messages into the output
  // that the failing checks print.
  snprintf(command, sizeof command, "'%s' -d '%s' -n 0 -m marvane.so -r marvane.so -c 0x%08x -o %u 2>&1",
           VX_PELMON, cwd, word, outLength);
  ToolAnswer answer{-1, "", -1};
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return answer;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.output.append(buffer, n);
  // Closed only after the output was read to its end; pclose waits for the tool, which could
  // otherwise be stuck writing into a full pipe.
  answer.status = pclose(pipe);
  std::smatch match;
  // Without the line bytes stays -1, so a tool that reported nothing differs from one that
  // reported 0 bytes.
  if (std::regex_search(answer.output, match, std::regex("answer: ([0-9]+) bytes")))
    answer.bytes = std::stoi(match[1]);
  return answer;
}

TEST_F(Checker, TheMonitoringToolGetsEveryCommandAnsweredFromAnotherProcess) {
  struct Row {
    uint32_t word;
    int bytes;
  };
  // The order counts for the two setting rows: the flags of id 85 are set first and then
  // overwritten by the row that sets all flags, which is what the check of record 0 below relies
  // on.
  const Row rows[] = {
      {CARDDBG_BUF_CLEAR_CHANNEL_BYTES, 1024},
      {CARDDBG_BUF_CHANNEL_BYTES, 1024},
      {CARDDBG_BUF_THREAD_LOOPS, 512},
      {CARDDBG_BUF_RESERVED, 1024},
      {CARDDBG_BUF_HANDLES, 1024},
      {0x01000004, 0},
      {CARDDBG_SET_FLAGS << 24 | 85 << 16 | 0x0203, 0},
      {CARDDBG_SET_ALL_FLAGS << 24 | kApiDefaultFlags, 0},
      {CARDDBG_GET_FLAGS << 24, 360},
      {CARDDBG_GET_PARAM_ERRORS << 24, 360},
      {CARDDBG_GET_OK_COUNTS << 24, 360},
      {CARDDBG_GET_FAIL_COUNTS << 24, 360},
      {CARDDBG_GET_ORDER_ERRORS << 24, 360},
      {CARDDBG_GET_RESULTS << 24, 360},
      {CARDDBG_GET_PARAMS << 24 | 11 << 16, 32},
      {CARDDBG_GET_PARAMS << 24 | 95 << 16, 32},
      {CARDDBG_SET_DISPLAY_DEBUG << 24 | 0x040001, 0},
      {CARDDBG_SET_DEVICE_FLAG << 24 | 0x0100, 0},
      {CARDDBG_GET_DEVICE_MEMORY << 24 | 5 << 16, 0},
  };
  for (const Row& row : rows) {
    const ToolAnswer answer = AskWithTool(row.word);
    EXPECT_EQ(answer.status, 0) << answer.output;
    // A missing device, like device 5 in the last row, is 0 bytes here; the command sent inside
    // the process reports 0xFFFFFFFF for such a device.
    EXPECT_EQ(answer.bytes, row.bytes) << std::hex << row.word << "\n" << answer.output;
  }
  // Views arrive cut to what the tool asked for.
  const ToolAnswer engine = AskWithTool(CARDDBG_GET_DISPLAY_MEMORY << 24 | 9 << 8, 24);
  EXPECT_EQ(engine.bytes, 24) << engine.output;
  EXPECT_GT(AskWithTool(CARDDBG_GET_DEVICE_MEMORY << 24 | 1 << 16).bytes, 0);
  EXPECT_GT(AskWithTool(CARDDBG_GET_CHANNEL_MEMORY << 24 | 0x00012000).bytes, 0);
  // A setting the SDK was not too busy for is told as no more than that.
  const ToolAnswer setting = AskWithTool(CARDDBG_SET_DEVICE_FLAG << 24 | 0x0101);
  EXPECT_NE(setting.output.find("no busy answer"), std::string::npos) << setting.output;
  // The flags the tool set are in force.
  EXPECT_EQ(g_apiMonitor[0].flags.load(), kApiDefaultFlags);
  EXPECT_EQ(AskWithTool(CARDDBG_SET_FLAGS << 24 | 85 << 16 | 0x0203).status, 0);
  EXPECT_EQ(g_apiMonitor[85].flags.load(), 0x0203u);
  // A command outside the set gets no answer from the SDK.
  const ToolAnswer unknown = AskWithTool(20u << 24);
  // The tool shows an unanswered command as 0 bytes, so the byte count alone does not tell it from
  // an empty answer.
  EXPECT_EQ(unknown.bytes, 0) << unknown.output;
}

// The SDK replies nothing to a setting whether or not it reached a device or the display engine,
// so the tool claims no setting applied: not one for a device that does not exist, nor the
// display engine's before bring-up, nor one that did reach its device.
TEST_F(Checker, TheToolClaimsNoSettingApplied) {
  const struct {
    const char* what;
    uint32_t word;
    bool boardsUp;
  } rows[] = {
      {"watchdog flag of device 7, which does not exist", CARDDBG_SET_DEVICE_FLAG << 24 | 7 << 16 | 0x0100,
       true},
      {"watchdog flag of device 0", CARDDBG_SET_DEVICE_FLAG << 24 | 0 << 16 | 0x0101, true},
      {"display debug with the display engine", CARDDBG_SET_DISPLAY_DEBUG << 24 | 0x000001, true},
      {"display debug without a display engine", CARDDBG_SET_DISPLAY_DEBUG << 24 | 0x000001, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.boardsUp) {
      ASSERT_EQ(Card_DeInitDSPs(), 0);
    }
    // The checks between taking the boards down and bringing them up are EXPECTs: an ASSERT
    // failing here would leave the case early, with the boards down for those after it.
    const ToolAnswer answer = AskWithTool(row.word);
    EXPECT_EQ(answer.status, 0) << answer.output;
    EXPECT_EQ(answer.bytes, 0) << answer.output;
    EXPECT_EQ(answer.output.find("applied"), std::string::npos) << answer.output;
    EXPECT_NE(answer.output.find("no busy answer"), std::string::npos) << answer.output;
    if (!row.boardsUp) {
      // The boards come back within the same row, so a row added after this one finds them up.
      ASSERT_EQ(Card_InitDSPs(), 2);
    }
  }
}

// The views of the engine, a device and a board's channels through the tool with the boards
// down and up again: nothing while there is nothing to show, the tables all the time.
TEST_F(Checker, TheToolsViewsBeforeAndAfterBringUp) {
  const uint32_t views[] = {CARDDBG_GET_DISPLAY_MEMORY << 24 | 9 << 8,
                            CARDDBG_GET_DEVICE_MEMORY << 24 | 1 << 16,
                            CARDDBG_GET_CHANNEL_MEMORY << 24 | 0x00012000};
  ASSERT_EQ(Card_DeInitDSPs(), 0);
  for (uint32_t word : views) {
    const ToolAnswer answer = AskWithTool(word);
    // Having nothing to show is no error for the tool: it still exits with 0 and reports 0 bytes.
    EXPECT_EQ(answer.status, 0) << answer.output;
    EXPECT_EQ(answer.bytes, 0) << std::hex << word << " before bring-up\n" << answer.output;
  }
  // The flags and the handle table do not depend on the boards, so they keep their full size while
  // the boards are down.
  EXPECT_EQ(AskWithTool(CARDDBG_GET_FLAGS << 24).bytes, 360);
  EXPECT_EQ(AskWithTool(CARDDBG_BUF_HANDLES).bytes, 1024);
  ASSERT_EQ(Card_InitDSPs(), 2);
  // The same three words again, so the bring-up is the one thing that differs between the two
  // rounds.
  for (uint32_t word : views) {
    const ToolAnswer answer = AskWithTool(word);
    EXPECT_EQ(answer.status, 0) << answer.output;
    EXPECT_GT(answer.bytes, 0) << std::hex << word << " after bring-up\n" << answer.output;
  }
}

}  // namespace
