// Record files: the head as the table lays it out, the placeholder until closing, and reuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "264Writer.h"
#include "TempDir.h"
#include "WireClient.h"

namespace {

using queltan::C264Writer;

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A time field of the head (seconds, minutes, hours, day, month, years since 2000 from the low
// bits up) as the local clock's seconds.
time_t HeadTime(uint32_t packed) {
  tm t{};
  t.tm_sec = static_cast<int>(packed & 0x3F);
  t.tm_min = static_cast<int>(packed >> 6 & 0x3F);
  t.tm_hour = static_cast<int>(packed >> 12 & 0x1F);
  t.tm_mday = static_cast<int>(packed >> 17 & 0x1F);
  t.tm_mon = static_cast<int>(packed >> 22 & 0x0F) - 1;
  t.tm_year = static_cast<int>(packed >> 26) + 100;
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST(Recorder, HeadThenPayloadsThenTheEndTime) {
  TempDir dir;
  const std::string path = dir.path + "/a.264";
  C264Writer w;
  const time_t before = time(nullptr);
  ASSERT_EQ(w.Open(3, path.c_str(), 352, 288, 25, 0, 1, 8000, 8), 1);
  EXPECT_EQ(w.Open(3, path.c_str(), 352, 288, 25, 0, 1, 8000, 8), 0);  // one file at a time
  const uint8_t frame[] = {0, 0, 0, 1, 0x67, 9, 9};
  EXPECT_EQ(w.WriteVideoData(frame, sizeof frame, 1, 2), 1);

  std::vector<uint8_t> f = Read(path);
  ASSERT_EQ(f.size(), 128u + 2 * sizeof frame);
  struct Field {
    uint32_t at, size, value;
  };
  // At 48 the end time's placeholder until the file is closed.
  const Field fields[] = {{12, 4, 0x6000},
                          {20, 4, 0},
                          {24, 2, 1},
                          {26, 2, 8},
                          {28, 4, 8000},
                          {32, 4, 2},
                          {36, 2, 352},
                          {38, 2, 288},
                          {40, 2, 0},
                          {42, 2, 25},
                          {48, 4, 0x1870A780},
                          {52, 4, 128},
                          {124, 4, 0}};
  EXPECT_EQ(std::string(f.begin(), f.begin() + 5), "VEXLO");
  for (const Field& x : fields) {
    const uint32_t v = x.size == 2 ? wire::Get16(&f[x.at]) : wire::Get32(&f[x.at]);
    EXPECT_EQ(v, x.value) << "offset " << x.at;
  }
  const time_t opened = time(nullptr);
  const time_t start = HeadTime(wire::Get32(&f[44]));
  EXPECT_GE(start, before);
  EXPECT_LE(start, opened);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 128, f.begin() + 128 + sizeof frame),
            std::vector<uint8_t>(frame, frame + sizeof frame));

  w.Close();
  f = Read(path);
  const time_t closed = time(nullptr);
  const time_t end = HeadTime(wire::Get32(&f[48]));
  EXPECT_GE(end, opened);
  EXPECT_LE(end, closed);
  EXPECT_EQ(f.size(), 128u + 2 * sizeof frame);

  // Reused for a second file, with a head of its own.
  const std::string second = dir.path + "/b.264";
  ASSERT_EQ(w.Open(3, second.c_str(), 352, 288, 25, 0, 1, 8000, 8), 1);
  w.Close();
  EXPECT_EQ(Read(second).size(), 128u);
  EXPECT_EQ(w.WriteVideoData(frame, sizeof frame, 1, 1), 0);  // no file open
}

TEST(Recorder, APathThatCannotBeCreatedFails) {
  C264Writer w;
  EXPECT_EQ(w.Open(0, "/nonexistent-dir/x.264", 352, 288, 25, 0, 1, 8000, 8), 0);
  EXPECT_EQ(w.Open(0, nullptr, 352, 288, 25, 0, 1, 8000, 8), 0);
}

}  // namespace
