// The block's layout, field by field, and that the library lays slots into the block that way.
#include <string.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include "monitor_support.h"

using namespace monitor_test;

namespace {

struct Field {
  const char* name;
  size_t offset;
  size_t expected;
};

#define FIELD(type, field, at) {#type "." #field, offsetof(type, field), at}

const Field kFields[] = {
    FIELD(ShareData, dwDllInitiated, 0),     FIELD(ShareData, dllItem, 4),
    FIELD(DllItem, dwFsn, 0),                FIELD(DllItem, dwBsn, 4),
    FIELD(DllItem, hDebugThread, 8),         FIELD(DllItem, dwThreadRunning, 12),
    FIELD(DllItem, pFuncCB, 16),             FIELD(DllItem, dDebugInfo, 20),
    FIELD(DllItem, dwInitiated, 2080),       FIELD(DllItem, cItemName, 2084),
    FIELD(DllItem, dwFuncNumber, 2100),      FIELD(DllItem, dwVaribleNumber, 2104),
    FIELD(DllItem, bUseMutex, 2108),         FIELD(DllItem, bUseThreadID, 2112),
    FIELD(DllItem, hMutex, 2116),            FIELD(DllItem, dwShowPos, 2140),
    FIELD(DllItem, dwShowPos1, 2144),        FIELD(DllItem, dbgString, 2148),
    FIELD(DllItem, fCallTable, 17508),       FIELD(DllItem, fCallListItem, 27492),
    FIELD(DebugInfo, dwInLen, 0),            FIELD(DebugInfo, dwOutLen, 4),
    FIELD(DebugInfo, dwRetNum, 8),           FIELD(DebugInfo, pcInBuf, 12),
    FIELD(DebugInfo, pcOutBuf, 1036),        FIELD(FuncCallTable, cFuncName, 0),
    FIELD(FuncCallTable, uCallTimes, 32),    FIELD(FuncCallTable, bShouldShow, 36),
    FIELD(FuncCallTable, uReserved0, 37),    FIELD(FuncCallTable, uReserved1, 38),
    FIELD(FuncCallListItem, dwFuncIndex, 0), FIELD(FuncCallListItem, dwThreadID, 4),
    FIELD(FuncCallListItem, dwCallTime, 8),  FIELD(DebugString, cDebugString, 0),
};

const Field kSizes[] = {
    {"ShareData", sizeof(ShareData), 636484},     {"DllItem", sizeof(DllItem), 39780},
    {"DebugInfo", sizeof(DebugInfo), 2060},       {"FuncCallTable", sizeof(FuncCallTable), 39},
    {"FuncCallListItem", sizeof(FuncCallListItem), 12}, {"DebugString", sizeof(DebugString), 60},
    {"DllItem.hMutex", sizeof(DllItem::hMutex), 24},
    {"DllItem.cItemName", sizeof(DllItem::cItemName), 16},
};

TEST(Layout, EveryFieldAtItsOffset) {
  for (const Field& f : kFields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST(Layout, EveryRecordHasItsSize) {
  for (const Field& f : kSizes) EXPECT_EQ(f.offset, f.expected) << f.name;
}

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

  // The snapshot is the slot byte for byte.
  auto copy = snapshot(b);
  EXPECT_EQ(memcmp(copy.get(), slot1, sizeof(DllItem)), 0);
  shmdt(block);

  EXPECT_EQ(pelmor_DeInit(a), 0u);
  EXPECT_EQ(pelmor_DeInit(b), 0u);
}

}  // namespace
