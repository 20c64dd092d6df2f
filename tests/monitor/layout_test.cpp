// The library lays slots into the shared block where other processes look for them: the bytes
// of a live segment at offsets worked out by hand from the block's layout (the header checks the
// same layout against itself at compile time).
#include <string.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

class BlockLayout : public MonitorCase {};

// The segment the library creates has the block's size, and slot h sits at 4 + h x 39,780 with
// its fields where the layout puts them.
TEST_F(BlockLayout, SlotsLieInTheSegmentAsLaidOut) {
  uint32_t a = pelmor_Init("first.so");
  uint32_t b = pelmor_Init("second.so");
  ASSERT_EQ(a, 0u);
  ASSERT_EQ(b, 1u);
  ASSERT_EQ(pelmor_SetFuncName(b, 7, "Second_Seven"), 0u);
  ASSERT_EQ(pelmor_SetFuncTime(b, 7, FUNC_STATE_FAIL), 0u);
  ASSERT_EQ(pelmor_OutputDebugString(b, "hello"), 0u);

  ShareData* block = attach_live_block(dir_.key());
  ASSERT_NE(block, nullptr);
  shmid_ds info;
  ASSERT_EQ(shmctl(shmget(dir_.key(), 0, 0), IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_segsz, 636484u);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);

  const uint8_t* raw = reinterpret_cast<const uint8_t*>(block);
  const uint8_t* slot1 = raw + 4 + 39780;
  uint32_t word;
  memcpy(&word, slot1 + 0, 4);
  EXPECT_EQ(word, FSN_IDLE);
  memcpy(&word, slot1 + 2080, 4);
  EXPECT_EQ(word, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(slot1 + 2084), "second.so");
  memcpy(&word, slot1 + 2100, 4);
  EXPECT_EQ(word, 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(slot1 + 17508 + 7 * 39), "Second_Seven");
  EXPECT_EQ(slot1[17508 + 7 * 39 + 32 + FUNC_STATE_FAIL], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(slot1 + 2148), "hello");
  memcpy(&word, slot1 + 27492 + 5 * 12, 4);
  EXPECT_EQ(word, PELMOR_CALL_EMPTY);

  // The snapshot is the slot byte for byte, once the slot's debug thread has written its id
  // (it does so when it starts, at a time of its own).
  for (int i = 0; i < 10000; ++i) {
    memcpy(&word, slot1 + 8, 4);
    if (word != 0) break;
    usleep(1000);
  }
  ASSERT_NE(word, 0u) << "the debug thread never started";
  auto copy = snapshot(b);
  EXPECT_EQ(memcmp(copy.get(), slot1, sizeof(DllItem)), 0);
  shmdt(block);

  EXPECT_EQ(pelmor_DeInit(a), 0u);
  EXPECT_EQ(pelmor_DeInit(b), 0u);
}

}  // namespace
