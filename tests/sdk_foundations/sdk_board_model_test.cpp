// The board object model: global numbering across boards, DSPs and channels, the binding of
// each channel to its display slot, the board detail and capability tables, and the memory-view
// resolver of the monitor's object ids.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "marvane/BoardModel.h"
#include "marvane/SdkState.h"
#include "marvane/ShowMotor.h"

namespace {

// Starts from a zeroed record, so a test sees only the values set here. The sub-channel count
// follows the channel count, which gives every channel a sub stream unless the test changes it.
DspRecord MakeRecord(uint32_t chipType, uint32_t channels, uint32_t displays, int fd) {
  DspRecord record;
  memset(&record, 0, sizeof record);
  record.fd = fd;
  record.chipType = chipType;
  record.channelCount = channels;
  record.subChannelCount = channels;
  record.displayCount = displays;
  record.pictureFormats[0] = YUV_PLANAR_420_VU;
  record.pictureFormats[1] = YUV_PLANAR_420_UV;
  record.boardInfo[4] = 0x78;  // DSP version word 0x12345678
  record.boardInfo[5] = 0x56;
  record.boardInfo[6] = 0x34;
  record.boardInfo[7] = 0x12;
  return record;
}

// Channel and display numbers come from global counters, so they are reset both before and after
// each test; otherwise the numbers expected here would depend on which test ran earlier.
class BoardModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetChannelNumbering(); }
  void TearDown() override {
    // The boards were given a raw pointer to the engine, so they go first while it still exists.
    boards_.clear();
    ResetChannelNumbering();
  }
  // Builds boards of consecutive records, as the board manager does after grouping.
  void Build(const std::vector<int>& dspsPerBoard) {
    // Index of the board's first record, advanced by each board's DSP count: {2, 2} starts the
    // boards at records 0 and 2.
    int first = 0;
    for (size_t b = 0; b < dspsPerBoard.size(); ++b) {
      boards_.emplace_back(new CBoard(static_cast<int>(b), dspsPerBoard[b], first, records_, engine_.get()));
      first += dspsPerBoard[b];
    }
  }
  std::unique_ptr<CShowMotor> engine_{new CShowMotor(8, 32)};
  DspRecord records_[kMaxDsps] = {};
  std::vector<std::unique_ptr<CBoard>> boards_;
};

TEST_F(BoardModelTest, TwoBoardsOfFourDspsNumberTheirChannelsInOrder) {
  // Records 0 and 4 get the one display each. Descriptors 100 to 107 are all different, so the
  // descriptor check below shows which record each DSP was built from.
  for (int i = 0; i < 8; ++i) records_[i] = MakeRecord(7, 4, i % 4 == 0 ? 1 : 0, 100 + i);
  Build({4, 4});
  for (int b = 0; b < 2; ++b) {
    const CBoard& board = *boards_[b];
    EXPECT_EQ(board.GetDspCount(), 4);
    EXPECT_EQ(board.GetFirstDspIndex(), 4 * b);
    EXPECT_EQ(board.GetDsp(4), nullptr);
    EXPECT_EQ(board.GetDsp(-1), nullptr);
    EXPECT_EQ(board.GetDspGlobalIndex(4), -1);
    for (int d = 0; d < 4; ++d) {
      const CDsp& dsp = *board.GetDsp(d);
      EXPECT_EQ(board.GetDspGlobalIndex(d), 4 * b + d);
      EXPECT_EQ(dsp.GetFd(), 100 + 4 * b + d);
      EXPECT_EQ(dsp.GetEncodeChannel(4), nullptr);
      for (int k = 0; k < 4; ++k) {
        const CEncodeChannel& channel = *dsp.GetEncodeChannel(k);
        // Sixteen channels per board and four per DSP: board 1, DSP 2, channel 3 is 16 + 8 + 3 =
        // 27 globally, but 11 within its board.
        const int expected = 16 * b + 4 * d + k;
        EXPECT_EQ(channel.GetChannelNumber(), expected);
        EXPECT_EQ(dsp.GetChannelNumber(k), expected);
        EXPECT_EQ(channel.GetBoardChannel(), 4 * d + k) << "the index within the board starts at 0";
        EXPECT_EQ(channel.GetBoardIndex(), b);
        EXPECT_EQ(channel.GetDspIndex(), 4 * b + d);
        EXPECT_EQ(channel.GetDspPosition(), d);
        EXPECT_EQ(channel.GetDspChannel(), k);
        // Bound to its display slot by (device, DSP channel).
        EXPECT_EQ(engine_->GetShowChannel(4 * b + d, k), expected);
      }
    }
  }
  // Display outputs only on the first DSP of each board: global numbers 0 and 1.
  EXPECT_EQ(boards_[0]->GetDsp(0)->GetDisplayNumber(0), 0);
  // The global display number runs on across boards, while the index within the board starts again
  // at 0.
  EXPECT_EQ(boards_[1]->GetDsp(0)->GetDisplayNumber(0), 1);
  EXPECT_EQ(boards_[1]->GetDsp(1)->GetDisplayChannel(0), nullptr);
  EXPECT_EQ(boards_[1]->GetDsp(0)->GetDisplayChannel(0)->GetBoardDisplay(), 0);
  EXPECT_EQ(g_encodeChannelCount, 32);
  EXPECT_EQ(g_displayChannelCount, 2);
}

