// The event-counter message queue: a System V queue, keyed by the working directory, on which
// the display engine publishes a 2,048-byte snapshot of its event counters once a second for an
// outside monitoring tool.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kEventSnapshotSize = 2048;

// The record sent on the queue: type 1, the snapshot, 4 zero bytes.
struct SdkQueueMessage {
  long mtype;
  uint8_t text[kEventSnapshotSize + 4];
};
static_assert(offsetof(SdkQueueMessage, text) == sizeof(long), "SdkQueueMessage.text");
static_assert(sizeof(SdkQueueMessage::text) == 2052, "SdkQueueMessage text size");

// Derives the key from "." and project id 'a' and creates the queue anew (once per process).
void CreateMsgQueue();
// Sends one snapshot without waiting; a full queue drops it.
void SendMsgQueue(const uint8_t* snapshot);
// Removes the queue when this process created it (a forked child only forgets its parent's);
// it is not created again in this process.
void RemoveMsgQueue();
// The queue id, or -1 when there is none.
int GetMsgQueueId();
