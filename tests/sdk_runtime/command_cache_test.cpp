// What the command cache keeps of the requests it is given: one block per request code and
// channel word, the logo rule, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ketra_ioctl.h"
#include "marvane/CommandCache.h"

namespace {

// Lays the words out in the machine's own byte order, four bytes each, as a request block holds
// them in memory.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(&bytes[4 * i++], &w, 4);
  return bytes;
}

// Takes the channel word from the first four bytes of the block, so a block must hold at least one
// word. Tests that need a channel word unlike the block's, or a null block, call the cache
// directly.
int Store(CCommandCache& cache, uint32_t code, const std::vector<uint8_t>& block) {
  uint32_t channelWord;
  std::memcpy(&channelWord, block.data(), 4);
  return cache.Store(code, channelWord, block.data(), static_cast<uint32_t>(block.size()));
}

TEST(CommandCache, KeepsTheLastBlockPerCodeAndChannelWord) {
  CCommandCache cache;
  ASSERT_EQ(Store(cache, IOCTL_SET_CH_CAPTURE, Words({2, 1})), 0);
  ASSERT_EQ(Store(cache, IOCTL_SET_CH_CAPTURE, Words({2, 0})), 0);
  EXPECT_EQ(cache.StoredBlock(IOCTL_SET_CH_CAPTURE, 2), Words({2, 0}))
      << "the off block stays for the replay";
  // The sub stream's request of DSP channel 1 has its own slot, 17.
  ASSERT_EQ(Store(cache, IOCTL_SET_CH_STREAMTYPE, Words({1, 3})), 0);
  ASSERT_EQ(Store(cache, IOCTL_SET_CH_STREAMTYPE, Words({17, 1})), 0);
  EXPECT_EQ(cache.StoredBlock(IOCTL_SET_CH_STREAMTYPE, 1), Words({1, 3}));
  EXPECT_EQ(cache.StoredBlock(IOCTL_SET_CH_STREAMTYPE, 17), Words({17, 1}));
}

TEST(CommandCache, AudioPreviewKeepsOneBlockWhateverItsSelector) {
  CCommandCache cache;
  ASSERT_EQ(Store(cache, IOCTL_SET_AUDIO_PREVIEW, Words({3, 1})), 0);
  ASSERT_EQ(Store(cache, IOCTL_SET_AUDIO_PREVIEW, Words({5, 1})), 0);
  // The blocks start with 3 and 5, yet both went to slot 0, where the later one replaced the
  // earlier. Looking under the selector itself finds nothing.
  EXPECT_EQ(cache.StoredBlock(IOCTL_SET_AUDIO_PREVIEW, 0), Words({5, 1}));
  EXPECT_TRUE(cache.StoredBlock(IOCTL_SET_AUDIO_PREVIEW, 3).empty());
}

TEST(CommandCache, AHeaderOnlyLogoUpdateKeepsTheFullBlock) {
  CCommandCache cache;
  // Four header words (16 bytes) and 256 bytes of picture give a block of 272 bytes; the update
  // below carries the 16 header bytes only.
  std::vector<uint8_t> logo = Words({0, 0x01000010, 64, 32});
  for (int i = 0; i < 256; ++i) logo.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(Store(cache, IOCTL_SET_CH_LOGODATA, logo), 0);
  const std::vector<uint8_t> head = Words({0, 0x02000020, 80, 40});
  ASSERT_EQ(Store(cache, IOCTL_SET_CH_LOGODATA, head), 0);

  std::vector<uint8_t> expected = logo;
  std::memcpy(expected.data(), head.data(), head.size());
  // The new header's second word, 0x02000020, lies in bytes 4 to 7 with its lowest byte first, so
  // byte 7 would be 0x02. The cache stores 0 there and takes the other header bytes as sent.
  expected[7] = 0;  // the replay always sends the full block
  EXPECT_EQ(cache.StoredBlock(IOCTL_SET_CH_LOGODATA, 0), expected);
}

TEST(CommandCache, RefusesWhatItCannotReplay) {
  CCommandCache cache;
  const std::vector<uint8_t> block = Words({0, 1});
  EXPECT_EQ(cache.Store(IOCTL_SET_DISPLAY, 0, block.data(), 8), -1) << "not a replayed request";
  EXPECT_TRUE(cache.StoredBlock(IOCTL_SET_DISPLAY, 0).empty());
  EXPECT_EQ(cache.Store(IOCTL_SET_CH_CAPTURE, 32, block.data(), 8), -1);
  EXPECT_EQ(cache.Store(IOCTL_SET_CH_CAPTURE, 0, nullptr, 8), -1);
  EXPECT_EQ(cache.Store(IOCTL_SET_CH_CAPTURE, 0, block.data(), 0), -1);
  EXPECT_EQ(cache.Store(0, 0, block.data(), 8), -1) << "the unused rows hold code 0";
  EXPECT_EQ(CCommandCache::FindRow(IOCTL_SET_DMA_PADDR), 0);
  EXPECT_EQ(CCommandCache::FindRow(IOCTL_SET_CH_PREVIEW), 19);
}

TEST(CommandCache, ReplayWithoutANodeFails) {
  CCommandCache cache;
  // The callback agrees to everything, so the -1 comes from the cache having been given no node.
  EXPECT_EQ(cache.Replay([](unsigned) { return true; }), -1);
}

TEST(CommandCache, StartPollLimitsByChipType) {
  // Indexed by chip type, 0 to 8.
  const int limits[] = {200, 200, 500, 500, 200, 500, 2000, 2000, 200};
  for (uint32_t type = 0; type < 9; ++type) EXPECT_EQ(StartPollLimit(type), limits[type]) << type;
}

}  // namespace
