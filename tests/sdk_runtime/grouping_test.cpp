// Grouping of DSP records into boards: one table of record sets (bus, serial, channels) and the
// board numbers and order the grouping must give.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "marvane/BoardManager.h"

namespace {

struct Dsp {
  uint32_t bus;
  const char* serial;
  uint32_t channels;
  uint32_t displays;
  int index;  // position in the table before grouping
};

struct GroupingCase {
  const char* name;
  std::vector<Dsp> dsps;
  std::vector<int> order;        // the original positions, in the order the table holds them after
  std::vector<uint32_t> boards;  // board number of each placed record
  int encodeTotal;
  int displayTotal;
};

const GroupingCase kCases[] = {
    {"TwoSerialsOnOneBusFormTwoBoards",
     {{1, "A", 4, 1, 0}, {1, "B", 4, 1, 1}, {1, "A", 4, 1, 2}, {1, "B", 4, 1, 3}},
     {0, 2, 1, 3},
     {0, 0, 1, 1},
     16,
     4},
    {"EqualSerialsOnTwoBusesFormTwoBoards",
     {{1, "A", 4, 0, 0}, {2, "A", 4, 0, 1}, {1, "A", 4, 0, 2}, {2, "A", 4, 0, 3}},
     {0, 2, 1, 3},
     {0, 0, 1, 1},
     16,
     0},
    {"ZeroSerialsGroupByBusAlone",
     {{3, "", 8, 0, 0}, {3, "", 8, 0, 1}, {4, "", 8, 0, 2}},
     {0, 1, 2},
     {0, 0, 1},
     24,
     0},
    {"GapsInTheTableAreCompacted",
     {{1, "A", 4, 0, 3}, {1, "A", 4, 0, 17}, {2, "B", 2, 0, 30}},
     {3, 17, 30},
     {0, 0, 1},
     10,
     0},
    {"DisplayOutputsCountWhileBelowEight",
     {{1, "A", 1, 3, 0}, {2, "B", 1, 3, 1}, {3, "C", 1, 3, 2}, {4, "D", 1, 3, 3}},
     {0, 1, 2, 3},
     {0, 1, 2, 3},
     4,
     9},
    {"NineBoardsKeepTheFirstEight",
     {{1, "", 1, 0, 0},
      {2, "", 1, 0, 1},
      {3, "", 1, 0, 2},
      {4, "", 1, 0, 3},
      {5, "", 1, 0, 4},
      {6, "", 1, 0, 5},
      {7, "", 1, 0, 6},
      {8, "", 1, 0, 7},
      {9, "", 1, 0, 8}},
     {0, 1, 2, 3, 4, 5, 6, 7},
     {0, 1, 2, 3, 4, 5, 6, 7},
     8,
     0},
};

class Grouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(Grouping, BoardsAndOrder) {
  const GroupingCase& c = GetParam();
  DspRecord records[kMaxDsps];
  for (DspRecord& r : records) {
    r = DspRecord{};
    r.fd = -1;
  }
  std::vector<int> fds;
  for (const Dsp& d : c.dsps) {
    DspRecord& r = records[d.index];
    r.fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(r.fd, 0);
    fds.push_back(r.fd);
    r.pciBus = d.bus;
    r.pciSlot = static_cast<uint32_t>(d.index);  // the slot takes no part
    std::strncpy(reinterpret_cast<char*>(r.serial), d.serial, sizeof r.serial);
    r.channelCount = d.channels;
    r.displayCount = d.displays;
    r.hardwareVersion = static_cast<uint32_t>(d.index);  // tells the records apart
  }

  int encode = -1, display = -1;
  const int placed = GroupDspRecords(records, &encode, &display);
  ASSERT_EQ(placed, static_cast<int>(c.order.size()));
  for (int i = 0; i < placed; ++i) {
    EXPECT_EQ(records[i].hardwareVersion, static_cast<uint32_t>(c.order[i])) << i;
    EXPECT_EQ(records[i].boardNumber, c.boards[i]) << i;
  }
  for (int i = placed; i < kMaxDsps; ++i) EXPECT_EQ(records[i].fd, -1) << i;
  EXPECT_EQ(encode, c.encodeTotal);
  EXPECT_EQ(display, c.displayTotal);

  // The placed nodes stay open; those of boards beyond the eighth were closed.
  for (int fd : fds) {
    bool placedFd = false;
    for (int i = 0; i < placed; ++i) placedFd = placedFd || records[i].fd == fd;
    EXPECT_EQ(fcntl(fd, F_GETFD) != -1, placedFd) << fd;
    if (placedFd) close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Grouping, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GroupingCase>& info) { return info.param.name; });

}  // namespace
