// The error-log ring, the statistics counters and the driver's line formatter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include "ketra_device.h"
}

namespace {

struct FreeRecord {
  void operator()(ketra_device* d) const { free(d); }
};

// Gives each test a zeroed device record without any board: write position, line count, device
// number and counters start at 0.
class ErrorRing : public ::testing::Test {
 protected:
  ErrorRing() : device_(static_cast<ketra_device*>(calloc(1, sizeof(ketra_device)))) {}
  ketra_device* d() { return device_.get(); }
  // Reads from the ring's start to the write position, so after a wrap the older text beyond that
  // position is left out.
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(device_->ErrorRec.ErrLog), device_->ErrorRec.ErrWrPos);
  }
  std::unique_ptr<ketra_device, FreeRecord> device_;
};

TEST_F(ErrorRing, FirstLineFollowsTheVersionBannerAndIsNumberedOne) {
  d()->GlobleInfo.DeviceID = 3;
  AddErrorTimeInfo(d(), "board up", 0);
  EXPECT_EQ(Text(), "====WDM Version:02110905\r\n03-0001 board up\r\n");
  AddErrorTimeInfo(d(), "second\r\n", 0);
  EXPECT_EQ(Text(), "====WDM Version:02110905\r\n03-0001 board up\r\n03-0002 second\r\n");
  EXPECT_EQ(d()->ErrorRec.ErrTolNuM, 2u);
}

TEST_F(ErrorRing, LineEndIsAddedOnlyAfterAPrintableLastCharacter) {
  AddErrorTimeInfo(d(), "", 0);  // the banner goes first
  // The empty text still took number 1, so the lines from here begin at 0002.
  const std::size_t start = Text().size();
  AddErrorTimeInfo(d(), "ends in newline\n", 0);
  AddErrorTimeInfo(d(), "ends in a letter", 0);
  EXPECT_EQ(Text().substr(start), "00-0002 ends in newline\n00-0003 ends in a letter\r\n");
}

TEST_F(ErrorRing, TextLongerThan128IsDroppedButStillCounted) {
  AddErrorTimeInfo(d(), "x", 0);
  const std::size_t before = Text().size();
  AddErrorTimeInfo(d(), std::string(129, 'a').c_str(), 0);
  EXPECT_EQ(Text().size(), before);
  EXPECT_EQ(d()->ErrorRec.ErrTolNuM, 2u);
  AddErrorTimeInfo(d(), std::string(128, 'b').c_str(), 0);
  // A stored line is the 8-character prefix, the text and \r\n, here 138 bytes; 128 is the longest
  // text accepted.
  EXPECT_EQ(Text().size(), before + 8 + 128 + 2);
}

// Bytes 2000 to 2047 take the 48 E's and the 52 S's go on from offset 0, so the letters show where
// the write was split.
TEST_F(ErrorRing, WriteAcrossTheEndWrapsToTheStart) {
  d()->ErrorRec.ErrWrPos = 2000;
  std::string text(48, 'E');
  text += std::string(52, 'S');
  AddErrorInfo(d(), text.c_str(), 160);
  EXPECT_EQ(d()->ErrorRec.ErrWrPos, 52u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d()->ErrorRec.ErrLog) + 2000, 48), std::string(48, 'E'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d()->ErrorRec.ErrLog), 52), std::string(52, 'S'));
}

// 2048 is a valid resting position: a write that exactly fills the ring, 2045 + 3, leaves it
// there, and the next write starts from 0.
TEST_F(ErrorRing, WritePositionAtTheEndRestartsAtZero) {
  d()->ErrorRec.ErrWrPos = 2048;
  AddErrorInfo(d(), "abc", 160);
  EXPECT_EQ(d()->ErrorRec.ErrWrPos, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d()->ErrorRec.ErrLog), 3), "abc");
  d()->ErrorRec.ErrWrPos = 2045;
  AddErrorInfo(d(), "xyz", 160);
  EXPECT_EQ(d()->ErrorRec.ErrWrPos, 2048u);  // the position after the last byte
}

TEST_F(ErrorRing, ManyLinesKeepTheRingInsideItsBuffer) {
  // Each line takes 8 + 37 + 2 = 47 bytes, so 100 lines pass the 2048-byte end twice.
  for (int i = 0; i < 100; i++) AddErrorTimeInfo(d(), "a line of some forty characters or so", 0);
  EXPECT_LE(d()->ErrorRec.ErrWrPos, ERRLOG_RING_SIZE);
  EXPECT_EQ(d()->ErrorRec.ErrTolNuM, 100u);
  // the newest line is the one just before the write position
  const std::string tail(reinterpret_cast<char*>(d()->ErrorRec.ErrLog), d()->ErrorRec.ErrWrPos);
  EXPECT_NE(tail.rfind("0100 a line"), std::string::npos);
}

