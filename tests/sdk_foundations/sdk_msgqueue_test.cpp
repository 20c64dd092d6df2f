// The event-counter message queue, as an outside monitoring tool sees it: same key (this
// directory, project id 'a'), messages of type 1 carrying the display engine's snapshot.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "marvane/SdkMsgQueue.h"
#include "marvane/ShowMotor.h"

namespace {

int ToolQueue() { return msgget(ftok(".", 'a'), 0); }

class SdkMsgQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RemoveMsgQueue();
    const int left = ToolQueue();
    if (left != -1) msgctl(left, IPC_RMID, nullptr);
  }
};

TEST_F(SdkMsgQueueTest, QueueLifeAsSeenByATool) {
  // A queue left behind by an earlier run, holding an old message.
  const int stale = msgget(ftok(".", 'a'), IPC_CREAT | 0666);
  ASSERT_NE(stale, -1);
  SdkQueueMessage old{};
  old.mtype = 1;
  ASSERT_EQ(msgsnd(stale, &old, sizeof old.text, IPC_NOWAIT), 0);

  CreateMsgQueue();
  const int id = GetMsgQueueId();
  ASSERT_NE(id, -1);
  EXPECT_NE(id, stale) << "the stale queue is replaced";
  EXPECT_EQ(ToolQueue(), id);
  struct msqid_ds info {};
  ASSERT_EQ(msgctl(id, IPC_STAT, &info), 0);
  EXPECT_EQ(info.msg_perm.mode & 0777, 0666u);
  EXPECT_EQ(info.msg_qnum, 0u) << "its messages are discarded with it";

  CreateMsgQueue();  // once per process
  EXPECT_EQ(GetMsgQueueId(), id);

  // A display engine's snapshot: 300 shown frames of slot 5 wrap to 44.
  CShowMotor engine(1, 16);
  for (int i = 0; i < 300; ++i) engine.CountEvent(5, EVENT_PREVIEW_FRAME);
  engine.CountEvent(2, EVENT_SIGNAL_2);
  EXPECT_EQ(engine.CountEvent(2, 8), -1);
  EXPECT_EQ(engine.CountEvent(16, EVENT_IMAGE), -1);
  engine.SendEventCounters();

  SdkQueueMessage got{};
  ASSERT_EQ(msgrcv(ToolQueue(), &got, sizeof got.text, 1, IPC_NOWAIT), static_cast<ssize_t>(sizeof got.text));
  EXPECT_EQ(got.mtype, 1);
  uint8_t expected[sizeof got.text] = {};
  expected[EVENT_PREVIEW_FRAME * 256 + 5] = 44;
  expected[EVENT_SIGNAL_2 * 256 + 2] = 1;
  EXPECT_EQ(memcmp(got.text, expected, sizeof expected), 0);

  // The counters start again after each send.
  engine.SendEventCounters();
  ASSERT_EQ(msgrcv(ToolQueue(), &got, sizeof got.text, 1, IPC_NOWAIT), static_cast<ssize_t>(sizeof got.text));
  const uint8_t zeros[sizeof got.text] = {};
  EXPECT_EQ(memcmp(got.text, zeros, sizeof zeros), 0);

  // Nobody reads: once the queue is full, snapshots are dropped without blocking or failing.
  for (int i = 0; i < 1000; ++i) engine.SendEventCounters();
  ASSERT_EQ(msgctl(id, IPC_STAT, &info), 0);
  EXPECT_GT(info.msg_qnum, 0u);
  EXPECT_LT(info.msg_qnum, 1000u);

  RemoveMsgQueue();
  EXPECT_EQ(GetMsgQueueId(), -1);
  EXPECT_EQ(ToolQueue(), -1);
  CreateMsgQueue();  // the key stays derived: no new queue in this process
  EXPECT_EQ(GetMsgQueueId(), -1);
  EXPECT_EQ(ToolQueue(), -1);
}

}  // namespace
