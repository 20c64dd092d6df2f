#include "marvane/SdkMsgQueue.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
key_t g_msgQueueKey = -1;
bool g_msgQueueKeyDerived = false;
int g_msgQueueId = -1;
pid_t g_msgQueueCreator = -1;  // a forked child inherits the id, not the queue
}  // namespace

void CreateMsgQueue() {
  if (g_msgQueueKeyDerived) return;
  g_msgQueueKeyDerived = true;
  g_msgQueueKey = ftok(".", 'a');
  if (g_msgQueueKey == -1) printf("error on ftok\n");
  if (g_msgQueueId != -1) return;
  // A queue left behind by an earlier run is discarded with its messages.
  const int stale = msgget(g_msgQueueKey, 0);
  if (stale != -1) msgctl(stale, IPC_RMID, nullptr);
  g_msgQueueId = msgget(g_msgQueueKey, IPC_CREAT | IPC_EXCL | 0666);
  if (g_msgQueueId == -1) printf("error on msgget\n");
  g_msgQueueCreator = getpid();
}

void SendMsgQueue(const uint8_t* snapshot) {
  if (g_msgQueueId == -1 || snapshot == nullptr) return;
  SdkQueueMessage message{};
  message.mtype = 1;
  memcpy(message.text, snapshot, kEventSnapshotSize);
  msgsnd(g_msgQueueId, &message, sizeof message.text, IPC_NOWAIT);
}

void RemoveMsgQueue() {
  if (g_msgQueueId == -1) return;
  // Only the process that made the queue removes it: a forked child that ends (its library
  // destructor) leaves its parent's queue in place.
  if (getpid() == g_msgQueueCreator) msgctl(g_msgQueueId, IPC_RMID, nullptr);
  g_msgQueueId = -1;
}

int GetMsgQueueId() { return g_msgQueueId; }