// A stored count of 1024 gives line number 1, just as a count of 0 does.
TEST_F(ErrorRing, LineNumbersCountModulo1024) {
  d()->ErrorRec.ErrTolNuM = 1024;
  AddErrorTimeInfo(d(), "wrapped", 0);
  EXPECT_NE(Text().find("00-0001 wrapped"), std::string::npos);
}

// One item to count and the totals it must raise as well. No row sets both flags; the timer and
// interrupt rows set neither.
struct CountCase {
  COUNTITEMS item;
  u32 code;
  bool fault;  // adds to C_TOTALFLT
  bool error;  // adds to C_TOTALERR, sets C_LASTERR and logs a line
};

class Counters : public ErrorRing, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counters, ItemsCountIntoTheirTotals) {
  const CountCase& c = GetParam();
  IncCount(d(), c.item, c.code);
  EXPECT_EQ(d()->Count[c.item], 1u);
  EXPECT_EQ(d()->Count[C_TOTALFLT], c.fault ? 1u : 0u);
  EXPECT_EQ(d()->Count[C_TOTALERR], c.error ? 1u : 0u);
  if (c.error) {
    // The item goes into the upper 16 bits and the code into the lower 16.
    EXPECT_EQ(d()->Count[C_LASTERR], c.code + (static_cast<u32>(c.item) << 16));
    EXPECT_NE(Text().find("DRV Err=" + std::to_string(c.item) + " Code=" + std::to_string(c.code) + " !\r\n"),
              std::string::npos);
  } else {
    EXPECT_EQ(d()->ErrorRec.ErrWrPos, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Items, Counters,
    ::testing::Values(CountCase{C_TIMER, 0, false, false}, CountCase{C_INT, 0, false, false},
                      CountCase{C_DSPERR, 34, false, true}, CountCase{C_SDKERR, 37, false, true},
                      CountCase{C_DRVERR, 40, false, true}, CountCase{C_NOMEMERR, 1, false, true},
                      CountCase{C_LOSTPVERR, 32, true, false}, CountCase{C_LOSTEVERR, 33, true, false},
                      CountCase{C_CMDFAIL, 32, true, false}, CountCase{C_DSPBUSY, 32, true, false}));

// C_TNUM is one past the last counter; the loop shows that no total moved either.
TEST_F(ErrorRing, ItemOutsideTheCountersIsIgnored) {
  IncCount(d(), C_TNUM, 1);
  for (u32 i = 0; i < C_TNUM; i++) EXPECT_EQ(d()->Count[i], 0u);
}

template <typename... A>
std::string Format(u32 size, const char* fmt, A... args) {
  char buf[200];
  // The result is the length of the text stored, not of the uncut text: a cut to 8 bytes returns
  // 7. size must not exceed the 200 bytes of buf.
  const int n = KetraFormat(buf, size, fmt, args...);
  EXPECT_EQ(static_cast<std::size_t>(n), std::string(buf).size());
  return buf;
}

TEST(KetraFormat, ConversionsFlagsAndWidths) {
  EXPECT_EQ(Format(200, "%02d-%04d %s", 3, 17, "text"), "03-0017 text");
  EXPECT_EQ(Format(200, "PNP Err:Unkonwn DevID=%8X", 0x1234u), "PNP Err:Unkonwn DevID=    1234");
  EXPECT_EQ(Format(200, "%08X|%x|%u", 0x2110905u, 255u, 4000000000u), "02110905|ff|4000000000");
  EXPECT_EQ(Format(200, "%d|%05d|%-5d|%i", -7, -42, 42, 0), "-7|-0042|42   |0");
  EXPECT_EQ(Format(200, "%c%%%s|%5s|%-3s|", 'k', "etra", "ab", "c"), "k%etra|   ab|c  |");
  EXPECT_EQ(Format(200, "%ld %lx", -5L, 0xABCDEFUL), "-5 abcdef");
  EXPECT_EQ(Format(200, "%s", static_cast<const char*>(nullptr)), "(null)");
  // An unknown conversion is copied as it stands, and a lone % at the end is dropped.
  EXPECT_EQ(Format(200, "%q|%"), "%q|");
}

// One byte of the size is kept for the terminator: 00012 cut to 4 bytes becomes 000, and size 1
// leaves only the empty string.
TEST(KetraFormat, OutputIsCutToTheBufferAndTerminated) {
  EXPECT_EQ(Format(8, "%s", "0123456789"), "0123456");
  EXPECT_EQ(Format(4, "%05d", 12), "000");
  EXPECT_EQ(Format(1, "abc"), "");
}

}  // namespace