TEST_F(BoardModelTest, NumberingStartsAgainAfterTearDown) {
  records_[0] = MakeRecord(1, 2, 1, 3);
  Build({1});
  // Same order as TearDown. The record has two channels and one display, so counters carried over
  // from the first build would give 2 and 1 where 0 and 0 are expected.
  boards_.clear();
  ResetChannelNumbering();
  Build({1});
  EXPECT_EQ(boards_[0]->GetDsp(0)->GetChannelNumber(0), 0);
  EXPECT_EQ(boards_[0]->GetDsp(0)->GetDisplayNumber(0), 0);
}

TEST_F(BoardModelTest, ChannelIdentityAndPreviewFormatByChipType) {
  const struct {
    uint32_t chipType;
    uint32_t convert;
    uint16_t framed;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 1}, {7, 1, 1}};
  // One DSP per board and one channel per DSP, so i is at once the record, the board and the chip
  // type.
  for (size_t i = 0; i < 8; ++i) records_[i] = MakeRecord(cases[i].chipType, 1, 0, 10);
  // Only this record loses its sub stream, which shows that the answer follows the count and not
  // the chip type.
  records_[3].subChannelCount = 0;
  Build({1, 1, 1, 1, 1, 1, 1, 1});
  for (size_t i = 0; i < 8; ++i) {
    const CEncodeChannel& channel = *boards_[i]->GetDsp(0)->GetEncodeChannel(0);
    const PreviewFormatInfo& info = channel.GetPreviewFormat();
    EXPECT_EQ(info.yuvFormat, static_cast<uint32_t>(YUV_PLANAR_420_VU));
    EXPECT_EQ(info.secondFormat, static_cast<uint32_t>(YUV_PLANAR_420_UV));
    EXPECT_EQ(info.convertFlag, cases[i].convert) << "chip type " << cases[i].chipType;
    EXPECT_EQ(info.chipType, cases[i].chipType);
    EXPECT_EQ(info.framedFlag, cases[i].framed) << "chip type " << cases[i].chipType;
    EXPECT_EQ(channel.HasSubStream(), i == 3 ? 0 : 1);
    // Filled with 9, a value no check accepts, so a field left unwritten fails.
    CHANNEL_CAPABILITY capability{9, 9, 9};
    EXPECT_EQ(channel.GetCapability(&capability), 1);
    EXPECT_EQ(capability.bAudioPreview, 1);
    EXPECT_EQ(capability.bAlarmIO, 0);
    EXPECT_EQ(capability.bWatchDog, 1);
    EXPECT_EQ(channel.GetCapability(nullptr), 0);
  }
}

// The expected fields stand in the order in which they are packed into the capability word, lowest
// bits first.
struct DetailCase {
  uint32_t chipType;
  uint32_t inputStandard, encodeFormat, imageFormat, countOSD, imgstmFormat;
};

class BoardDetail : public BoardModelTest, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(BoardDetail, CapabilityWordAndCounts) {
  const DetailCase& c = GetParam();
  // The two DSPs differ in channels and displays, so the totals of 6 and 1 can only come from
  // adding up both, not from reading one DSP and multiplying.
  records_[0] = MakeRecord(c.chipType, 4, 1, 5);
  records_[1] = MakeRecord(c.chipType, 2, 0, 6);
  Build({2});
  DS_BOARD_DETAIL detail;
  // The fill pattern makes untouched fields recognisable; the last check relies on it.
  memset(&detail, 0xCC, sizeof detail);
  ASSERT_EQ(boards_[0]->GetBoardDetail(&detail), 0);
  // The word holds two 8-bit fields, two 4-bit fields and a last 8-bit field. For chip type 6 the
  // values 28, 23, 1, 2 and 18 pack into 0x1221171C.
  EXPECT_EQ(detail.capabilities & 0xFF, c.inputStandard);
  EXPECT_EQ((detail.capabilities >> 8) & 0xFF, c.encodeFormat);
  EXPECT_EQ((detail.capabilities >> 16) & 0xF, c.imageFormat);
  EXPECT_EQ((detail.capabilities >> 20) & 0xF, c.countOSD);
  EXPECT_EQ(detail.capabilities >> 24, c.imgstmFormat);
  EXPECT_EQ(detail.encodeChannelCount, 6u);
  EXPECT_EQ(detail.displayChannelCount, 1u);
  EXPECT_EQ(detail.decodeChannelCount, 0u);
  EXPECT_EQ(detail.dspCount, 2u);
  EXPECT_EQ(detail.reserved1, 0xCCCCCCCCu) << "the rest is filled by the API";
}

// Chip type 9 lies outside the 0 to 7 used elsewhere in these tests and is expected to give the
// same values as types 0 and 4.
INSTANTIATE_TEST_SUITE_P(ChipTypes, BoardDetail,
                         ::testing::Values(DetailCase{0, 3, 7, 3, 8, 7}, DetailCase{1, 3, 2, 3, 8, 2},
                                           DetailCase{2, 3, 7, 1, 8, 0}, DetailCase{3, 3, 7, 1, 8, 0},
                                           DetailCase{4, 3, 7, 3, 8, 7}, DetailCase{5, 3, 7, 1, 8, 0},
                                           DetailCase{6, 28, 23, 1, 2, 18}, DetailCase{7, 3, 7, 1, 2, 7},
                                           DetailCase{9, 3, 7, 3, 8, 7}));

TEST_F(BoardModelTest, NullDetailSetsTheParameterError) {
  records_[0] = MakeRecord(1, 1, 0, 5);
  Build({1});
  // Cleared first, so the error checked below must come from this call.
  SetLastError(0);
  EXPECT_EQ(boards_[0]->GetBoardDetail(nullptr), -1);
  EXPECT_EQ(g_dwLastError.load(), CARD_ERR_PARAM);
}

TEST_F(BoardModelTest, OversizedCountsAreHeldToTheTables) {
  // Asks for 12 channels and 3 displays, more than the tables hold. The global counter must grow
  // by the 8 channels kept, not the 12 asked for, or later boards would be numbered with a gap.
  records_[0] = MakeRecord(1, 12, 3, 5);
  Build({1});
  const CDsp& dsp = *boards_[0]->GetDsp(0);
  EXPECT_EQ(dsp.GetEncodeChannelCount(), kMaxEncodeChannelsPerDsp);
  EXPECT_EQ(dsp.GetDisplayChannelCount(), kMaxDisplaysPerDsp);
  EXPECT_EQ(g_encodeChannelCount, 8);
}

TEST_F(BoardModelTest, MemoryViewsByObjectId) {
  for (int i = 0; i < 4; ++i) records_[i] = MakeRecord(1, 4, 0, 5);
  Build({2, 2});
  CBoard* boards[kMaxBoards] = {boards_[0].get(), boards_[1].get()};
  void* address = nullptr;
  uint32_t size = 0;
  // Board 1, DSP 1, channel 3, the whole channel.
  ASSERT_EQ(GetChannelDebugInfo(boards, 2, 0x00113000, &address, &size), 0);
  // The id's hex digits select the board from bit 20, the DSP from bit 16, the channel from bit 12
  // and the part from bit 8. 0x00113000 is therefore board 1, DSP 1, channel 3, part 0, and part 0
  // yields the channel object itself with its full size.
  EXPECT_EQ(address, boards_[1]->GetDsp(1)->GetEncodeChannel(3));
  EXPECT_EQ(size, sizeof(CEncodeChannel));
  // Each id has one digit out of range and zeros elsewhere, so each refusal tests one limit.
  const uint32_t refused[] = {
      0x00300000,  // board 3 of two
      0x00020000,  // DSP 2 of two
      0x00004000,  // channel 4 of four
      0x00000300,  // part 3
  };
  for (uint32_t id : refused)
    EXPECT_EQ(GetChannelDebugInfo(boards, 2, id, &address, &size), -1) << std::hex << id;
  // Id 0 names the first channel of the first DSP, which exists, so the null pointer is the only
  // reason left to refuse.
  EXPECT_EQ(GetChannelDebugInfo(boards, 2, 0, nullptr, &size), -1);
  EXPECT_EQ(GetChannelDebugInfo(boards, 2, 0, &address, nullptr), -1);
}

}  // namespace
